/*
 * Draws update status on standard error, turns a view model's callbacks into that display, and
 * finds and selects pedals by ESN text. ProgressView either redraws one bar line on a terminal or
 * writes a line only when the rounded text changes. UpdateWatch registers state, update and DFU
 * callbacks that share one heap-held Shown record, so they stay valid after the watch itself is
 * gone. waitForListed and selectPedal poll the view model's device list every 50 ms, reading each
 * device through its scanner, until the wanted ESN shows up, the limit passes or an interrupt
 * arrives.
 */
#include "UpdateProgress.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <thread>

#include "protocol/DeviceTypes.h"
#include "discovery/DeviceInfo.h"
#include "protocol/DeviceInterface.h"
#include "discovery/DeviceScanner.h"

namespace cli {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(50);

std::string esnOf(const Updater::DeviceInfo& d) { return std::string(d.esn.begin(), d.esn.end()); }

// A major of 0 means no version was read. The digits are stored as characters, and a zero minor
// digit is shown as '0': major '1', tens '3', units 0 gives "1.30".
std::string versionText(const Updater::DeviceInfo& d) {
  if (d.versionMajor == 0) return "unknown";
  std::string v{d.versionMajor, '.', d.versionMinorTens ? d.versionMinorTens : '0',
                d.versionMinorUnits ? d.versionMinorUnits : '0'};
  if (d.isBeta) v += "(beta)";
  return v;
}

// Only these three states print a note; the nullptr for every other state makes the state callback
// print nothing.
const char* stateNote(Updater::ViewState state) {
  switch (state) {
    case Updater::DFUUpdateState: return "Firmware loading into the pedal's USB DFU loader (this stage cannot be cancelled)";
    case Updater::ReconnectState: return "Waiting for the pedal to come back...";
    case Updater::ErrorState: return "The pedal was lost during the update";
    default: return nullptr;
  }
}

}  // namespace

// ---- ProgressView ------------------------------------------------------------------

void ProgressView::show(const std::string& text, float progress) {
  // show, note and finish each take this lock, and endBar runs only under it, so text coming from
  // several callbacks does not interleave.
  std::lock_guard<std::mutex> guard(mutex_);
  // A line per tenth when the output is kept (a log, a pipe); the bar moves
  // by the percent.
  const std::string shown = rounded(text, terminal_ ? 1 : 10);
  // Example: progress 0.456 gives 46 percent, and 46 * 30 / 100 fills 13 of the 30 cells.
  const int percent = static_cast<int>(std::lround(std::clamp(progress, 0.0f, 1.0f) * 100));
  if (terminal_) {
    constexpr int kWidth = 30;
    const int filled = percent * kWidth / 100;
    // The carriage return redraws the same line, and the erase sequence clears whatever a longer
    // earlier text left behind.
    std::fprintf(stderr, "\r[%s%s] %3d%%  %s\033[K", std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(kWidth - filled), '.').c_str(), percent, shown.c_str());
    drawn_ = true;
  } else if (shown != last_) {
    std::fprintf(stderr, "%s\n", shown.c_str());
  }
  // last_ is updated on a terminal as well, but only the line output reads it.
  last_ = shown;
  std::fflush(stderr);
}

