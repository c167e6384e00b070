// velorin-update install: puts firmware files into a connected pedal.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CliCommon.h"
#include "Commands.h"
#include "InstallDfu.h"
#include "PedalList.h"
#include "UpdateProgress.h"
#include "protocol/DeviceTypes.h"
#include "programming/DFUData.h"
#include "discovery/DeviceInfo.h"
#include "protocol/DeviceInterface.h"
#include "discovery/DeviceScanner.h"
#include "programming/FileCompatibility.h"
#include "programming/FirmwareFile.h"
#include "programming/FwUpdateViewController.h"
#include "viewmodel/CoreViewModel.h"
#include "support/StringUtils.h"

namespace {

using Updater::DeviceInfo;
using Updater::DeviceScanner;

const char* const kDescription =
    "Installs SysEx firmware files (.syx) into a connected Velorin pedal.\n"
    "For pedal 1304 (Brenno) a DFU image (.dfu) may come with them: it is\n"
    "downloaded into the pedal's USB DFU loader first, then the SysEx files.\n"
    "\n"
    "The pedal is the only one connected, or the one with the serial number\n"
    "given by --esn; a pedal behind a MIDI interface, or with other pedals\n"
    "chained to it, is refused. The update runs as the desktop app runs it, and\n"
    "is written to the update history ('velorin-update history'). Pedals of most families are switched to their boot code,\n"
    "programmed message by message and switched back; family 0x12 pedals\n"
    "(Quenda, Arbelo, Orrisk) take exactly one file through their boot-control\n"
    "protocol. Files whose name ends in fwu.syx are installed first, the others\n"
    "in the order given.\n"
    "\n"
    "Every file is read and checked before anything is sent to the pedal: it\n"
    "must be a non-empty file of Velorin SysEx messages. A file that names\n"
    "another pedal (bytes 4-6: family, product, 43) is refused unless --force.";

const char* const kFooter =
    "Progress goes to standard error: a bar with the status text on a terminal,\n"
    "otherwise one line per tenth of the work. Ctrl-C cancels: the pedal is\n"
    "returned to its user code where possible and the update counts as cancelled.\n"
    "Afterwards the pedal is read again and the version it reports is printed on\n"
    "standard output.\n"
    "\n"
    "Exit status: 0 when the update succeeded and the pedal came back;\n"
    "1 when the update failed (the reason names the file, the message and the\n"
    "pedal's answer); 2 when MIDI cannot be used; 3 when no pedal, or more than\n"
    "one without --esn, was found, or the pedal cannot be updated where it is\n"
    "connected; 4 when a file was refused (unreadable, empty,\n"
    "not Velorin firmware, for another pedal); 5 when the update went through but\n"
    "the pedal did not come back in its user code; 64 for a usage error; 130 when\n"
    "cancelled.\n"
    "\n"
    "The MIDI back end is the platform's own unless VELORIN_MIDI_API says\n"
    "otherwise (alsa, jack, core, winmm).";

// Default for --wait, the limit for each search for the pedal; the number of find attempts is also
// derived from it.
constexpr int kDefaultWaitSeconds = 30;
// One look of findDeviceByESN: a scan (at least 150 ms) and a 300 ms pause.
constexpr int kLookMs = 450;

// Every file that is not a DFU image must have a first message that starts with these four bytes.
const MidiBytes kManufacturerHeader{0xF0, 0x00, 0x2B, 0x5E};

// The ESN bytes as characters; wherever an --esn is matched, both sides go through upper() first.
std::string esnText(const DeviceInfo& d) { return std::string(d.esn.begin(), d.esn.end()); }

// The user-code fid/pid of the pedal's type (a shared boot code reports
// another product than the pedal it belongs to), or what it reports.
uint16_t pedalFidPid(const DeviceInfo& d) {
  // Uses the catalogue fid/pid when the type is known and has one. Otherwise it combines the
  // reported fid with the low four bits of the reported pid, so fid 0x13 and pid 0x14 give 0x1304.
  if (d.type != VX::NoDeviceType) {
    const uint32_t fp = VX::DeviceTypes::FidPidFromType(d.type);
    if (fp != 0) return static_cast<uint16_t>(fp);
  }
  return static_cast<uint16_t>(d.fid << 8 | (d.pid & 0x0F));
}

// Checks one file before the pedal is known; empty when it is usable.
std::string readableFirmware(const std::string& path) {
  std::vector<uint8_t> bytes;
  // The checks run in order: readability first, then checkDfuImage for DFU images, or the header
  // and message checks for SysEx files. The first problem found is returned.
  if (std::string problem = cli::readUserFile(path, bytes); !problem.empty()) return problem;
  if (cli::isDfuPath(path)) {
    std::string problem = cli::checkDfuImage(path);
    // The file's name is said once.
    if (problem.rfind(path + ": ", 0) == 0) problem.erase(0, path.size() + 2);
    return problem;
  }
  const Updater::MidiMessages messages = Updater::splitOnStatus(bytes);
  const MidiBytes& first = messages.front();
  if (first.size() < 7 || !std::equal(kManufacturerHeader.begin(), kManufacturerHeader.end(), first.begin()))
    return "not Velorin SysEx firmware";
  // A message cut short would reach the pedal as one.
  if (std::string problem = cli::sysexProblem(messages); !problem.empty())
    return "not Velorin SysEx firmware: " + problem;
  return {};
}

// The pedals as one line: "Kesmet (1303) ESN 1011..., version 1.25; Fennick ...".
std::string pedalsText(const std::vector<DeviceInfo>& devices) {
  std::string text;
  // Entries are joined with "; " so all connected pedals fit in one error line.
  for (const DeviceInfo& d : devices) text += (text.empty() ? "" : "; ") + cli::describePedal(d);
  return text;
}

// Values from the command line; an empty esn means --esn was not given.
struct Options {
  std::string esn;
  bool force = false;
  int waitSeconds = kDefaultWaitSeconds;
  std::vector<std::string> files;
};

std::string upper(std::string text) {
  // ESNs may be typed in either case, so both sides are upper-cased before comparing; passing
  // unsigned char keeps std::toupper defined for every byte.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Waits for the pedals to show up: the one with the ESN, or every pedal on
// every port. Returns early when interrupted; says so when the time limit
// ended the search.
std::vector<DeviceInfo> discover(DeviceScanner& scanner, const Options& options,
                                 const cli::InterruptWatcher& interrupts) {
  const cli::PedalSearch search =
      cli::searchPedals(scanner, 0, options.esn, [&interrupts] { return interrupts.interrupted(); });
  // After Ctrl-C the report is skipped, because the caller prints "cancelled" instead.
  if (!interrupts.interrupted()) cli::reportCutSearch("install", search);
  return search.devices;
}

// After its loader took a new image the pedal restarts, and its ports come
// back only after a while: a finished search does not mean it is gone. Looks
// again until it (or, without an ESN, any pedal) is listed, for up to
// waitSeconds.
std::vector<DeviceInfo> rediscover(DeviceScanner& scanner, const Options& options,
                                   const cli::InterruptWatcher& interrupts) {
  // One deadline covers every search: each pass gets only the seconds still left, so repeated
  // searches never add up to more than waitSeconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(options.waitSeconds);
  std::vector<DeviceInfo> devices;
  for (;;) {
    const double left =
        std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0 || interrupts.interrupted()) break;
    devices = cli::searchPedals(scanner, left, options.esn, [&interrupts] { return interrupts.interrupted(); })
                  .devices;
    // Without --esn any listed pedal ends the loop; with it, only an ESN match does. When time
    // runs out, the last list is returned even if the pedal is not in it.
    const bool found = options.esn.empty()
                           ? !devices.empty()
                           : std::any_of(devices.begin(), devices.end(), [&](const DeviceInfo& d) {
                               return upper(esnText(d)) == upper(options.esn);
                             });
    if (found) break;
  }
  return devices;
}

// The exit status, with its reason on standard error.
int installExit(const Updater::UpdateOutcome& outcome, const std::optional<DeviceInfo>& back, bool interrupted) {
  // The checks go from the most serious outcome down: DFU failure, pedal lost after DFU, failed or
  // cancelled update, pedal not back, pedal back in boot code. Only when none of them applies is
  // the status ExitOk.
  if (outcome.dfuFailed) {
    std::fprintf(stderr, "velorin-update install: the DFU download failed: %s\n", outcome.failure.text().c_str());
    if (outcome.memoryErased)
      std::fprintf(stderr,
                   "velorin-update install: the pedal's loader memory was already erased: the pedal needs recovery; "
                   "it waits in its DFU loader, where the same install can reach it again\n");
    return ExitFailure;
  }
  if (outcome.pedalLost) {
    std::fprintf(stderr, "velorin-update install: the pedal did not come back after the DFU download\n");
    return ExitNotBack;
  }
  if (outcome.result != Updater::UpdateResultOk) {
    // Ctrl-C counts as a cancel even when the outcome is not marked cancelled, as long as the
    // result is not OK.
    if (outcome.cancelled || interrupted) {
      std::fprintf(stderr, "velorin-update install: cancelled\n");
      return ExitCancelled;
    }
    // The ": " separator is printed only when failure holds something, so an empty failure gives
    // just "the update failed".
    std::fprintf(stderr, "velorin-update install: the update failed%s%s\n", outcome.failure ? ": " : "",
                 outcome.failure.text().c_str());
    return ExitFailure;
  }
  if (!back) {
    std::fprintf(stderr, "velorin-update install: the pedal did not come back after the update\n");
    return ExitNotBack;
  }
  // Coming back in boot code after a successful update gets the same status as not coming back at
  // all.
  if (cli::inBootCode(*back)) {
    std::fprintf(stderr, "velorin-update install: the pedal came back in its boot code\n");
    return ExitNotBack;
  }
  std::fprintf(stderr, "Update complete.\n");
  return ExitOk;
}

}  // namespace

