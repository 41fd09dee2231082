#include "api/service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "api/api.hpp"
#include "engine/ff_args.hpp"
#include "http/listener.hpp"
#include "livetv/tuner_discovery.hpp"
#include "store/config.hpp"
#include "store/store.hpp"
#include "util/log.hpp"
#include "util/networks.hpp"
#include "util/scope_guard.hpp"
#include "util/thread_pool.hpp"
#include "util/time.hpp"
#include "util/version.hpp"

namespace tivel {

namespace {

constexpr auto kDrainLimit = std::chrono::seconds(30);
// After the listener has failed on its own, requests in progress get this
// long before the process ends.
constexpr auto kFailedDrainLimit = std::chrono::seconds(5);
// How long a thread the host refuses at start is tried again.
constexpr auto kThreadPatience = std::chrono::seconds(10);

// Write end of the signal queue; the handler only writes one byte to it.
int gSignalPipe = -1;

extern "C" void onStopSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // A full pipe means a signal is already queued: capacity one is enough.
  [[maybe_unused]] auto n = ::write(gSignalPipe, &b, 1);
  errno = saved;
}

// SIGTERM and SIGINT go to a pipe while registered; the previous
// dispositions come back when this object goes.
class SignalRegistration {
 public:
  SignalRegistration() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    gSignalPipe = fds_[1];
    struct sigaction sa{};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    ::sigaction(SIGINT, &sa, &oldInt_);
    registered_ = true;
  }
  ~SignalRegistration() {
    if (!registered_) return;
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGINT, &oldInt_, nullptr);
    gSignalPipe = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  SignalRegistration(const SignalRegistration&) = delete;
  SignalRegistration& operator=(const SignalRegistration&) = delete;

  // Blocks until a signal arrives (true) or `other` becomes readable
  // (false).
  bool Wait(int other) {
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {other, POLLIN, 0}};
    while (true) {
      int r = ::poll(p, 2, -1);
      if (r > 0) {
        if (p[1].revents != 0) return false;
        unsigned char b;
        if (::read(fds_[0], &b, 1) == 1) return true;
      } else if (r < 0 && errno != EINTR) {
        return true;
      }
    }
  }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction oldTerm_{}, oldInt_{};
  bool registered_ = false;
};

// Starts the backup scheduler's thread. The host may refuse a thread for a
// while (its task limit): that is retried with a growing wait for up to
// kThreadPatience, the reason logged once; then the service gives up with
// it rather than run without its scheduler.
Result<std::jthread> startScheduler(http::Server& server) {
  StartBackoff backoff;
  const auto patience = std::chrono::steady_clock::now() + kThreadPatience;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    try {
      return std::jthread([&server](std::stop_token stop) { server.backups.Schedule(stop); });
    } catch (const std::system_error& e) {
      const std::string why = std::string("no se pudo iniciar el hilo de las copias programadas: ") + e.what();
      if (backoff.Failed(now)) LogLine(why);
      if (now + backoff.Delay() > patience) return Fail(why);
    }
    std::this_thread::sleep_for(backoff.Delay());
  }
}

// The engine as the service runs it. TIVEL_TEST_CLOCK_START, for tests
// only, starts fresh playlists' clocks where a test wants them (seconds; a
// player test watches the 33-bit wrap); whoever starts the service sets its
// environment, so no request can.
EngineOptions engineOptions() {
  EngineOptions options;
  if (const char* start = std::getenv("TIVEL_TEST_CLOCK_START")) {
    double seconds = 0;
    const std::string_view text(start);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(seconds) && seconds >= 0)
      options.clockStart = seconds;
  }
  return options;
}

// The UDP port of the tuner's discovery: the protocol's own, or for tests
// TIVEL_TUNER_DISCOVERY_PORT (a positive number; anything else turns
// discovery off), so that services started side by side need not contend
// for it.
int discoveryPort() {
  const char* text = std::getenv("TIVEL_TUNER_DISCOVERY_PORT");
  if (!text) return http::kDiscoveryPort;
  int port = 0;
  const std::string_view v(text);
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  return ec == std::errc() && end == v.data() + v.size() && port > 0 && port <= 65535 ? port : 0;
}

