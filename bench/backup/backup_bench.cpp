// Backups::Create against the same work done by the standard tools, side by
// side in one run: `sqlite3 <db> "VACUUM INTO ..."` followed by `tar czf` of
// the copy, config.json and the posters. Store of 200 channels x 500 videos
// (100 000 rows) and 50 posters of 200 KiB. Rounds alternate; the ratio of
// the summed wall-clock times is printed at the end.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "backup/backups.hpp"
#include "store/config.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

// Wraps s in single quotes for the shell. A quote inside s closes the string, adds an escaped
// quote and opens it again, so a'b becomes 'a'\''b'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Returns the raw status of std::system. The callers compare it with 0, so the exit code is never
// unpacked.
int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main() {
  std::string templ = "/tmp/tivel-bench-backup-XXXXXX";
  // mkdtemp replaces the X's in place, which is why templ is a mutable string and not a literal.
  const fs::path dir = ::mkdtemp(templ.data());
  const fs::path data = dir / "data";
  {
    // This first store exists to fill the database. It is closed before the configuration and the
    // posters are written, and the measured rounds open the directory afresh.
    auto opened = tivel::Store::Open(data.string());
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
      return 1;
    }
    auto& store = **opened;
    for (int c = 0; c < 200; ++c) {
      tivel::Channel ch;
      ch.Name = "Canal " + std::to_string(c);
      ch.Category = "Cine";
      for (int v = 0; v < 500; ++v) {
        ch.Videos.push_back(tivel::Video{0, "/media/serie/temporada/episodio-" + std::to_string(v) + ".mkv", 1421.5,
                                         0, 0, false});
      }
      if (!store.SaveChannel(ch)) return 1;
    }
    store.Close();
  }
  if (!tivel::SaveConfig(data.string(), tivel::Config{2477, "/media", false, ""})) return 1;
  // The fixed seed gives the same poster bytes on each run. Random bytes hardly compress, much
  // like real JPEG data, so gzip has realistic work on both sides.
  std::mt19937_64 rng(42);
  for (int p = 0; p < 50; ++p) {
    std::string bytes(200 * 1024, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    std::ofstream(data / "posters" / ("poster-" + std::to_string(p) + ".jpg"), std::ios::binary) << bytes;
  }

  auto opened = tivel::Store::Open(data.string());
  auto& store = **opened;
  tivel::Backups backups(store);
  {
    tivel::Settings s = store.GetSettings();
    // Create deletes archives beyond BackupKeep. With 100 kept and 5 rounds, no deletion falls
    // inside the timed part.
    s.BackupKeep = 100;
    (void)store.SaveSettings(s);
  }

  const fs::path toolOut = dir / "tool";
  fs::create_directories(toolOut);
  double ours = 0, tools = 0;
  std::uintmax_t oursSize = 0, toolsSize = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    auto name = backups.Create();
    auto t1 = Clock::now();
    if (!name) {
      std::fprintf(stderr, "create: %s\n", name.error().message.c_str());
      return 1;
    }
    ours += std::chrono::duration<double>(t1 - t0).count();
    oursSize = fs::file_size(data / "backups" / *name);

    // Each round has its own stage, because VACUUM INTO refuses a target that already holds data.
    // It is created before the clock restarts.
    const fs::path stage = toolOut / ("stage" + std::to_string(round));
    fs::create_directories(stage);
    const fs::path archive = toolOut / ("tool" + std::to_string(round) + ".tar.gz");
    t0 = Clock::now();
    // Two levels of quoting meet here: the shell's double quotes hold the SQL statement, and the
    // SQL's single quotes hold the target path.
    const int rc1 = Run("sqlite3 " + Quote((data / "tivel.db").string()) + " \"VACUUM INTO '" +
                        (stage / "tivel.db").string() + "'\"");
    // The second -C switches tar from the stage to the data directory, so the entries get the same
    // relative names as in the archive made by Create.
    const int rc2 = Run("tar czf " + Quote(archive.string()) + " -C " + Quote(stage.string()) + " tivel.db -C " +
                        Quote(data.string()) + " config.json posters");
    t1 = Clock::now();
    if (rc1 != 0 || rc2 != 0) {
      std::fprintf(stderr, "tools failed\n");
      return 1;
    }
    tools += std::chrono::duration<double>(t1 - t0).count();
    toolsSize = fs::file_size(archive);
  }
  // Closed before its directory is deleted underneath it.
  store.Close();
  fs::remove_all(dir);

  std::printf("backup of 100000 video rows + 50 posters x 200 KiB, %d rounds\n", kRounds);
  std::printf("  Backups::Create        %8.1f ms/round  %10ju bytes\n", ours * 1000 / kRounds, oursSize);
  std::printf("  sqlite3 + tar czf      %8.1f ms/round  %10ju bytes\n", tools * 1000 / kRounds, toolsSize);
  // Both sums cover the same number of rounds, so they can be divided directly: 650 ms against 500
  // ms prints 1.30, just within the target.
  std::printf("  ratio (ours / tools)   %8.2f  (target <= 1.3)\n", ours / tools);
  return 0;
}
