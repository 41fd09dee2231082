// The installed forms of the service: a staged `cmake --install`, the systemd
// unit as systemd's own tools judge it, and the Debian package, inspected,
// checked by lintian, and installed, upgraded, removed and purged by dpkg in
// a throw-away root. Nothing here installs anything on this machine.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace tivel::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = "opt/tivel-247/bin/tivel";
constexpr const char* kUnit = "lib/systemd/system/tivel.service";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class StagedInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir;
    staged_ = RunProcess({"/usr/bin/env", "DESTDIR=" + root_->path().string(), TIVEL_CMAKE, "--install", TIVEL_BUILD_DIR});
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(staged_.exitCode, 0) << staged_.out << staged_.err; }
  static fs::path Root() { return root_->path(); }

  static TempDir* root_;
  static ProcessResult staged_;
};
TempDir* StagedInstall::root_ = nullptr;
ProcessResult StagedInstall::staged_;

TEST_F(StagedInstall, PutsTheProgramAloneAtItsFixedPathAndLeavesTheDataDirectoryToTheAccount) {
  const fs::path program = Root() / kProgram;
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(program)));
  EXPECT_EQ(fs::status(program).permissions(), fs::perms(0755));
  const auto version = RunProcess({program.string(), "version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "1.0.4\n");
  // The encoder copies come from the machine's FFmpeg, not from the build.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(program.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"tivel"});

  // The restore the panel names, beside the program's folder.
  const fs::path restore = Root() / "opt/tivel-247/restore.sh";
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(restore)));
  EXPECT_EQ(fs::status(restore).permissions(), fs::perms(0755));
  EXPECT_EQ(ReadFile(restore), ReadFile(fs::path(TIVEL_SOURCE_DIR) / "deploy/restore.sh"));

  EXPECT_TRUE(fs::is_regular_file(Root() / kUnit));
  EXPECT_TRUE(fs::is_directory(Root() / "var/lib"));
  EXPECT_FALSE(fs::exists(Root() / "var/lib/tivel-247")) << "it must belong to the service account";
}

