#pragma once
// The documents of a network TV tuner as media servers expect them
// (HDHomeRun's HTTP interface): the device's description, its line-up of
// channels and the scan status. Media servers find the tuner through its
// UDP discovery (tuner_discovery.hpp) or are given its address, and then
// read these. Pure functions apart from LoadDeviceID.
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

// The tuner count to advertise: `setting` when it is positive, else four
// per channel, at least 16 and, past that, at most 255 (what the discovery
// answer can carry) unless there are more channels than that.
int AdvertisedTuners(int setting, std::int64_t channels);

// One channel as a tuner lists it.
struct LineupEntry {
  std::int64_t id = 0;
  std::string number;  // the guide number: the channel's number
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
// GET /lineup_status.json: no scan running, and none possible: the line-up
// is the channels, always complete.
json::Value LineupStatusDocument();
// GET /lineup.json, in the order given: GuideNumber, GuideName, VideoCodec ("H264"), AudioCodec
// ("AAC"), HD (1) and URL per channel. Every channel goes out as H.264 with
// AAC sound, copied or encoded; no resolution is kept per file, and media
// servers take HD as a label only.
json::Value LineupDocument(const std::vector<LineupEntry>& lineup);
// GET /lineup.xml: the same as XML.
std::string LineupXml(const std::vector<LineupEntry>& lineup);
// GET /device.xml: the UPnP device description.
std::string DeviceXml(const TunerInfo& t);

}  // namespace tivel::http
