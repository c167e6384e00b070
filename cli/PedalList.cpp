#include "PedalList.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "protocol/DeviceTypes.h"
#include "discovery/DeviceInfo.h"
#include "discovery/DeviceScanner.h"
#include "midi/MidiConnection.h"
#include "UpdateProgress.h"

namespace cli {
namespace {

// A pedal is listed from its second serial-number reply on: every output
// port must have been asked that often before the list can be whole, and no
// device may be half identified then (one that answered for the first time
// in the last cycle).
constexpr int kProbesBeforeListing = 2;
// With no output port at all, the list is whole once it has stayed empty
// this many cycles.
constexpr int kStableCycles = 1;
constexpr auto kCyclePoll = std::chrono::milliseconds(20);
// The default limit: a base for starting up plus a share per output port
// (each new port is asked alone, up to a few reply windows, in each of the
// cycles listing takes), generous for a loaded machine.
constexpr double kSearchBaseSeconds = 6;
constexpr double kSearchSecondsPerPort = 1;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string hexByte(unsigned value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

std::vector<Updater::DeviceInfo> present(Updater::DeviceScanner& scanner) {
  std::vector<Updater::DeviceInfo> devices;
  for (const auto& device : scanner.doScan(1)) devices.push_back(scanner.readDevice(device));
  return devices;
}

std::vector<std::string> esnsOf(const std::vector<Updater::DeviceInfo>& devices) {
  std::vector<std::string> keys;
  for (const auto& d : devices) keys.emplace_back(d.esn.begin(), d.esn.end());
  return keys;
}

bool lists(const std::vector<Updater::DeviceInfo>& devices, const std::string& esn) {
  for (const auto& key : esnsOf(devices)) {
    if (upperEsn(key) == upperEsn(esn)) return true;
  }
  return false;
}

}  // namespace

PedalRow pedalRowOf(const Updater::DeviceInfo& d) {
  PedalRow row;
  row.name = VX::DeviceTypes::getName(d.type, false);
  if (row.name.empty()) row.name = "Unknown";
  row.fidpid = hexByte(d.fid) + hexByte(d.pid);
  row.esn.assign(d.esn.begin(), d.esn.end());
  row.mode = VX::DeviceTypes::isBootCodePid(d.pid) ? "boot" : "user";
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

double defaultSearchSeconds(size_t outputPorts) {
  return kSearchBaseSeconds + kSearchSecondsPerPort * static_cast<double>(outputPorts);
}

PedalSearch searchPedals(Updater::DeviceScanner& scanner, double timeoutSeconds, const std::string& esn,
                         const std::function<bool()>& stop) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto limitAfter = [&](double seconds) {
    return start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  };
  PedalSearch search;
  search.limitSeconds = timeoutSeconds > 0 ? timeoutSeconds : defaultSearchSeconds(0);
  std::vector<std::string> listed;
  int32_t seenCycle = -1;
  int sameFor = 0;
  for (;;) {
    if (stop && stop()) break;
    size_t ports = 0;
    std::vector<std::string> unasked = scanner.portsProbedFewerThan(kProbesBeforeListing, &ports);
    // The default grows with the pedalboard as its ports show up.
    if (timeoutSeconds <= 0) search.limitSeconds = std::max(search.limitSeconds, defaultSearchSeconds(ports));
    if (Clock::now() >= limitAfter(search.limitSeconds)) {
      search.devices = present(scanner);
      unasked = scanner.portsProbedFewerThan(kProbesBeforeListing);
      search.pendingPedals = scanner.pendingDeviceCount();
      search.cut = (esn.empty() || !lists(search.devices, esn)) &&
                   (!unasked.empty() || search.pendingPedals > 0 || scanner.isBusOnReset() ||
                    (ports == 0 && sameFor < kStableCycles));
      search.stillIdentifying = std::move(unasked);
      break;
    }
    const int32_t cycle = scanner.cycleNumber();
    if (cycle == seenCycle) {
      std::this_thread::sleep_for(kCyclePoll);
      continue;
    }
    // A cycle has ended since the last look.
    seenCycle = cycle;
    search.devices = present(scanner);
    std::vector<std::string> now = esnsOf(search.devices);
    sameFor = (now == listed && cycle > 0) ? sameFor + 1 : 0;
    listed = std::move(now);
    if (!esn.empty() && lists(search.devices, esn)) break;
    if (ports > 0 && unasked.empty() && scanner.pendingDeviceCount() == 0 && !scanner.isBusOnReset()) {
      break;
    }
    // No output port at all: nothing can come; two quiet cycles settle it.
    if (ports == 0 && cycle >= kProbesBeforeListing && sameFor >= kStableCycles) break;
  }
  for (const auto& d : search.devices) search.rows.push_back(pedalRowOf(d));
  return search;
}

PedalSearch findPedals(double timeoutSeconds) {
  Updater::DeviceScanner& scanner = *Updater::DeviceScanner::Instance();
  scanner.startDemon();
  PedalSearch search = searchPedals(scanner, timeoutSeconds);
  scanner.killDemon();
  return search;
}

void reportCutSearch(const char* command, const PedalSearch& search) {
  if (!search.cut) return;
  std::string what;
  if (!search.stillIdentifying.empty()) {
    what = "still identifying " + std::to_string(search.stillIdentifying.size()) +
           (search.stillIdentifying.size() == 1 ? " port: " : " ports: ");
    for (size_t i = 0; i < search.stillIdentifying.size(); ++i) {
      what += (i ? ", " : "") + search.stillIdentifying[i];
    }
  } else if (search.pendingPedals > 0) {
    what = "still identifying " + std::to_string(search.pendingPedals) +
           (search.pendingPedals == 1 ? " pedal" : " pedals");
  } else if (search.devices.empty()) {
    what = "still identifying the MIDI ports: none had been asked yet";
  } else {
    what = "still identifying: the list of pedals was still changing";
  }
  std::fprintf(stderr, "velorin-update %s: %s; the search ended after %g s, so the list may be incomplete (a longer --timeout lets it finish)\n",
               command, what.c_str(), search.limitSeconds);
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
