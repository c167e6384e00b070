/*
 * These are the fault-matrix bed's helpers. publishFor writes the way's firmware and publishes it,
 * setting the repository URL and the count of firmware messages that pedalText and update rely on,
 * so it has to run first. pedalText adds a fault's simulator keys to the pedal's text, and
 * breakRepository and mendRepository halve a published file and then restore it from a backup.
 * update runs the `velorin-update update` command line with JSON output and a trace log for each
 * run, and it picks out the pedal's row. state and powerCycle read and reset the simulated pedal,
 * and expectNoFalseSuccess checks the run's claim against what the pedal holds.
 */
#include "FaultMatrix.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "RunProgram.h"

namespace fault_matrix {

namespace {

// The next search starts after the inserted text, so a replacement is never scanned again. For
// example, "vanishfw=%half" with "12" becomes "vanishfw=12".
std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

}  // namespace

void report(const std::string& line) {
  std::printf("[cell] %s\n", line.c_str());
  // The file is opened in append mode for each line and closed at the end of the statement, so
  // cells add to one table.
  if (const char* path = std::getenv("VELORIN_FAULT_MATRIX_LOG")) std::ofstream(path, std::ios::app) << line << "\n";
}

std::string PedalState::describe() const {
  // For example, "<mode>, silent, user code invalid" for a pedal that does not answer and has no
  // valid user code. The mode text comes from modeName.
  return std::string(PedalSim::modeName(mode)) + (answering ? "" : ", silent") + ", user code " +
         (userValid ? version : "invalid");
}

void FaultMatrixBed::publishFor(const Way& way) {
  userFile_ = firmware(way.type, way.latest, 12);
  const std::string bytes = velorin::test::readWholeFile(userFile_);
  // The messages that reach the pedal: all but one, the closing tail of a
  // file for the programmer or the header naming the pedal of a family 0x12
  // file, which are never sent.
  firmwareMessages_ = static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\xF0')) - 1;
  std::vector<std::string> files{userFile_};
  // Only DFU ways publish a loader image, always version 1.25, and its path is kept for
  // breakRepository(true).
  if (way.dfu) files.push_back(loaderFile_ = loaderImage(1, 25));
  url_ = "file://" + publish(files).string();
}

std::string FaultMatrixBed::pedalText(const Way& way, const Fault& fault) const {
  std::string text = std::string(way.pedal) + " version=" + way.from;
  // Faults that are not on the pedal, and pedal faults without keys, leave the text as it is.
  if (fault.target != Target::Pedal || !*fault.keys) return text;
  std::string keys = replaceAll(fault.keys, "%last", std::to_string(firmwareMessages_));
  keys = replaceAll(keys, "%half", std::to_string(firmwareMessages_ / 2));
  return text + " " + keys;
}

// The search runs recursively through root/repo by file name. The first half of the file is kept,
// and the full file is backed up to root/broken.backup so that mendRepository can restore it.
void FaultMatrixBed::breakRepository(bool loaderImage) {
  // The published copy, not the one written for publishing.
  const auto name = std::filesystem::path(loaderImage ? loaderFile_ : userFile_).filename();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "repo")) {
    if (entry.path().filename() != name) continue;
    brokenFile_ = entry.path().string();
    brokenBackup_ = (root / "broken.backup").string();
    std::filesystem::copy_file(brokenFile_, brokenBackup_, std::filesystem::copy_options::overwrite_existing);
    const std::string bytes = velorin::test::readWholeFile(brokenFile_);
    std::ofstream(brokenFile_, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
  }
  // Fails the test when no published file has that name.
  ASSERT_FALSE(brokenFile_.empty()) << name << " is not in the repository";
}

void FaultMatrixBed::mendRepository() {
  // Returns when nothing is broken, so cells can call this whether or not they broke the
  // repository. brokenFile_ is cleared afterwards, so a second call does nothing.
  if (brokenFile_.empty()) return;
  std::filesystem::copy_file(brokenBackup_, brokenFile_, std::filesystem::copy_options::overwrite_existing);
  brokenFile_.clear();
}

