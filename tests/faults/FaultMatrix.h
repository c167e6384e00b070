#pragma once

// The fault matrix: one simulated pedal on the test JACK server, a firmware
// repository in the test's folder, and `velorin-update update` run as users
// run it. A cell puts one fault on the pedal (or the repository), runs the
// update once, reads what it reported and what the pedal holds, then plugs
// the pedal in again with the fault gone and runs the same command again:
// that run must bring the pedal to the latest firmware.
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ViewModelTestBed.h"

namespace fault_matrix {

// One way firmware reaches a pedal.
struct Way {
  const char* name;
  const char* pedal;   // simulator text, without faults
  const char* type;    // for the firmware files
  const char* from;    // the version it runs
  const char* latest;  // the version the repository publishes
  bool dfu = false;    // the loader goes first, over USB
};

// Where the fault is.
enum class Target { Pedal, Repository, Loader };

struct Fault {
  const char* name;
  Target target = Target::Pedal;
  // Pedal: simulator keys added to the pedal's text. "%last" stands for the
  // number of firmware messages of the user-code file, "%half" for half of it.
  const char* keys = "";
};

inline void PrintTo(const Way& way, std::ostream* os) { *os << way.name; }
inline void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }

struct CliRun {
  int status = -1;
  std::string out, err;
  nlohmann::json row;  // the pedal's row of --json, or null
  bool hung = false;     // killed after running far too long
  std::string seconds;  // how long the command ran
  std::string trace;    // its diagnostic trace (--log)
};

// One line of what a cell saw: on standard output, and appended to the file
// VELORIN_FAULT_MATRIX_LOG names, if any (the matrix as a table).
void report(const std::string& line);

// What the pedal holds after a run, as the simulator knows it.
struct PedalState {
  PedalSim::Mode mode = PedalSim::Mode::User;
  bool answering = false;
  bool userValid = false;
  std::string version;
  std::string describe() const;
};

class FaultMatrixBed : public viewmodel_test::ViewModelTestBed {
 protected:
  // Writes and publishes the way's firmware; returns the user-code file.
  void publishFor(const Way& way);
  // The simulator text of the way's pedal with the fault's keys.
  std::string pedalText(const Way& way, const Fault& fault) const;
  // Breaks a published file (the user code, or the loader image) the way an
  // interrupted download leaves it (its first half), and mends it again.
  void breakRepository(bool loaderImage = false);
  void mendRepository();

  CliRun update(int pedal);
  PedalState state(int pedal);
  // The pedal unplugged and plugged in again, its fault gone.
  void powerCycle(int pedal);

  // Checks the rule no cell may break: a run that reports success left the
  // pedal in its user code with the latest firmware.
  void expectNoFalseSuccess(const CliRun& run, const PedalState& after, const Way& way);

  std::string url_;
  std::string userFile_;
  std::string loaderFile_;
  std::string brokenFile_, brokenBackup_;
  uint64_t firmwareMessages_ = 0;  // of the user-code file that the pedal is sent
  int runs_ = 0;
};

}  // namespace fault_matrix
