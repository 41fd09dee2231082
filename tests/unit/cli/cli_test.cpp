#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(err, stamp)) << err;
  ASSERT_GE(err.size(), 20u);
  EXPECT_EQ(err.substr(20), message + "\n");
}

std::string StoredHash(const std::string& data, std::string* user = nullptr) {
  auto store = Store::Open(data);
  if (!store) return {};
  auto conn = (*store)->Lock();
  auto st = conn->Prepare("SELECT username,password FROM users");
  if (!st || !*st->Step()) return {};
  if (user) *user = st->Text(0);
  return st->Blob(1);
}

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
  EXPECT_EQ(hash.substr(0, 7), "$2b$12$");
  EXPECT_TRUE(Verifies("correct horse battery", hash));

  const std::string before = ReadFile(std::filesystem::path(data) / "config.json");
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
  EXPECT_EQ(user, " pad ");
}

TEST(Cli, InstanceLockAndUnknownCommand) {
  TempDir tmp;
  const std::string lockPath = (tmp / "service.lock").string();
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto busy = Tivel({"-data", tmp.path().string(), "init"}, "123456789012\n");
  EXPECT_EQ(busy.exitCode, 1);
  ExpectLogLine(busy.err, "otra instancia está activa: Resource temporarily unavailable");
  EXPECT_FALSE(std::filesystem::exists(tmp / "tivel.db"));
  ::close(fd);

  auto unknown = Tivel({"-data", tmp.path().string(), "frob"});
  EXPECT_EQ(unknown.exitCode, 1);
  ExpectLogLine(unknown.err, "comando desconocido: frob");
  EXPECT_TRUE(std::filesystem::exists(tmp / "tivel.db"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "service.lock"));
}

}  // namespace
}  // namespace tivel
