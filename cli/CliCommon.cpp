/*
 * Holds the helpers that subcommands share. These cover trace, repository and signing options
 * bound to a CLI11 app and later applied to the core, validators for numbers, serial numbers and
 * URLs, and argument parsing that maps help and usage errors to exit codes. There is also a
 * size-bounded reader for user files, a check on the shape of SysEx messages, a probe of the MIDI
 * service, and a thread that takes SIGINT and SIGTERM. The add-functions only bind options to the
 * caller's structs; the apply-functions read those structs, so they must run after parseArguments.
 * The MIDI probe sends library and RtMidi output to the trace, so standard error gets only the
 * command's own line.
 */
#include "CliCommon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#if defined(__linux__)
#include <dlfcn.h>
#endif

#include "Commands.h"
#include "repository/IndexTrust.h"
#include "repository/Network.h"
#include "midi/MidiApi.h"
#include "support/Trace.h"

namespace cli {

void addTraceOptions(CLI::App& app, TraceOptions& options) {
  // The app's name is kept for the --log error message.
  options.command = app.get_name();
  app.add_flag("-v,--verbose", options.verbose, "the core's diagnostic trace on standard error");
  app.add_option("--log", options.log, "the core's diagnostic trace appended to FILE")->type_name("FILE");
}

bool applyTrace(const TraceOptions& options) {
  // Starts from an empty sink, so with neither option set the trace is dropped.
  Trace::setSink({});
  if (options.verbose) Trace::setSinkFile(stderr);
  if (!options.log.empty()) {
    // Kept open for the life of the process; the trace may come from any thread.
    std::FILE* f = std::fopen(options.log.c_str(), "a");
    if (f == nullptr) {
      std::fprintf(stderr, "%s: --log: cannot open %s: %s\n",
                   options.command.empty() ? "velorin-update" : options.command.c_str(),
                   shownPath(options.log).c_str(), std::strerror(errno));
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
      ->check(CLI::Validator(repositoryUrlProblem, ""));
}

const char* const kSigningPolicyText =
    "Signed indexes: firmware from the repository is installed only when its index\n"
    "(idx.ini) comes with a minisign signature (idx.ini.minisig) by a trusted key:\n"
    "the key built in, a public key (*.pub) in the keys folder\n"
    "($XDG_DATA_HOME/Velorin/Updater/V2/keys), or --trusted-key FILE. An index with\n"
    "no signature, a bad signature or an unknown key, an expired one, or one older\n"
    "(lower serial) than an index seen before from that repository is never used\n"
    "to flash; the reason is shown for the pedal. A plain repository without\n"
    "signatures is used only with --allow-unsigned, and the history records such\n"
    "an update as unsigned.";

void addSigningOptions(CLI::App& app, SigningOptions& options) {
  app.add_option("--trusted-key", options.trustedKeys,
                 "also trust this minisign public key to sign the repository's indexes (repeatable)")
      ->type_name("FILE")
      ->check(CLI::Validator(
          [](const std::string& path) -> std::string {
            // The key file is read while arguments are parsed, so an unreadable or malformed key
            // fails as a usage error naming the path.
            Updater::Minisign::PublicKey key;
            std::string why;
            if (Updater::Network::readPublicKeyFile(path, key, why)) return {};
            return shownPath(path) + " " + why;
          },
          ""));
  app.add_flag("--allow-unsigned", options.allowUnsigned,
               "use a repository whose indexes are not signed (the history marks such updates unsigned)");
}

void applySigningOptions(const SigningOptions& options) {
  std::vector<std::filesystem::path> files(options.trustedKeys.begin(), options.trustedKeys.end());
  Updater::Network::setTrustedKeyFiles(std::move(files));
  Updater::Network::setAllowUnsigned(options.allowUnsigned);
}

std::string repositoryUrlProblem(const std::string& url) {
  for (const char c : url) {
    // Blanks and control characters are refused before the scheme is looked at.
    if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c)))
      return "'" + url + "' is not a URL: it holds a blank or a control character";
  }
  if (Updater::Network::isHttpUrl(url)) {
    const size_t host = url.find("//") + 2;
    if (host >= url.size() || url[host] == '/' || url[host] == ':' || url[host] == '?' || url[host] == '#')
      return "'" + url + "' names no host (http://HOST/PATH)";
    return {};
  }
  if (url.rfind("file://", 0) == 0) {
    if (url.size() == 7 || url[7] != '/') return "'" + url + "' names no absolute folder (file:///PATH)";
    return {};
  }
  return "needs an http://, https:// or file:// URL, not '" + url + "'";
}

