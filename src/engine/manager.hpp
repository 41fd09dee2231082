#pragma once
// The channel manager: one supervised worker per running channel, each
// playing its playlist forever through one encoder process per entry.
//
// Threads per running channel: the worker, and per encoder attempt a
// progress reader, a waiter and a standard-error copier.
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/ff_args.hpp"
#include "store/records.hpp"
#include "sys/process.hpp"
#include "util/error.hpp"

namespace tivel {

class Store;
struct Settings;

// Creates one started encoder process from the worker's cancellation, the
// program path and its arguments; `stderrSink` receives its standard error.
// The process must be bound to `stop` (a stop request kills its group), lead
// its own process group and have its standard output readable through
// ReadStdout().
using ProcessFactory = std::function<Result<std::unique_ptr<sys::ChildProcess>>(
    std::stop_token stop, const std::string& program, const std::vector<std::string>& args,
    sys::OutputSink stderrSink)>;

// The ordinary factory: posix_spawn in a new process group, /dev/null stdin,
// stdout as a pipe, SIGKILL to the group on stop, 3 s bound on the final wait.
ProcessFactory DefaultProcessFactory();

class Manager {
 public:
  // A manager over `store` whose playlist paths are confined to `mediaRoot`.
  // `encoderPath` is the program started for every playlist entry and the
  // executable the ownership scan looks for; `factory` starts it (empty: the
  // default factory).
  Manager(Store& store, std::string mediaRoot, std::string encoderPath = kEncoderPath, ProcessFactory factory = {});
  ~Manager();  // Shutdown() if the caller did not.
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts channel `id`: errors "servicio deteniéndose", "canal ya activo",
  // "canal inexistente", "playlist vacía",
  // "procesos propietarios existentes: [..]; detener primero", or the
  // database error. Any thread.
  Result<> Start(std::int64_t id);
  // Stops channel `id` and waits for its worker to end; `persist` also
  // clears the desired flag and records the stop event. Then kills every
  // encoder still writing the channel's directory (also leftovers of an
  // earlier run) and removes its index.m3u8. Never fails. Any thread but a
  // worker's.
  void Stop(std::int64_t id, bool persist);
  // Stops every worker without touching desired flags; refuses later starts.
  // Any thread.
  void Shutdown();
  // At service start: starts every desired channel when autostart is on;
  // a channel that cannot start gets an `error` event. Any thread.
  void Restore();
  // The live state of channel `id` (derived from its last event when it has
  // no worker record). Any thread.
  Runtime Snapshot(std::int64_t id);
  // Whether channel `id` has a worker whose task has not ended. Any thread.
  bool Running(std::int64_t id);

 private:
  struct Worker {
    std::promise<void> fire;         // fired once, as the task's last action
    std::shared_future<void> done;   // fire's future
    Runtime runtime;                 // guarded by mu_
    sys::ChildProcess* cmd = nullptr;  // guarded by mu_; the running encoder
    std::jthread task;               // its stop source is the worker's cancel
  };

  static bool fired(const Worker& w);
  // Applies `change` to the runtime of channel `id`'s worker record under
  // the lock; nothing when there is no record.
  void set(std::int64_t id, const std::function<void(Runtime&)>& change);
  void run(std::stop_token stop, std::int64_t id, Worker* worker);
  Result<> play(std::stop_token stop, std::int64_t id, Worker* worker, const std::string& input,
                const std::string& mode, const Video& entry, const std::string& dir, const Settings& settings);
  void runSQL(const char* sql, std::int64_t a);
  void runSQL(const char* sql, std::int64_t a, const std::string& b);

  Store& store_;
  const std::string root_;
  const std::string encoderPath_;
  const ProcessFactory command_;

  // Guards workers_, closed_ and every worker's runtime and cmd. Nests after
  // the server's lock and before the store's connection, never the reverse.
  std::mutex mu_;
  std::map<std::int64_t, std::unique_ptr<Worker>> workers_;
  bool closed_ = false;
};

}  // namespace tivel
