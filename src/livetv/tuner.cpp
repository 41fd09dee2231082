/*
 * Gives an emulated network tuner its identity and the documents that describe it. DeviceIDFrom
 * and ValidDeviceID share one checksum, so an id that LoadDeviceID creates and stores passes the
 * check when it is read back. The document functions only format the TunerInfo or line-up they are
 * given, and the JSON and XML line-ups use the same codec constants so that they agree. Only
 * LoadDeviceID takes a lock and touches the disk.
 */
#include "livetv/tuner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "livetv/xmltv.hpp"
#include "sys/fs.hpp"
#include "sys/unique_fd.hpp"

namespace tivel::http {

namespace {

constexpr std::string_view kModel = "HDTC-2US";
constexpr std::string_view kFirmware = "hdhomeruntc_atsc";
constexpr std::string_view kFirmwareVersion = "20200101";
// What every channel's stream carries, whatever its mode.
constexpr std::string_view kVideoCodec = "H264";
constexpr std::string_view kAudioCodec = "AAC";

// The tuners' check-digit rule: the odd nibbles (from the most significant)
// go through this table, the even ones as they are, and all of them XOR to
// zero.
constexpr std::uint8_t kCheckTable[16] = {0xA, 0x5, 0xF, 0x6, 0x7, 0xC, 0x1, 0xB,
                                          0x9, 0x2, 0x8, 0xD, 0x4, 0x3, 0xE, 0x0};

// Nibble 7 is the most significant. For 0x10000000 the odd nibbles give 5, A, A, A and the even
// ones 0, so the sum is F.
std::uint8_t checksum(std::uint32_t id) {
  std::uint8_t sum = 0;
  for (int nibble = 7; nibble >= 0; --nibble) {
    const auto v = static_cast<std::uint8_t>((id >> (4 * nibble)) & 0xF);
    sum ^= (nibble % 2 == 1) ? kCheckTable[v] : v;
  }
  return sum;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool ValidDeviceID(std::string_view id) {
  // Exactly eight digits fill the 32 bits of `v`, so the shifts lose nothing. Lower case is
  // accepted too, although DeviceIDFrom writes upper case.
  if (id.size() != 8) return false;
  std::uint32_t v = 0;
  for (char c : id) {
    const int h = hexValue(c);
    if (h < 0) return false;
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  return checksum(v) == 0;
}

std::string DeviceIDFrom(std::uint32_t bits) {
  // With the last digit cleared, the sum of the other seven is the very digit that brings the
  // total to zero: 0x12345678 becomes 0x12345670, which sums to 4, so the id is "12345674".
  bits &= ~std::uint32_t{0xF};
  bits |= checksum(bits);  // the last nibble enters the sum as it is
  return fmt::format("{:08X}", bits);
}

Result<std::string> LoadDeviceID(const std::string& dataDir) {
  // One choice for every reader of the process: the HTTP documents and the
  // discovery answer must never name two ids.
  static std::mutex choosing;
  std::lock_guard lock(choosing);
  const std::string path = dataDir + "/tuner-id";
  {
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) {
      char buf[16];
      const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      // An empty file gives an empty text, which fails the check below and leads to a new id.
      std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      if (ValidDeviceID(text)) return text;
    } else if (errno != ENOENT) {
      // Only a missing file may lead to a new id here. After another error, such as a denied
      // permission, a good id may still be there and must not be replaced.
      return std::unexpected(SysError("open " + path, errno));
    }
  }
  const std::string token = sys::NewToken();
  // Eight hex digits make the 32 bits. This relies on the token starting with hex digits, since
  // std::stoul throws when it finds none.
  const std::string id = DeviceIDFrom(static_cast<std::uint32_t>(std::stoul(token.substr(0, 8), nullptr, 16)));
  // The id is returned only once it is stored; otherwise the next call would choose a different
  // one.
  if (auto written = sys::WriteFileAtomic(path, id + "\n", 0600); !written) return std::unexpected(written.error());
  return id;
}

int AdvertisedTuners(int setting, std::int64_t channels) {
  if (setting > 0) return setting;
  // 2 channels give 16, 10 give 40 and 100 give 255. With 300 channels the clamp gives 255 and the
  // max below raises it to 300, so there is at least one tuner per channel.
  const std::int64_t generous = std::clamp<std::int64_t>(4 * channels, 16, 255);
  return static_cast<int>(std::max(generous, channels));
}

json::Value DiscoverDocument(const TunerInfo& t) {
  json::Value v = json::Value::object();
  v["FriendlyName"] = "TIVEL";
  v["Manufacturer"] = "TIVEL";
  v["ModelNumber"] = kModel;
  v["FirmwareName"] = kFirmware;
  v["FirmwareVersion"] = kFirmwareVersion;
  v["DeviceID"] = t.deviceId;
  // Nothing to authenticate: the documents are public while publication is on.
  v["DeviceAuth"] = "";
  v["TunerCount"] = t.tunerCount;
  v["BaseURL"] = t.baseURL;
  // The path is simply appended, which is why baseURL must not end in a slash.
  v["LineupURL"] = t.baseURL + "/lineup.json";
  return v;
}

json::Value LineupStatusDocument() {
  json::Value v = json::Value::object();
  v["ScanInProgress"] = 0;
  v["ScanPossible"] = 0;
  v["Source"] = "Cable";
  v["SourceList"] = json::Value::array({"Cable"});
  return v;
}

json::Value LineupDocument(const std::vector<LineupEntry>& lineup) {
  json::Value out = json::Value::array();
  for (const auto& e : lineup) {
    json::Value v = json::Value::object();
    v["GuideNumber"] = e.number;
    v["GuideName"] = e.name;
    v["VideoCodec"] = kVideoCodec;
    v["AudioCodec"] = kAudioCodec;
    v["HD"] = 1;
    v["URL"] = e.url;
    out.push_back(std::move(v));
  }
  return out;
}

// Number, name and URL are escaped because they may hold markup characters; the codecs are
// constants and go in as they are. An empty line-up still gives a well-formed document.
std::string LineupXml(const std::vector<LineupEntry>& lineup) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Lineup>\n";
  for (const auto& e : lineup)
    out += fmt::format("  <Program>\n    <GuideNumber>{}</GuideNumber>\n    <GuideName>{}</GuideName>\n"
                       "    <VideoCodec>{}</VideoCodec>\n    <AudioCodec>{}</AudioCodec>\n    <HD>1</HD>\n"
                       "    <URL>{}</URL>\n  </Program>\n",
                       XmlText(e.number), XmlText(e.name), kVideoCodec, kAudioCodec, XmlText(e.url));
  out += "</Lineup>\n";
  return out;
}

// The device id fills the eight-digit first group of the UUID, so the UDN stays the same as long
// as the id does. It is inserted unescaped and must therefore be a valid id.
std::string DeviceXml(const TunerInfo& t) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
      "  <URLBase>{0}</URLBase>\n"
      "  <specVersion>\n    <major>1</major>\n    <minor>0</minor>\n  </specVersion>\n"
      "  <device>\n"
      "    <deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>\n"
      "    <friendlyName>TIVEL</friendlyName>\n"
      "    <manufacturer>TIVEL</manufacturer>\n"
      "    <modelName>{1}</modelName>\n"
      "    <modelNumber>{1}</modelNumber>\n"
      "    <serialNumber>{2}</serialNumber>\n"
      "    <UDN>uuid:{2}-0000-0000-0000-000000000000</UDN>\n"
      "  </device>\n"
      "</root>\n",
      XmlText(t.baseURL), kModel, t.deviceId);
}

}  // namespace tivel::http
