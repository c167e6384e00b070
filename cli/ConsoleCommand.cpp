// velorin-update console: the engineering console on the command line.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "CliCommon.h"
#include "Commands.h"
#include "viewmodel/EngineeringViewModel.h"

namespace {

constexpr int kPortSettleMs = 150;  // milliseconds after opening ports, before the first message

// Help text shown by CLI::App above the option list; the input rules it states are the ones
// sendTextProblem checks before any port is opened.
const char* const kDescription =
    "Raw SysEx console: sends SysEx messages to a MIDI output and prints what\n"
    "arrives on a MIDI input.\n"
    "\n"
    "Messages are hex text, one SysEx message each (\"F0 7E 7F 06 01 F7\" or\n"
    "F07E7F0601F7). They come from the arguments, from --file, or, when neither\n"
    "is given and standard input is not a terminal, from standard input (one\n"
    "message per line, empty lines ignored). A line that is not a SysEx message\n"
    "in hex rejects the whole input and nothing is sent.";

const char* const kFooter =
    "Received messages are printed on standard output as hex, one per line.\n"
    "The console's log goes to standard error, coloured by kind on a terminal.\n"
    "Ctrl-C stops a running send after its current message.\n"
    "\n"
    "Exit status: 0 when every message was sent; 1 when nothing could be sent\n"
    "(no port, a rejected line, nothing to send) or a port was not found;\n"
    "2 when MIDI cannot be used; 64 for a usage error; 130 when cancelled.\n"
    "\n"
    "The MIDI back end is the platform's own unless VELORIN_MIDI_API says\n"
    "otherwise (alsa, jack, core, winmm).";

// Port names in the view model's own order, so position i is the port a user picks as number i +
// 1.
struct PortLists {
  std::vector<std::string> in, out;
};

// Copies both lists through the model's count and name getters; runConsole calls it only after the
// port-list callback has fired.
PortLists portsOf(EngineeringViewModel& model) {
  PortLists p;
  for (int i = 0; i < model.getInPortCount(); ++i) p.in.push_back(model.getInPort(i));
  for (int i = 0; i < model.getOutPortCount(); ++i) p.out.push_back(model.getOutPort(i));
  return p;
}

// 1-based index of the port meant by spec (an index or part of a name); 0 when none.
int resolvePort(const std::string& spec, const std::vector<std::string>& names) {
  // A spec that parses as an integer is used only as an index and is never searched by name: with
  // three ports, "2" gives 2 and "5" gives 0. Any other spec picks the first port whose name
  // contains it as a case-sensitive substring. The 1-based result goes straight to selectInPort or
  // selectOutPort.
  if (auto n = cli::parseInt(spec)) return (*n >= 1 && static_cast<size_t>(*n) <= names.size()) ? *n : 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].find(spec) != std::string::npos) return static_cast<int>(i) + 1;
  }
  return 0;
}

