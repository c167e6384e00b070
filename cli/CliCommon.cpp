#include "CliCommon.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sstream>
#if defined(__linux__)
#include <dlfcn.h>
#endif

#include "Commands.h"
#include "Updater/Network.h"
#include "Updater/MidiApi.h"
#include "Utils/Trace.h"

namespace cli {

void addTraceOptions(CLI::App& app, TraceOptions& options) {
  app.add_flag("-v,--verbose", options.verbose, "the core's diagnostic trace on standard error");
  app.add_option("--log", options.log, "the core's diagnostic trace appended to FILE")->type_name("FILE");
}

bool applyTrace(const TraceOptions& options) {
  Trace::setSink({});
  if (options.verbose) Trace::setSinkFile(stderr);
  if (!options.log.empty()) {
    // Kept open for the life of the process; the trace may come from any thread.
    std::FILE* f = std::fopen(options.log.c_str(), "a");
    if (f == nullptr) {
      std::fprintf(stderr, "cannot open log file '%s'\n", options.log.c_str());
      return false;
    }
    Trace::setSinkFile(f);
  }
  return true;
}

void addRepositoryOption(CLI::App& app, std::string& url) {
  app.add_option("--repository", url,
                 "the repository's base URL (http://, https:// or file://); default: $VELORIN_REPOSITORY, "
                 "else " + Updater::Network::configuredServerPath())
      ->type_name("URL")
      ->check(
          [](const std::string& value) -> std::string {
            if (Updater::Network::isHttpUrl(value) || value.rfind("file://", 0) == 0) return {};
            return "--repository needs an http://, https:// or file:// URL";
          },
          "URL");
}

std::optional<int> parseArguments(CLI::App& app, const std::vector<std::string>& args) {
  // An option of one value given twice keeps the last one, as with most
  // command-line programs: a wrapper script may set a default that the
  // user's own option then overrides.
  for (CLI::Option* option : app.get_options()) {
    if (!option->get_positional() && option->get_items_expected_max() == 1)
      option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    std::fprintf(stderr, "%s: %s\nRun '%s --help' for the options.\n", app.get_name().c_str(), error.what(),
                 app.get_name().c_str());
    return ExitUsage;
  }
  return std::nullopt;
}

std::string exitCodeText() {
  return "Exit status:\n"
         "  0    done (list, check: the search ran, whatever it found)\n"
         "  1    failed: the update or the send did not succeed\n"
         "  2    MIDI cannot be used\n"
         "  3    install, update: no such pedal, or one that cannot be updated where it\n"
         "       is connected; check, update: the repository could not be reached and\n"
         "       nothing was cached\n"
         "  4    install: a file is not for this pedal (see --force)\n"
         "  5    install, update: the pedal did not come back after the update\n"
         "  6    update: nothing to update (every pedal is up to date or has no firmware)\n"
         "  64   bad arguments\n"
         "  130  cancelled (Ctrl-C, or the update was not confirmed)\n";
}

namespace {

// libjack writes its complaints (no server, and so on) straight to standard
// error; they belong in the trace. RtMidi brings libjack into the process on
// JACK builds, so its setters are looked up rather than linked.
void routeJackMessagesToTrace() {
#if defined(__linux__)
  using Setter = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto set = reinterpret_cast<Setter>(dlsym(RTLD_DEFAULT, name))) {
      set(+[](const char* text) { Trace::print("[JACK] %s\n", text); });
    }
  }
#endif
}

// Whether the MIDI service answers at all. Some back ends (JACK without a
// server) make their objects anyway and only print a warning, which is caught
// here. (Asking such an object for its ports would try again and leak RtMidi's
// buffers of the first try.) What RtMidi prints goes to the trace.
bool midiServiceAnswers(std::string* why) {
  routeJackMessagesToTrace();
  std::ostringstream captured;
  std::streambuf* previous = std::cerr.rdbuf(captured.rdbuf());
  std::string problem;
  const bool made = Updater::createMidiOut("RtMidi Output Client", &problem) != nullptr;
  std::cerr.rdbuf(previous);
  std::string warning = captured.str();
  if (!warning.empty()) Trace::write(warning);
  while (!warning.empty() && std::isspace(static_cast<unsigned char>(warning.front()))) warning.erase(0, 1);
  while (!warning.empty() && std::isspace(static_cast<unsigned char>(warning.back()))) warning.pop_back();
  if (!made && problem.empty()) problem = "the MIDI service did not answer";
  if (made && !warning.empty()) problem = warning;
  if (why) *why = problem;
  return problem.empty();
}

}  // namespace

bool checkMidiAvailable(const char* command) {
  const auto choice = Updater::midiApiChoice();
  if (!choice.ok()) {
    std::fprintf(stderr, "velorin-update %s: MIDI cannot be used: %s\n", command, choice.error.c_str());
    return false;
  }
  std::string why;
  if (!midiServiceAnswers(&why)) {
    std::fprintf(stderr, "velorin-update %s: MIDI cannot be used: %s\n", command, why.c_str());
    return false;
  }
  return true;
}

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void printLogLine(std::FILE* out, const std::string& line, int kind, bool colour) {
  if (!colour) {
    std::fputs(line.c_str(), out);
    return;
  }
  const char* start = kind == 1 ? "\033[32m" : kind == 2 ? "\033[31m" : "";
  std::fprintf(out, "%s%s%s", start, line.c_str(), *start ? "\033[0m" : "");
}

std::optional<int> parseInt(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < -2147483647L || v > 2147483647L) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<double> parseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

namespace {

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

InterruptWatcher::InterruptWatcher(std::function<void()> onInterrupt)
    : onInterrupt_(std::move(onInterrupt)), thread_([this](std::stop_token stop) { run(stop); }) {}

InterruptWatcher::~InterruptWatcher() = default;

void InterruptWatcher::blockSignals() {
  const sigset_t set = interruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void InterruptWatcher::run(const std::stop_token& stop) {
  const sigset_t set = interruptSignals();
  // sigtimedwait cannot be woken by a stop request: look every 100 ms.
  const timespec tick{0, 100 * 1000 * 1000};
  while (!stop.stop_requested()) {
    if (sigtimedwait(&set, nullptr, &tick) > 0) {
      interrupted_ = true;
      onInterrupt_();
    }
  }
}

}  // namespace cli
