/*
 * Implements the list command. It parses flags, applies trace options and checks MIDI, then runs
 * findPedals with the scanner daemon started and stopped around it. The rows are printed as text
 * lines or as one JSON array on standard output. A cut search is then reported on standard error,
 * and the exit status is 7 instead of 0.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "CliCommon.h"
#include "Commands.h"
#include "PedalList.h"

// velorin-update list: the pedals present now. Runs the scanner until the
// list has stopped changing and prints one line (or one JSON object) per pedal.
namespace {


const char* const kDescription =
    "Looks for Velorin pedals on every MIDI port and prints those present, one\n"
    "line each: name, fid/pid, mode (user code or boot code), serial number\n"
    "(ESN), user-code version, DSP version, whether the pedal is chained behind\n"
    "another one or reached through a foreign MIDI interface (unsupported for\n"
    "updates; its ESN is then an eight-digit stand-in), and its MIDI ports.\n"
    "The search ends when every MIDI port has been asked as often as listing a\n"
    "pedal takes and the list has stayed the same for a scan cycle. When the\n"
    "time limit ends it first, what was found is printed, standard error names\n"
    "the ports still being identified, and the exit status is 7.";

const char* const kFooter =
    "--json keys: name, fidpid (four hex digits), esn, mode (\"user\"/\"boot\"),\n"
    "version (\"1.23\", empty when unknown), beta, dsp_version (empty when none),\n"
    "chained, unsupported, input_port, output_port, search_complete (false when\n"
    "the time limit ended the search: the list may miss pedals).\n"
    "\n"
    "Standard output carries only the list. The MIDI back end is the\n"
    "platform's own unless VELORIN_MIDI_API (alsa, jack, core, winmm) names\n"
    "another.\n"
    "\n"
    "Exit status: 0 with or without pedals, 2 when MIDI cannot be used, 7 when\n"
    "the time limit ended the search, 64 for bad arguments.";

}  // namespace

int runList(const std::vector<std::string>& args) {
  CLI::App app(kDescription, "velorin-update list");
  bool json = false;
  // Left at 0 when the option is absent, which makes the search use a limit that grows with the
  // output ports found: 3 ports give 6 + 3 = 9 s. The range check keeps a given value above 0.
  double timeoutSeconds = 0;  // 0: follows the number of ports
  cli::TraceOptions trace;
  app.add_flag("--json", json, "print one JSON array of objects (keys below)");
  app.add_option("--timeout", timeoutSeconds,
                 "end the search for pedals after this long (by default 6 s and 1 s more per MIDI output port)")
      ->type_name("SECONDS")
      ->check(cli::numberIn(0.001, 3600, "seconds"));
  cli::addTraceOptions(app, trace);
  app.footer(kFooter);
  // A value here means parsing already decided the exit, for help or bad arguments.
  if (const auto exit = cli::parseArguments(app, args)) return *exit;
  if (!cli::applyTrace(trace)) return ExitUsage;
  if (!cli::checkMidiAvailable("list")) return ExitMidiUnavailable;

  const cli::PedalSearch search = cli::findPedals(timeoutSeconds);
  if (json) {
    std::vector<nlohmann::ordered_json> objects;
    for (const cli::PedalRow& row : search.rows) {
      objects.push_back(cli::pedalJson(row));
      // Every object carries the same flag; with no pedals the array is just "[]" and the flag
      // appears nowhere, so only the exit status tells a cut search.
      objects.back()["search_complete"] = !search.cut;
    }
    cli::printJsonArray(objects);
  } else {
    cli::printPedalText(search.rows);
  }
  // Flushed before the standard-error report so the list is complete on output before any warning
  // about it.
  std::fflush(stdout);
  cli::reportCutSearch("list", search);
  return search.cut ? ExitSearchCut : ExitOk;
}
