// The restore script that the panel's Backups page names, run as the
// administrator runs it (as root) against the real service under a
// stand-in service manager: a `systemctl` first on the PATH that starts and
// stops the real executable as the service's account and records its calls.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "sandbox.hpp"
#include "support/child.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"

namespace tivel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse battery";

class RestoreScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the script runs as root and switches to the service's account";
    // The service the stand-in starts outlives the stand-in itself; it
    // becomes this process's child, to be reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::permissions(dir_.path(), fs::perms(0711));
    media_ = dir_ / "media";
    data_ = dir_ / "data";
    MakeClip(media_ / "Serie" / "01.mp4", 4, 440);
    fs::create_directory(data_);
    fs::permissions(data_, fs::perms(0700));
    account_.Own(data_);
    port_ = FreePort();
    const auto init = RunProcess(account_.Run({TIVEL_BINARY, "-data", data_.string(), "-port", std::to_string(port_),
                                               "-media-root", media_.string(), "init"}),
                                 std::string(kPassword) + "\n");
    ASSERT_EQ(init.exitCode, 0) << init.err;

    // The installed layout: the script with the program beside it in bin/.
    fs::create_directories(dir_ / "opt" / "bin");
    fs::copy_file(fs::path(TIVEL_SOURCE_DIR) / "deploy" / "restore.sh", script());
    fs::create_symlink(TIVEL_BINARY, dir_ / "opt" / "bin" / "tivel");

    // The stand-in service manager. "stop" ends the service and waits until
    // it has exited; a file "refuse-stop" makes it fail instead.
    fs::create_directories(dir_ / "fakebin");
    const std::string d = dir_.path().string();
    std::string serve;
    for (const auto& arg : account_.Run({TIVEL_BINARY, "-data", data_.string(), "serve"})) serve += " " + arg;
    WriteFile(dir_ / "fakebin" / "systemctl",
              "#!/bin/sh\n"
              "echo \"$*\" >> " + d + "/calls.log\n"
              "pidfile=" + d + "/service.pid\n"
              "case \"$1\" in\n"
              "start)\n"
              "  TIVEL_LISTEN_HOST=127.0.0.1 TIVEL_TUNER_DISCOVERY_PORT=off setsid" + serve +
              " </dev/null >>" + d + "/serve.log 2>&1 &\n"
              "  echo $! > \"$pidfile\" ;;\n"
              "stop)\n"
              "  [ -e " + d + "/refuse-stop ] && exit 1\n"
              "  [ -e \"$pidfile\" ] || exit 0\n"
              "  pid=$(cat \"$pidfile\"); rm -f \"$pidfile\"\n"
              "  kill -TERM \"$pid\" 2>/dev/null || exit 0\n"
              "  while [ -e /proc/$pid ] && ! grep -q '^State:.Z' /proc/$pid/status 2>/dev/null; do sleep 0.1; done ;;\n"
              "*) exit 3 ;;\n"
              "esac\n");
    fs::permissions(dir_ / "fakebin" / "systemctl", fs::perms(0755));
  }

  void TearDown() override {
    if (::geteuid() != 0) return;
    fs::remove(dir_ / "refuse-stop");
    (void)RunProcess({(dir_ / "fakebin" / "systemctl").string(), "stop", "tivel"});
    reap();
  }

  fs::path script() const { return dir_ / "opt" / "restore.sh"; }

  // Runs the script as root with the stand-in first on the PATH.
  ProcessResult restore(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "PATH=" + (dir_ / "fakebin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin",
                                     script().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProcess(argv);
    reap();
    return r;
  }
  // What the script asked of the service manager since the last look.
  std::string takeCalls() {
    std::string calls = fs::exists(dir_ / "calls.log") ? ReadFile(dir_ / "calls.log") : "";
    fs::remove(dir_ / "calls.log");
    return calls;
  }
  void startService() {
    ASSERT_EQ(RunProcess({(dir_ / "fakebin" / "systemctl").string(), "start", "tivel"}).exitCode, 0);
    takeCalls();
    ASSERT_TRUE(WaitFor([&] { return healthy(); }, 30s)) << ReadFile(dir_ / "serve.log");
  }
  bool healthy() const { return Fetch(port_, {.path = "/healthz"}).status == 200; }
  // The channel names the running service lists.
  std::vector<std::string> channelNames() const {
    AdminSession admin(port_, "admin", kPassword);
    if (!admin.ok) return {"login failed: " + admin.error};
    std::vector<std::string> names;
    for (const auto& c : nlohmann::json::parse(admin.Get("/api/channels").body)) names.push_back(c["name"]);
    return names;
  }
  static void reap() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  TempDir dir_;
  ServiceAccount account_;
  fs::path media_, data_;
  int port_ = 0;
};

