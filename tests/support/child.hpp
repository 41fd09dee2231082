#pragma once
// A program that runs beside a test (a server, a proxy), as a user would
// start it, for the length of the test.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tivel::testing {

class Child {
 public:
  // Starts `argv` (argv[0] an absolute path, no shell) with this process's
  // environment plus `extraEnv` ("NAME=value"), standard input from
  // /dev/null, standard output and error appended to `log`. A failed start
  // shows as an exit status 127 from Wait.
  Child(const std::vector<std::string>& argv, const std::string& log, const std::vector<std::string>& extraEnv = {});
  // Kills (SIGKILL) and reaps the process if it is still there.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // The exit status once the process ended within `timeout` (128 + the
  // signal number when a signal ended it); -1 while it still runs.
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A TCP port on 127.0.0.1 that was free at the time of the call.
int FreePort();

}  // namespace tivel::testing