bool checkRepositoryEnvironment(const char* command) {
  const char* url = std::getenv("VELORIN_REPOSITORY");
  // Unset or empty means the configured default is used, and nothing needs checking.
  if (url == nullptr || *url == '\0') return true;
  const std::string problem = repositoryUrlProblem(url);
  if (problem.empty()) return true;
  std::fprintf(stderr, "velorin-update %s: VELORIN_REPOSITORY: %s\n", command, problem.c_str());
  return false;
}

namespace {

std::string numberText(double v) {
  char text[32];
  // %g keeps bounds short in messages: 0.001 prints as "0.001" and 3600 as "3600".
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

}  // namespace

CLI::Validator numberIn(double min, double max, const char* unit, bool whole) {
  return CLI::Validator(
      [=](const std::string& value) -> std::string {
        std::optional<double> v;
        if (whole) {
          // A whole-number check goes through parseInt, so "1.5" or "2e3" is refused.
          if (const auto n = parseInt(value)) v = *n;
        } else {
          v = parseNumber(value);
        }
        // strtod accepts "inf" and "nan"; isfinite turns them away along with values outside
        // min..max.
        if (!v || !std::isfinite(*v) || *v < min || *v > max) {
          return "needs a " + std::string(whole ? "whole " : "") + "number of " + unit + " from " + numberText(min) +
                 " to " + numberText(max) + ", not '" + value + "'";
        }
        return {};
      },
      "");
}

CLI::Validator esnFormat() {
  return CLI::Validator(
      [](const std::string& value) -> std::string {
        // The digits must come in pairs: "0a1B" passes, while "abc" (odd) and "" fail.
        const bool hex = !value.empty() && value.size() % 2 == 0 &&
                         value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        if (hex) return {};
        return "'" + value + "' is not a serial number: give the hex digits 'velorin-update list' shows after ESN";
      },
      "");
}

std::string shownPath(const std::string& path) { return path.empty() ? "''" : path; }

std::string readUserFile(const std::string& path, std::vector<uint8_t>& bytes) {
  // Firmware is far smaller; a file this large is no firmware, nor a
  // reason to fill the memory.
  constexpr off_t kLargest = 256 << 20;
  // bytes is cleared on entry and on every failure, so a caller never sees a partial file with an
  // error.
  bytes.clear();
  if (path.empty()) return "no such file";
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // ENOTDIR means a directory part of the path is a file; that is reported as missing too.
    if (errno == ENOENT || errno == ENOTDIR) return "no such file";
    return std::string("cannot be read: ") + std::strerror(errno);
  }
  if (S_ISDIR(info.st_mode)) return "a directory, not a file";
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  // 256 << 20 is 268435456 bytes; the size from stat is checked before anything is opened.
  if (info.st_size > kLargest) return "larger than 256 MiB: no firmware file";
  // Without O_NONBLOCK a FIFO put in its place since the look above would
  // wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::string("cannot be read: ") + std::strerror(errno);
  std::string problem;
  uint8_t chunk[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal is retried rather than reported.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      problem = std::string("cannot be read: ") + std::strerror(errno);
      break;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
    // Checked again while reading, because the file can grow after the stat above.
    if (static_cast<off_t>(bytes.size()) > kLargest) {
      problem = "larger than 256 MiB: no firmware file";
      break;
    }
  }
  ::close(fd);
  if (problem.empty() && bytes.empty()) problem = "the file is empty";
  if (!problem.empty()) bytes.clear();
  return problem;
}

