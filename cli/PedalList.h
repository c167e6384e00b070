#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Updater {
class DeviceInfo;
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

// Runs the scanner's daemon until the list has stayed the same for a few
// cycles with no pedal half identified, or until timeoutSeconds; returns
// what is present then. The daemon is left running.
std::vector<PedalRow> waitForStablePedalList(Updater::DeviceScanner& scanner, double timeoutSeconds);

// The same with the daemon started here and stopped before returning.
std::vector<PedalRow> findPedals(double timeoutSeconds);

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
