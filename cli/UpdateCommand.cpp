// velorin-update update: brings pedals to the latest firmware the repository
// publishes, through the core view model as the desktop app does.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CliCommon.h"
#include "programming/FwUpdateViewController.h"
#include "Commands.h"
#include "PedalList.h"
#include "DfuEngine.h"
#include "InstallDfu.h"
#include "UpdateProgress.h"
#include "viewmodel/CoreViewModel.h"
#include "discovery/DeviceInfo.h"
#include "discovery/DeviceScanner.h"
#include "repository/FirmwareRepository.h"
#include "repository/Network.h"
#include "repository/Version.h"
#include "support/Trace.h"

namespace {

using Updater::CoreViewModel;

const char* const kDescription =
    "Updates pedals to the latest firmware the repository publishes for their\n"
    "type: the only pedal connected, the one given by --esn, or with --all every\n"
    "pedal that has an update, one after another. A pedal found in its boot code\n"
    "(left there by a failed update) is offered its type's latest firmware and\n"
    "recovered. Each pedal's installed and latest version is shown first, and on\n"
    "a terminal the update is confirmed unless --yes. Pedal 1304 (Brenno) whose\n"
    "loader is older than the repository's DFU image takes the image first.\n"
    "\n"
    "A pedal behind a MIDI interface, or with other pedals chained to it, is\n"
    "refused: firmware sent to it would reach the others as well.";

const char* const kFooter =
    "Progress goes to standard error: a bar on a terminal, otherwise one line per\n"
    "tenth (Preparing, Enabling update mode, Programming N%, Firmware loading N%\n"
    "for a DFU stage, waiting for the pedal to come back). Ctrl-C cancels the\n"
    "update in progress; a DFU download cannot be cancelled and is waited for,\n"
    "and the update stops after it. Afterwards each pedal is read again and the\n"
    "version it reports is printed; the run ends with a table (pedal, ESN, from,\n"
    "to, result, time). Every update is written to the history ('velorin-update\n"
    "history').\n"
    "\n"
    "--json prints one array instead: name, fidpid, esn, mode, from, latest, to,\n"
    "result (\"updated\", \"failed\", \"not back\", \"cancelled\", \"skipped\",\n"
    "\"refused\", \"up to date\", \"no firmware\"), reason, seconds, dfu.\n"
    "\n"
    "Exit status: 0 when every chosen pedal took its update and came back; 1 when\n"
    "an update failed, or the repository's index was refused (unsigned, badly\n"
    "signed, rolled back, expired); 2 when MIDI cannot be used; 3 when the pedal\n"
    "was not found or cannot be updated where it is connected, or the repository\n"
    "could not be reached and nothing was cached; 5 when a pedal did not come\n"
    "back; 6 when there was nothing to update; 7 when the time limit ended the\n"
    "search for pedals before every port was identified (and nothing failed); 64\n"
    "for bad arguments; 130 when cancelled or not confirmed.";

// The repository's answer for one pedal, files included. Each transfer ends
// on its own when it stalls or cannot connect; this only bounds a server that
// trickles a large file for ever.
constexpr auto kAnswerLimit = std::chrono::minutes(10);
// A pedal listed again after the updates before it reset the scanner.
constexpr auto kRelistLimit = std::chrono::seconds(60);
constexpr int kReadBackAttempts = 40;  // about 18 s
// One look for a pedal after a restart: a scan (at least 150 ms) and a 300 ms
// pause. 0 seconds: the update controller's own limit.
constexpr int kLookMs = 450;

struct Options {
  std::string esn;
  bool all = false;
  bool yes = false;
  std::string repository;
  bool json = false;
  double timeoutSeconds = 0;  // 0: follows the number of ports
  int waitSeconds = 0;
};

enum class Plan { Update, Recover, UpToDate, NoFirmware, Refused };

// One pedal of the run: what was found, what is planned, what became of it.
struct Pedal {
  cli::PedalRow row;
  Plan plan = Plan::NoFirmware;
  std::string installed;  // as the device panel shows it
  std::string latest;     // "1.30", "1.30(beta)"; empty when unknown
  std::string note;       // why there is no firmware, or the refusal
  bool reached = true;    // the repository answered (or its cache did)
  std::string result;
  std::string reason;
  std::string after;
  double seconds = 0;
  bool dfu = false;
};

Pedal pedalOf(const cli::PedalRow& row) {
  Pedal p;
  p.row = row;
  return p;
}

bool chosen(const Pedal& p) { return p.plan == Plan::Update || p.plan == Plan::Recover; }

std::string planText(const Pedal& p) {
  switch (p.plan) {
    case Plan::Update: return "latest " + p.latest + ": update available";
    case Plan::Recover: return "latest " + p.latest + ": in boot code, will be recovered";
    case Plan::UpToDate: return "latest " + p.latest + ": up to date";
    case Plan::NoFirmware: return "latest unknown" + (p.note.empty() ? std::string() : " (" + p.note + ")");
    case Plan::Refused: return "refused: " + p.note;
  }
  return {};
}

std::string installedText(const cli::PedalRow& row, const std::string& shown) {
  std::string text = shown.empty() || shown == "-" ? std::string("unknown") : shown;
  if (row.mode == "boot") text += " (in boot code)";
  return text;
}

// What the repository says about one pedal, through the view model.
void look(CoreViewModel& vm, Pedal& p, const cli::InterruptWatcher& interrupts) {
  if (p.row.chained || p.row.unsupported) {
    p.plan = Plan::Refused;
    p.note = p.row.chained ? cli::chainedAlertText() : cli::invalidConnectionAlertText();
    return;
  }
  if (!cli::selectPedal(vm, p.row.esn, true, kAnswerLimit, interrupts)) {
    p.plan = Plan::NoFirmware;
    p.note = interrupts.interrupted() ? "cancelled" : "the pedal or the repository's answer did not come";
    return;
  }
  p.installed = vm.getDeviceVersion();
  p.reached = vm.isRepositoryReached();
  if (vm.getVersionState() != 1 || !vm.getLatestVersionRecord()) {
    p.plan = Plan::NoFirmware;
    p.note = vm.getLatestVersionProblem();
    return;
  }
  p.latest = vm.getLatestVersion();
  if (p.row.mode == "boot")
    p.plan = Plan::Recover;
  else if (!vm.getLatestVersionRecord()->isVerified())
    // Files that did not arrive whole tell nothing of the version they hold:
    // the pedal is not up to date for that. The update is declined with the
    // files' problems, and the run fails.
    p.plan = Plan::Update;
  else
    p.plan = vm.isUpdateAvailable() == 2 ? Plan::Update : Plan::UpToDate;
  if (!vm.getLatestVersionProblem().empty()) p.note = vm.getLatestVersionProblem();
}

// Asks on the terminal; an interrupt or end of input is a no.
bool confirm(size_t count, const cli::InterruptWatcher& interrupts) {
  std::fprintf(stderr, "Update %zu pedal%s? [y/N] ", count, count == 1 ? "" : "s");
  std::fflush(stderr);
  std::string answer;
  while (!interrupts.interrupted()) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char c = 0;
    if (read(STDIN_FILENO, &c, 1) != 1 || c == '\n') break;
    answer += c;
  }
  if (interrupts.interrupted()) std::fputc('\n', stderr);
  return answer == "y" || answer == "Y" || answer == "yes";
}

