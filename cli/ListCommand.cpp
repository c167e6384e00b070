#include <cstdio>
#include <string>
#include <vector>

#include "CliCommon.h"
#include "Commands.h"
#include "PedalList.h"

// velorin-update list: the pedals present now. Runs the scanner until the
// list has stopped changing and prints one line (or one JSON object) per pedal.
namespace {

constexpr double kDefaultTimeoutSeconds = 6;

const char* const kDescription =
    "Looks for Velorin pedals on every MIDI port and prints those present, one\n"
    "line each: name, fid/pid, mode (user code or boot code), serial number\n"
    "(ESN), user-code version, DSP version, whether the pedal is chained behind\n"
    "another one or reached through a foreign MIDI interface (unsupported for\n"
    "updates; its ESN is then an eight-digit stand-in), and its MIDI ports.\n"
    "The search ends when the list has stayed the same for two scan cycles, or\n"
    "after the time-out.";

const char* const kFooter =
    "--json keys: name, fidpid (four hex digits), esn, mode (\"user\"/\"boot\"),\n"
    "version (\"1.23\", empty when unknown), beta, dsp_version (empty when none),\n"
    "chained, unsupported, input_port, output_port.\n"
    "\n"
    "Standard output carries only the list. The MIDI back end is the\n"
    "platform's own unless VELORIN_MIDI_API (alsa, jack, core, winmm) names\n"
    "another.\n"
    "\n"
    "Exit status: 0 with or without pedals, 2 when MIDI cannot be used,\n"
    "64 for bad arguments.";

}  // namespace

int runList(const std::vector<std::string>& args) {
  CLI::App app(kDescription, "velorin-update list");
  bool json = false;
  double timeoutSeconds = kDefaultTimeoutSeconds;
  cli::TraceOptions trace;
  app.add_flag("--json", json, "print one JSON array of objects (keys below)");
  app.add_option("--timeout", timeoutSeconds,
                 "give up waiting for a stable list after this long; what is present then is printed")
      ->type_name("SECONDS")
      ->default_val(kDefaultTimeoutSeconds)
      ->check(cli::numberIn(0.001, 3600, "seconds"));
  cli::addTraceOptions(app, trace);
  app.footer(kFooter);
  if (const auto exit = cli::parseArguments(app, args)) return *exit;
  if (!cli::applyTrace(trace)) return ExitUsage;
  if (!cli::checkMidiAvailable("list")) return ExitMidiUnavailable;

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
