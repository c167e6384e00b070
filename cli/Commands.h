#pragma once

#include <string>
#include <vector>

// One subcommand of velorin-update. run() gets the arguments after the
// subcommand's name and returns the process exit code.
struct CliCommand {
  const char* name;
  const char* summary;
  int (*run)(const std::vector<std::string>& args);
};

// The exit codes of every subcommand (cli::exitCodeText() and the README say
// what each means). A code is the same for every command that can end so.
enum CliExit : int {
  ExitOk = 0,
  ExitFailure = 1,          // the update, the send or the check itself failed
  ExitMidiUnavailable = 2,  // the MIDI back end cannot be used
  ExitNoPedal = 3,          // install, update: no such pedal, or not one to update
  ExitRepositoryUnreachable = 3,  // check: no repository and nothing cached
  ExitRefused = 4,          // install: a file is not for the chosen pedal
  ExitNotBack = 5,          // install, update: the pedal did not come back in user code
  ExitNothingToUpdate = 6,  // update: every chosen pedal is up to date (or has no firmware)
  ExitSearchCut = 7,        // list, check, update: the time limit ended the search for pedals
  ExitUsage = 64,           // bad arguments
  ExitCancelled = 130,      // Ctrl-C, or the confirmation declined
};

int runCatalogue(const std::vector<std::string>& args);
int runConsole(const std::vector<std::string>& args);
int runList(const std::vector<std::string>& args);
int runInstall(const std::vector<std::string>& args);
int runInspect(const std::vector<std::string>& args);
int runCheck(const std::vector<std::string>& args);
int runUpdate(const std::vector<std::string>& args);
int runHistory(const std::vector<std::string>& args);