// Runs one pedal's update and reads it again.
void updateOne(CoreViewModel& vm, cli::UpdateWatch& watch, cli::ProgressView& view, Pedal& p, bool json,
               const cli::InterruptWatcher& interrupts) {
  // A pedal lost by the update before leaves the view model in ErrorState,
  // where nothing can be selected.
  if (vm.getState() == Updater::ErrorState) vm.reinstall();
  Trace::print("Phase: select %s\n", p.row.esn.c_str());
  if (!cli::selectPedal(vm, p.row.esn, true, kRelistLimit, interrupts)) {
    p.result = interrupts.interrupted() ? "cancelled" : "failed";
    p.reason = interrupts.interrupted() ? "cancelled" : "the pedal was not found again";
    return;
  }
  view.note("Updating " + p.row.name + " ESN " + p.row.esn + " from " + installedText(p.row, p.installed) + " to " +
            p.latest);
  if (!vm.performUpdateToLatestVersion()) {
    p.result = "failed";
    p.reason = vm.lastFailure().text();
    view.note("Not updated: " + p.reason);
    return;
  }
  watch.waitForEnd(interrupts);
  const Updater::UpdateOutcome outcome = vm.lastOutcome();
  p.seconds = outcome.seconds;
  p.dfu = outcome.dfuStage;

  std::shared_ptr<Updater::DeviceInfo> back;
  Updater::DeviceScanner& scanner = vm.scanner();
  Trace::print("Phase: read-back-cli\n");
  const std::vector<uint8_t> esnBytes(p.row.esn.begin(), p.row.esn.end());
  if (!outcome.pedalLost) {
    // The view model has just read the pedal back and selected it: what it
    // holds is as fresh as another look would be, and a look costs a scan and
    // a pause. Only a pedal it did not see (yet) is looked for here.
    back = vm.getSelectedDevice();
    if (back) {
      const Updater::DeviceInfo seen = scanner.readDevice(back);
      if (!seen.present || seen.esn != esnBytes) back.reset();
    }
    if (!back) back = scanner.findDeviceByESN(esnBytes, kReadBackAttempts);
  }
  bool inBoot = false;
  if (back) {
    const Updater::DeviceInfo now = scanner.readDevice(back);
    p.after = Updater::deviceVersionText(now);
    inBoot = cli::inBootCode(now);
    if (!json) std::printf("%s\n", cli::describePedal(now).c_str());
  } else if (!json) {
    std::printf("%s ESN %s: not found after the update\n", p.row.name.c_str(), p.row.esn.c_str());
  }
  std::fflush(stdout);
  Trace::print("Phase: end %s\n", p.row.esn.c_str());

  if (outcome.result == Updater::UpdateResultOk) {
    p.result = back && !inBoot ? "updated" : "not back";
    if (!back) p.reason = "the pedal did not come back after the update";
    if (inBoot) p.reason = "the pedal came back in its boot code";
  } else if (outcome.pedalLost) {
    p.result = "not back";
    p.reason = outcome.failure.text();
  } else if (outcome.cancelled || interrupts.interrupted()) {
    p.result = "cancelled";
    p.reason = outcome.dfuStage && !outcome.dfuFailed ? "cancelled after the DFU stage" : "cancelled";
  } else {
    p.result = "failed";
    p.reason = outcome.dfuFailed ? "the DFU download failed: " + outcome.failure.text() : outcome.failure.text();
    if (outcome.memoryErased) p.reason += "; the pedal needs recovery: it waits in its DFU loader";
  }
  if (p.result != "updated") view.note(p.row.name + " ESN " + p.row.esn + ": " + p.result + ": " + p.reason);
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

void printTable(const std::vector<Pedal>& pedals) {
  std::printf("\n%-10s  %-14s  %-11s  %-11s  %-11s  %s\n", "Pedal", "ESN", "From", "To", "Result", "Time");
  for (const Pedal& p : pedals) {
    const bool ran = chosen(p) && p.result != "skipped";
    std::printf("%-10s  %-14s  %-11s  %-11s  %-11s  %s\n", p.row.name.c_str(), p.row.esn.c_str(),
                (p.installed.empty() ? "-" : p.installed).c_str(), (p.after.empty() ? "-" : p.after).c_str(),
                p.result.c_str(), ran ? secondsText(p.seconds).c_str() : "-");
  }
  for (const Pedal& p : pedals) {
    if (!p.reason.empty() && p.result != "updated")
      std::printf("%s ESN %s: %s\n", p.row.name.c_str(), p.row.esn.c_str(), p.reason.c_str());
  }
}

void printJson(const std::vector<Pedal>& pedals) {
  std::vector<nlohmann::ordered_json> objects;
  for (const Pedal& p : pedals) {
    auto orNull = [](const std::string& s) { return s.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(s); };
    objects.push_back(nlohmann::ordered_json{{"name", p.row.name},
                                             {"fidpid", p.row.fidpid},
                                             {"esn", p.row.esn},
                                             {"mode", p.row.mode},
                                             {"from", orNull(p.installed == "-" ? "" : p.installed)},
                                             {"latest", orNull(p.latest)},
                                             {"to", orNull(p.after)},
                                             {"result", p.result},
                                             {"reason", p.reason},
                                             {"seconds", p.seconds},
                                             {"dfu", p.dfu}});
  }
  cli::printJsonArray(objects);
}

int exitStatus(const std::vector<Pedal>& pedals) {
  auto any = [&](const char* result) {
    for (const Pedal& p : pedals)
      if (p.result == result) return true;
    return false;
  };
  if (any("cancelled") || any("skipped")) return ExitCancelled;
  if (any("failed")) return ExitFailure;
  if (any("not back")) return ExitNotBack;
  if (any("refused")) return ExitNoPedal;
  if (any("updated")) return ExitOk;
  bool unreachable = !pedals.empty();
  for (const Pedal& p : pedals) unreachable &= p.plan == Plan::NoFirmware && !p.reached;
  return unreachable ? ExitRepositoryUnreachable : ExitNothingToUpdate;
}

// The pedals the options name; empty with the exit status in `status` when
// they name none that is present.
std::vector<Pedal> choose(const std::vector<cli::PedalRow>& rows, const Options& options, int& status) {
  std::string listed;
  for (const auto& row : rows) listed += (listed.empty() ? "" : "; ") + row.name + " ESN " + row.esn;
  std::vector<Pedal> pedals;
  if (options.all) {
    for (const auto& row : rows) pedals.push_back(pedalOf(row));
    if (pedals.empty()) std::fprintf(stderr, "velorin-update update: no pedal found\n");
  } else if (!options.esn.empty()) {
    for (const auto& row : rows)
      if (cli::upperEsn(row.esn) == cli::upperEsn(options.esn)) pedals.push_back(pedalOf(row));
    if (pedals.empty())
      std::fprintf(stderr, "velorin-update update: no pedal with ESN %s found%s%s\n", options.esn.c_str(),
                   rows.empty() ? "" : "; connected: ", listed.c_str());
  } else if (rows.size() == 1) {
    pedals.push_back(pedalOf(rows.front()));
  } else if (rows.empty()) {
    std::fprintf(stderr, "velorin-update update: no pedal found\n");
  } else {
    std::fprintf(stderr, "velorin-update update: %zu pedals are connected; choose one with --esn, or --all: %s\n",
                 rows.size(), listed.c_str());
  }
  status = pedals.empty() ? ExitNoPedal : ExitOk;
  return pedals;
}

// No pedal to update on MIDI (or not the one asked for).
bool missing(const std::vector<cli::PedalRow>& rows, const Options& options) {
  if (options.esn.empty()) return rows.empty();
  for (const auto& row : rows)
    if (cli::upperEsn(row.esn) == cli::upperEsn(options.esn)) return false;
  return true;
}

// Downloads the latest loader image of the pedal type with a DFU loader into
// the loader on the bus. ExitOk, or the exit status with the reason said.
int recoverFromLoader(CoreViewModel& vm, cli::ProgressView& view) {
  auto answer = std::make_shared<std::promise<Updater::FirmwareRepository::CacheEntry>>();
  auto arrived = answer->get_future();
  Updater::FirmwareRepository::Instance()->getAnswer(
      cli::kDfuPedal, [answer](const Updater::FirmwareRepository::CacheEntry& entry) { answer->set_value(entry); });
  std::string image;
  if (arrived.wait_for(kAnswerLimit) == std::future_status::ready) {
    const auto entry = arrived.get();
    if (entry.version && entry.version->isVerified())
      for (const auto& [name, path] : entry.version->files)
        if (cli::isDfuPath(name)) image = path;
  }
  if (image.empty()) {
    std::fprintf(stderr,
                 "velorin-update update: a pedal waits in its DFU loader, but the repository gives no whole loader "
                 "image for it\n");
    return ExitFailure;
  }
  const int status = cli::recoverInLoader(
      *vm.updateController(), image, [&view](const std::string& text, float p) { view.show(text, p); },
      [&view](const std::string& text) { view.note(text); }, "update");
  view.finish();
  return status;
}

}  // namespace

