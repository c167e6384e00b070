#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

// What every subcommand shares: where the core's diagnostic trace goes,
// whether standard error is a terminal (for colour), and small argument
// helpers. Standard output carries only a command's result.
namespace cli {

// Where the core's diagnostic trace goes: --verbose (-v) sends it to
// standard error, --log FILE appends it to a file; otherwise it is dropped.
struct TraceOptions {
  bool verbose = false;
  std::string log;
  std::string command;  // the command's name, for the message about --log
};
void addTraceOptions(CLI::App& app, TraceOptions& options);
// Sets the trace up; false, with a message on standard error, when the log
// file cannot be opened.
bool applyTrace(const TraceOptions& options);

// --repository URL: the repository's base URL (http://, https:// or file://)
// for the commands that ask the firmware repository.
void addRepositoryOption(CLI::App& app, std::string& url);

// --trusted-key FILE (repeatable) and --allow-unsigned: which keys may sign
// the repository's indexes beside the built-in one and the keys folder, and
// whether an index without a signature may be used at all.
struct SigningOptions {
  std::vector<std::string> trustedKeys;
  bool allowUnsigned = false;
};
void addSigningOptions(CLI::App& app, SigningOptions& options);
void applySigningOptions(const SigningOptions& options);
// The policy, for the commands' --help.
extern const char* const kSigningPolicyText;

// What is wrong with a repository URL given by the user; empty when it has a
// scheme the repository is read with and a host (http, https) or an
// absolute path (file).
std::string repositoryUrlProblem(const std::string& url);

// Without --repository the URL comes from VELORIN_REPOSITORY when it is set:
// false, with one line on standard error, when that is no usable URL.
bool checkRepositoryEnvironment(const char* command);

// The check of a number option: a finite number (a whole one when whole)
// from min to max. The message names the value and the unit.
CLI::Validator numberIn(double min, double max, const char* unit, bool whole = false);

// The check of --esn: the serial number as 'list' prints it (pairs of hex
// digits, upper or lower case).
CLI::Validator esnFormat();

// Parses a subcommand's arguments (those after its name) with app. Returns
// the exit code when the command ends here: ExitOk after --help (the help on
// standard output), ExitUsage after a usage error (the message on standard
// error). nullopt: go on.
std::optional<int> parseArguments(CLI::App& app, const std::vector<std::string>& args);

// Reads a whole file a user named. Empty when it was read into bytes, else
// what is wrong: "no such file", "a directory, not a file", "not a regular
// file", "cannot be read: Permission denied", "the file is empty". Nothing
// but a regular file is opened, so a FIFO cannot make it wait.
std::string readUserFile(const std::string& path, std::vector<uint8_t>& bytes);

// The path as messages show it: an empty one as ''.
std::string shownPath(const std::string& path);

// Where messages (a file split on its status bytes) stop being SysEx: "message
// 2 at byte 5 is not ended by F7"; empty when each runs from F0 to F7.
std::string sysexProblem(const std::vector<std::vector<uint8_t>>& messages);

// The exit codes of every command, as a help text footer.
std::string exitCodeText();

// Checks that the MIDI back end can be used; prints the reason and returns
// false when it cannot.
bool checkMidiAvailable(const char* command);

bool stderrIsTerminal();

// Log line colours by kind: 0 information, 1 success, 2 problem.
void printLogLine(std::FILE* out, const std::string& line, int kind, bool colour);

std::optional<int> parseInt(const std::string& text);
std::optional<double> parseNumber(const std::string& text);

// Ctrl-C (SIGINT) and SIGTERM are taken by a thread of their own
// (sigtimedwait), so that cancelling never runs core code inside a signal
// handler. blockSignals() must run before any other thread starts, so that
// every thread inherits the mask and the signals wait for the watcher.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(std::function<void()> onInterrupt);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  static void blockSignals();
  bool interrupted() const { return interrupted_; }

 private:
  void run(const std::stop_token& stop);

  std::function<void()> onInterrupt_;
  std::atomic<bool> interrupted_{false};
  std::jthread thread_;  // last: stopped and joined before the members above go
};

}  // namespace cli
