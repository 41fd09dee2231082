#pragma once
// Running totals of the service since it started, for the monitoring
// endpoint: HTTP answers by route class and status class, bytes sent,
// segments served, failed logins, watchdog restarts and files marked bad,
// and the continuous streams open now.
// One set per process, as there is one service per process; every member is
// a relaxed atomic, so any thread counts without a lock and a reader sees
// each total on its own (not a consistent snapshot across totals).
#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace tivel {

// What kind of resource an HTTP request asked for; the monitoring labels
// are the texts of RouteClassName.
enum class RouteClass { Health, Login, Api, Playlist, Stream, Live, Guide, Tuner, Metrics, Poster, Static, Count };
// Status classes 1xx to 5xx, anything else as "other".
enum class StatusClass { Informational, Success, Redirect, ClientError, ServerError, Other, Count };

// The class of a request from its (percent-decoded or raw) path.
RouteClass ClassifyRoute(std::string_view path);
// The class of an HTTP status code.
StatusClass ClassifyStatus(int status);
// "health", "login", "api", "playlist", "stream", "live", "guide", "tuner",
// "metrics", "poster", "static".
std::string_view RouteClassName(RouteClass c);
// "1xx" … "5xx", "other".
std::string_view StatusClassName(StatusClass c);

class ServiceCounters {
 public:
  void CountRequest(RouteClass route, int status) {
    requests_[static_cast<std::size_t>(route)][static_cast<std::size_t>(ClassifyStatus(status))].fetch_add(
        1, std::memory_order_relaxed);
  }
  void AddBytesSent(std::uint64_t n) { bytesSent_.fetch_add(n, std::memory_order_relaxed); }
  void CountSegmentServed() { segments_.fetch_add(1, std::memory_order_relaxed); }
  void CountFailedLogin() { loginsFailed_.fetch_add(1, std::memory_order_relaxed); }
  void CountGuideBuilt() { guidesBuilt_.fetch_add(1, std::memory_order_relaxed); }
  // A continuous stream began or ended (a gauge, not a total).
  void LiveReaderOpened() { liveReaders_.fetch_add(1, std::memory_order_relaxed); }
  void LiveReaderClosed() { liveReaders_.fetch_sub(1, std::memory_order_relaxed); }
  // Counts the events that the monitoring totals follow ("watchdog_restart",
  // "bad_file"); other kinds are ignored.
  void CountEvent(std::string_view kind);

  std::uint64_t Requests(RouteClass route, StatusClass status) const {
    return requests_[static_cast<std::size_t>(route)][static_cast<std::size_t>(status)].load(std::memory_order_relaxed);
  }
  std::uint64_t BytesSent() const { return bytesSent_.load(std::memory_order_relaxed); }
  std::uint64_t SegmentsServed() const { return segments_.load(std::memory_order_relaxed); }
  std::uint64_t LoginsFailed() const { return loginsFailed_.load(std::memory_order_relaxed); }
  std::uint64_t GuidesBuilt() const { return guidesBuilt_.load(std::memory_order_relaxed); }
  std::uint64_t WatchdogRestarts() const { return watchdogRestarts_.load(std::memory_order_relaxed); }
  std::uint64_t FilesMarkedBad() const { return filesMarkedBad_.load(std::memory_order_relaxed); }
  std::int64_t LiveReaders() const { return liveReaders_.load(std::memory_order_relaxed); }

 private:
  using Row = std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(StatusClass::Count)>;
  std::array<Row, static_cast<std::size_t>(RouteClass::Count)> requests_{};
  std::atomic<std::uint64_t> bytesSent_{0};
  std::atomic<std::uint64_t> segments_{0};
  std::atomic<std::uint64_t> loginsFailed_{0};
  std::atomic<std::uint64_t> guidesBuilt_{0};
  std::atomic<std::uint64_t> watchdogRestarts_{0};
  std::atomic<std::uint64_t> filesMarkedBad_{0};
  std::atomic<std::int64_t> liveReaders_{0};
};

// The process's counters. Any thread.
ServiceCounters& Counters();

}  // namespace tivel
