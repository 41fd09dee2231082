// The tuner's UDP discovery: the packets as the protocol frames them (the
// request below is what Debian's hdhomerun_config sends), and the
// responder on a loopback socket. The real client finds the service in the
// live-TV browser suite.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "livetv/tuner_discovery.hpp"
#include "sys/unique_fd.hpp"

namespace tivel::http {
namespace {

using namespace std::chrono_literals;

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

// What `hdhomerun_config discover` sends: any tuner, any id.
const std::string kClientRequest = bytes({0x00, 0x02, 0x00, 0x0c, 0x01, 0x04, 0xff, 0xff, 0xff, 0xff, 0x02, 0x04,
                                          0xff, 0xff, 0xff, 0xff, 0x73, 0xcc, 0x7d, 0x8f});

// A discover request with the given payload, framed and checksummed.
std::string request(const std::string& payload) {
  std::string out = bytes({0x00, 0x02, static_cast<int>(payload.size() >> 8), static_cast<int>(payload.size() & 0xFF)});
  out += payload;
  const std::uint32_t crc = DiscoveryCrc(out);
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((crc >> shift) & 0xFF);
  return out;
}

std::string u32(std::uint32_t v) { return bytes({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)}); }

// A valid tuner id and its value.
const std::string kId = DeviceIDFrom(0x12345670);
const std::uint32_t kIdValue = static_cast<std::uint32_t>(std::stoul(kId, nullptr, 16));

TEST(DiscoveryPackets, ReadsRequestsAndRefusesAnythingElse) {
  EXPECT_EQ(DiscoveryCrc("123456789"), 0xCBF43926u);  // the CRC-32 check value
  EXPECT_EQ(request(kClientRequest.substr(4, 12)), kClientRequest);

  struct Case {
    const char* name;
    std::string packet;
    bool valid;
    bool wantsTuner;
    std::optional<std::uint32_t> id;
  };
  const Case cases[] = {
      {"the client's own request", kClientRequest, true, true, std::nullopt},
      {"a tuner by id", request("\x01\x04" + u32(1) + "\x02\x04" + u32(0x12345678)), true, true, 0x12345678},
      {"storage only", request("\x01\x04" + u32(5)), true, false, std::nullopt},
      {"several types, a tuner among them", request("\x2d\x08" + u32(5) + u32(1)), true, true, std::nullopt},
      {"no type named", request(""), true, true, std::nullopt},
      {"unknown tags are skipped", request(std::string("\x30\x02xy", 4) + "\x01\x04" + u32(1)), true, true, std::nullopt},
      {"a long tag length", request(std::string("\x30\x80\x01", 3) + std::string(128, 'x')), true, true, std::nullopt},
      {"wrong checksum", kClientRequest.substr(0, 19) + "\x00", false, false, std::nullopt},
      {"a reply, not a request", bytes({0x00, 0x03}) + kClientRequest.substr(2), false, false, std::nullopt},
      {"length disagrees", request("\x01\x04" + u32(1)).substr(0, 13), false, false, std::nullopt},
      {"tag runs past the end", request("\x01\x09" + u32(1)), false, false, std::nullopt},
      {"too short", "\x00\x02", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseDiscoverRequest(c.packet);
    ASSERT_EQ(got.has_value(), c.valid);
    if (!got) continue;
    EXPECT_EQ(got->wantsTuner, c.wantsTuner);
    EXPECT_EQ(got->deviceId, c.id);
  }
}

TEST(DiscoveryPackets, ReplyCarriesTypeIdCountAndAddresses) {
  const TunerInfo t{.deviceId = kId, .baseURL = "http://192.0.2.7:2477", .tunerCount = 600};
  const std::string reply = DiscoverReply(t);
  const std::string base = "http://192.0.2.7:2477", lineup = base + "/lineup.json";
  const std::string payload = "\x01\x04" + u32(1) + "\x02\x04" + u32(kIdValue) + std::string("\x10\x01\xff", 3) +
                              "\x2a" + static_cast<char>(base.size()) + base + "\x27" +
                              static_cast<char>(lineup.size()) + lineup;
  ASSERT_EQ(reply.size(), 4 + payload.size() + 4);
  EXPECT_EQ(reply.substr(0, 4), bytes({0x00, 0x03, 0x00, static_cast<int>(payload.size())}));
  EXPECT_EQ(reply.substr(4, payload.size()), payload);
  const std::uint32_t crc = DiscoveryCrc(reply.substr(0, reply.size() - 4));
  EXPECT_EQ(reply.substr(reply.size() - 4), bytes({int(crc & 0xFF), int((crc >> 8) & 0xFF), int((crc >> 16) & 0xFF), int(crc >> 24)}));

  // An address of 128 bytes or more takes the two-byte length form.
  const std::string longBase = "http://" + std::string(150, 'h');
  const std::string longReply = DiscoverReply({.deviceId = kId, .baseURL = longBase, .tunerCount = 2});
  const auto at = longReply.find(longBase);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(longReply.substr(at - 3, 3), bytes({0x2a, 0x80 | (157 & 0x7F), 157 >> 7}));
}

// A UDP socket on 127.0.0.1 that sends to the responder and waits for an
// answer.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), port_(port) {}
  void Send(const std::string& packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd_.Get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(packet.size()));
  }
  // The next datagram within `wait`; nullopt when none came.
  std::optional<std::string> Receive(std::chrono::milliseconds wait) {
    pollfd p{fd_.Get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buf[1500];
    const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  sys::UniqueFd fd_;
  int port_;
};

TEST(TunerDiscovery, AnswersMatchingRequestsWithTheAddressTheyCameToAndStopsWithItsOwner) {
  std::atomic<bool> published = true;
  std::string seenLocal;
  std::atomic<int> calls = 0;
  auto started = TunerDiscovery::Start("127.0.0.1", 0, [&](const std::string& local) -> std::optional<TunerInfo> {
    ++calls;
    seenLocal = local;
    if (!published) return std::nullopt;
    return TunerInfo{.deviceId = kId, .baseURL = "http://" + local + ":2477", .tunerCount = 16};
  });
  ASSERT_TRUE(started) << started.error().message;
  auto discovery = std::move(*started);
  ASSERT_GT(discovery->Port(), 0);
  Client client(discovery->Port());

  client.Send(kClientRequest);
  const auto reply = client.Receive(2000ms);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, DiscoverReply({.deviceId = kId, .baseURL = "http://127.0.0.1:2477", .tunerCount = 16}));
  EXPECT_EQ(seenLocal, "127.0.0.1");

  // Asked for by its id: an answer; for another id, for storage only, or
  // with garbage: none, and the responder goes on.
  client.Send(request("\x01\x04" + u32(1) + "\x02\x04" + u32(kIdValue)));
  EXPECT_TRUE(client.Receive(2000ms));
  for (const std::string& other : {request("\x02\x04" + u32(kIdValue ^ 0x10000000)), request("\x01\x04" + u32(5)),
                                   std::string("not a packet at all")})
    client.Send(other);
  EXPECT_FALSE(client.Receive(300ms));
  // Publication off: silent.
  published = false;
  client.Send(kClientRequest);
  EXPECT_FALSE(client.Receive(300ms));
  published = true;
  client.Send(kClientRequest);
  EXPECT_TRUE(client.Receive(2000ms));

  // A flood is answered at most 20 times in its second.
  for (int i = 0; i < 60; ++i) client.Send(kClientRequest);
  int answers = 0;
  while (client.Receive(300ms)) ++answers;
  EXPECT_GE(answers, 19);
  EXPECT_LE(answers, 26);

  const auto before = std::chrono::steady_clock::now();
  discovery.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(TunerDiscovery, RefusesWhatItCannotBind) {
  auto first = TunerDiscovery::Start("127.0.0.1", 0, [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(first);
  const int port = (*first)->Port();
  auto second = TunerDiscovery::Start("127.0.0.1", port, [](const std::string&) { return std::nullopt; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "listen udp 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  auto v6 = TunerDiscovery::Start("::1", 0, [](const std::string&) { return std::nullopt; });
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().message, "listen udp ::1:0: no es una dirección IPv4");
  first->reset();
  auto again = TunerDiscovery::Start("127.0.0.1", port, [](const std::string&) { return std::nullopt; });
  EXPECT_TRUE(again) << "the port is free once its owner is gone";
}

// A host at its task limit refuses the responder's thread: the start says
// so as an error (the service then goes on without discovery) instead of
// ending the process, lets go of its socket, and nothing answers; once
// threads can be had, discovery starts on that same port.
TEST(TunerDiscovery, ARefusedThreadIsAnErrorThatGivesItsPortBack) {
  std::atomic<int> described = 0;
  auto describe = [&](const std::string& local) -> std::optional<TunerInfo> {
    ++described;
    return TunerInfo{.deviceId = kId, .baseURL = "http://" + local + ":2477", .tunerCount = 4};
  };
  int asked = 0;
  auto refuse = [&](std::function<void(std::stop_token)>) -> Result<std::jthread> {
    ++asked;
    return std::unexpected(SysError("hilo", EAGAIN));
  };
  // A free port to try both starts on.
  int port;
  {
    auto probe = TunerDiscovery::Start("127.0.0.1", 0, [](const std::string&) { return std::nullopt; });
    ASSERT_TRUE(probe);
    port = (*probe)->Port();
  }
  auto refused = TunerDiscovery::Start("127.0.0.1", port, describe, refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(refused.error().message, "hilo: Resource temporarily unavailable");
  Client client(port);
  client.Send(kClientRequest);
  EXPECT_FALSE(client.Receive(300ms));
  EXPECT_EQ(described.load(), 0);

  auto started = TunerDiscovery::Start("127.0.0.1", port, describe);
  ASSERT_TRUE(started) << started.error().message;
  client.Send(kClientRequest);
  const auto reply = client.Receive(2000ms);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, DiscoverReply({.deviceId = kId, .baseURL = "http://127.0.0.1:2477", .tunerCount = 4}));
}

}  // namespace
}  // namespace tivel::http