std::string sysexProblem(const std::vector<std::vector<uint8_t>>& messages) {
  // offset is the sum of earlier message sizes: with messages of 5 and 3 bytes, a fault in the
  // second is reported "at byte 5".
  size_t offset = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::vector<uint8_t>& m = messages[i];
    const std::string where = "message " + std::to_string(i + 1) + " at byte " + std::to_string(offset);
    if (m.empty() || m.front() != 0xF0) return where + " does not start with F0";
    if (m.back() != 0xF7) return where + " is not ended by F7";
    offset += m.size();
  }
  return {};
}

std::optional<int> parseArguments(CLI::App& app, const std::vector<std::string>& args) {
  // An option of one value given twice keeps the last one, as with most
  // command-line programs: a wrapper script may set a default that the
  // user's own option then overrides.
  for (CLI::Option* option : app.get_options()) {
    // Positional arguments keep their own policy; only named single-value options take the last
    // value.
    if (!option->get_positional() && option->get_items_expected_max() == 1)
      option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp& help) {
    // CLI11 prints the help on standard output and returns exit code 0 for a help request.
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    // One line: what is wrong, and where to look.
    std::string what = error.what();
    // CLI11 messages can span lines; they are flattened so that the error stays on one line.
    for (char& c : what) {
      if (c == '\n') c = ' ';
    }
    std::fprintf(stderr, "%s: %s (see '%s --help')\n", app.get_name().c_str(), what.c_str(), app.get_name().c_str());
    return ExitUsage;
  }
  return std::nullopt;
}

std::string exitCodeText() {
  return "Exit status:\n"
         "  0    done (list, check: the search ran, whatever it found)\n"
         "  1    failed: the update, the send or the file did not succeed (console: no\n"
         "       such port, or a message not SysEx in hex; inspect: a file malformed or\n"
         "       unreadable; history: it, or some of its lines, cannot be read)\n"
         "  2    MIDI cannot be used\n"
         "  3    install, update: no such pedal, or one that cannot be updated where it\n"
         "       is connected; check, update: the repository could not be reached and\n"
         "       nothing was cached\n"
         "  4    install: a file is not for this pedal (see --force) or unreadable\n"
         "  5    install, update: the pedal did not come back after the update\n"
         "  6    update: nothing to update (every pedal is up to date or has no firmware)\n"
         "  7    list, check, update: the time limit ended the search for pedals before\n"
         "       every port was identified; what was found is shown, the list may miss\n"
         "       pedals (standard error names the ports still being identified)\n"
         "  64   bad arguments\n"
         "  130  cancelled (Ctrl-C, or the update was not confirmed)\n";
}

namespace {

#if defined(__linux__)
// alsa-lib's error handler (snd_lib_error_handler_t).
__attribute__((format(printf, 5, 6))) void alsaMessageToTrace(const char* file, int line, const char* function,
                                                               int err, const char* format, ...) {
  // Longer messages are truncated to 511 characters by vsnprintf.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Trace::print("[ALSA] %s:%d %s: %s (%d)\n", file ? file : "?", line, function ? function : "?", text, err);
}
#endif

// libjack and alsa-lib write their complaints (no server, no sequencer
// device) straight to standard error; they belong in the trace, and the
// command says in one line of its own that MIDI cannot be used. RtMidi brings
// the libraries into the process, so their setters are looked up rather than
// linked.
void routeMidiLibraryMessagesToTrace() {
#if defined(__linux__)
  using Setter = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    // dlsym with RTLD_DEFAULT finds a setter only when its library is already loaded; when it is
    // absent, nothing is routed and nothing fails. The unary + turns the lambda, which captures
    // nothing, into a plain function pointer.
    if (auto set = reinterpret_cast<Setter>(dlsym(RTLD_DEFAULT, name))) {
      set(+[](const char* text) { Trace::print("[JACK] %s\n", text); });
    }
  }
  using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
  using AlsaSetter = int (*)(AlsaHandler);
  if (auto set = reinterpret_cast<AlsaSetter>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"))) {
    set(alsaMessageToTrace);
  }
#endif
}

