/*
 * Runs a command in a forked child whose standard streams are files in a temporary directory, and
 * reads the output once the child has ended. With files instead of pipes, large output cannot
 * block the child while the parent waits.
 */
#include "support/run_process.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/temp_dir.hpp"

namespace tivel::testing {

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input) {
  TempDir io;
  WriteFile(io / "in", input);
  const std::string in = (io / "in").string(), out = (io / "out").string(), err = (io / "err").string();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int fin = ::open(in.c_str(), O_RDONLY);
    const int fout = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int ferr = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child leaves with _exit, so it never runs the parent's cleanup, such as removing `io`.
    if (fin < 0 || fout < 0 || ferr < 0) ::_exit(127);
    ::dup2(fin, 0);
    ::dup2(fout, 1);
    ::dup2(ferr, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  ProcessResult r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read while `io` still exists; its destructor deletes both files.
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

}  // namespace tivel::testing
