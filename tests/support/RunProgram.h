#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velorin::test {

// A program run to its end, as a user runs it from a shell.
struct ProgramRun {
  int status = -1;      // exit status, or 128 + the signal that ended it
  bool hung = false;    // killed after the time limit
  double seconds = 0;   // how long it ran
  std::string out, err;
};

// Runs argv (argv[0] is the program's path) with standard input from
// /dev/null and waits for it. Its output goes through files in folder, so a
// full pipe never holds it up. A run longer than limitSeconds (0: no limit)
// is killed (SIGKILL) and reported as hung.
ProgramRun runProgram(const std::vector<std::string>& argv, const std::filesystem::path& folder,
                      int limitSeconds = 0);

// A whole file's bytes; empty when it cannot be read.
std::string readWholeFile(const std::filesystem::path& path);

}  // namespace velorin::test