int runInstall(const std::vector<std::string>& args) {
  CLI::App app(kDescription, "velorin-update install");
  Options options;
  cli::TraceOptions trace;
  app.add_option("--esn", options.esn, "the pedal with this serial number (as listed, hex)")
      ->type_name("ESN")
      ->check(cli::esnFormat());
  app.add_flag("--force", options.force, "install files that name another pedal");
  app.add_option("--wait", options.waitSeconds, "how long to look for the pedal after each restart")
      ->type_name("SECONDS")
      ->default_val(kDefaultWaitSeconds)
      ->check(cli::numberIn(1, 3600, "seconds", true));
  // required() makes a run without files a usage error.
  app.add_option("FILE", options.files, "firmware files (.syx, and for pedal 1304 a .dfu image)")->required();
  cli::addTraceOptions(app, trace);
  app.footer(kFooter);
  if (const auto exit = cli::parseArguments(app, args)) return *exit;
  if (!cli::applyTrace(trace)) return ExitUsage;

  // Every file is checked before MIDI is touched.
  bool refused = false;
  // Every file is checked and every problem is printed before returning, so one run names all
  // refused files.
  for (const std::string& path : options.files) {
    const std::string problem = readableFirmware(path);
    if (!problem.empty()) {
      std::fprintf(stderr, "velorin-update install: %s: %s\n", cli::shownPath(path).c_str(), problem.c_str());
      refused = true;
    }
  }
  if (refused) return ExitRefused;

  // Before the scanner or anything else starts a thread.
  cli::InterruptWatcher::blockSignals();
  if (!cli::checkMidiAvailable("install")) return ExitMidiUnavailable;

  // The view must outlive the view model, whose callbacks show on it.
  cli::ProgressView view(cli::stderrIsTerminal());
  Updater::UpdaterSetup setup;
  Updater::CoreViewModel vm(&setup);
  // Turns --wait into a number of 450 ms looks: 30 s gives 30000 / 450 = 66 attempts and 1 s gives
  // 2; max keeps at least one.
  const int attempts = std::max(1, options.waitSeconds * 1000 / kLookMs);
  vm.updateController()->setFindAttempts(attempts);
  // Holding the DfuPhaseText through a shared_ptr lets every copy of the lambda call the same
  // object with each progress value.
  cli::UpdateWatch watch(vm, view, [text = std::make_shared<cli::DfuPhaseText>()](float v) { return (*text)(v); });
  // The view model cancels a running update itself ("Canceling...").
  cli::InterruptWatcher interrupts([] {});
  // The scanner belongs to the view model, so the searches here and the update use the same
  // scanner.
  DeviceScanner& scanner = vm.scanner();

  std::fprintf(stderr, "Looking for pedals...\n");
  std::vector<DeviceInfo> devices = discover(scanner, options, interrupts);
  // Ctrl-C during the first search ends the run before anything is sent.
  if (interrupts.interrupted()) {
    std::fprintf(stderr, "velorin-update install: cancelled\n");
    return ExitCancelled;
  }
  // A pedal whose DFU download failed after erasing waits in its loader, off
  // MIDI: with a DFU image given, the image goes to the loader first.
  bool missing = devices.empty();
  // With --esn, the pedal counts as missing unless a listed pedal has that ESN, even when other
  // pedals are connected; without --esn, missing means no pedal at all.
  if (!options.esn.empty()) {
    missing = true;
    for (const DeviceInfo& d : devices) missing &= upper(esnText(d)) != upper(options.esn);
  }
  const auto image = std::find_if(options.files.begin(), options.files.end(), cli::isDfuPath);
  // Only a DFU image can reach a pedal that is not on MIDI. The image goes to its loader and is
  // removed from the list; if SysEx files remain, the pedal is searched for again after its
  // restart.
  if (missing && image != options.files.end()) {
    const int status = cli::recoverInLoader(
        *vm.updateController(), *image, [&view](const std::string& text, float p) { view.show(text, p); },
        [&view](const std::string& text) { view.note(text); });
    view.finish();
    // A non-zero result from recoverInLoader is already an exit status and is returned unchanged.
    if (status != 0) return status;
    options.files.erase(image);
    if (options.files.empty()) return ExitOk;
    devices = rediscover(scanner, options, interrupts);
  }

  const DeviceInfo* chosen = nullptr;
  if (!options.esn.empty()) {
    for (const DeviceInfo& d : devices)
      if (upper(esnText(d)) == upper(options.esn)) chosen = &d;
    if (!chosen) {
      std::fprintf(stderr, "velorin-update install: no pedal with ESN %s found%s%s\n", options.esn.c_str(),
                   devices.empty() ? "" : "; connected: ", pedalsText(devices).c_str());
      return ExitNoPedal;
    }
  } else if (devices.empty()) {
    std::fprintf(stderr, "velorin-update install: no pedal found\n");
    return ExitNoPedal;
  } else if (devices.size() > 1) {
    std::fprintf(stderr, "velorin-update install: %zu pedals are connected; choose one with --esn: %s\n",
                 devices.size(), pedalsText(devices).c_str());
    return ExitNoPedal;
  } else {
    chosen = &devices.front();
  }
  const DeviceInfo pedal = *chosen;
  std::fprintf(stderr, "Pedal: %s\n", cli::describePedal(pedal).c_str());
  // Firmware sent through a MIDI interface, or with other pedals on the same
  // line, reaches more than this pedal.
  if (pedal.isChained || pedal.isConnectionUnsupported) {
    std::fprintf(stderr, "velorin-update install: %s\n",
                 (pedal.isChained ? cli::chainedAlertText() : cli::invalidConnectionAlertText()).c_str());
    return ExitNoPedal;
  }

  // The user-code fid/pid decides DFU support, file compatibility and the boot-control rule below,
  // even for a pedal that reported itself from its boot code.
  const uint16_t fidpid = pedalFidPid(pedal);
  std::string dfuImage;
  // A .dfu file is refused for a pedal without a DFU loader, and a second image is refused too;
  // dfuImage keeps the first accepted one for that check.
  for (const std::string& path : options.files) {
    if (!cli::isDfuPath(path)) continue;
    if (!VX::DeviceTypes::takesDfuImage(fidpid)) {
      std::fprintf(stderr, "velorin-update install: %s is a DFU image; pedal %04X has no DFU loader\n",
                   path.c_str(), fidpid);
      refused = true;
    } else if (!dfuImage.empty()) {
      std::fprintf(stderr, "velorin-update install: give one DFU image, not %s and %s\n", dfuImage.c_str(), path.c_str());
      refused = true;
    } else {
      dfuImage = path;
    }
  }
  if (refused) return ExitRefused;
  for (const std::string& path : options.files) {
    if (cli::isDfuPath(path)) continue;
    // Only a Mismatch verdict refuses a file; any other verdict lets it through. --force turns the
    // refusal into a warning.
    const auto verdict = Updater::checkFileCompatibility(path, static_cast<uint8_t>(fidpid >> 8),
                                                         static_cast<uint8_t>(fidpid & 0xFF));
    if (verdict != Updater::FileVerdict::Mismatch) continue;
    if (options.force) {
      std::fprintf(stderr, "warning: %s is for another pedal; installing it anyway (--force)\n", path.c_str());
    } else {
      std::fprintf(stderr, "velorin-update install: %s is firmware for another pedal (use --force to install it)\n",
                   path.c_str());
      refused = true;
    }
  }
  if (refused) return ExitRefused;
  const auto* type = VX::DeviceTypes::catalogueRowOfPedal(fidpid);
  // Pedals whose catalogue row has bootControl take exactly one file; any other count is a usage
  // error.
  if (type != nullptr && type->bootControl && options.files.size() != 1) {
    std::fprintf(stderr, "velorin-update install: family 0x12 pedals take exactly one file\n");
    return ExitUsage;
  }

  // From here on the update runs as the desktop app runs it.
  const auto selectLimit = std::chrono::seconds(options.waitSeconds);
  // selectPedal gets the ESN and the --wait limit. A false result after Ctrl-C counts as
  // cancelled; otherwise the pedal is taken to be gone.
  if (!cli::selectPedal(vm, esnText(pedal), false, selectLimit, interrupts)) {
    if (interrupts.interrupted()) {
      std::fprintf(stderr, "velorin-update install: cancelled\n");
      return ExitCancelled;
    }
    std::fprintf(stderr, "velorin-update install: the pedal went away before the update began\n");
    return ExitNoPedal;
  }
  // A second compatibility check, made by the view model against the selected pedal; --force skips
  // it just as it skipped the per-file check.
  if (!options.force && !vm.isCompatibleToCurrentDevice(options.files)) {
    std::fprintf(stderr, "velorin-update install: the files are not firmware for this pedal (use --force)\n");
    return ExitRefused;
  }
  vm.performUpdateToFile(options.files);
  // The update may fail to start; the view model's lastFailure then holds the reason.
  if (!vm.isUpdateRunning()) {
    std::fprintf(stderr, "velorin-update install: the update did not start: %s\n", vm.lastFailure().text().c_str());
    return ExitFailure;
  }
  // Blocks until the update ends. The outcome is then read once and used for every exit decision
  // below.
  watch.waitForEnd(interrupts);
  const Updater::UpdateOutcome outcome = vm.lastOutcome();

  // Read the pedal again, whatever happened (not after a lost pedal: it is
  // not on MIDI).
  std::shared_ptr<DeviceInfo> back;
  if (!outcome.pedalLost) {
    std::fprintf(stderr, "Reading the pedal again...\n");
    // Searches for the same ESN with the attempt count derived from --wait; when the pedal is
    // found, its description goes to standard output.
    back = scanner.findDeviceByESN(pedal.esn, attempts);
    if (back) {
      std::printf("%s\n", cli::describePedal(scanner.readDevice(back)).c_str());
    } else {
      // A pedal that cannot be found is also reported on standard output, so a script always gets
      // one line after an update that did not lose the pedal.
      std::printf("%s: not found after the update\n", esnText(pedal).c_str());
    }
    std::fflush(stdout);
  }
  // The pedal is read once more for the exit decision, which needs to know whether it came back in
  // its boot code.
  return installExit(outcome, back ? std::optional<DeviceInfo>(scanner.readDevice(back)) : std::nullopt,
                     interrupts.interrupted());
}
