#pragma once
// How media servers find the tuner by themselves: HDHomeRun's discovery
// protocol over UDP port 65001. A client broadcasts a discover request
// (or sends it to one address); every tuner it matches answers with its
// id, its tuner count and the base URL of its HTTP documents (tuner.hpp),
// which the client reads next. The packet codec is pure; the responder
// owns one socket and one thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "livetv/tuner.hpp"
#include "sys/unique_fd.hpp"
#include "util/error.hpp"

namespace tivel::http {

// The port clients send discover requests to.
inline constexpr int kDiscoveryPort = 65001;

// What a discover request asks for.
struct DiscoverRequest {
  // Whether a tuner is among the device types asked for (a request that
  // names no type asks for any).
  bool wantsTuner = false;
  // The device id asked for; nullopt for any device.
  std::optional<std::uint32_t> deviceId;
};

// The protocol's CRC-32 (that of Ethernet and zlib) of `data`.
std::uint32_t DiscoveryCrc(std::string_view data);
// Reads a discover request; nullopt for anything else (another packet
// type, a wrong length or checksum, a tag that runs past the end).
std::optional<DiscoverRequest> ParseDiscoverRequest(std::string_view packet);
// The discover reply of tuner `t`: device type, device id, tuner count
// (at most 255 fit the field), base URL and line-up URL, checksum
// appended. `t.deviceId` must be valid (ValidDeviceID).
std::string DiscoverReply(const TunerInfo& t);

// Answers discover requests on one UDP socket from a thread of its own,
// until destroyed. At most 20 answers a second go out, so that forged
// requests cannot turn the service into a flood of answers to a victim.
class TunerDiscovery {
 public:
  // Describes the tuner as seen from `localAddress` (the address the
  // request came in on, dotted IPv4); nullopt keeps the tuner silent (M3U
  // publication off, or its id unreadable). Runs on the responder's thread.
  using Describe = std::function<std::optional<TunerInfo>(const std::string& localAddress)>;

  // Starts the responder's thread, or says why the host refused it.
  using StartResponder = std::function<Result<std::jthread>(std::function<void(std::stop_token)> body)>;
  // The service's way: StartThread.
  static Result<std::jthread> StartResponderThread(std::function<void(std::stop_token)> body);

  // Binds UDP `host`:`port` (empty host: every IPv4 address, which also
  // receives broadcasts; port 0 picks a free one) and starts answering on
  // a thread from `start`. Errors: "listen udp <host>:<port>: <why>" when
  // the address cannot be bound or is not an IPv4 address; the error of
  // `start` ("hilo: <why>") when the host refuses the responder's thread,
  // the socket then closed.
  static Result<std::unique_ptr<TunerDiscovery>> Start(const std::string& host, int port, Describe describe,
                                                       const StartResponder& start = StartResponderThread);
  // Stops the thread and closes the socket; returns once the thread has
  // ended (within one poll round, at once).
  ~TunerDiscovery();
  TunerDiscovery(const TunerDiscovery&) = delete;
  TunerDiscovery& operator=(const TunerDiscovery&) = delete;

  // The bound port.
  int Port() const { return port_; }

 private:
  TunerDiscovery(sys::UniqueFd socket, sys::UniqueFd wake, int port, Describe describe);
  void Run(std::stop_token stop);

  sys::UniqueFd socket_;
  sys::UniqueFd wake_;  // an eventfd written by the destructor
  int port_;
  Describe describe_;
  std::jthread thread_;  // last: it stops and joins before the rest goes
};

}  // namespace tivel::http