// Answers media servers' discovery on the listener's address while M3U
// publication is on, as the tuner's HTTP documents do. Null when it is off
// or cannot run; the service goes on without it (media servers can still be
// given the address), and says why.
std::unique_ptr<http::TunerDiscovery> startDiscovery(http::Server& server, const Result<std::string>& id,
                                                    const std::string& host, int httpPort) {
  const int port = discoveryPort();
  if (port == 0) return nullptr;
  if (!id) {
    LogLine("sintonizador sin descubrimiento: " + id.error().message);
    return nullptr;
  }
  auto discovery = http::TunerDiscovery::Start(
      host, port, [&server, deviceId = *id, httpPort](const std::string& local) -> std::optional<http::TunerInfo> {
        const Settings settings = server.store.GetSettings();
        if (!settings.M3UEnabled) return std::nullopt;
        auto channels = server.store.ChannelCount();
        if (!channels) return std::nullopt;
        std::string base = server.config.PublicURL;
        while (!base.empty() && base.back() == '/') base.pop_back();
        if (base.empty()) base = "http://" + local + ":" + std::to_string(httpPort);
        return http::TunerInfo{.deviceId = deviceId,
                               .baseURL = base,
                               .tunerCount = http::AdvertisedTuners(settings.TunerCount, *channels)};
      });
  if (!discovery) {
    LogLine("sintonizador sin descubrimiento: " + discovery.error().message);
    return nullptr;
  }
  return std::move(*discovery);
}

// Whether an address is one of the trusted proxies of the settings, for
// the listener's share of connections. The settings are read again at most
// once a second: it is asked for every new connection.
std::function<bool(std::string_view)> proxies(Store& store) {
  struct Cache {
    std::mutex mu;
    std::chrono::steady_clock::time_point read{};
    std::vector<Network> networks;
  };
  auto cache = std::make_shared<Cache>();
  return [&store, cache](std::string_view host) {
    std::lock_guard lock(cache->mu);
    const auto now = std::chrono::steady_clock::now();
    if (cache->read == std::chrono::steady_clock::time_point{} || now - cache->read > std::chrono::seconds(1)) {
      cache->networks = ParseNetworks(store.GetSettings().TrustedProxies).value_or(std::vector<Network>{});
      cache->read = now;
    }
    return InNetworks(cache->networks, host);
  };
}

}  // namespace

Result<> Serve(Store& store, const std::string& dataDir) {
  // The configuration written by init.
  auto config = LoadConfig(dataDir);
  if (!config) return std::unexpected(config.error().Wrap("ejecute init primero: "));

  // The server object: the manager, the session guard, the backups and
  // the route tables; nothing runs yet.
  auto server = http::NewServer(store, config->Port, config->MediaRoot, config->SecureCookies, config->PublicURL,
                               engineOptions());

  // The backup scheduler on a task of its own.
  auto started = startScheduler(*server);
  if (!started) return std::unexpected(started.error());
  std::jthread scheduler = std::move(*started);
  // The rescans of folder channels on another; without it the folders are
  // still read on request.
  std::jthread rescans;
  try {
    rescans = std::jthread([&server](std::stop_token stop) { http::RunRescans(*server, stop); });
  } catch (const std::system_error& e) {
    LogLine(std::string("no se pudo iniciar el hilo de revisión de carpetas: ") + e.what());
  }
  ScopeGuard rescansStop([&rescans] {
    rescans.request_stop();
    if (rescans.joinable()) rescans.join();
  });

  // Channels that should run are started before the listener exists;
  // every exit from here on stops the workers again. Encoders of an earlier
  // instance that died without stopping them would keep their channels
  // from starting: they go first.
  server->manager.ReclaimLeftovers();
  server->manager.Restore();
  ScopeGuard managerShutdown([&server] { server->manager.Shutdown(); });

  Result<> outcome;
  {
    // SIGINT and SIGTERM are taken from here on, so a stop that comes
    // while the listener starts is not lost.
    SignalRegistration signals;

    // The start-up line, then the listener.
    LogLine("TIVEL " + std::string(kVersion) + " HTTP :" + std::to_string(config->Port) + "; FFmpeg privado " + kEncoderPath);
    const char* host = std::getenv("TIVEL_LISTEN_HOST");
    // The tuner's id, chosen (on a first start) before anything can ask
    // for it, so that HTTP and discovery name the same one.
    const auto deviceId = http::LoadDeviceID(dataDir);
    auto listener = http::Listener::Start(
        *server, http::ListenOptions{.host = host ? host : "", .port = config->Port, .proxy = proxies(store)});
    // The tuner's discovery answers where the listener listens, for as long
    // as it does.
    std::unique_ptr<http::TunerDiscovery> discovery;
    if (listener) discovery = startDiscovery(*server, deviceId, host ? host : "", config->Port);

    // Serve until a signal comes or the listener fails, then drain.
    if (!listener) {
      scheduler.request_stop();
      outcome = std::unexpected(listener.error());
    } else if (signals.Wait((*listener)->FailureFD())) {
      scheduler.request_stop();
      outcome = (*listener)->Shutdown(kDrainLimit);
      listener->reset();
    } else {
      // The listener stopped serving by itself: end with its error, so that
      // a service manager starts the service again.
      scheduler.request_stop();
      (void)(*listener)->Shutdown(kFailedDrainLimit);
      outcome = std::unexpected(*(*listener)->Failure());
      listener->reset();
    }
    // The signal registration goes here, before the channel workers stop.
  }
  server->manager.Shutdown();
  scheduler.request_stop();
  scheduler.join();
  return outcome;
}

}  // namespace tivel
