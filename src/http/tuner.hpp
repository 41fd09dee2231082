#pragma once
// The documents of a network TV tuner as media servers expect them
// (HDHomeRun's HTTP interface): the device's description, its line-up of
// channels and the scan status. Media servers add the tuner by its address
// and then read these; there is no multicast discovery. Pure functions apart
// from LoadDeviceID.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace tivel::http {

struct TunerInfo {
  std::string deviceId;  // 8 upper-case hex digits, see ValidDeviceID
  std::string baseURL;   // the public base URL, no trailing "/"
  int tunerCount = 1;    // streams a media server may open at once
};

// One channel as a tuner lists it.
struct LineupEntry {
  std::int64_t id = 0;  // the guide number
  std::string name;
  std::string url;  // the channel's continuous stream
};

// Whether `id` is 8 hex digits whose check digit is right: tuners' ids
// carry one, and media servers that validate ids refuse others.
bool ValidDeviceID(std::string_view id);
// A valid id from 32 random bits: the last digit is made the check digit.
std::string DeviceIDFrom(std::uint32_t bits);
// The tuner id of the data directory `dataDir`, kept in <dataDir>/tuner-id
// (0600, written whole under a temporary name): created on first use, the
// same ever after. A file that holds no valid id is replaced. Errors: the
// file cannot be read or written.
Result<std::string> LoadDeviceID(const std::string& dataDir);

// GET /discover.json.
json::Value DiscoverDocument(const TunerInfo& t);
// GET /lineup_status.json: no scan running, none needed.
json::Value LineupStatusDocument();
// GET /lineup.json: GuideNumber, GuideName and URL per channel.
json::Value LineupDocument(const std::vector<LineupEntry>& lineup);
// GET /lineup.xml: the same as XML.
std::string LineupXml(const std::vector<LineupEntry>& lineup);
// GET /device.xml: the UPnP device description.
std::string DeviceXml(const TunerInfo& t);

}  // namespace tivel::http
