/*
 * Runs the built executable as a child process and checks its exit status, its output and what it
 * leaves in the data directory. Most tests hand over the input in one piece through Tivel() and
 * look at the result once the program has ended. The password prompts need a real terminal, so
 * that test drives the program through OnTerminal, alternating between waiting for a prompt and
 * typing. After a successful init the tests open the data directory with Store, read the first
 * user's hash and check the password against it.
 */
#include <crypt.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace tivel {
namespace {

using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;

testing::ProcessResult Tivel(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), TIVEL_BINARY);
  return RunProcess(args, input);
}

// The error line: local date and time, a blank, the message.
void ExpectLogLine(const std::string& err, const std::string& message) {
  // The stamp is 20 characters long: 10 for the date, a blank, 8 for the time and another blank.
  // The message therefore starts at index 20.
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(err, stamp)) << err;
  // Stops here on a short line, because substr throws when its start lies beyond the end.
  ASSERT_GE(err.size(), 20u);
  EXPECT_EQ(err.substr(20), message + "\n");
}

// Returns an empty string, and leaves `user` untouched, when the store doesn't open or holds no
// user.
std::string StoredHash(const std::string& data, std::string* user = nullptr) {
  auto store = Store::Open(data);
  if (!store) return {};
  auto conn = (*store)->Lock();
  auto st = conn->Prepare("SELECT username,password FROM users");
  if (!st || !*st->Step()) return {};
  if (user) *user = st->Text(0);
  return st->Blob(1);
}

// The stored hash doubles as the setting: crypt_r takes method, cost and salt from its start, so
// the right password yields the same string again. The null check comes first because a
// std::string must not be compared with a null pointer.
bool Verifies(const std::string& password, const std::string& hash) {
  crypt_data data{};
  const char* h = crypt_r(password.c_str(), hash.c_str(), &data);
  return h && hash == h;
}