TEST_F(RestoreScript, StopsRestoresAsTheServiceAccountAndStartsAgain) {
  startService();
  std::string archive;
  {
    AdminSession admin(port_, "admin", kPassword);
    ASSERT_TRUE(admin.ok) << admin.error;
    const std::string clip = (media_ / "Serie" / "01.mp4").string();
    const auto before = admin.Post("/api/channels", nlohmann::json{{"name", "Antes"}, {"mode", "copy"}, {"videos", {{{"path", clip}}}}}.dump());
    ASSERT_EQ(before.status, 200) << before.body;
    const auto backup = admin.Post("/api/backups");
    ASSERT_EQ(backup.status, 200) << backup.body;
    archive = (data_ / "backups" / nlohmann::json::parse(backup.body)["name"].get<std::string>()).string();
    const auto after = admin.Post("/api/channels", nlohmann::json{{"name", "Después"}, {"mode", "copy"}, {"videos", {{{"path", clip}}}}}.dump());
    ASSERT_EQ(after.status, 200) << after.body;
  }
  ASSERT_EQ(channelNames(), (std::vector<std::string>{"Antes", "Después"}));

  const auto r = restore({archive, data_.string()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "1/3 Deteniendo el servicio tivel…\n"
                   "2/3 Restaurando " + archive + " en " + data_.string() + "…\n"
                   "3/3 Iniciando el servicio tivel…\n"
                   "Restauración completada. Las sesiones se cerraron: vuelva a iniciar sesión en el panel.\n");
  EXPECT_EQ(takeCalls(), "stop tivel\nstart tivel\n");
  ASSERT_TRUE(WaitFor([&] { return healthy(); }, 30s)) << ReadFile(dir_ / "serve.log");
  EXPECT_EQ(channelNames(), std::vector<std::string>{"Antes"});
  // Everything the restore wrote belongs to the service's account.
  for (const auto& e : fs::recursive_directory_iterator(data_)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account_.Uid()) << e.path();
  }
}

TEST_F(RestoreScript, StopsAtTheFirstFailureAndSaysHowToStartTheService) {
  startService();
  {
    AdminSession admin(port_, "admin", kPassword);
    ASSERT_TRUE(admin.ok) << admin.error;
    const std::string clip = (media_ / "Serie" / "01.mp4").string();
    ASSERT_EQ(admin.Post("/api/channels", nlohmann::json{{"name", "Intacto"}, {"mode", "copy"}, {"videos", {{{"path", clip}}}}}.dump()).status,
              200);
  }
  // A damaged archive, readable by the account: the service is stopped,
  // the restore refuses it, and the script goes no further.
  const fs::path broken = data_ / "backups" / "roto.tar.gz";
  fs::create_directories(broken.parent_path());
  WriteFile(broken, "no es un archivo de backup");
  account_.Own(data_);
  auto r = restore({broken.string(), data_.string()});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "1/3 Deteniendo el servicio tivel…\n2/3 Restaurando " + broken.string() + " en " + data_.string() +
                       "…\n");
  EXPECT_NE(r.err.find("ERROR: la restauración falló; los datos quedan como estaban antes de ella\n"
                       "El servicio tivel sigue detenido. Para iniciarlo: systemctl start tivel\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(takeCalls(), "stop tivel\n");
  EXPECT_FALSE(healthy());
  startService();
  EXPECT_EQ(channelNames(), std::vector<std::string>{"Intacto"}) << "the data are as they were";

  // A service manager that cannot stop the service: nothing is restored.
  WriteFile(dir_ / "refuse-stop", "");
  r = restore({broken.string(), data_.string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "1/3 Deteniendo el servicio tivel…\n");
  EXPECT_EQ(r.err, "ERROR: no se pudo detener el servicio tivel; no se ha restaurado nada\n");
  EXPECT_EQ(takeCalls(), "stop tivel\n");
  EXPECT_TRUE(healthy());
  fs::remove(dir_ / "refuse-stop");

  // Refusals before anything is touched: no service manager call at all.
  const fs::path privateCopy = dir_ / "privado.tar.gz";
  WriteFile(privateCopy, "x");
  fs::permissions(privateCopy, fs::perms(0600));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{}, 2, "Uso: " + script().string() + " <archivo de backup> [<directorio de datos>]\n"},
      {{(dir_ / "nada.tar.gz").string(), data_.string()}, 1,
       "ERROR: no existe el archivo de backup " + (dir_ / "nada.tar.gz").string() + "\n"},
      {{broken.string(), (dir_ / "otro").string()}, 1,
       "ERROR: no existe el directorio de datos " + (dir_ / "otro").string() + "\n"},
      {{privateCopy.string(), data_.string()}, 1,
       "ERROR: la cuenta del servicio no puede leer " + privateCopy.string() + "; cópielo a " + data_.string() +
           "/backups y vuelva a intentarlo\n"},
  };
  for (const auto& c : cases) {
    r = restore(c.args);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(takeCalls(), "");
  }
  EXPECT_TRUE(healthy());
}

}  // namespace
}  // namespace tivel::testing
