#include "PedalList.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "DataManager/DeviceTypes.h"
#include "Updater/DeviceInfo.h"
#include "Updater/DeviceScanner.h"
#include "Updater/MidiConnection.h"

namespace cli {
namespace {

// A pedal is listed from its second serial-number reply on, so nothing can
// be trusted before that many cycles have ended.
constexpr int kCyclesBeforeFirstListing = 2;
// The list must then stay the same for this many further cycles, with no
// device half identified.
constexpr int kStableCycles = 2;
constexpr auto kCyclePoll = std::chrono::milliseconds(20);

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string hexByte(unsigned value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

std::vector<PedalRow> present(Updater::DeviceScanner& scanner) {
  std::vector<PedalRow> rows;
  for (const auto& device : scanner.doScan(1)) rows.push_back(pedalRowOf(scanner.readDevice(device)));
  return rows;
}

}  // namespace

PedalRow pedalRowOf(const Updater::DeviceInfo& d) {
  PedalRow row;
  row.name = VX::DeviceTypes::getName(d.type, false);
  if (row.name.empty()) row.name = "Unknown";
  row.fidpid = hexByte(d.fid) + hexByte(d.pid);
  row.esn.assign(d.esn.begin(), d.esn.end());
  row.mode = (d.pid & 0xF0) == 0x40 ? "boot" : "user";
  if (isDigit(d.versionMajor) && isDigit(d.versionMinorTens) && isDigit(d.versionMinorUnits)) {
    row.version = std::string{d.versionMajor, '.', d.versionMinorTens, d.versionMinorUnits};
  }
  row.beta = d.isBeta;
  // A flag byte, then major, tens and units; none reported when all three are 0.
  const auto& v = d.dspVersion;
  if (v[1] != 0 || v[2] != 0 || v[3] != 0) {
    if (isDigit(static_cast<char>(v[1])) && isDigit(static_cast<char>(v[2])) &&
        isDigit(static_cast<char>(v[3]))) {
      row.dspVersion = std::string{static_cast<char>(v[1]), '.', static_cast<char>(v[2]),
                                   static_cast<char>(v[3])};
    } else {
      row.dspVersion = hexByte(v[0]) + " " + hexByte(v[1]) + " " + hexByte(v[2]) + " " + hexByte(v[3]);
    }
  }
  row.chained = d.isChained;
  row.unsupported = d.isConnectionUnsupported;
  if (auto* midi = dynamic_cast<Updater::MidiConnection*>(d.connection.get())) {
    if (auto in = midi->getInputPort()) row.inputPort = in->getName();
    if (auto out = midi->getOutputPort()) row.outputPort = out->getName();
  }
  // The type, not the code masked: the shared boot code 1341 serves 1301
  // and 1302, and the scanner has told them apart.
  row.typeFidpid = VX::DeviceTypes::FidPidFromType(d.type);
  return row;
}

std::vector<PedalRow> waitForStablePedalList(Updater::DeviceScanner& scanner, double timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
  std::vector<PedalRow> rows;
  int32_t seenCycle = -1;
  int sameFor = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const int32_t cycle = scanner.cycleNumber();
    if (cycle == seenCycle) {
      std::this_thread::sleep_for(kCyclePoll);
      continue;
    }
    // A cycle has ended since the last look.
    seenCycle = cycle;
    std::vector<PedalRow> now = present(scanner);
    sameFor = (now == rows) ? sameFor + 1 : 0;
    rows = std::move(now);
    if (cycle >= kCyclesBeforeFirstListing && sameFor >= kStableCycles && scanner.pendingDeviceCount() == 0) {
      return rows;
    }
  }
  return present(scanner);
}

std::vector<PedalRow> findPedals(double timeoutSeconds) {
  Updater::DeviceScanner& scanner = *Updater::DeviceScanner::Instance();
  scanner.startDemon();
  std::vector<PedalRow> rows = waitForStablePedalList(scanner, timeoutSeconds);
  scanner.killDemon();
  return rows;
}

nlohmann::ordered_json pedalJson(const PedalRow& r) {
  return nlohmann::ordered_json{{"name", r.name},
                                {"fidpid", r.fidpid},
                                {"esn", r.esn},
                                {"mode", r.mode},
                                {"version", r.version},
                                {"beta", r.beta},
                                {"dsp_version", r.dspVersion},
                                {"chained", r.chained},
                                {"unsupported", r.unsupported},
                                {"input_port", r.inputPort},
                                {"output_port", r.outputPort}};
}

void printJsonArray(const std::vector<nlohmann::ordered_json>& objects) {
  std::string out = "[";
  for (size_t i = 0; i < objects.size(); ++i) {
    out += i ? ",\n " : "\n ";
    // Port names come from the MIDI service; a byte that is not UTF-8 is
    // printed as U+FFFD instead of ending the program.
    out += objects[i].dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  out += objects.empty() ? "]\n" : "\n]\n";
  std::fputs(out.c_str(), stdout);
}

std::string pedalLine(const PedalRow& r) {
  std::string line = r.name + "  " + r.fidpid + "  " + r.mode + "  ESN " + r.esn;
  line += "  version " + (r.version.empty() ? std::string("unknown") : r.version);
  if (r.beta) line += " beta";
  if (!r.dspVersion.empty()) line += "  DSP " + r.dspVersion;
  if (r.chained) line += "  chained";
  if (r.unsupported) line += "  unsupported connection";
  line += "  in \"" + r.inputPort + "\" out \"" + r.outputPort + "\"";
  return line;
}

void printPedalText(const std::vector<PedalRow>& rows) {
  if (rows.empty()) {
    std::printf("No pedals found.\n");
    return;
  }
  for (const PedalRow& r : rows) std::printf("%s\n", pedalLine(r).c_str());
}

}  // namespace cli
