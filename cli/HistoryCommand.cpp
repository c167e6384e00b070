// velorin-update history: the updates made so far, by this program and by
// the desktop app, oldest first.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CliCommon.h"
#include "Commands.h"
#include "PedalList.h"
#include "history/UpdateHistory.h"

namespace {

const char* const kDescription =
    "Prints the update history: every firmware update made through the updater\n"
    "(this command line or the desktop app), oldest first, with the pedal, its\n"
    "version before and after, the files and their SHA-256, whether a DFU stage\n"
    "ran, the result, how long it took and why it failed.";

const char* const kFooter =
    "The history is the file Velorin/Updater/V2/history.jsonl under the\n"
    "application-support folder ($XDG_DATA_HOME, else ~/.local/share): one JSON\n"
    "object per line. --json prints them as one array with the same keys: time,\n"
    "flow (\"latest\" or \"files\"), pedal, fidpid, esn, from, to, files (name,\n"
    "sha256), dfu, result (\"ok\", \"failed\", \"cancelled\", \"lost\"), seconds, reason,\n"
    "index (latest version: \"signed by key <id>\", or \"unsigned\" when a plain\n"
    "repository was allowed; empty for files).\n"
    "\n"
    "Exit status: 0 when the history was read (also when it is empty); 1 when it\n"
    "cannot be read, or some of its lines cannot (the others are printed); 64 for\n"
    "bad arguments.";

// Builds one summary line per entry, followed by an indented line for each file and one for a
// reason if there is one. An empty pedal name shows as Unknown and an empty version as ?.
std::string entryText(const Updater::UpdateHistoryEntry& e) {
  char seconds[32];
  // One decimal place, so 12.34 seconds prints as "12.3 s"; snprintf truncates instead of
  // overrunning the 32-byte buffer.
  std::snprintf(seconds, sizeof seconds, "%.1f s", e.seconds);
  std::string line = e.time + "  " + (e.pedal.empty() ? "Unknown" : e.pedal) + " " + e.fidpid + "  ESN " + e.esn +
                     "  " + (e.versionBefore.empty() ? "?" : e.versionBefore) + " -> " +
                     (e.versionAfter.empty() ? "?" : e.versionAfter) + "  " + e.result + "  (" + seconds +
                     (e.flow == "latest" ? ", latest version" : ", from files") + (e.dfuStage ? ", DFU stage" : "") +
                     (e.index.empty() ? "" : ", index " + e.index) + ")\n";
  for (const auto& f : e.files)
    line += "    " + f.name + "  sha256 " + (f.sha256.empty() ? std::string("(unreadable)") : f.sha256) + "\n";
  if (!e.reason.empty()) line += "    reason: " + e.reason + "\n";
  return line;
}

}  // namespace

int runHistory(const std::vector<std::string>& args) {
  CLI::App app(kDescription, "velorin-update history");
  bool json = false;
  app.add_flag("--json", json, "print one JSON array of objects (keys below)");
  app.footer(kFooter);
  if (const auto exit = cli::parseArguments(app, args)) return *exit;

  const auto path = Updater::historyFilePath();
  // Without it there is no history to look at, which is not an empty one.
  if (path.empty()) {
    std::fprintf(stderr,
                 "velorin-update history: no application-support folder to find the history in "
                 "(neither XDG_DATA_HOME nor HOME names an absolute folder)\n");
    return ExitFailure;
  }
  // readHistory puts a whole-file problem in problem. It counts the lines it could not parse
  // separately and still returns the entries it could read.
  const Updater::HistoryContents history = Updater::readHistory();
  if (!history.problem.empty()) {
    std::fprintf(stderr, "velorin-update history: %s\n", history.problem.c_str());
    return ExitFailure;
  }
  // Lines that are not records (cut short by a crash, edited by hand) are
  // left out, and the history is then not whole: the status says so.
  if (history.unreadableLines > 0) {
    std::fprintf(stderr, "velorin-update history: %zu line(s) of %s could not be read and are left out\n",
                 history.unreadableLines, path.string().c_str());
  }
  if (json) {
    std::vector<nlohmann::ordered_json> objects;
    // historyLine gives each entry's JSON text, which is parsed into ordered_json. That type keeps
    // keys in the order the text has them, so --json keeps the record's key order.
    for (const auto& e : history.entries) objects.push_back(nlohmann::ordered_json::parse(Updater::historyLine(e)));
    cli::printJsonArray(objects);
  } else if (history.entries.empty()) {
    // An empty but readable history is not an error: the path is printed to show where it was
    // looked for, and the status stays 0.
    std::printf("No updates recorded yet (%s).\n", path.string().c_str());
  } else {
    for (const auto& e : history.entries) std::fputs(entryText(e).c_str(), stdout);
  }
  std::fflush(stdout);
  // Unreadable lines make the status 1 even though the readable entries were printed, so a script
  // can tell the history is incomplete.
  return history.unreadableLines > 0 ? ExitFailure : ExitOk;
}
