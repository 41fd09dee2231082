/*
 * Gives the fuzz targets their failure report, text helpers and file access. Setup errors and
 * failed properties both end in abort, so a run cannot go on with a missing directory or fixture.
 * The scratch directory is a single static object per process, and reading is the one operation
 * that hands its failure back to the caller.
 */
#include "fuzz_support.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace tivel::fuzz {

void PropertyFailed(const char* file, int line, const char* condition, const std::string& detail) {
  std::fprintf(stderr, "\n==property failed== %s:%d: %s\n%s\n", file, line, condition, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that a byte such as 0xff prints as \xff and not as a sign-extended number.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length. Zero marks bytes that cannot start a sequence: continuation
    // bytes, C0 and C1, and anything above F4.
    const std::size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, an overlong form, and ED
    // A0 80 to the surrogate 0xD800.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

namespace {

struct Scratch {
  std::string path;
  Scratch() {
    std::string tmpl = (parent() / "tivel-fuzz-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a mutable buffer, which
    // then holds the path.
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path = tmpl;
  }
  // Memory-backed when the machine has such a place: targets rewrite their
  // files on every input, and on a disk each rewrite of a truncated file
  // starts a writeback (and the product syncs what it writes), which costs
  // more than the code under test.
  static std::filesystem::path parent() {
    if (::access("/dev/shm", W_OK | X_OK) == 0 && std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
    return std::filesystem::temp_directory_path();
  }
  ~Scratch() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::string& ScratchDir() {
  static Scratch scratch;
  return scratch.path;
}

void WriteFileOrDie(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than asked, so the loop resumes at the first unwritten one.
    // Empty data skips the loop and leaves an empty file.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      std::perror(path.c_str());
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string ReadFileOrEmpty(const std::string& path, bool* ok) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Lets a caller tell an empty file from one that could not be opened, as both return an empty
  // string.
  if (ok) *ok = fd >= 0;
  if (fd < 0) return out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && ok) *ok = false;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tivel::fuzz