// "1 Kesmet:Kesmet, 2 Fennick:Fennick", or "none".
std::string portsText(const std::vector<std::string>& names) {
  std::string text;
  // Uses the same 1-based numbers as --list-ports, so an error shows exactly the numbers --in and
  // --out accept.
  for (size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + std::to_string(i + 1) + " " + names[i];
  return text.empty() ? "none" : text;
}

// std::isxdigit needs a value representable as unsigned char, so the cast keeps bytes above 0x7F
// from becoming negative arguments.
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// What the console's view model would refuse in text, so that a mistake is
// named before any port is opened; empty when there is something to send
// and every line is a SysEx message in hex. The rules are the view model's
// (blanks between digits ignored, empty lines skipped), except that a line
// of one byte is refused here rather than skipped.
std::string sendTextProblem(const std::string& text) {
  size_t messages = 0;
  size_t start = 0;
  // Splits on newline only. Using <= lets the text after the last newline, or the whole text when
  // there is none, be examined; start = end + 1 then passes the end and stops the loop. Empty text
  // still runs once, finds no digits and ends in the "Nothing to send" message.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string typed = text.substr(start, end - start);
    start = end + 1;
    std::string digits;
    // Only the space character is dropped, so "F0 7E 7F 06 01 F7" becomes "F07E7F0601F7"; any
    // other character stays in digits and must pass the hex check.
    for (char c : typed) {
      if (c != ' ') digits += c;
    }
    if (digits.empty()) continue;
    // Messages are numbered from 1 among non-empty lines only, so blank lines do not shift the
    // number an error reports.
    ++messages;
    const std::string which = "message " + std::to_string(messages) + ": ";
    const std::string notBytes = which + "Impossible to convert into byte array from: " + typed;
    // Checked before the pair loop, which reads digits[i + 1] and so needs an even length: "F0F"
    // stops here.
    if (digits.size() % 2 != 0) return notBytes + " (an odd number of hex digits); nothing was sent";
    for (size_t i = 0; i < digits.size(); i += 2) {
      if (!isHexDigit(digits[i]) || !isHexDigit(digits[i + 1]))
        return notBytes + " (" + digits.substr(i, 2) + " is not a hex byte); nothing was sent";
    }
    // Compares the byte at digit position at without regard to case, so "f0" and "F0" both count
    // as F0.
    auto byteIs = [&digits](size_t at, char high, char low) {
      return std::toupper(static_cast<unsigned char>(digits[at])) == high &&
             std::toupper(static_cast<unsigned char>(digits[at + 1])) == low;
    };
    // A message needs at least two bytes, with F0 first and F7 last: "F0 F7" passes, while "F0"
    // (one byte) and "7E F7" are refused.
    if (digits.size() < 4 || !byteIs(0, 'F', '0') || !byteIs(digits.size() - 2, 'F', '7'))
      return which + "Not SysEx: " + typed + " (a message begins with F0 and ends with F7); nothing was sent";
  }
  if (messages == 0) return "Nothing to send: no SysEx message in the arguments, --file or standard input";
  return {};
}

// Prints each list with the numbers --in and --out accept, and "(none)" under a heading whose list
// is empty.
void printPorts(std::FILE* out, const PortLists& p) {
  std::fprintf(out, "Inputs:\n");
  for (size_t i = 0; i < p.in.size(); ++i) std::fprintf(out, "  %zu  %s\n", i + 1, p.in[i].c_str());
  if (p.in.empty()) std::fprintf(out, "  (none)\n");
  std::fprintf(out, "Outputs:\n");
  for (size_t i = 0; i < p.out.size(); ++i) std::fprintf(out, "  %zu  %s\n", i + 1, p.out[i].c_str());
  if (p.out.empty()) std::fprintf(out, "  (none)\n");
}

}  // namespace

