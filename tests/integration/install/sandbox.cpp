/*
 * Builds command lines that run a program as an unprivileged account with most of the file system
 * read-only, and talks to the running service over HTTP. ServiceAccount::Run and ReadOnlySystem
 * start nothing of what they are given: they put setpriv or unshare in front of an argv for the
 * caller to run. Passing Run's result to ReadOnlySystem does the mounts first, with the caller's
 * privileges, and switches account after them. AdminSession logs in on construction and keeps the
 * headers that its later requests send.
 */
#include "sandbox.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/run_process.hpp"

namespace tivel::testing {

namespace fs = std::filesystem;

// Without root the ids stay those of the test itself, and Run and Own leave their input as it is.
ServiceAccount::ServiceAccount() : switches_(::geteuid() == 0), uid_(::geteuid()), gid_(::getegid()) {
  if (!switches_) return;
  // Debian keeps 60000-64999 for accounts created on demand; one that does
  // not exist here is nobody's.
  for (uid_t id = 64990; id > 60000; --id) {
    // One number serves as uid and gid, so it must be free as both: if 64990 names only a group,
    // the search goes on to 64989.
    if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr) {
      uid_ = id;
      gid_ = id;
      return;
    }
  }
}

std::vector<std::string> ServiceAccount::Run(const std::vector<std::string>& argv) const {
  if (!switches_) return argv;
  // setpriv replaces itself with the program, which keeps the pid, so a signal to the started
  // process reaches it. The "--" keeps setpriv from taking options such as -data for its own.
  std::vector<std::string> out = {"/usr/bin/setpriv",
                                  "--reuid=" + std::to_string(uid_),
                                  "--regid=" + std::to_string(gid_),
                                  "--clear-groups",
                                  "--no-new-privs",
                                  "--inh-caps=-all",
                                  "--bounding-set=-all",
                                  "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void ServiceAccount::Own(const fs::path& path) const {
  if (!switches_) return;
  ::chown(path.c_str(), uid_, gid_);
  // The iterator below throws on anything but a directory, so a single file ends here.
  if (!fs::is_directory(path)) return;
  // lchown changes a symbolic link itself, and the iterator does not descend through links, so
  // what a link below `path` points to keeps its owner.
  for (const auto& e : fs::recursive_directory_iterator(path)) ::lchown(e.path().c_str(), uid_, gid_);
}

std::vector<std::string> ReadOnlySystem(const fs::path& writable, const std::vector<std::string>& argv,
                                        bool& confined) {
  // Tried once per process with a harmless command; later calls reuse the answer.
  static const bool possible =
      RunProcess({"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/true"}).exitCode == 0;
  confined = possible;
  if (!possible) return argv;
  // The writable directory becomes a mount of its own first, so that making
  // the root mount read-only leaves it writable.
  std::vector<std::string> out = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                  R"(mount --bind "$0" "$0" && mount -o remount,bind,ro / && exec "$@")",
                                  writable.string()};
  // With sh -c the first word after the script is $0, here the writable directory, and the words
  // appended now are "$@". The final exec puts the program in the shell's place, under the same
  // pid.
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void MakeClip(const fs::path& file, int seconds, int toneHz) {
  fs::create_directories(file.parent_path());
  // Both sources are endless, so -t sets the length. At 25 frames a second, -g 25 puts a key frame
  // at least every second: 4 seconds give 100 frames and key frames at 0, 1, 2 and 3 s.
  const auto r = RunProcess({"/opt/tivel-247/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
                             "sine=frequency=" + std::to_string(toneHz), "-t", std::to_string(seconds), "-c:v",
                             "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-shortest", file.string()});
  if (r.exitCode != 0) throw std::runtime_error("ffmpeg could not make " + file.string() + ": " + r.err);
}

void MakeReadOnly(const fs::path& dir) {
  // Mode 0555 keeps the read and search bits, so the walk can still enter a directory it has just
  // changed.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    fs::permissions(e.path(), e.is_directory() ? fs::perms(0555) : fs::perms(0444));
  fs::permissions(dir, fs::perms(0555));
}

AdminSession::AdminSession(int port, const std::string& user, const std::string& password) : port_(port) {
  const nlohmann::json credentials = {{"username", user}, {"password", password}};
  const auto login = Fetch(port_, {.method = "POST",
                                   .path = "/api/login",
                                   .headers = {"Content-Type: application/json"},
                                   .body = credentials.dump()});
  if (login.status != 200) {
    error = "login: " + std::to_string(login.status) + " " + login.body + login.error;
    return;
  }
  // Only the part before the first ';' goes back to the server: "a=b; Path=/" becomes "a=b".
  // Without a ';', find gives npos and the whole value is kept.
  const std::string cookie = login.Header("Set-Cookie");
  headers_ = {"Cookie: " + cookie.substr(0, cookie.find(';')),
              "X-CSRF-Token: " + nlohmann::json::parse(login.body)["csrf"].get<std::string>(),
              "Content-Type: application/json"};
  ok = true;
}

HttpReply AdminSession::Get(const std::string& path) const {
  return Fetch(port_, {.path = path, .headers = headers_});
}

HttpReply AdminSession::Post(const std::string& path, const std::string& body) const {
  return Fetch(port_, {.method = "POST", .path = path, .headers = headers_, .body = body, .hasBody = true});
}

std::int64_t AdminSession::StartChannel(const std::string& name, const std::vector<std::string>& videos) {
  nlohmann::json channel = {{"name", name}, {"mode", "copy"}, {"videos", nlohmann::json::array()}};
  for (const auto& v : videos) channel["videos"].push_back({{"path", v}});
  const auto created = Post("/api/channels", channel.dump());
  if (created.status != 200) {
    error = "create: " + std::to_string(created.status) + " " + created.body;
    return 0;
  }
  const std::int64_t id = nlohmann::json::parse(created.body)["id"];
  const auto started = Post("/api/channels/" + std::to_string(id) + "/start");
  // A channel that was created but did not start is left in place; the prefix of `error` tells
  // which step failed.
  if (started.status != 200) {
    error = "start: " + std::to_string(started.status) + " " + started.body;
    return 0;
  }
  return id;
}

}  // namespace tivel::testing
