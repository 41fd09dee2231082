#pragma once
// What the service-level tests share: the unprivileged account the service
// runs under, a read-only view of the system, generated clips, and an
// administrator's session against a running service.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "integration/api/client.hpp"

namespace tivel::testing {

// The account a test runs the service (and its proxy) under. When the test
// runs as root it is a numeric uid and gid that no account and no running
// process on this machine use: setpriv switches to them, so nothing is added
// to the user database. Otherwise it is the test's own user.
class ServiceAccount {
 public:
  ServiceAccount();

  bool Switches() const { return switches_; }
  uid_t Uid() const { return uid_; }
  gid_t Gid() const { return gid_; }
  // `argv` run as this account, without supplementary groups, capabilities
  // or a way to regain privileges (as the systemd unit runs the service).
  std::vector<std::string> Run(const std::vector<std::string>& argv) const;
  // Hands `path` and everything below it to the account.
  void Own(const std::filesystem::path& path) const;

 private:
  bool switches_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// `argv` run in a private mount namespace where the whole file system is
// read-only except `writable`: stricter than the unit's ProtectSystem=strict
// with ReadWritePaths (which also leaves a private /tmp). Returns `argv`
// unchanged when this machine does not let the test make such a namespace
// (no CAP_SYS_ADMIN); `confined` tells which.
std::vector<std::string> ReadOnlySystem(const std::filesystem::path& writable, const std::vector<std::string>& argv,
                                        bool& confined);

// An H.264/AAC clip of `seconds` with a key frame every second, so copy mode
// cuts 4-second segments.
void MakeClip(const std::filesystem::path& file, int seconds, int toneHz);

// Makes `dir` and everything below it read-only: directories 0555, files
// 0444 (their owner stays).
void MakeReadOnly(const std::filesystem::path& dir);

// An administrator's session on a service at 127.0.0.1:`port`.
class AdminSession {
 public:
  // Logs in; `ok` is false (and `error` says why) when that failed.
  AdminSession(int port, const std::string& user, const std::string& password);
  bool ok = false;
  std::string error;

  HttpReply Get(const std::string& path) const;
  HttpReply Post(const std::string& path, const std::string& body = {}) const;
  // Creates a channel in copy mode over `videos` and starts it; the channel
  // id, or 0 (with `error` set) when either step failed.
  std::int64_t StartChannel(const std::string& name, const std::vector<std::string>& videos);

 private:
  int port_;
  std::vector<std::string> headers_;
};

}  // namespace tivel::testing
