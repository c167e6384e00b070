/*
 * Runs a program in a forked child with stdin read from /dev/null and stdout and stderr written to
 * out.txt and err.txt in the given folder. When a time limit is given and passed, it kills the
 * child, then returns the exit status, run time and both captured outputs.
 */
#include "RunProgram.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

namespace velorin::test {

// An unreadable or missing file yields an empty string.
std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ProgramRun runProgram(const std::vector<std::string>& argv, const std::filesystem::path& folder, int limitSeconds) {
  const std::string out = (folder / "out.txt").string(), err = (folder / "err.txt").string();
  const auto started = std::chrono::steady_clock::now();
  ProgramRun run;
  const pid_t child = fork();
  if (child < 0) {
    run.err = "fork failed";
    return run;
  }
  if (child == 0) {
    // Exit code 126 marks a failed redirection.
    if (!freopen("/dev/null", "r", stdin) || !freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr))
      _exit(126);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (std::string& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    // execv does no PATH search, so argv[0] must be a path; the copy exists because execv needs
    // non-const strings; 127 marks a failed exec.
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  // A limit of zero or less waits without bound.
  if (limitSeconds <= 0) {
    waitpid(child, &status, 0);
  } else {
    const auto end = started + std::chrono::seconds(limitSeconds);
    // Polls every 50 ms; at the deadline the child gets SIGKILL, is reaped, and the run is marked
    // hung.
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        run.hung = true;
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // A signal death is encoded like a shell does, e.g. SIGKILL (9) gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.out = readWholeFile(out);
  run.err = readWholeFile(err);
  return run;
}

}  // namespace velorin::test
