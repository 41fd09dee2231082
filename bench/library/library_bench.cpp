// Expansion of a generated media tree (10 000 videos in 200 folders) beside
// `find -L <root> -type f` over the same tree, in the same run. Prints the
// median time of each and their ratio (target: at most 2).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "library/expand.hpp"

// posix_spawnp takes the environment explicitly, and POSIX leaves the declaration of this variable
// to the program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 200;
constexpr int kPerFolder = 50;
constexpr int kRounds = 15;

// Needs at least one value. With 15 rounds it picks index 7 of the sorted times, the true middle.
double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs find with its output thrown away; returns the elapsed milliseconds.
double runFind(const std::string& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's descriptor 1 goes to /dev/null, so neither a terminal nor a pipe reader slows find
  // down.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The arguments go to find without a shell: no quoting is needed and no shell start-up is timed.
  // The list must end with a null pointer.
  const char* argv[] = {"find", "-L", root.c_str(), "-type", "f", nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::perror("find");
    std::exit(1);
  }
  int status = 0;
  // The wait lies inside the timed span, so the figure covers process start, the whole walk and
  // exit.
  waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  return ms;
}

}  // namespace

int main() {
  std::string templ = (fs::temp_directory_path() / "tivel-bench-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) return 1;
  // The temporary directory may be reached through a symbolic link. Both walks get the resolved
  // path.
  const std::string root = fs::canonical(templ).string();
  for (int f = 0; f < kFolders; ++f) {
    const fs::path dir = fs::path(root) / ("Serie " + std::to_string(f));
    fs::create_directory(dir);
    // The unnamed stream creates an empty file and closes it at once, so 10 000 files never hold
    // more than one descriptor open.
    for (int e = 0; e < kPerFolder; ++e) std::ofstream(dir / ("Episodio " + std::to_string(e) + ".mkv"));
  }

  std::vector<double> expand;
  std::vector<double> find;
  std::size_t count = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    // The timing ends before the result is checked, and building the list of videos is part of it.
    auto videos = tivel::ExpandVideos(tivel::WalkContext{}, root, {root});
    expand.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!videos) {
      std::fprintf(stderr, "expansion failed: %s\n", videos.error().message.c_str());
      return 1;
    }
    count = videos->size();
    // Runs in the same round as the expansion, so both meet the tree in a similar cache state and
    // a change in machine load touches both.
    find.push_back(runFind(root));
  }
  // Removes the tree before the report, which needs nothing but the collected times.
  fs::remove_all(root);

  const double e = medianMs(expand);
  const double f = medianMs(find);
  std::printf("ExpandVideos: %zu videos in %d folders, median %.2f ms over %d rounds\n", count, kFolders, e, kRounds);
  std::printf("find -L -type f: median %.2f ms\n", f);
  // Below 1 the expansion was the faster one; 30 ms against 20 ms prints 1.50.
  std::printf("ratio ExpandVideos / find: %.2f (target <= 2)\n", e / f);
  return 0;
}