int runUpdate(const std::vector<std::string>& args) {
  CLI::App app(kDescription, "velorin-update update");
  Options options;
  cli::TraceOptions trace;
  auto* esn = app.add_option("--esn", options.esn, "the pedal with this serial number (as listed, hex)")
                  ->type_name("ESN")
                  ->check(cli::esnFormat());
  app.add_flag("--all", options.all, "every pedal present that has an update")->excludes(esn);
  app.add_flag("-y,--yes", options.yes, "do not ask for confirmation");
  cli::addRepositoryOption(app, options.repository);
  cli::SigningOptions signing;
  cli::addSigningOptions(app, signing);
  app.add_flag("--json", options.json, "print one JSON array of objects (keys below) instead of text");
  app.add_option("--timeout", options.timeoutSeconds,
                 "end the search for pedals after this long (by default 6 s and 1 s more per MIDI output port)")
      ->type_name("SECONDS")
      ->check(cli::numberIn(0.001, 3600, "seconds"));
  app.add_option("--wait", options.waitSeconds,
                 "how long to look for a pedal after each restart of the update (default: about 30 s)")
      ->type_name("SECONDS")
      ->check(cli::numberIn(1, 3600, "seconds", true));
  cli::addTraceOptions(app, trace);
  app.footer(std::string(kFooter) + "\n\n" + cli::kSigningPolicyText);
  if (const auto exit = cli::parseArguments(app, args)) return *exit;
  if (!cli::applyTrace(trace)) return ExitUsage;
  if (options.repository.empty() && !cli::checkRepositoryEnvironment("update")) return ExitUsage;
  if (!options.yes && ::isatty(STDIN_FILENO) != 1) {
    std::fprintf(stderr,
                 "velorin-update update: standard input is not a terminal, so the update cannot be confirmed; "
                 "give --yes to update without asking\n");
    return ExitUsage;
  }

  // Before the scanner or anything else starts a thread.
  cli::InterruptWatcher::blockSignals();
  if (!cli::checkMidiAvailable("update")) return ExitMidiUnavailable;
  Updater::FirmwareRepository::Instance();
  Updater::Network::chooseServerPath(options.repository);
  cli::applySigningOptions(signing);

  // The view must outlive the view model, whose callbacks show on it.
  cli::ProgressView view(cli::stderrIsTerminal());
  Updater::UpdaterSetup setup;
  CoreViewModel vm(&setup);
  if (options.waitSeconds > 0) vm.updateController()->setFindAttempts(std::max(1, options.waitSeconds * 1000 / kLookMs));
  cli::UpdateWatch watch(vm, view, [](float v) {
    return "Firmware loading " + std::to_string(static_cast<int>(v * 100 + 0.5f)) + "%";
  });
  // A running update is cancelled by the watch; before, the run stops.
  cli::InterruptWatcher interrupts([] {});

  std::fprintf(stderr, "Looking for pedals...\n");
  Trace::print("Phase: search\n");
  cli::PedalSearch search =
      cli::searchPedals(vm.scanner(), options.timeoutSeconds, options.esn);
  auto rows = search.rows;
  if (missing(rows, options) && dfu_device_present()) {
    // A pedal whose DFU download failed after erasing waits in its loader,
    // off MIDI: the latest loader image brings it back, then it is updated.
    const int recovered = recoverFromLoader(vm, view);
    if (recovered != ExitOk) return recovered;
    // It restarts with the new loader and comes back on MIDI.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.waitSeconds > 0 ? options.waitSeconds : 30);
    do {
      search = cli::searchPedals(vm.scanner(), options.timeoutSeconds, options.esn);
      rows = search.rows;
    } while (missing(rows, options) && !interrupts.interrupted() && std::chrono::steady_clock::now() < until);
  }
  cli::reportCutSearch("update", search);
  int status = ExitOk;
  std::vector<Pedal> pedals = choose(rows, options, status);
  if (pedals.empty()) return status;

  std::fprintf(stderr, "Asking the repository...\n");
  for (Pedal& p : pedals) {
    if (interrupts.interrupted()) break;
    Trace::print("Phase: repository %s\n", p.row.esn.c_str());
    look(vm, p, interrupts);
    if (p.plan == Plan::Refused)
      std::fprintf(stderr, "velorin-update update: %s ESN %s: %s\n", p.row.name.c_str(), p.row.esn.c_str(),
                   p.note.c_str());
    if (!options.json)
      std::printf("%s  %s  ESN %s  installed %s  %s\n", p.row.name.c_str(), p.row.fidpid.c_str(), p.row.esn.c_str(),
                  installedText(p.row, p.installed).c_str(), planText(p).c_str());
  }
  std::fflush(stdout);
  if (interrupts.interrupted()) {
    std::fprintf(stderr, "velorin-update update: cancelled\n");
    return ExitCancelled;
  }

  size_t candidates = 0;
  for (Pedal& p : pedals) {
    if (p.plan == Plan::Refused) p.result = "refused", p.reason = p.note;
    if (p.plan == Plan::UpToDate) p.result = "up to date";
    if (p.plan == Plan::NoFirmware) p.result = "no firmware", p.reason = p.note;
    // Firmware whose index cannot be trusted (unsigned, badly signed, rolled
    // back, expired) is there but refused: the run fails, it is not a pedal
    // with nothing to update.
    if (p.plan == Plan::NoFirmware && p.note.find("index refused: ") != std::string::npos) p.result = "failed";
    if (chosen(p)) ++candidates;
  }
  if (candidates == 0) {
    if (options.json) printJson(pedals);
    const int none = exitStatus(pedals);
    if (none == ExitNothingToUpdate) std::fprintf(stderr, "Nothing to update.\n");
    for (const Pedal& p : pedals) {
      if (p.result == "failed")
        std::fprintf(stderr, "velorin-update update: %s ESN %s: %s\n", p.row.name.c_str(), p.row.esn.c_str(),
                     p.reason.c_str());
    }
    // Every pedal's line says so on standard output; the reason belongs here too.
    if (none == ExitRepositoryUnreachable)
      std::fprintf(stderr, "velorin-update update: %s\n",
                   pedals.front().note.empty() ? "the repository could not be reached and nothing was cached"
                                               : pedals.front().note.c_str());
    return (search.cut && none == ExitNothingToUpdate) ? ExitSearchCut : none;
  }
  Trace::print("Phase: confirm\n");
  if (!options.yes && !confirm(candidates, interrupts)) {
    std::fprintf(stderr, "velorin-update update: not confirmed; nothing was changed\n");
    return ExitCancelled;
  }

  for (Pedal& p : pedals) {
    if (!chosen(p)) continue;
    if (interrupts.interrupted()) {
      p.result = "skipped";
      p.reason = "cancelled before its turn";
      continue;
    }
    updateOne(vm, watch, view, p, options.json, interrupts);
  }

  if (options.json)
    printJson(pedals);
  else
    printTable(pedals);
  std::fflush(stdout);
  const int finalStatus = exitStatus(pedals);
  return (search.cut && (finalStatus == ExitOk || finalStatus == ExitNothingToUpdate)) ? ExitSearchCut : finalStatus;
}