CliRun FaultMatrixBed::update(int pedal) {
  // VELORIN_FAULT_MATRIX_TRACES names a folder that keeps every run's trace.
  std::filesystem::path logFolder = root;
  if (const char* keep = std::getenv("VELORIN_FAULT_MATRIX_TRACES")) logFolder = keep;
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '-');
  // Parameterized test names contain '/', which is replaced. runs_ counts up, so the first and
  // second run of a cell get "-1.log" and "-2.log".
  const std::string log = (logFolder / (name + "-" + std::to_string(++runs_) + ".log")).string();
  // Groups of cells run side by side on servers of their own, and a server
  // that stops deletes the metadata database all of them share: libdb's leak
  // then is not the command's.
  const std::string suppressions = std::string("suppressions=") + VELORIN_LSAN_JACK_SUPPRESSIONS;
  const char* given = std::getenv("LSAN_OPTIONS");
  // The suppressions are added to any options already given, joined with ':'. For example, "a=1"
  // becomes "a=1:suppressions=…". The variable is set in this process, so the command inherits it.
  if (!given || std::string(given).find(suppressions) == std::string::npos)
    setenv("LSAN_OPTIONS", (given && *given ? std::string(given) + ":" : std::string()).append(suppressions).c_str(), 1);
  // Far longer than any fault makes a run take: one that runs on hangs.
  constexpr int kHangSeconds = 180;
  const velorin::test::ProgramRun run = velorin::test::runProgram(
      {VELORIN_UPDATE_PATH, "update", "--yes", "--json", "--esn", esnText(pedal), "--repository", url_, "--timeout",
       "30", "--wait", "12", "--log", log},
      root, kHangSeconds);
  CliRun r;
  r.status = run.status;
  r.hung = run.hung;
  char seconds[32];
  // One decimal place: 12.345 seconds is shown as "12.3".
  std::snprintf(seconds, sizeof seconds, "%.1f", run.seconds);
  r.seconds = seconds;
  r.out = run.out;
  r.err = run.err;
  r.trace = velorin::test::readWholeFile(log);
  // Parsing with exceptions off returns a discarded value for output that is not JSON. That value
  // is not an array, so row stays null. When several rows carry the serial number, the last one
  // wins.
  const nlohmann::json rows = nlohmann::json::parse(r.out, nullptr, false);
  if (rows.is_array()) {
    for (const auto& row : rows)
      if (row.value("esn", "") == esnText(pedal)) r.row = row;
  }
  return r;
}

PedalState FaultMatrixBed::state(int pedal) {
  PedalState s;
  // All four values are read inside one withPedal call.
  host().withPedal(pedal, [&s](PedalSim::PedalEngine& e) {
    s.mode = e.mode();
    s.answering = e.answering();
    s.userValid = e.userCodeValid();
    s.version = PedalSim::Version::fromChars(e.userVersion()).toString();
  });
  return s;
}

void FaultMatrixBed::powerCycle(int pedal) {
  // The power cycle is given the host's current time, and the host is woken after it.
  host().withPedal(pedal, [this](PedalSim::PedalEngine& e) { e.powerCycle(host().now()); });
  host().wake();
}

void FaultMatrixBed::expectNoFalseSuccess(const CliRun& run, const PedalState& after, const Way& way) {
  // Without a row, result is empty, so only the exit status can claim success.
  const std::string result = run.row.is_object() ? run.row.value("result", "") : "";
  // An "up to date" claim is checked only against the version.
  if (result == "up to date") {
    EXPECT_EQ(after.version, way.latest) << "reported as up to date: " << run.out << run.err;
    return;
  }
  // Exit status 0 counts as success even when the row says otherwise. Any run that does not claim
  // success passes this check.
  const bool success = run.status == 0 || result == "updated";
  if (!success) return;
  EXPECT_EQ(after.mode, PedalSim::Mode::User) << "reported as updated: " << run.out << run.err;
  EXPECT_TRUE(after.userValid) << "reported as updated: " << run.out << run.err;
  EXPECT_EQ(after.version, way.latest) << "reported as updated: " << run.out << run.err;
}

}  // namespace fault_matrix
