#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "discovery/DeviceInfo.h"

namespace Updater {
class DeviceScanner;
}  // namespace Updater

// The pedals present, as every command that lists them shows them: one row
// per pedal, found by running the scanner until the list has stopped
// changing, printed as text lines or as one JSON array.
namespace cli {

struct PedalRow {
  std::string name;
  std::string fidpid;  // the code it runs now: four hex digits, boot code included
  std::string esn;
  std::string mode;     // "user" or "boot"
  std::string version;  // "1.23", empty when unknown
  bool beta = false;
  std::string dspVersion;  // empty when none
  bool chained = false;
  bool unsupported = false;
  std::string inputPort;
  std::string outputPort;
  // The user-code fid/pid of the pedal's type (0 when unknown): what the
  // repository is asked about, also while the pedal runs its boot code.
  uint32_t typeFidpid = 0;

  bool operator==(const PedalRow&) const = default;
};

PedalRow pedalRowOf(const Updater::DeviceInfo& device);

// What a search for pedals found, and whether it finished.
struct PedalSearch {
  std::vector<Updater::DeviceInfo> devices;  // copies, in ESN order
  std::vector<PedalRow> rows;                // one per device
  // Set when the time limit ended the search before it had finished: the
  // output ports not yet asked as often as listing a pedal takes, and the
  // pedals that answered but are not listed yet.
  bool cut = false;
  std::vector<std::string> stillIdentifying;
  int pendingPedals = 0;
  double limitSeconds = 0;  // the limit that applied
};

// The time limit of a search when none is given: enough for the scanner's
// cycles over every port it lists, so that it never cuts a normal
// pedalboard.
double defaultSearchSeconds(size_t outputPorts);

// Runs the scanner's daemon until the search has finished: every output port
// listed has been asked as often as listing a pedal takes, no pedal is half
// identified, and the list has stayed the same for a whole cycle. With an
// ESN, ends as soon as that pedal is listed. timeoutSeconds <= 0 applies
// defaultSearchSeconds() of the ports listed as they come; stop() (when
// given) ends the search early, not counted as cut. The daemon is left
// running.
PedalSearch searchPedals(Updater::DeviceScanner& scanner, double timeoutSeconds, const std::string& esn = {},
                         const std::function<bool()>& stop = {});

// The same with the daemon started here and stopped before returning.
PedalSearch findPedals(double timeoutSeconds);

// When the search was cut: "velorin-update <command>: still identifying 4
// ports: …" on standard error.
void reportCutSearch(const char* command, const PedalSearch& search);

// The object of one pedal with the keys, in order: name, fidpid, esn, mode,
// version, beta, dsp_version, chained, unsupported, input_port, output_port.
nlohmann::ordered_json pedalJson(const PedalRow& row);

// Objects as one JSON array on standard output: one object per line, "[]"
// for none.
void printJsonArray(const std::vector<nlohmann::ordered_json>& objects);

// One line per pedal: "Kesmet  1303  user  ESN …  version 1.25 beta  DSP 2.34
// in "…" out "…"".
std::string pedalLine(const PedalRow& row);

// pedalLine of each, or "No pedals found."
void printPedalText(const std::vector<PedalRow>& rows);

}  // namespace cli