void ProgressView::note(const std::string& text) {
  std::lock_guard<std::mutex> guard(mutex_);
  endBar();
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void ProgressView::finish() {
  std::lock_guard<std::mutex> guard(mutex_);
  endBar();
}

void ProgressView::endBar() {
  // The newline is written only after a bar, so a note starts on a fresh line and never breaks an
  // empty one.
  if (drawn_) std::fputc('\n', stderr);
  drawn_ = false;
}

// "Programming 16.6667%" -> "Programming 17%" by steps of 1, "Programming
// 10%" by steps of 10.
std::string ProgressView::rounded(const std::string& text, int step) {
  const size_t space = text.rfind(' ');
  // Text that does not end in '%', has no space, or whose number does not parse is returned
  // unchanged.
  if (space == std::string::npos || text.empty() || text.back() != '%') return text;
  const auto value = cli::parseNumber(text.substr(space + 1, text.size() - space - 2));
  if (!value) return text;
  long percent = std::lround(*value);
  // floor rather than rounding, so 99.6% shows as 90 in steps of 10 and 100 appears only when it
  // is reached.
  if (step > 1) percent = static_cast<long>(std::floor(*value / step)) * step;
  return text.substr(0, space + 1) + std::to_string(percent) + "%";
}

// ---- UpdateWatch ---------------------------------------------------------------------

UpdateWatch::UpdateWatch(Updater::CoreViewModel& vm, ProgressView& view, DfuText dfuText)
    : vm_(vm), shown_(new Shown{view, std::move(dfuText), {}, Updater::ScanState}) {
  // Each lambda holds its own copy of shown_. The lock covers only the repeat check; the note is
  // shown outside it, because ProgressView takes its own lock.
  vm_.registerStateCallback([shown = shown_](Updater::ViewState state) {
    {
      std::lock_guard<std::mutex> lock(shown->mutex);
      // The result is announced twice; once is enough here.
      if (state == shown->last) return;
      shown->last = state;
    }
    if (const char* text = stateNote(state)) shown->view.note(text);
  });
  vm_.registerUpdateCallback([shown = shown_](std::string text, float progress) { shown->view.show(text, progress); });
  vm_.registerDfuUpdateCallback([shown = shown_](float value) {
    // -1 only announces the download.
    if (value < 0) return;
    shown->view.show(shown->dfuText(value), value);
  });
}

void UpdateWatch::waitForEnd(const InterruptWatcher& interrupts) {
  bool cancelled = false;
  // cancelUpdate is asked for only once. The loop still runs until the view model reports the
  // update over, which covers a DFU download that cannot be stopped.
  while (vm_.isUpdateRunning()) {
    if (interrupts.interrupted() && !cancelled) {
      cancelled = true;
      if (vm_.getState() == Updater::DFUUpdateState)
        shown_->view.note("The DFU download cannot be cancelled; waiting for it to end. The update stops after it.");
      vm_.cancelUpdate();
    }
    std::this_thread::sleep_for(kPoll);
  }
  shown_->view.finish();
}

// ---- selection -------------------------------------------------------------------------

std::string upperEsn(std::string esn) {
  std::transform(esn.begin(), esn.end(), esn.begin(), [](unsigned char c) { return std::toupper(c); });
  return esn;
}

bool inBootCode(const Updater::DeviceInfo& d) { return VX::DeviceTypes::isBootCodePid(d.pid); }

int waitForListed(Updater::CoreViewModel& vm, const std::string& esn, std::chrono::milliseconds limit,
                  const InterruptWatcher& interrupts) {
  const std::string wanted = upperEsn(esn);
  const auto end = std::chrono::steady_clock::now() + limit;
  Updater::DeviceScanner& scanner = vm.scanner();
  // do-while checks the list at least once, even when the limit has already passed or an interrupt
  // has arrived.
  do {
    const auto devices = vm.getDevices();
    for (size_t i = 0; i < devices.size(); ++i) {
      if (upperEsn(esnOf(scanner.readDevice(devices[i]))) == wanted) return static_cast<int>(i);
    }
    std::this_thread::sleep_for(kPoll);
  } while (std::chrono::steady_clock::now() < end && !interrupts.interrupted());
  return -1;
}

bool selectPedal(Updater::CoreViewModel& vm, const std::string& esn, bool waitForVersion,
                 std::chrono::milliseconds limit, const InterruptWatcher& interrupts) {
  const std::string wanted = upperEsn(esn);
  const auto end = std::chrono::steady_clock::now() + limit;
  Updater::DeviceScanner& scanner = vm.scanner();
  auto isSelected = [&] {
    const auto device = vm.getSelectedDevice();
    return device && upperEsn(esnOf(scanner.readDevice(device))) == wanted &&
           vm.getState() == Updater::DeviceInfoState;
  };
  // Both the listing wait and the selection share one deadline, so the whole call stays within
  // limit. A limit that is already over returns false without a look.
  while (std::chrono::steady_clock::now() < end && !interrupts.interrupted()) {
    if (!isSelected()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      const int index = waitForListed(vm, esn, left, interrupts);
      if (index < 0) return false;
      // The index is only valid for the list that was just read. A device that changes in between
      // is checked again on the next turn by isSelected.
      vm.connectToDevice(index);
    } else if (!waitForVersion || vm.getVersionState() != 0) {
      return true;
    }
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

std::string describePedal(const Updater::DeviceInfo& d) {
  std::string name = VX::DeviceTypes::getName(d.type, false);
  if (name.empty() && d.deviceInterface) name = d.deviceInterface->productName();
  if (name.empty()) name = "unknown pedal";
  // A name that makes the line longer than 255 characters is cut short by snprintf.
  char line[256];
  std::snprintf(line, sizeof line, "%s (%02X%02X) ESN %s, version %s%s", name.c_str(), d.fid, d.pid,
                esnOf(d).c_str(), versionText(d).c_str(), inBootCode(d) ? ", in boot code" : "");
  return line;
}

std::string chainedAlertText() {
  return "RECONNECT PEDALS: To update this pedal, please disconnect other pedals connected via 5-pin DIN MIDI.";
}

std::string invalidConnectionAlertText() {
  return "RECONNECT PEDAL: To update this pedal, please disconnect TRS MIDI and connect via direct USB connection.";
}

}  // namespace cli
