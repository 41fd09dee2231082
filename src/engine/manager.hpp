#pragma once
// Contract of the channel manager as the HTTP layer and the service use it.
// The engine owns the implementation and may add private members and
// constructor parameters with defaults (encoder path, probe path, process
// factory), but keeps these public operations.
#include <cstdint>
#include <string>

#include "store/records.hpp"
#include "util/error.hpp"

namespace tivel {

class Store;

class Manager {
 public:
  // A manager over `store` whose playlist paths are confined to `mediaRoot`.
  Manager(Store& store, std::string mediaRoot);
  ~Manager();  // Shutdown() if the caller did not.
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts channel `id`: errors "servicio deteniéndose", "canal ya activo",
  // "canal inexistente", "playlist vacía",
  // "procesos propietarios existentes: [..]; detener primero", or the
  // database error. Any thread.
  Result<> Start(std::int64_t id);
  // Stops channel `id` and waits for its worker to end; `persist` also
  // clears the desired flag and records the stop event. Never fails.
  void Stop(std::int64_t id, bool persist);
  // Stops every worker without touching desired flags; refuses later starts.
  void Shutdown();
  // At service start: starts every desired channel when autostart is on.
  void Restore();
  // The live state of channel `id` (derived from its last event when it has
  // no worker record).
  Runtime Snapshot(std::int64_t id);
  // Whether channel `id` has a worker whose task has not ended.
  bool Running(std::int64_t id);
};

}  // namespace tivel
