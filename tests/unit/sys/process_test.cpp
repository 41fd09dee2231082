#include "sys/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"
#include "sys/proc.hpp"

namespace tivel::sys {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

// A killed grandchild is reaped by whichever process inherits it, not by the test, so waiting for
// its entry to vanish would depend on that process.
bool gone(pid_t pid) {
  // A zombie still has a /proc entry; it counts as gone.
  auto status = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  if (!status) return true;
  // The command name stands in parentheses and may itself contain ')' or blanks, so the last ')'
  // is the one that ends it. In "42 (a) b) Z 1" it is at index 8 and the state letter at 10.
  const auto close = status->rfind(')');
  return close != std::string::npos && status->size() > close + 2 && (*status)[close + 2] == 'Z';
}

// Polls because the file appears some time after the spawn. The result is 0 if no pid turns up
// within five seconds; callers must check for that before using it, since kill with pid 0 signals
// the caller's own group.
pid_t readPid(const std::filesystem::path& file) {
  pid_t pid = 0;
  WaitFor([&] { return (std::ifstream(file) >> pid) && pid > 0; }, 5s);
  return pid;
}

// Picks one line of the status file: "SigBlk:\t0000000000000200" gives "0000000000000200". A
// vanished process or unknown key gives "", on which std::stoull throws, so the signal checks
// cannot take it for a zero mask.
std::string procStatusField(pid_t pid, const std::string& key) {
  auto status = ReadAll("/proc/" + std::to_string(pid) + "/status").value_or("");
  const auto at = status.find(key + ":");
  if (at == std::string::npos) return "";
  const auto end = status.find('\n', at);
  std::string value = status.substr(at + key.size() + 1, end - at - key.size() - 1);
  value.erase(0, value.find_first_not_of(" \t"));
  return value;
}

// A fake program script in `tmp`, and the arguments that make the fake run it.
std::vector<std::string> script(const TempDir& tmp, const std::string& body) {
  WriteFile(tmp / "script", body);
  return {"-i", (tmp / "script").string()};
}

TEST(ChildProcessStatus, TextsOfExitsAndSignals) {
  struct Case {
    int status;
    const char* text;
  };
  // Raw wait statuses as Linux encodes them: an exit code sits in the second byte, so exit 1 is
  // 256, and a fatal signal is the plain number in the low bits. Success has an empty text.
  static constexpr Case kCases[] = {
      {0, ""},
      {1 << 8, "exit status 1"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGSEGV, "signal: segmentation fault"},
      {SIGTERM, "signal: terminated"},
      {SIGABRT, "signal: aborted"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ChildProcess::StatusText(c.status), c.text) << c.status;
}

TEST(ChildProcessSpawn, MissingProgramFailsWithItsPath) {
  // A program that cannot be executed is reported by Spawn itself, not later as the exit status of
  // a child.
  auto child = ChildProcess::Spawn("/nonexistent/ffmpeg", {}, {});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message, "/nonexistent/ffmpeg: No such file or directory");
}

TEST(ChildProcessSpawn, PipesStdoutCollectsStderrAndReportsExitStatus) {
  TempDir tmp;
  // Declared before the child and so destroyed after it, because the sink appends through a
  // reference to it.
  std::string err;
  SpawnOptions o;
  o.stdoutPipe = true;
  o.stderrSink = [&err](std::string_view b) { err += b; };
  auto child = ChildProcess::Spawn(TIVEL_FAKE_TOOL, script(tmp, "out hello\nerr warning\nerrbytes 100000\nexit 3\n"),
                                   std::move(o));
  ASSERT_TRUE(child.has_value()) << child.error().message;
  std::string out;
  char buf[64];
  // This loop ends only when stdout closes, yet the child still has 100000 bytes of stderr to
  // write, more than the usual 65536 of a pipe. Stderr therefore has to be drained while stdout is
  // being read, or both sides would wait forever.
  for (ssize_t n; (n = (*child)->ReadStdout(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  auto result = (*child)->Wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "exit status 3");
  EXPECT_EQ(out, "hello\n");
  // Everything written before the exit arrives, even beyond a pipe's buffer.
  EXPECT_EQ(err, "warning\n" + std::string(100000, 'e'));
  EXPECT_EQ((*child)->Wait().error().message, "exit status 3");  // repeatable
}

// A descriptor named as /dev/fd/N is the child's at the same number, and
// what it reads is the file opened, even after the name points elsewhere;
// other descriptors of ours stay closed.
TEST(ChildProcessSpawn, HandsOverTheDescriptorsItsArgumentsName) {
  TempDir tmp;
  WriteFile(tmp / "opened.txt", "what was opened\n");
  WriteFile(tmp / "other.txt", "not handed over\n");
  UniqueFd opened(::open((tmp / "opened.txt").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd other(::open((tmp / "other.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(opened && other);
  std::filesystem::rename(tmp / "other.txt", tmp / "opened.txt");  // the name moves on
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"/dev/fd/" + std::to_string(opened.Get())}, "what was opened\n"},
      {{"-c", "cat /dev/fd/" + std::to_string(other.Get()) + " 2>/dev/null || echo closed"}, "closed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    SpawnOptions o;
    o.stdoutPipe = true;
    auto child = ChildProcess::Spawn(c.args.size() == 1 ? "/bin/cat" : "/bin/sh", c.args, std::move(o));
    ASSERT_TRUE(child.has_value()) << child.error().message;
    std::string out;
    char buf[64];
    for (ssize_t n; (n = (*child)->ReadStdout(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    EXPECT_TRUE((*child)->Wait());
    EXPECT_EQ(out, c.out);
  }
}

TEST(ChildProcessSpawn, ChildGetsOwnGroupNullStdinAndCleanSignalState) {
  TempDir tmp;
  // Ignored and blocked signals of the parent must not reach the child.
  struct sigaction ignore {}, previous{};
  // An ignored signal stays ignored across exec and the mask is inherited as well, so the child
  // gets a default state only if the spawn resets both.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &previous);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  SpawnOptions o;
  o.newProcessGroup = true;
  auto child = ChildProcess::Spawn(TIVEL_FAKE_TOOL, script(tmp, "hang\n"), std::move(o));
  // The parent's own state is restored before the first ASSERT, which could leave the function and
  // let later tests run with SIGTERM ignored.
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGTERM, &previous, nullptr);
  ASSERT_TRUE(child.has_value());
  const pid_t pid = (*child)->Pid();

  // A group id equal to the pid means the child leads a group of its own.
  EXPECT_EQ(::getpgid(pid), pid);
  // Wait until the exec happened, then look at the child's own state.
  ASSERT_TRUE(WaitFor([&] { return ReadLink("/proc/" + std::to_string(pid) + "/exe") ==
                                   std::filesystem::canonical(TIVEL_FAKE_TOOL).string(); }, 20s));
  EXPECT_EQ(ReadLink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
  // The fake keeps its script open; other than that only 0-2: no descriptor
  // of ours (not even one opened without close-on-exec) leaks.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // Nothing kills this child explicitly; its destructor ends the endless "hang".
  auto second = ChildProcess::Spawn(TIVEL_FAKE_TOOL, script(tmp, "hang\n"), {});
  ::close(leaky);
  ASSERT_TRUE(second.has_value());
  const std::string fdDir = "/proc/" + std::to_string((*second)->Pid()) + "/fd";
  // Polled, because the set of descriptors can still change until the fake has started and opened
  // its script.
  ASSERT_TRUE(WaitFor([&] { return ListSorted(fdDir).size() == 4; }, 20s)) << ListSorted(fdDir).size();
  EXPECT_EQ(ListSorted(fdDir), (std::vector<std::string>{"0", "1", "2", "3"}));
  // Signals 1-31 only: the C library reserves the first real-time signals
  // for itself and posix_spawn may not reset them.
  const auto standard = [](const std::string& hex) { return std::stoull(hex, nullptr, 16) & 0x7fffffffULL; };
  EXPECT_EQ(standard(procStatusField(pid, "SigBlk")), 0u);
  EXPECT_EQ(standard(procStatusField(pid, "SigIgn")), 0u);

  (*child)->Kill();
  EXPECT_EQ((*child)->Wait().error().message, "signal: killed");
}

// The kernel ends a child when the thread that started it ends: what makes
// a child die with a service killed by SIGKILL, whose threads all end then.
TEST(ChildProcessKill, AChildDiesWithTheThreadThatStartedIt) {
  std::unique_ptr<ChildProcess> child;
  std::thread([&] {
    auto started = ChildProcess::Spawn("/bin/sleep", {"60"}, {.newProcessGroup = true});
    ASSERT_TRUE(started) << started.error().message;
    child = std::move(*started);
  }).join();
  ASSERT_TRUE(child);
  const auto waited = child->Wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "signal: killed");
}

TEST(ChildProcessKill, KillsTheWholeGroupIncludingGrandchildren) {
  TempDir tmp;
  SpawnOptions o;
  o.newProcessGroup = true;
  o.stdoutPipe = true;
  auto child = ChildProcess::Spawn(TIVEL_FAKE_TOOL, script(tmp, "child-hang grandchild.pid\nhang\n"), std::move(o));
  ASSERT_TRUE(child.has_value());
  const pid_t grandchild = readPid(tmp / "grandchild.pid");
  ASSERT_GT(grandchild, 0);
  // The grandchild inherits the group, which is how one kill can reach it.
  EXPECT_EQ(::getpgid(grandchild), (*child)->Pid());

  (*child)->Kill();
  EXPECT_EQ((*child)->Wait().error().message, "signal: killed");
  EXPECT_TRUE(WaitFor([&] { return gone(grandchild); }, 5s));
  char buf[16];
  // End of file at once: with the whole group dead, nobody holds the write end any more.
  EXPECT_EQ((*child)->ReadStdout(buf, sizeof buf), 0);
}

TEST(ChildProcessKill, StopRequestKillsAndDestructorReapsUnwaitedChild) {
  TempDir tmp;
  std::stop_source stop;
  SpawnOptions o;
  o.newProcessGroup = true;
  o.cancel = stop.get_token();
  // The script ignores SIGTERM and the expected text is "signal: killed", so a stop request has to
  // send SIGKILL.
  auto child = ChildProcess::Spawn(TIVEL_FAKE_TOOL, script(tmp, "ignore-term\nhang\n"), std::move(o));
  ASSERT_TRUE(child.has_value());
  stop.request_stop();
  EXPECT_EQ((*child)->Wait().error().message, "signal: killed");

  // Never waited: the destructor kills and reaps it.
  auto other = ChildProcess::Spawn(TIVEL_FAKE_TOOL, script(tmp, "hang\n"), {});
  ASSERT_TRUE(other.has_value());
  const pid_t pid = (*other)->Pid();
  other->reset();
  // waitpid would return the pid for a zombie and 0 for a running child; -1 with ECHILD means that
  // nothing is left to reap.
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcessKill, AlreadyStoppedTokenKillsAtOnce) {
  TempDir tmp;
  std::stop_source stop;
  // The stop precedes the spawn, when there is no pid to kill yet. If it went unnoticed, Wait
  // would block on the hanging child.
  stop.request_stop();
  SpawnOptions o;
  o.cancel = stop.get_token();
  auto child = ChildProcess::Spawn(TIVEL_FAKE_TOOL, script(tmp, "hang\n"), std::move(o));
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ((*child)->Wait().error().message, "signal: killed");
}

TEST(ChildProcessWait, GivesUpOnPipesHeldByAnEscapedGrandchild) {
  TempDir tmp;
  // Without a group of its own, the grandchild survives the exit of the
  // child and keeps both output pipes open.
  std::string err;
  SpawnOptions o;
  o.stdoutPipe = true;
  o.stderrSink = [&err](std::string_view b) { err += b; };
  // Limits how long Wait stays with the pipes after the child's exit; the grandchild would
  // otherwise hold them open for good.
  o.waitDelay = 200ms;
  auto child = ChildProcess::Spawn(TIVEL_FAKE_TOOL, script(tmp, "child-hang grandchild.pid\nerr bye\nexit 0\n"),
                                   std::move(o));
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE((*child)->Wait().has_value());
  char buf[16];
  EXPECT_EQ((*child)->ReadStdout(buf, sizeof buf), 0);
  EXPECT_EQ(err, "bye\n");
  const pid_t grandchild = readPid(tmp / "grandchild.pid");
  ASSERT_GT(grandchild, 0);
  // Still alive, so the end of file above came from giving up, not from the pipes closing. The
  // test has to kill it itself.
  EXPECT_FALSE(gone(grandchild));
  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return gone(grandchild); }, 5s));
}

TEST(ChildProcessWait, GroupLeaderExitTakesStragglersWithIt) {
  TempDir tmp;
  SpawnOptions o;
  // The difference from the previous test: with a group of its own, a normal exit of the child
  // also ends the grandchild, although nothing calls Kill.
  o.newProcessGroup = true;
  o.stdoutPipe = true;
  auto child = ChildProcess::Spawn(TIVEL_FAKE_TOOL, script(tmp, "child-hang grandchild.pid\nexit 0\n"), std::move(o));
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE((*child)->Wait().has_value());
  const pid_t grandchild = readPid(tmp / "grandchild.pid");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(WaitFor([&] { return gone(grandchild); }, 5s));
}

}  // namespace
}  // namespace tivel::sys
