#include "cli/init.hpp"

#include <crypt.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "store/store.hpp"
#include "util/text.hpp"

namespace tivel {

namespace {

// Reads one line including its newline; end of input before a newline is an
// error, as a partial line is not a password the user confirmed.
Result<std::string> ReadLine(std::FILE* in) {
  std::string line;
  for (;;) {
    const int c = std::fgetc(in);
    if (c == EOF) {
      if (std::ferror(in)) return std::unexpected(SysError("read standard input", errno));
      return Fail("EOF");
    }
    line += static_cast<char>(c);
    if (c == '\n') return line;
  }
}

// The terminal whose echo is off, for the signal handler: a Ctrl-C at the
// prompt must not leave the administrator's shell without echo.
int gQuietFd = -1;
termios gSaved{};

extern "C" void restoreEchoAndDie(int sig) {
  if (gQuietFd >= 0) ::tcsetattr(gQuietFd, TCSAFLUSH, &gSaved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Turns a terminal's echo off for the object's life and back on when it
// goes, on every return path, and before a terminating signal ends the
// process. Main thread only (it owns the process's signal dispositions
// meanwhile).
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (::tcgetattr(fd, &gSaved) != 0) return;
    termios quiet = gSaved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    gQuietFd = fd;
    struct sigaction sa {};
    sa.sa_handler = restoreEchoAndDie;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
    if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return;
    active_ = true;
  }
  ~EchoOff() {
    if (gQuietFd < 0) return;
    if (active_) ::tcsetattr(gQuietFd, TCSAFLUSH, &gSaved);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
    gQuietFd = -1;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
  struct sigaction old_[std::size(kSignals)] {};
  bool active_ = false;
};

void say(std::string_view text) { [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size()); }

std::string withoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// The administrator's password: from a terminal, asked twice without echo;
// from anything else, one line as it comes.
Result<std::string> ReadPassword(std::FILE* in) {
  const int fd = ::fileno(in);
  if (fd < 0 || !::isatty(fd)) {
    auto line = ReadLine(in);
    if (!line) return line;
    return withoutLineEnd(std::move(*line));
  }
  EchoOff quiet(fd);
  say("Contraseña del administrador (12 a 72 bytes): ");
  auto first = ReadLine(in);
  say("\n");
  if (!first) return first;
  say("Repita la contraseña: ");
  auto second = ReadLine(in);
  say("\n");
  if (!second) return second;
  if (*first != *second) return Fail("las contraseñas no coinciden");
  return withoutLineEnd(std::move(*first));
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 12, nullptr, 0, salt, sizeof salt))
    return std::unexpected(SysError("crypt_gensalt", errno));
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string pw(password);
  const char* hash = crypt_r(pw.c_str(), salt, data.get());
  if (!hash || hash[0] == '*') return Fail("bcrypt: no se pudo calcular el hash");
  return std::string(hash);
}

Result<> RunInit(Store& store, const Options& options, std::FILE* in) {
  auto users = store.UserCount();
  if (!users) return std::unexpected(users.error());
  if (*users > 0) return Fail("ya inicializado");
  if (options.Port < 1 || options.Port > 65535 || options.MediaRoot.empty() || options.MediaRoot.front() != '/' ||
      TrimSpace(options.Admin).empty())
    return Fail("opciones inválidas");

  auto read = ReadPassword(in);
  if (!read) return std::unexpected(read.error());
  const std::string password = std::move(*read);
  if (password.size() < 12 || password.size() > 72) return Fail("contraseña de 12 a 72 bytes requerida");

  auto hash = HashPassword(password);
  if (!hash) return std::unexpected(hash.error());

  Config config;
  config.Port = options.Port;
  config.MediaRoot = options.MediaRoot;
  if (auto r = SaveConfig(store.Data(), config); !r) return r;

  return store.AddUser(options.Admin, *hash);
}

}  // namespace tivel
