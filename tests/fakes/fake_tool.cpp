// A stand-in for the encoder and the prober in tests. It is installed under
// the name the engine expects and does what its input file says, one
// command per line, so a test decides per media file how "FFmpeg" behaves:
//
//   out TEXT           write TEXT and a newline to standard output
//   err TEXT           write TEXT and a newline to standard error
//   errbytes N         write N bytes ('e') to standard error
//   sleep MS           sleep MS milliseconds
//   hang               sleep forever, printing nothing
//   ignore-term        ignore SIGTERM from now on
//   child-hang FILE    start /bin/sleep as a child in the same process group
//                      and write its pid to FILE
//   pidfile FILE       write our own pid to FILE
//   play N MS [PCT]    N times: wait MS, write a segment, append it to the
//                      HLS playlist and report the output time (advanced
//                      by PCT % of MS: an encoder slower than real time)
//   progress N MS      N times: wait MS and report the output time, without
//                      writing any segment
//   exit N             exit with status N (the end of the file exits 0)
//   raise N            kill ourselves with signal N
//
// The input file is the argument after "-i" (encoder) or the last argument
// (prober), a path or a descriptor handed over as /dev/fd/N. Relative FILE
// names are taken beside the input file. An input the encoder generates
// itself ("-f lavfi", the service's check that the encoder works) succeeds
// at once: a broken encoder is simulated by installing a program that fails
// in the fake's place.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string argAfter(const std::vector<std::string>& args, const std::string& key) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == key) return args[i + 1];
  return "";
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void writeFileAtomically(const fs::path& path, const std::string& content) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << content;
  }
  fs::rename(tmp, path);
}

std::string readFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (argAfter(args, "-f") == "lavfi") return 0;
  std::string input = argAfter(args, "-i");
  if (input.empty() && !args.empty()) input = args.back();
  std::ifstream script(input);
  if (!script) {
    writeAll(2, input + ": No such file or directory\n");
    return 1;
  }
  // A file handed over as an open descriptor is beside where it lies.
  std::error_code ec;
  const fs::path named = input.starts_with("/dev/fd/") ? fs::read_symlink(input, ec) : fs::path(input);
  const fs::path base = (ec ? fs::path(input) : named).parent_path();
  auto beside = [&](const std::string& name) { return fs::path(name).is_absolute() ? fs::path(name) : base / name; };

  const fs::path playlist = args.empty() ? fs::path() : fs::path(args.back());
  const std::string pattern = argAfter(args, "-hls_segment_filename");
  const long long firstSeq =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  long long segments = 0;
  long long outTimeUs = 0;

  std::string line;
  while (std::getline(script, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (cmd == "out") {
      writeAll(1, rest + "\n");
    } else if (cmd == "err") {
      writeAll(2, rest + "\n");
    } else if (cmd == "errbytes") {
      writeAll(2, std::string(std::stoul(rest), 'e'));
    } else if (cmd == "sleep") {
      sleepMs(std::stol(rest));
    } else if (cmd == "hang") {
      for (;;) ::pause();
    } else if (cmd == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (cmd == "child-hang") {
      const pid_t child = ::fork();
      if (child == 0) {
        // A helper of another program, as encoders may start; it stays in
        // our process group.
        ::execl("/bin/sleep", "sleep", "100000", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      std::ofstream(beside(rest)) << child;
    } else if (cmd == "pidfile") {
      std::ofstream(beside(rest)) << ::getpid();
    } else if (cmd == "play" || cmd == "progress") {
      std::istringstream p(rest);
      long n = 0, ms = 0, pct = 100;
      p >> n >> ms;
      if (!(p >> pct)) pct = 100;
      for (long i = 0; i < n; ++i) {
        sleepMs(ms);
        outTimeUs += ms * 10 * pct;
        if (cmd == "play") {
          char name[64];
          const long long seq = firstSeq + segments;
          std::snprintf(name, sizeof name, "segment-%lld.ts", seq);
          const fs::path seg = pattern.empty() ? playlist.parent_path() / name
                                               : fs::path(pattern).parent_path() / name;
          writeFileAtomically(seg, std::string(2000, 'T'));
          std::string list = readFile(playlist);
          if (list.empty()) list = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n";
          if (segments == 0) list += "#EXT-X-DISCONTINUITY\n";
          std::ostringstream entry;
          entry << "#EXTINF:" << ms / 1000.0 << ",\n" << name << "\n";
          writeFileAtomically(playlist, list + entry.str());
          ++segments;
        }
        writeAll(1, "out_time_us=" + std::to_string(outTimeUs) + "\nprogress=continue\n");
      }
    } else if (cmd == "exit") {
      return std::stoi(rest);
    } else if (cmd == "raise") {
      ::signal(std::stoi(rest), SIG_DFL);
      ::raise(std::stoi(rest));
    }
  }
  return 0;
}
