#pragma once

#include <atomic>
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
};
void addTraceOptions(CLI::App& app, TraceOptions& options);
// Sets the trace up; false, with a message on standard error, when the log
// file cannot be opened.
bool applyTrace(const TraceOptions& options);

// --repository URL: the repository's base URL (http://, https:// or file://)
// for the commands that ask the firmware repository.
void addRepositoryOption(CLI::App& app, std::string& url);

// Parses a subcommand's arguments (those after its name) with app. Returns
// the exit code when the command ends here: ExitOk after --help (the help on
// standard output), ExitUsage after a usage error (the message on standard
// error). nullopt: go on.
std::optional<int> parseArguments(CLI::App& app, const std::vector<std::string>& args);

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
