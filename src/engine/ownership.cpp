/*
 * Finds running encoder processes by scanning a process table directory, and tells from their
 * command lines alone which stream directory each writes into. forEachEncoder does the scan and
 * the executable check; ownedPIDs and encodersByChannel hand it a visitor that looks for the
 * playlist path among the arguments. Nothing is kept between calls, so a result is a snapshot: a
 * process may have ended by the time its id is used.
 */
#include "engine/ownership.hpp"

#include <charconv>
#include <string_view>

#include "engine/stream_dir.hpp"
#include "sys/proc.hpp"

namespace tivel {

namespace {

// Linux adds this to the target of a process's exe link once the file has been unlinked.
constexpr std::string_view kDeleted = " (deleted)";

bool isDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Calls `visit(pid, args)` for every process whose executable is
// `encoderPath`, `args` being its command line split at NULs.
template <typename Visit>
void forEachEncoder(const std::string& encoderPath, const std::string& procRoot, Visit visit) {
  for (const std::string& name : sys::ListSorted(procRoot)) {
    if (!isDecimal(name)) continue;
    int pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // A name of digits too large for an int reports out of range here and is skipped.
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    const std::string base = procRoot + "/" + name;
    // One link read per process; the command line only for candidates.
    auto exe = sys::ReadLink(base + "/exe");
    if (!exe) continue;
    std::string_view exeText = *exe;
    if (exeText.ends_with(kDeleted)) exeText.remove_suffix(kDeleted.size());
    if (exeText != encoderPath) continue;
    const std::string cmdline = sys::ReadAll(base + "/cmdline").value_or("");
    std::vector<std::string_view> args;
    std::string_view rest = cmdline;
    // "a\0b\0" gives "a" and "b": the closing NUL leaves `rest` empty, so no empty argument is
    // added after the last. The views point into `cmdline`, so a visitor must not keep them.
    while (!rest.empty()) {
      const size_t nul = rest.find('\0');
      args.push_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
    visit(pid, args);
  }
}

}  // namespace

std::vector<int> ownedPIDs(const std::string& dir, const std::string& encoderPath, const std::string& procRoot) {
  const std::string target = StreamPath(dir, kPlaylistName);
  std::vector<int> pids;
  forEachEncoder(encoderPath, procRoot, [&](int pid, const std::vector<std::string_view>& args) {
    for (auto a : args)
      if (a == target) {
        // Returning at the first match lists a process once, even if it names the playlist twice.
        pids.push_back(pid);
        return;
      }
  });
  return pids;
}

std::map<std::int64_t, std::vector<int>> encodersByChannel(const std::string& dataDir, const std::string& encoderPath,
                                                           const std::string& procRoot) {
  const std::string streams = StreamPath(dataDir, kStreamsName) + "/";
  const std::string playlist = std::string("/") + kPlaylistName;
  std::map<std::int64_t, std::vector<int>> found;
  forEachEncoder(encoderPath, procRoot, [&](int pid, const std::vector<std::string_view>& args) {
    for (auto a : args) {
      if (!a.starts_with(streams) || !a.ends_with(playlist)) continue;
      std::string_view idText = a.substr(streams.size(), a.size() - streams.size() - playlist.size());
      std::int64_t id = 0;
      auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
      // The number must fill the whole text between the two parts and be positive. Parsing alone
      // would still take "07" as 7.
      if (ec != std::errc() || end != idText.data() + idText.size() || id <= 0) continue;
      // The same byte-for-byte path every user of the directory builds.
      if (a != StreamPath(StreamDir(dataDir, id), kPlaylistName)) continue;
      found[id].push_back(pid);
      return;
    }
  });
  return found;
}

std::string FormatPIDs(const std::vector<int>& pids) {
  std::string out = "[";
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(pids[i]);
  }
  out += ']';
  return out;
}

}  // namespace tivel
