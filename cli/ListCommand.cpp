#include <cstdio>
#include <string>
#include <vector>

#include "CliCommon.h"
#include "Commands.h"
#include "PedalList.h"

// velorin-update list: the pedals present now. Runs the scanner until the
// list has stopped changing and prints one line (or one JSON object) per pedal.
namespace {

constexpr int kDefaultTimeoutSeconds = 6;

void printHelp() {
  std::printf(
      "Usage: velorin-update list [--json] [--timeout SECONDS] [--verbose | --log FILE]\n"
      "\n"
      "Looks for Velorin pedals on every MIDI port and prints those present, one\n"
      "line each: name, fid/pid, mode (user code or boot code), serial number\n"
      "(ESN), user-code version, DSP version, whether the pedal is chained behind\n"
      "another one or reached through a foreign MIDI interface (unsupported for\n"
      "updates; its ESN is then an eight-digit stand-in), and its MIDI ports.\n"
      "The search ends when the list has stayed the same for two scan cycles, or\n"
      "after the time-out.\n"
      "\n"
      "Options:\n"
      "  --json              print one JSON array of objects with the keys name,\n"
      "                      fidpid (four hex digits), esn, mode (\"user\"/\"boot\"),\n"
      "                      version (\"1.23\", empty when unknown), beta, dsp_version\n"
      "                      (empty when none), chained, unsupported, input_port,\n"
      "                      output_port\n"
      "  --timeout SECONDS   give up waiting for a stable list after this long\n"
      "                      (default %d); what is present then is printed\n"
      "  --verbose, -v       the scanner's trace on standard error\n"
      "  --log FILE          the scanner's trace appended to FILE\n"
      "  --help, -h          this text\n"
      "\n"
      "Standard output carries only the list. The MIDI back end is the\n"
      "platform's own unless VELORIN_MIDI_API (alsa, jack, core, winmm) names\n"
      "another.\n"
      "\n"
      "Exit status: 0 with or without pedals, 2 when MIDI cannot be used,\n"
      "64 for bad arguments.\n",
      kDefaultTimeoutSeconds);
}

}  // namespace

int runList(const std::vector<std::string>& argsIn) {
  std::vector<std::string> args = argsIn;
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      printHelp();
      return ExitOk;
    }
  }
  if (!cli::configureTrace(args)) return ExitUsage;
  bool json = false;
  double timeoutSeconds = kDefaultTimeoutSeconds;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--timeout" && i + 1 < args.size()) {
      const auto value = cli::parseNumber(args[++i]);
      if (!value || *value <= 0 || *value > 3600) {
        std::fprintf(stderr, "velorin-update list: --timeout needs a number of seconds (0-3600)\n");
        return ExitUsage;
      }
      timeoutSeconds = *value;
    } else {
      std::fprintf(stderr, "velorin-update list: unknown argument '%s' (see --help)\n", args[i].c_str());
      return ExitUsage;
    }
  }
  if (!cli::checkMidiAvailable("list")) return 2;

  const std::vector<cli::PedalRow> rows = cli::findPedals(timeoutSeconds);
  if (json) {
    std::vector<nlohmann::ordered_json> objects;
    for (const cli::PedalRow& row : rows) objects.push_back(cli::pedalJson(row));
    cli::printJsonArray(objects);
  } else {
    cli::printPedalText(rows);
  }
  std::fflush(stdout);
  return ExitOk;
}