TEST_F(StagedInstall, UnitPassesSystemdVerifyWithoutARemark) {
  // systemd checks the unit against a root holding this machine's units
  // (the targets it is ordered after) and the staged files.
  TempDir root;
  fs::create_directories(root / "usr/lib/systemd");
  fs::copy("/usr/lib/systemd/system", root / "usr/lib/systemd/system",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::copy(Root(), root.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const auto verify =
      RunProcess({"/usr/bin/systemd-analyze", "verify", "--root=" + root.path().string(), (root / kUnit).string()});
  EXPECT_EQ(verify.exitCode, 0);
  // Unknown keys and values that do not parse are only reported, with
  // success: any remark fails the test.
  EXPECT_EQ(verify.out + verify.err, "");
}

TEST_F(StagedInstall, UnitIsRatedOkOrBetterBySystemdSecurity) {
  const auto security = RunProcess({"/usr/bin/systemd-analyze", "security", "--offline=true", "--no-pager",
                                    (Root() / kUnit).string()});
  ASSERT_EQ(security.exitCode, 0) << security.err;
  // "→ Overall exposure level for tivel.service: 1.5 OK 🙂"
  const std::string key = "Overall exposure level for tivel.service: ";
  const auto at = security.out.find(key);
  ASSERT_NE(at, std::string::npos) << security.out;
  std::istringstream verdict(security.out.substr(at + key.size()));
  double exposure = 99;
  std::string level;
  verdict >> exposure >> level;
  std::cout << "systemd-analyze security: exposure " << exposure << " " << level << "\n";
  RecordProperty("exposure", std::to_string(exposure));
  EXPECT_TRUE(level == "OK" || level == "SAFE" || level == "PERFECT") << security.out;
}

// The package, built by CPack from this build into a folder of the test's.
class DebianPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    built_ = RunProcess({TIVEL_CPACK, "--config", std::string(TIVEL_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                         dir_->path().string()});
    arch_ = RunProcess({"/usr/bin/dpkg", "--print-architecture"}).out;
    if (!arch_.empty() && arch_.back() == '\n') arch_.pop_back();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(built_.exitCode, 0) << built_.out << built_.err;
    ASSERT_TRUE(fs::is_regular_file(Deb())) << built_.out;
  }
  static fs::path Deb() { return dir_->path() / ("tivel_1.0.4_" + arch_ + ".deb"); }

  static TempDir* dir_;
  static ProcessResult built_;
  static std::string arch_;
};
TempDir* DebianPackage::dir_ = nullptr;
ProcessResult DebianPackage::built_;
std::string DebianPackage::arch_;

TEST_F(DebianPackage, DeclaresItsRuntimeDependenciesAndCarriesTheProgramUnitAndDocuments) {
  const auto fields = RunProcess({"/usr/bin/dpkg-deb", "-f", Deb().string(), "Package", "Version", "Depends"});
  ASSERT_EQ(fields.exitCode, 0) << fields.err;
  const auto f = lines(fields.out);
  ASSERT_EQ(f.size(), 3u) << fields.out;
  EXPECT_EQ(f[0], "Package: tivel");
  EXPECT_EQ(f[1], "Version: 1.0.4");
  std::vector<std::string> depends;
  std::istringstream list(f[2].substr(f[2].find(':') + 2));
  for (std::string d; std::getline(list, d, ',');) depends.push_back(d.substr(d.find_first_not_of(' ')));
  auto depends_on = [&](const std::string& name) {
    return std::ranges::any_of(depends, [&](const std::string& d) { return d == name || d.starts_with(name + " "); });
  };
  // FFmpeg is run, the account made by adduser, the libraries found by
  // dpkg-shlibdeps in the executable.
  for (const char* name : {"ffmpeg", "adduser", "init-system-helpers", "libsqlite3-0", "libarchive13", "libcurl4"})
    EXPECT_TRUE(depends_on(name)) << name << " missing in " << f[2];

  const auto listing = RunProcess({"/usr/bin/dpkg-deb", "-c", Deb().string()});
  ASSERT_EQ(listing.exitCode, 0) << listing.err;
  std::vector<std::string> files;
  for (const auto& line : lines(listing.out))
    if (line.starts_with("-")) files.push_back(line.substr(line.find("./") + 2));
  std::ranges::sort(files);
  EXPECT_EQ(files, (std::vector<std::string>{
                       "lib/systemd/system/tivel.service", "opt/tivel-247/bin/tivel", "opt/tivel-247/restore.sh",
                       "usr/share/doc/tivel/README.md", "usr/share/doc/tivel/changelog.gz",
                       "usr/share/doc/tivel/copyright", "usr/share/doc/tivel/examples/tivel-alerts.yml",
                       "usr/share/doc/tivel/examples/tivel-cache.conf",
                       "usr/share/lintian/overrides/tivel"}));
}

TEST_F(DebianPackage, LintianFindsNoError) {
  const auto lintian = RunProcess({"/usr/bin/lintian", "--info", Deb().string()});
  std::cout << "lintian:\n" << lintian.out;
  for (const auto& line : lines(lintian.out)) EXPECT_FALSE(line.starts_with("E: ")) << line;
  EXPECT_EQ(lintian.exitCode, 0) << lintian.err;
}

// A throw-away root that dpkg installs into: the shell and the few commands
// the maintainer scripts use, copied from this machine with their libraries,
// and stand-ins for the commands that would change accounts or talk to
// systemd, which record their calls in /calls.log. /run/systemd/system makes
// the scripts believe that systemd runs there.
class ThrowAwayRoot {
 public:
  ThrowAwayRoot() {
    for (const char* d : {"usr/bin", "usr/sbin", "usr/lib", "usr/lib64", "etc", "tmp", "dev", "run/systemd/system",
                          "var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "var/log"})
      fs::create_directories(dir_ / d);
    for (const char* l : {"bin", "sbin", "lib", "lib64"}) fs::create_symlink(std::string("usr/") + l, dir_ / l);
    WriteFile(dir_ / "var/lib/dpkg/status", "");
    WriteFile(dir_ / "var/lib/dpkg/available", "");
    WriteFile(dir_ / "etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    WriteFile(dir_ / "etc/group", "root:x:0:\n");
    ::mknod((dir_ / "dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3));
    for (const char* program : {"/bin/sh", "/usr/bin/install", "/usr/bin/chown", "/usr/bin/mv", "/usr/bin/cat",
                                "/usr/bin/cmp", "/usr/bin/rm", "/usr/bin/rmdir", "/usr/bin/sha256sum"})
      copyProgram(program);
    script("usr/bin/getent",
           "while IFS=: read -r name rest; do\n"
           "  if [ \"$name\" = \"$2\" ]; then echo \"$name:$rest\"; exit 0; fi\n"
           "done < \"/etc/$1\"\n"
           "exit 2\n");
    script("usr/sbin/adduser",
           "echo \"adduser $*\" >> /calls.log\n"
           "for name; do :; done\n"
           "echo \"$name:x:999:999::/var/lib/tivel-247:/usr/sbin/nologin\" >> /etc/passwd\n"
           "echo \"$name:x:999:\" >> /etc/group\n");
    for (const char* tool : {"systemctl", "deb-systemd-helper", "deb-systemd-invoke"})
      script(std::string("usr/bin/") + tool, "echo \"" + std::string(tool) + " $*\" >> /calls.log\n");
    script("usr/bin/ffmpeg", "echo encoder\n");
    script("usr/bin/ffprobe", "echo probe\n");
  }

  const fs::path& path() const { return dir_.path(); }
  fs::path operator/(const fs::path& sub) const { return dir_ / sub; }

  // Runs dpkg on this root with `args`.
  ProcessResult Dpkg(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/dpkg", "--root=" + dir_.path().string(),
                                     "--log=" + (dir_ / "var/log/dpkg.log").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv);
  }
  // The calls recorded since the last look.
  std::string TakeCalls() const {
    std::string calls = ReadFile(dir_ / "calls.log");
    fs::remove(dir_ / "calls.log");
    return calls;
  }

 private:
  void script(const std::string& name, const std::string& body) {
    WriteFile(dir_ / name, "#!/bin/sh\n" + body);
    fs::permissions(dir_ / name, fs::perms(0755));
  }
  // Copies `program` and the libraries it loads to the same paths inside.
  void copyProgram(const fs::path& program) {
    std::vector<fs::path> files = {program};
    for (const auto& line : lines(RunProcess({"/usr/bin/ldd", program.string()}).out)) {
      std::istringstream in(line);
      for (std::string token; in >> token;)
        if (token.starts_with("/")) files.emplace_back(token);
    }
    for (const auto& file : files) {
      const fs::path real = fs::canonical(file);
      fs::create_directories((dir_ / real.relative_path()).parent_path());
      fs::copy_file(real, dir_ / real.relative_path(), fs::copy_options::skip_existing);
      const fs::path named = dir_ / file.relative_path();
      if (!fs::exists(named)) fs::create_symlink(real, named);
    }
  }

  TempDir dir_;
};

TEST_F(DebianPackage, InstallsUpgradesAndPurgesInAThrowAwayRootWithoutEverStartingTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg runs the maintainer scripts chrooted, which takes root";
  const ThrowAwayRoot root;
  const fs::path data = root / "var/lib/tivel-247", bin = root / "opt/tivel-247/bin";

  // First installation: the account, its private data directory and the
  // encoder copies; instructions for init; systemd only reloaded.
  auto step = root.Dpkg({"--force-depends", "-i", Deb().string()});
  ASSERT_EQ(step.exitCode, 0) << step.out << step.err;
  auto calls = root.TakeCalls();
  EXPECT_TRUE(contains(calls, "adduser --system --group")) << calls;
  EXPECT_TRUE(contains(calls, "deb-systemd-helper update-state tivel.service")) << calls;
  EXPECT_TRUE(contains(calls, "systemctl --system daemon-reload")) << calls;
  EXPECT_FALSE(contains(calls, "deb-systemd-invoke")) << "an uninitialised service is never started: " << calls;
  EXPECT_FALSE(contains(calls, "enable")) << calls;
  EXPECT_TRUE(contains(step.out, "runuser -u tivel -- /opt/tivel-247/bin/tivel -data /var/lib/tivel-247 "))
      << step.out;
  EXPECT_TRUE(contains(step.out, " init\n")) << step.out;
  EXPECT_TRUE(contains(step.out, "systemctl enable --now tivel\n")) << step.out;
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 999u) << "the data directory belongs to the account adduser made";
  EXPECT_EQ(st.st_gid, 999u);
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bin / tool))) << tool << " must be a real file";
    EXPECT_EQ(fs::status(bin / tool).permissions(), fs::perms(0755)) << tool;
    EXPECT_EQ(ReadFile(bin / tool), ReadFile(root / "usr/bin" / tool)) << tool;
  }
  const auto version = RunProcess({(bin / "tivel").string(), "version"});
  EXPECT_EQ(version.out, "1.0.4\n") << "the unpacked executable runs: " << version.err;

  // An upgrade of an initialised installation whose administrator put an
  // encoder of their own in place: both are kept, the account is not made
  // again, and a running service is restarted (only if it runs).
  WriteFile(data / "config.json", "{}\n");
  WriteFile(bin / "ffmpeg", "#!/bin/sh\necho own build\n");
  step = root.Dpkg({"--force-depends", "-i", Deb().string()});
  ASSERT_EQ(step.exitCode, 0) << step.out << step.err;
  calls = root.TakeCalls();
  EXPECT_FALSE(contains(calls, "adduser")) << calls;
  EXPECT_TRUE(contains(calls, "deb-systemd-invoke try-restart tivel.service")) << calls;
  EXPECT_EQ(std::ranges::count(lines(calls), std::string("deb-systemd-invoke try-restart tivel.service")), 1) << calls;
  EXPECT_FALSE(contains(step.out, "runuser")) << step.out;
  EXPECT_EQ(ReadFile(bin / "ffmpeg"), "#!/bin/sh\necho own build\n");
  EXPECT_EQ(ReadFile(data / "config.json"), "{}\n");

  // Removal stops the service; the data stays.
  step = root.Dpkg({"-r", "tivel"});
  ASSERT_EQ(step.exitCode, 0) << step.out << step.err;
  calls = root.TakeCalls();
  EXPECT_TRUE(contains(calls, "deb-systemd-invoke stop tivel.service")) << calls;
  EXPECT_TRUE(contains(calls, "deb-systemd-helper mask tivel.service")) << calls;
  EXPECT_FALSE(fs::exists(bin / "tivel"));
  EXPECT_FALSE(fs::exists(root / kUnit));

  // Purge forgets the unit and removes the copies the package made; the
  // administrator's encoder, the data and the account stay.
  step = root.Dpkg({"-P", "tivel"});
  ASSERT_EQ(step.exitCode, 0) << step.out << step.err;
  calls = root.TakeCalls();
  EXPECT_TRUE(contains(calls, "deb-systemd-helper purge tivel.service")) << calls;
  EXPECT_FALSE(fs::exists(bin / "ffprobe"));
  EXPECT_TRUE(fs::exists(bin / "ffmpeg"));
  EXPECT_FALSE(fs::exists(root / "opt/tivel-247/package-copies"));
  EXPECT_EQ(ReadFile(data / "config.json"), "{}\n");
  EXPECT_TRUE(contains(ReadFile(root / "etc/passwd"), "\ntivel:x:999:")) << ReadFile(root / "etc/passwd");
}

