/*
 * Answers tuner discovery requests over UDP. Start binds the socket and hands Run to a thread,
 * which waits on the socket and on an eventfd used to wake it. Each datagram passes through
 * ParseDiscoverRequest, the answer budget and the describe_ callback before DiscoverReply builds
 * the answer. Requests and answers share one frame: big-endian type and length, tagged values,
 * then a little-endian checksum. The destructor ends the thread before the members it uses go
 * away.
 */
#include "livetv/tuner_discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "util/thread_start.hpp"

namespace tivel::http {

namespace {

// Packet types and tags of the protocol.
constexpr std::uint16_t kDiscoverRequest = 0x0002;
constexpr std::uint16_t kDiscoverReply = 0x0003;
constexpr std::uint8_t kTagDeviceType = 0x01;
constexpr std::uint8_t kTagDeviceId = 0x02;
constexpr std::uint8_t kTagTunerCount = 0x10;
constexpr std::uint8_t kTagLineupURL = 0x27;
constexpr std::uint8_t kTagBaseURL = 0x2A;
constexpr std::uint8_t kTagMultiType = 0x2D;
constexpr std::uint32_t kTypeTuner = 0x00000001;
constexpr std::uint32_t kWildcard = 0xFFFFFFFF;

// The answers' budget: this many a second, refilled continuously.
constexpr double kAnswersPerSecond = 20;

// The caller must make sure that four bytes follow `at`. The casts to unsigned char keep bytes
// from 0x80 up from being sign-extended over the higher bits.
std::uint32_t be32(std::string_view s, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(s[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) | static_cast<unsigned char>(s[at + 3]);
}

void putBe16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

void putBe32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// A tag's length: one byte up to 127, else two (low seven bits first, with
// the high bit set, then the rest).
void putTag(std::string& out, std::uint8_t tag, std::string_view value) {
  out += static_cast<char>(tag);
  // Two length bytes carry 15 bits, so a longer value is cut at 0x7FFF bytes.
  const std::size_t n = std::min<std::size_t>(value.size(), 0x7FFF);
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    // A length of 200 is written as 0xC8 0x01: the low seven bits are 72, plus the high bit, and
    // 200 >> 7 is 1. The parser gets 72 + 128 back.
    out += static_cast<char>((n & 0x7F) | 0x80);
    out += static_cast<char>(n >> 7);
  }
  out.append(value.substr(0, n));
}

std::string be32Text(std::uint32_t v) {
  std::string s;
  putBe32(s, v);
  return s;
}

// Header, payload, then the checksum of both, least significant byte first.
std::string frame(std::uint16_t type, const std::string& payload) {
  std::string out;
  putBe16(out, type);
  // The length counts the payload alone, without the header or the checksum, just as
  // ParseDiscoverRequest reads it.
  putBe16(out, static_cast<std::uint16_t>(payload.size()));
  out += payload;
  const std::uint32_t crc = DiscoveryCrc(out);
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((crc >> shift) & 0xFF);
  return out;
}

// Built on the first call, which C++ makes thread-safe for a local static. Entry i is byte i after
// eight steps of the reflected CRC-32 polynomial, so DiscoveryCrc needs one lookup per byte.
const std::array<std::uint32_t, 256>& crcTable() {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

}  // namespace

// The common CRC-32, as in zlib: the text "123456789" gives 0xCBF43926.
std::uint32_t DiscoveryCrc(std::string_view data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = crcTable()[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::optional<DiscoverRequest> ParseDiscoverRequest(std::string_view packet) {
  // Four header bytes and four checksum bytes are the minimum; the check also keeps the
  // subtractions below from wrapping around.
  if (packet.size() < 8) return std::nullopt;
  const std::size_t type = (static_cast<unsigned char>(packet[0]) << 8) | static_cast<unsigned char>(packet[1]);
  const std::size_t length = (static_cast<unsigned char>(packet[2]) << 8) | static_cast<unsigned char>(packet[3]);
  // The announced length must match exactly: a 20-byte packet has to announce 12.
  if (type != kDiscoverRequest || length != packet.size() - 8) return std::nullopt;
  std::uint32_t crc = 0;
  // The checksum is stored least significant byte first, so it is put together from the last byte
  // backwards.
  for (int i = 3; i >= 0; --i) crc = (crc << 8) | static_cast<unsigned char>(packet[packet.size() - 4 + i]);
  if (crc != DiscoveryCrc(packet.substr(0, packet.size() - 4))) return std::nullopt;

  DiscoverRequest out;
  bool typeNamed = false;
  const std::string_view payload = packet.substr(4, length);
  for (std::size_t at = 0; at < payload.size();) {
    if (at + 2 > payload.size()) return std::nullopt;
    const auto tag = static_cast<std::uint8_t>(payload[at]);
    std::size_t n = static_cast<unsigned char>(payload[at + 1]);
    at += 2;
    if (n & 0x80) {
      if (at >= payload.size()) return std::nullopt;
      n = (n & 0x7F) | (std::size_t{static_cast<unsigned char>(payload[at])} << 7);
      ++at;
    }
    // A value that runs past the payload rejects the whole packet. `n` is at most 0x7FFF, so the
    // sum cannot overflow.
    if (at + n > payload.size()) return std::nullopt;
    const std::string_view value = payload.substr(at, n);
    at += n;
    // Both tags are read as a list of 32-bit types, a single type being a list of one. Other tags,
    // and values of an unexpected length, are skipped, since `at` has already moved past them.
    if ((tag == kTagDeviceType || tag == kTagMultiType) && n % 4 == 0) {
      typeNamed = true;
      for (std::size_t i = 0; i < n; i += 4) {
        const std::uint32_t t = be32(value, i);
        if (t == kTypeTuner || t == kWildcard) out.wantsTuner = true;
      }
    } else if (tag == kTagDeviceId && n == 4) {
      const std::uint32_t id = be32(value, 0);
      // The wildcard id leaves deviceId unset, so Run does not compare ids for such a request.
      if (id != kWildcard) out.deviceId = id;
    }
  }
  // A request that names no device type is taken as meant for tuners too.
  if (!typeNamed) out.wantsTuner = true;
  return out;
}

std::string DiscoverReply(const TunerInfo& t) {
  std::string payload;
  putTag(payload, kTagDeviceType, be32Text(kTypeTuner));
  // std::stoul throws on text that is not hex, so the id must be valid; Run checks it before
  // calling.
  putTag(payload, kTagDeviceId, be32Text(static_cast<std::uint32_t>(std::stoul(t.deviceId, nullptr, 16))));
  // The count travels in one byte: a tunerCount of 300 is announced as 255.
  putTag(payload, kTagTunerCount, std::string(1, static_cast<char>(std::clamp(t.tunerCount, 1, 255))));
  putTag(payload, kTagBaseURL, t.baseURL);
  putTag(payload, kTagLineupURL, t.baseURL + "/lineup.json");
  return frame(kDiscoverReply, payload);
}

Result<std::jthread> TunerDiscovery::StartResponderThread(std::function<void(std::stop_token)> body) {
  return StartThread(std::move(body));
}

Result<std::unique_ptr<TunerDiscovery>> TunerDiscovery::Start(const std::string& host, int port, Describe describe,
                                                              const StartResponder& start) {
  const std::string where = "listen udp " + host + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // An empty host listens on every IPv4 interface. Only dotted addresses are accepted; a name such
  // as "localhost" is an error.
  if (!host.empty() && ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return Fail(where + ": no es una dirección IPv4");
  // Non-blocking because Run reads until nothing is left; a blocking read would hold the thread
  // there and the wake-up would go unnoticed.
  sys::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return std::unexpected(SysError(where, errno));
  const int on = 1;
  // The address the request came to names the base URL of the answer.
  if (::setsockopt(sock.Get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
    return std::unexpected(SysError(where, errno));
  if (::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(SysError(where, errno));
  socklen_t len = sizeof addr;
  // With port 0 the kernel chooses one, so the bound port is read back for the object to keep.
  if (::getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(SysError(where, errno));
  sys::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(SysError(where, errno));
  std::unique_ptr<TunerDiscovery> discovery(
      new TunerDiscovery(std::move(sock), std::move(wake), ntohs(addr.sin_port), std::move(describe)));
  // A thread the host refuses leaves the service without discovery, as
  // any other reason it cannot run.
  TunerDiscovery* raw = discovery.get();
  // The plain pointer stays good because the object lives on the heap and its destructor joins the
  // thread. Run may start before thread_ is assigned below, so it must not use thread_.
  auto thread = start([raw](std::stop_token stop) { raw->Run(stop); });
  if (!thread) return std::unexpected(thread.error());
  discovery->thread_ = std::move(*thread);
  return discovery;
}

TunerDiscovery::TunerDiscovery(sys::UniqueFd socket, sys::UniqueFd wake, int port, Describe describe)
    : socket_(std::move(socket)), wake_(std::move(wake)), port_(port), describe_(std::move(describe)) {}

TunerDiscovery::~TunerDiscovery() {
  thread_.request_stop();
  const std::uint64_t one = 1;
  // The poll in Run has no timeout, so the stop request alone would not end it; this write makes
  // the eventfd readable. The stop is requested first, and the join keeps the sockets and
  // describe_ alive until Run has returned. After a failed start there is no thread to join.
  [[maybe_unused]] auto n = ::write(wake_.Get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void TunerDiscovery::Run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  // Starts full, so a burst of 20 answers is possible at once.
  double budget = kAnswersPerSecond;
  auto refilled = Clock::now();
  while (!stop.stop_requested()) {
    pollfd p[2] = {{socket_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The eventfd is not drained, as a wake-up only ever means leaving.
    if (p[1].revents != 0 || stop.stop_requested()) return;
    // Everything queued is read; each datagram is one request.
    for (;;) {
      // A longer datagram is cut to this size, and an otherwise valid request then fails the
      // length check.
      char buf[1500];
      sockaddr_in from{};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(socket_.Get(), &msg, 0);
      if (n < 0) break;  // EAGAIN: all read; anything else: try at the next wake-up
      const auto request = ParseDiscoverRequest(std::string_view(buf, static_cast<std::size_t>(n)));
      if (!request || !request->wantsTuner) continue;

      const auto now = Clock::now();
      // An empty budget regains one answer in 50 ms (0.05 s times 20), and the cap keeps a long
      // quiet time from saving up more than 20.
      budget = std::min(kAnswersPerSecond,
                        budget + std::chrono::duration<double>(now - refilled).count() * kAnswersPerSecond);
      refilled = now;
      // Over budget, the request is dropped without an answer.
      if (budget < 1) continue;

      in_addr local{};
      in_pktinfo* info = nullptr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) info = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c));
      // A broadcast arrives addressed to the broadcast address; the base
      // URL names the interface's own address (ipi_spec_dst).
      if (info) local = info->ipi_spec_dst;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &local, text, sizeof text);
      const auto tuner = describe_(text);
      // No description means no answer. Checking the id here also keeps the two std::stoul
      // conversions that follow from throwing.
      if (!tuner || !ValidDeviceID(tuner->deviceId)) continue;
      if (request->deviceId && *request->deviceId != std::stoul(tuner->deviceId, nullptr, 16)) continue;
      // Charged only now, so requests for another device's id cost nothing.
      budget -= 1;
      const std::string reply = DiscoverReply(*tuner);
      // The answer leaves from the address the request came to.
      msghdr out{};
      iovec outIov{const_cast<char*>(reply.data()), reply.size()};
      alignas(cmsghdr) char outControl[CMSG_SPACE(sizeof(in_pktinfo))] = {};
      out.msg_name = &from;
      out.msg_namelen = sizeof from;
      out.msg_iov = &outIov;
      out.msg_iovlen = 1;
      if (info) {
        out.msg_control = outControl;
        out.msg_controllen = sizeof outControl;
        cmsghdr* c = CMSG_FIRSTHDR(&out);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo source{};
        // The interface index stays 0, so only the source address is set and routing picks the way
        // out.
        source.ipi_spec_dst = local;
        std::memcpy(CMSG_DATA(c), &source, sizeof source);
      }
      // A full send buffer must not stall the loop; the answer is then lost like any other
      // datagram, and its budget stays spent.
      [[maybe_unused]] auto sent = ::sendmsg(socket_.Get(), &out, MSG_DONTWAIT);
    }
  }
}

}  // namespace tivel::http