// Whether the MIDI service answers at all. Some back ends (JACK without a
// server) make their objects anyway and only print a warning, which is caught
// here. (Asking such an object for its ports would try again and leak RtMidi's
// buffers of the first try.) What RtMidi prints goes to the trace.
bool midiServiceAnswers(std::string* why) {
  routeMidiLibraryMessagesToTrace();
  std::ostringstream captured;
  // std::cerr is pointed at a string buffer only around creating the output object, then restored
  // before anything else is printed.
  std::streambuf* previous = std::cerr.rdbuf(captured.rdbuf());
  Updater::Failure failure;
  const bool made = Updater::createMidiOut("RtMidi Output Client", &failure) != nullptr;
  std::string problem = failure.text();
  std::cerr.rdbuf(previous);
  std::string warning = captured.str();
  if (!warning.empty()) Trace::write(warning);
  while (!warning.empty() && std::isspace(static_cast<unsigned char>(warning.front()))) warning.erase(0, 1);
  while (!warning.empty() && std::isspace(static_cast<unsigned char>(warning.back()))) warning.pop_back();
  // A failure that carries no text still gets a reason, so false is never returned with an empty
  // why.
  if (!made && problem.empty()) problem = "the MIDI service did not answer";
  // A made object with a warning counts as unusable: this is the JACK-without-a-server case, and
  // the trimmed warning becomes the reason.
  if (made && !warning.empty()) problem = warning;
  if (why) *why = problem;
  return problem.empty();
}

}  // namespace

bool checkMidiAvailable(const char* command) {
  // The back-end choice is checked first; the service is probed only when a back end was chosen.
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
  // Kind 1 is green and kind 2 is red; any other kind prints uncoloured and gets no reset code.
  const char* start = kind == 1 ? "\033[32m" : kind == 2 ? "\033[31m" : "";
  std::fprintf(out, "%s%s%s", start, line.c_str(), *start ? "\033[0m" : "");
}

std::optional<int> parseInt(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  // strtol skips leading blanks and reads base 10; trailing text, overflow and values outside
  // ±2147483647 give nullopt.
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < -2147483647L || v > 2147483647L) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<double> parseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // ERANGE on overflow or trailing text gives nullopt; "inf", "nan" and hex forms still parse, and
  // callers filter them.
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

namespace {

// The same set is blocked by blockSignals and waited for by run, so the two must stay in step.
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

// thread_ is destroyed first, being the last member: jthread requests a stop and joins, which
// takes up to one 100 ms tick, before onInterrupt_ is destroyed.
InterruptWatcher::~InterruptWatcher() = default;

void InterruptWatcher::blockSignals() {
  const sigset_t set = interruptSignals();
  // This changes the calling thread's mask only; threads created afterwards inherit it, including
  // the watcher's own thread, and sigtimedwait needs the signals blocked to receive them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void InterruptWatcher::run(const std::stop_token& stop) {
  const sigset_t set = interruptSignals();
  // sigtimedwait cannot be woken by a stop request: look every 100 ms.
  const timespec tick{0, 100 * 1000 * 1000};
  while (!stop.stop_requested()) {
    // The call returns the signal number, or -1 on timeout; the callback runs on this thread once
    // per signal, so a repeated Ctrl-C calls it again.
    if (sigtimedwait(&set, nullptr, &tick) > 0) {
      interrupted_ = true;
      onInterrupt_();
    }
  }
}

}  // namespace cli
