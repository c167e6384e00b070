#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CliCommon.h"
#include "viewmodel/CoreViewModel.h"

// What 'install' and 'update' share: both run their updates through the core
// view model, as the desktop app does, and show them the same way.
namespace cli {

// Status lines on standard error: a bar that redraws itself on a terminal,
// otherwise one line whenever what it shows changes (percentages by tenths).
class ProgressView {
 public:
  explicit ProgressView(bool terminal) : terminal_(terminal) {}

  void show(const std::string& text, float progress);
  // A line of its own, below the bar.
  void note(const std::string& text);
  void finish();

 private:
  void endBar();
  static std::string rounded(const std::string& text, int step);

  std::mutex mutex_;
  const bool terminal_;
  bool drawn_ = false;  // guarded by mutex_
  std::string last_;    // guarded by mutex_
};

// Shows one view model's updates on a ProgressView: the status texts and
// progress of the update callback, the DFU download's progress (as dfuText
// makes it), the wait for the pedal's return, a lost pedal. It registers the
// view model's state, update and DFU callbacks, which keep what they need
// alive themselves; the view must outlive the view model.
class UpdateWatch {
 public:
  using DfuText = std::function<std::string(float)>;
  UpdateWatch(Updater::CoreViewModel& vm, ProgressView& view, DfuText dfuText);

  // Waits until the update flow no longer holds the view model; an
  // interrupt meanwhile cancels it (once).
  void waitForEnd(const InterruptWatcher& interrupts);

 private:
  struct Shown {
    ProgressView& view;
    DfuText dfuText;
    std::mutex mutex;
    Updater::ViewState last = Updater::ScanState;  // guarded by mutex
  };
  Updater::CoreViewModel& vm_;
  std::shared_ptr<Shown> shown_;
};

// The view model's index of the pedal with this ESN text (upper or lower
// case), waiting up to limit for it to be listed; -1 when it is not.
int waitForListed(Updater::CoreViewModel& vm, const std::string& esn, std::chrono::milliseconds limit,
                  const InterruptWatcher& interrupts);

// Makes the pedal with this ESN the view model's selected one (reselecting it
// should the view model's scanner choose another meanwhile); with
// waitForVersion, also until the repository has answered for it. False
// when it could not be selected within limit.
bool selectPedal(Updater::CoreViewModel& vm, const std::string& esn, bool waitForVersion,
                 std::chrono::milliseconds limit, const InterruptWatcher& interrupts);

// The pedal's ESN text in upper case.
std::string upperEsn(std::string esn);
bool inBootCode(const Updater::DeviceInfo& device);

// "Kesmet (1303) ESN 10111213141516, version 1.25, in boot code".
std::string describePedal(const Updater::DeviceInfo& device);

// The texts of the two alerts that refuse a pedal: "RECONNECT PEDALS: To
// update this pedal, ...".
std::string chainedAlertText();
std::string invalidConnectionAlertText();

}  // namespace cli