// Encoders already at the fixed path before the package came, even byte for
// byte Debian's own, are the administrator's: a purge leaves them, or it
// would take every channel of a service that runs them off the air.
TEST_F(DebianPackage, PurgeRemovesOnlyTheEncoderCopiesThePackageMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg runs the maintainer scripts chrooted, which takes root";
  const ThrowAwayRoot root;
  const fs::path bin = root / "opt/tivel-247/bin";
  fs::create_directories(bin);
  fs::copy_file(root / "usr/bin/ffmpeg", bin / "ffmpeg");
  fs::permissions(bin / "ffmpeg", fs::perms(0755));

  auto step = root.Dpkg({"--force-depends", "-i", Deb().string()});
  ASSERT_EQ(step.exitCode, 0) << step.out << step.err;
  EXPECT_TRUE(fs::exists(bin / "ffprobe"));
  // Installed again over itself: nothing new is copied or noted twice.
  step = root.Dpkg({"--force-depends", "-i", Deb().string()});
  ASSERT_EQ(step.exitCode, 0) << step.out << step.err;
  EXPECT_EQ(lines(ReadFile(root / "opt/tivel-247/package-copies")).size(), 1u)
      << ReadFile(root / "opt/tivel-247/package-copies");

  step = root.Dpkg({"-P", "tivel"});
  ASSERT_EQ(step.exitCode, 0) << step.out << step.err;
  EXPECT_FALSE(fs::exists(bin / "ffprobe"));
  ASSERT_TRUE(fs::exists(bin / "ffmpeg"));
  EXPECT_EQ(ReadFile(bin / "ffmpeg"), ReadFile(root / "usr/bin/ffmpeg"));
  EXPECT_FALSE(fs::exists(root / "opt/tivel-247/package-copies"));
}

}  // namespace
}  // namespace tivel::testing