TEST(Cli, VersionTouchesNothing) {
  TempDir tmp;
  auto r = Tivel({"-data", (tmp / "data").string(), "version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "1.0.4\n");
  EXPECT_FALSE(std::filesystem::exists(tmp / "data"));
}

// Wrong options exit with 2 and print the usage text to standard error; asking for help prints
// there too but counts as success. The directory stays empty even though `init` was given, so
// options are checked before anything is created.
TEST(Cli, OptionErrorsExitTwoAndHelpExitsZero) {
  TempDir tmp;
  auto bad = Tivel({"-data", tmp.path().string(), "-bogus", "init"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("persistent directory"), std::string::npos);
  auto port = Tivel({"-data", tmp.path().string(), "-port", "abc", "init"});
  EXPECT_EQ(port.exitCode, 2);
  EXPECT_NE(port.err.find("initial HTTP port"), std::string::npos);
  for (const char* h : {"-h", "-help", "--help"}) {
    auto help = Tivel({h});
    EXPECT_EQ(help.exitCode, 0) << h;
    EXPECT_NE(help.err.find("initial admin username (default \"admin\")"), std::string::npos) << h;
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(Cli, OptionsMustBeSpelledOutInFull) {
  TempDir tmp;
  const std::string data = (tmp / "data").string();
  // Each of these is a prefix of exactly one option, which the option
  // parser would otherwise take for that option.
  const std::vector<std::vector<std::string>> shortened = {
      {"-dat", data, "version"},    {"--dat=" + data, "version"}, {"-por", "80", "version"},
      {"-he"},                      {"-hel"},                     {"-media", "/m", "version"},
      {"-conf", "version"},         {"-arch", "x", "version"},    {"-sou=x", "version"},
      {"-adm", "root", "version"},
  };
  for (const auto& args : shortened) {
    auto r = Tivel(args);
    EXPECT_EQ(r.exitCode, 2) << args[0];
    // The message quotes the argument as typed, with its dashes and any "=value" part, so args[0]
    // can be searched for unchanged.
    EXPECT_NE(r.err.find("unrecognized option '" + args[0] + "'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("persistent directory"), std::string::npos) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
  // The full names, in every accepted form.
  const std::vector<std::vector<std::string>> full = {
      {"-data", data, "version"}, {"--data", data, "version"}, {"-data=" + data, "version"},
      {"--data=" + data, "-port", "80", "-media-root", "/m", "-admin", "a", "-archive", "x", "-source", "y",
       "-confirm", "version"},
  };
  for (const auto& args : full) {
    auto r = Tivel(args);
    EXPECT_EQ(r.exitCode, 0) << args[0] << r.err;
    EXPECT_EQ(r.out, "1.0.4\n") << args[0];
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(Cli, InitWritesConfigAndAdminOnceAndOnlyOnce) {
  TempDir tmp;
  const std::string data = (tmp / "d").string();
  // "-admin" after the command word is not read.
  auto r = Tivel({"-data=" + data, "-port", "8080", "--media-root", "/srv/a&b", "init", "-admin", "boss"},
                 "correct horse battery\r\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(std::filesystem::path(data) / "config.json"),
            "{\n  \"port\": 8080,\n  \"media_root\": \"/srv/a\\u0026b\",\n  \"secure_cookies\": false,\n"
            "  \"public_url\": \"\"\n}");
  std::string user;
  const std::string hash = StoredHash(data, &user);
  EXPECT_EQ(user, "admin");
  // "$2b$" marks bcrypt and "12" is its cost. The check below uses the password without "\r\n", so
  // both characters must have been dropped before hashing.
  EXPECT_EQ(hash.substr(0, 7), "$2b$12$");
  EXPECT_TRUE(Verifies("correct horse battery", hash));

  const std::string before = ReadFile(std::filesystem::path(data) / "config.json");
  // Port 0 would be refused on a fresh directory. Getting "ya inicializado" instead shows that the
  // check for an existing setup comes before the one on the options.
  auto again = Tivel({"-data", data, "-port", "0", "init"}, "another password\n");
  EXPECT_EQ(again.exitCode, 1);
  ExpectLogLine(again.err, "ya inicializado");
  EXPECT_EQ(ReadFile(std::filesystem::path(data) / "config.json"), before);
}

TEST(Cli, InitRefusesBadOptionsAndPasswords) {
  struct Case {
    std::vector<std::string> options;
    std::string input;
    std::string error;  // empty: succeeds
  };
  // The limits are tried from both sides: ports 0 and 1, 65535 and 65536; passwords of 11 and 12
  // bytes, 72 and 73. Length counts bytes, not characters, and a line that ends without a newline
  // is refused as "EOF" however long it is.
  const Case cases[] = {
      {{"-port", "0"}, "123456789012\n", "opciones inválidas"},
      {{"-port", "65536"}, "123456789012\n", "opciones inválidas"},
      {{"-media-root", "srv"}, "123456789012\n", "opciones inválidas"},
      {{"-media-root", ""}, "123456789012\n", "opciones inválidas"},
      {{"-admin", " \t "}, "123456789012\n", "opciones inválidas"},
      {{"-port", "1"}, "123456789012\n", ""},
      {{"-port", "65535", "-admin", " pad "}, std::string(72, 'p') + "\n", ""},
      {{}, "12345678901\n", "contraseña de 12 a 72 bytes requerida"},
      {{}, std::string(73, 'p') + "\n", "contraseña de 12 a 72 bytes requerida"},
      {{}, "ññññññ\n", ""},  // six two-byte characters are 12 bytes
      {{}, "no newline at all", "EOF"},
      {{}, "", "EOF"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::vector<std::string> args = {"-data", tmp.path().string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("init");
    auto r = Tivel(args, c.input);
    if (c.error.empty()) {
      EXPECT_EQ(r.exitCode, 0) << c.input << r.err;
    } else {
      EXPECT_EQ(r.exitCode, 1) << c.input;
      ExpectLogLine(r.err, c.error);
      EXPECT_FALSE(std::filesystem::exists(tmp / "config.json")) << c.input;
    }
  }
  TempDir tmp;
  ASSERT_EQ(Tivel({"-data", tmp.path().string(), "-admin", " pad ", "init"}, "fifteen bytes!!\r\n").exitCode, 0);
  std::string user;
  EXPECT_TRUE(Verifies("fifteen bytes!!", StoredHash(tmp.path().string(), &user)));
  // The blanks around the name are stored as given, although a name made of blanks alone is
  // refused.
  EXPECT_EQ(user, " pad ");
}

TEST(Cli, InstanceLockAndUnknownCommand) {
  TempDir tmp;
  const std::string lockPath = (tmp / "service.lock").string();
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // The lock belongs to this open file description, so the program's own open of the file
  // conflicts with it until fd is closed. The refusal must come before the database is created.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto busy = Tivel({"-data", tmp.path().string(), "init"}, "123456789012\n");
  EXPECT_EQ(busy.exitCode, 1);
  ExpectLogLine(busy.err, "otra instancia está activa: Resource temporarily unavailable");
  EXPECT_FALSE(std::filesystem::exists(tmp / "tivel.db"));
  ::close(fd);

  // Unlike `version`, an unknown command is reported only after the lock file and the database
  // exist.
  auto unknown = Tivel({"-data", tmp.path().string(), "frob"});
  EXPECT_EQ(unknown.exitCode, 1);
  ExpectLogLine(unknown.err, "comando desconocido: frob");
  EXPECT_TRUE(std::filesystem::exists(tmp / "tivel.db"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "service.lock"));
}

// The executable on a pseudo-terminal, as an administrator types to it:
// the terminal is its controlling terminal and its standard input, output
// and error. The test holds the other side.
class OnTerminal {
 public:
  // When the terminal can't be set up, pid_ stays -1 and no program runs; the caller notices
  // because ReadUntil doesn't find its text.
  explicit OnTerminal(const std::vector<std::string>& args) {
    // O_NOCTTY keeps the test process from adopting the terminal, and O_CLOEXEC keeps the program
    // from inheriting the test's side of it.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string slave = ::ptsname(master_);
    std::vector<std::string> argv = {TIVEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      // setsid has to come before this: only a session leader without a controlling terminal can
      // take one. Without it, a typed Ctrl-C would not reach the program as SIGINT.
      const int fd = ::open(slave.c_str(), O_RDWR);
      if (fd < 0) ::_exit(126);
      ::ioctl(fd, TIOCSCTTY, 0);
      for (int i = 0; i < 3; ++i) ::dup2(fd, i);
      std::vector<char*> cargs;
      for (auto& a : argv) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      ::execv(cargs[0], cargs.data());
      ::_exit(127);
    }
  }
  ~OnTerminal() {
    // A failed assertion can leave the test before Wait, so the program is killed and reaped here.
    // Once Wait has reaped it, the pid may belong to another process and must not be signalled.
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Reads what the program wrote until `text` appears (true) or 20 s pass.
  bool ReadUntil(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Searches everything received so far, so text that arrived with an earlier read is found at
    // once. The result of readSome is ignored, since false may just mean 200 ms of silence.
    while (screen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      readSome(200);
    }
    return true;
  }
  void Type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  // The exit status (128 + signal) after reading whatever is left.
  int Wait() {
    // Reading comes before waitpid because a program blocked on a full terminal buffer would never
    // exit.
    while (readSome(200)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  // Whether the terminal echoes typed characters now.
  bool Echoes() const {
    // Both sides of the pair share these settings, so on Linux they can be read from the test's
    // side, even after the program has ended.
    termios t{};
    return ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  const std::string& Screen() const { return screen_; }

 private:
  bool readSome(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[512];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO: the program closed its side
    screen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  // Negative until Wait has reaped the program; the destructor relies on that.
  int status_ = -1;
  std::string screen_;
};

TEST(Cli, InitOnATerminalAsksTwiceWithoutEchoAndRestoresTheTerminal) {
  constexpr const char* kFirst = "Contraseña del administrador (12 a 72 bytes): ";
  constexpr const char* kAgain = "Repita la contraseña: ";
  struct Case {
    const char* name;
    std::string second;  // typed at the second prompt; "\x03" is Ctrl-C
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"the same twice", "secreto-de-prueba-1\n", 0, ""},
      {"two different", "secreto-de-prueba-2\n", 1, "las contraseñas no coinciden"},
      {"Ctrl-C at the second prompt", "\x03", 128 + SIGINT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    OnTerminal t({"-data", tmp.path().string(), "-media-root", "/srv", "init"});
    ASSERT_TRUE(t.ReadUntil(kFirst)) << t.Screen();
    // Checked as soon as the prompt is visible, so echo must be switched off before the prompt is
    // written, not after it.
    EXPECT_FALSE(t.Echoes());
    t.Type("secreto-de-prueba-1\n");
    ASSERT_TRUE(t.ReadUntil(kAgain)) << t.Screen();
    t.Type(c.second);
    EXPECT_EQ(t.Wait(), c.status) << t.Screen();
    // Holds for the Ctrl-C case too: the program has to restore the terminal before it ends with
    // 128 + 2 = 130.
    EXPECT_TRUE(t.Echoes()) << "the terminal echoes again";
    // Both passwords start with "secreto", so one search covers whatever was typed at either
    // prompt.
    EXPECT_EQ(t.Screen().find("secreto"), std::string::npos) << t.Screen();
    if (!c.error.empty()) {
      // Searched for rather than compared as a log line, because the screen mixes the error with
      // the prompts.
      EXPECT_NE(t.Screen().find(c.error), std::string::npos) << t.Screen();
    }
    if (c.status == 0) {
      EXPECT_TRUE(Verifies("secreto-de-prueba-1", StoredHash(tmp.path().string())));
    } else {
      EXPECT_FALSE(std::filesystem::exists(tmp / "config.json"));
    }
  }
}

}  // namespace
}  // namespace tivel