int runConsole(const std::vector<std::string>& args) {
  // CLI11 parses into the locals below, which keep their defaults when an option is absent; later
  // checks treat an empty string and a --listen of 0 as not given.
  CLI::App app(kDescription, "velorin-update console");
  bool listPorts = false, wait = false;
  std::string inSpec, outSpec, file;
  int delay = 0;
  double listen = 0;
  std::vector<std::string> messages;
  cli::TraceOptions trace;
  app.add_flag("--list-ports", listPorts, "list the MIDI input and output ports and exit");
  // An empty name would be part of every port's name.
  const CLI::Validator portGiven(
      [](const std::string& value) -> std::string {
        return value.empty() ? "needs a port name or its number from --list-ports, not ''" : "";
      },
      "");
  app.add_option("--in", inSpec, "input port: 1-based index from --list-ports, or part of its name")
      ->type_name("NAME|INDEX")
      ->check(portGiven);
  app.add_option("--out", outSpec, "output port, chosen the same way")->type_name("NAME|INDEX")->check(portGiven);
  app.add_option("--file", file, "send the messages of a SysEx file")->type_name("X.syx");
  // The pointer is kept so that --delay can exclude --wait, which makes giving both a usage error.
  auto* waitFlag = app.add_flag("--wait", wait, "wait up to 400 ms for a reply after each message (needs --in)");
  app.add_option("--delay", delay, "pause MS milliseconds after each message")
      ->type_name("MS")
      ->check(cli::numberIn(0, 3600000, "milliseconds", true))
      ->excludes(waitFlag);
  app.add_option("--listen", listen, "keep printing what arrives on the input (after sending)")
      ->type_name("SECONDS")
      ->check(cli::numberIn(0, 86400, "seconds"));
  app.add_option("MESSAGE", messages, "SysEx messages in hex");
  cli::addTraceOptions(app, trace);
  app.footer(kFooter);
  // A returned value means parsing ended the command with that status; an empty result lets the
  // run continue.
  if (const auto exit = cli::parseArguments(app, args)) return *exit;
  if (!cli::applyTrace(trace)) return ExitUsage;

  std::string text;
  if (!file.empty()) {
    std::vector<uint8_t> bytes;
    // The file is read here only to get a text saying why it is unusable; the text to send comes
    // from the view model's conversion on the next step.
    if (const std::string problem = cli::readUserFile(file, bytes); !problem.empty()) {
      std::fprintf(stderr, "velorin-update console: --file %s: %s\n", cli::shownPath(file).c_str(), problem.c_str());
      return ExitFailure;
    }
    text = EngineeringViewModel::fileToMidiString(file);
    if (text.empty()) {
      std::fprintf(stderr, "velorin-update console: --file %s: cannot be read\n", file.c_str());
      return ExitFailure;
    }
  }
  // Arguments follow the file's messages, one per line; no newline is added while text is still
  // empty.
  for (const auto& m : messages) text += (text.empty() ? "" : "\n") + m;
  // Standard input is a source only when no file, no messages, no --list-ports and no --listen are
  // given and it is not a terminal. With --list-ports, a file or messages still set wantSend, but
  // the checks below are skipped and the run returns after the listing without sending.
  const bool wantSend = !file.empty() || !messages.empty() || (!listPorts && listen == 0 && !isatty(STDIN_FILENO));
  if (wantSend && file.empty() && messages.empty()) {
    // Reads standard input up to end of file, so a pipe must be closed before anything is checked
    // or sent.
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  // With a terminal on standard input and none of messages, --file, --list-ports or --listen
  // given, there is no work, and that is a usage error.
  if (!listPorts && !wantSend && listen == 0) {
    std::fprintf(stderr,
                 "velorin-update console: nothing to do: give messages, --file, --listen or --list-ports "
                 "(see 'velorin-update console --help')\n");
    return ExitUsage;
  }
  // --list-ports with --listen needs no input port, because the run returns after the listing.
  if (listen > 0 && inSpec.empty() && !listPorts) {
    std::fprintf(stderr, "velorin-update console: --listen needs --in, the port to listen to\n");
    return ExitUsage;
  }
  // Mistakes in what is to be sent are named before MIDI is touched.
  if (wantSend && !listPorts) {
    // The text is checked before the ports, so a bad line is reported even when --out is also
    // missing.
    if (const std::string problem = sendTextProblem(text); !problem.empty()) {
      std::fprintf(stderr, "velorin-update console: %s\n", problem.c_str());
      return ExitFailure;
    }
    if (outSpec.empty()) {
      std::fprintf(stderr, "velorin-update console: Output port not selected: give --out to send messages\n");
      return ExitFailure;
    }
    if (wait && inSpec.empty()) {
      std::fprintf(stderr, "velorin-update console: Input port not selected: --wait needs --in for the replies\n");
      return ExitFailure;
    }
  }

  // Threads inherit the signal mask of the thread that creates them, so this runs before
  // model.start() can create any.
  cli::InterruptWatcher::blockSignals();
  if (!cli::checkMidiAvailable("console")) return ExitMidiUnavailable;

  const bool colour = cli::stderrIsTerminal();
  // This thread and the model's callbacks share m and cv; listed, done and progress are read and
  // written only under m. They are declared before model, so model is destroyed before them.
  std::mutex m;
  std::condition_variable cv;
  bool listed = false;
  bool done = false;
  float progress = 0;

  EngineeringViewModel model;
  // Both log channels go to standard error, so standard output carries only received messages.
  auto log = [colour](std::string line, int kind) { cli::printLogLine(stderr, line, kind, colour); };
  model.registerSystemOutputCallback(log);
  model.registerSystemInputTextCallback(log);
  // Strips trailing newlines so each message is exactly one output line, and flushes at once so a
  // program reading the pipe gets each message as it arrives.
  model.registerInputTextCallback([](std::string hex) {
    while (!hex.empty() && hex.back() == '\n') hex.pop_back();
    std::printf("%s\n", hex.c_str());
    std::fflush(stdout);
  });
  model.registerPortListCallback([&] {
    std::lock_guard<std::mutex> lock(m);
    listed = true;
    cv.notify_all();
  });
  model.start();
  {
    std::unique_lock<std::mutex> lock(m);
    // Waits at most 10 s for the port list. The predicate also covers a callback that fired before
    // the wait began, since listed is set under m.
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return listed; })) {
      std::fprintf(stderr, "velorin-update console: the MIDI port list did not arrive\n");
      return ExitMidiUnavailable;
    }
  }
  const PortLists ports = portsOf(model);
  // --list-ports ends the run here, once the list has arrived and before any port is opened.
  if (listPorts) {
    printPorts(stdout, ports);
    return ExitOk;
  }

  if (!inSpec.empty()) {
    const int index = resolvePort(inSpec, ports.in);
    if (index == 0) {
      std::fprintf(stderr, "velorin-update console: no MIDI input port matches '%s' (inputs: %s)\n", inSpec.c_str(),
                   portsText(ports.in).c_str());
      return ExitFailure;
    }
    model.selectInPort(index);
    // The selection counts only when the model reports the same 1-based index back.
    if (model.getSelectedInput() != index) return ExitFailure;  // the model logged why
  }
  if (!outSpec.empty()) {
    const int index = resolvePort(outSpec, ports.out);
    if (index == 0) {
      std::fprintf(stderr, "velorin-update console: no MIDI output port matches '%s' (outputs: %s)\n",
                   outSpec.c_str(), portsText(ports.out).c_str());
      return ExitFailure;
    }
    model.selectOutPort(index);
    if (model.getSelectedOutput() != index) return ExitFailure;
  }
  model.setSendType(wait);
  // A --delay of 0 passes false as the switch.
  model.setDelayTime(delay > 0, delay);
  // A port that was just opened may not be connected through yet (JACK
  // links it at its next cycle); what is sent before that is lost.
  if (!inSpec.empty() || !outSpec.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(kPortSettleMs));

  // On Ctrl-C this cancels the model's send and wakes every waiter on cv, so the wait predicates
  // below are checked again.
  cli::InterruptWatcher interrupts([&] {
    model.cancel();
    std::lock_guard<std::mutex> lock(m);
    cv.notify_all();
  });

  int status = ExitOk;
  if (wantSend) {
    // Records the latest progress fraction and sets done only when the send reports itself
    // finished.
    model.send(text, [&](bool finished, float p) {
      std::lock_guard<std::mutex> lock(m);
      progress = p;
      if (finished) done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    // Returns only when the send reports finished. The interrupt is checked after that, so a
    // cancelled send is reported as cancelled and not as failed.
    cv.wait(lock, [&] { return done; });
    if (interrupts.interrupted()) {
      std::fprintf(stderr, "velorin-update console: cancelled\n");
      return ExitCancelled;
    }
    // A send that finished without ever reporting progress above zero sent nothing and counts as a
    // failure.
    if (progress <= 0.0f) status = ExitFailure;
  }
  if (listen > 0 && !interrupts.interrupted()) {
    std::unique_lock<std::mutex> lock(m);
    // Waits for the given number of seconds, which may be a fraction, while the input callback
    // keeps printing; the watcher's notify_all ends the wait early on Ctrl-C. The send status is
    // kept.
    cv.wait_for(lock, std::chrono::duration<double>(listen), [&] { return interrupts.interrupted(); });
  }
  return status;
}
