#pragma once
// The process's HTTP server object: the store, the channel manager, the
// session guard, the backups, the configuration and the route tables.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backup/backups.hpp"
#include "engine/manager.hpp"
#include "engine/metrics.hpp"
#include "engine/playlist_cache.hpp"
#include "api/auth.hpp"
#include "api/rescans.hpp"
#include "http/application.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "store/config.hpp"

namespace tivel {
class Store;
}

namespace tivel::http {

// The process's one HTTP server object. Read-only after NewServer apart from
// the two mutexes and the metrics sampler, which guards itself.
// Lock order: `mut` before the manager's lock; `imports` is independent.
struct Server final : Application {
  // `engine`: how the manager reaches the encoder and prober (tests).
  Server(Store& store, Config config, EngineOptions engine = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Store& store;
  Manager manager;
  Auth auth;
  Backups backups;
  Config config;
  Metrics metrics;
  // Serialises every API change of channels and categories: channel save,
  // bulk creation, category changes, channel actions and deletion. Held for
  // the whole request; taken before the manager's lock.
  std::mutex mut;
  // Serialises import preview and confirmation.
  std::mutex imports;
  // The rescans of folder channels (rescans.hpp); guards itself.
  RescanState rescans;
  // Every channel's playlist as served, between changes of its files;
  // guards itself.
  PlaylistCache playlists;

  // Dispatches one request through the whole root handler (security headers,
  // outer router, session guard, inner router) on the calling thread. The
  // listener uses it for every request; tests may call it directly.
  Response Handle(Request& req) override;
  // Where the request's handler runs (listener use): the route's choice,
  // noted on the request.
  Exec ExecFor(Request& req) const override;
  // The body rule of the request's route (listener use): none on public
  // routes, 4 KiB within 5 seconds for the login, 2 MiB under /api/ behind
  // the session guard, 48 MiB for the import upload.
  BodyRule BodyFor(const Request& req) const override;
  // Called by the listener once a public request's header is in and before
  // any of its body is read: nullopt to go on, or the refusal to send (the
  // body then stays unread). A login takes its slot and counts its attempt
  // here (Auth::AdmitLogin) and carries them in Request::Admission. Quick
  // and never blocking: it runs on a network thread.
  std::optional<Response> Admit(Request& req) override;
  // The session guard before a body under /api/ is read (Auth::Protect,
  // its answer dropped: the handler's own guard answers). Worker pool.
  bool Guard(const Request& req) override;
  // The route tables, filled by NewServer.
  const Routes& Table() const { return routes_; }
  Routes& Table() { return routes_; }

 private:
  Routes routes_;
};

// Builds the Server with its Manager, Auth (one bcrypt computation: a
// noticeable fraction of a second) and Backups, and fills the route tables
// with every registered resource. Nothing is started. `engine` replaces
// the encoder and prober (tests).
std::unique_ptr<Server> NewServer(Store& store, int port, std::string mediaRoot, bool secureCookies,
                                  std::string publicURL, EngineOptions engine = {});

}  // namespace tivel::http
