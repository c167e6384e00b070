#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "PedalConfig.h"
#include "PedalEngine.h"
#include "ScannerTestBed.h"
#include "SimHost.h"
#include "viewmodel/CoreViewModel.h"

// The core view model end to end: simulated pedals on the test JACK server
// (its fixture locks it, so the scanner sees only these pedals), the real
// scanner and update controller, and a firmware repository published by the
// publisher into a folder of the test and read through a file:// URL. The
// application-support folder (firmware cache, history) is the test's own.
namespace viewmodel_test {

using Clock = std::chrono::steady_clock;

// Everything the view model says through its five callbacks, in order.
class Recorder {
 public:
  void attach(Updater::CoreViewModel& vm);

  std::vector<Updater::ViewState> states() const;
  // The states from the n-th on.
  std::vector<Updater::ViewState> statesFrom(size_t n) const;
  std::vector<std::pair<std::string, float>> texts() const;
  std::vector<float> dfuValues() const;
  size_t listCalls() const;
  size_t lastListSize() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Updater::ViewState> states_;                // guarded by mutex_
  std::vector<std::pair<std::string, float>> texts_;      // guarded by mutex_
  std::vector<float> dfu_;                                 // guarded by mutex_
  size_t lists_ = 0;                                       // guarded by mutex_
  size_t lastListSize_ = 0;                                // guarded by mutex_
};

// Polls until pred holds; fails the test, saying what it waited for, after
// limit.
bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit, const std::string& what);

class ViewModelTestBed : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Pedals as on the simulator's command line.
  void startPedals(const std::vector<std::string>& pedals);
  // The pedals' ports go away, as when they are unplugged, and come back.
  void unplugPedals();
  void replugPedals();

  // Synthetic SysEx firmware for a pedal type ("Kesmet", "1304"), user code
  // or (dsp) DSP code, written into the test's folder; returns its path.
  std::string firmware(const std::string& type, const std::string& version, uint32_t blocks = 12, bool dsp = false);
  // A loader image of pedal 1304 for its DFU loader.
  std::string loaderImage(int major, int minor);
  // Publishes the files into the test's repository and points the updater
  // at it; returns the repository folder.
  std::filesystem::path publish(const std::vector<std::string>& files);

  // The view model in standalone mode, with the recorder attached.
  Updater::CoreViewModel& makeViewModel();
  // Waits until the pedal with this index is the selected one and the
  // repository has answered for it.
  void waitSelectedWithAnswer(int index);
  // Selects the pedal with this index through the view model's list.
  void select(int index);
  // Waits for the end of the running update flow.
  void waitUpdateEnd(std::chrono::seconds limit = std::chrono::seconds(180));

  std::string esnText(int index) const;
  PedalSim::PedalConfig pedalNow(int index);
  // The user-code version the pedal runs now: "1.30".
  std::string userVersion(int index);
  PedalSim::Mode modeNow(int index);
  uint64_t firmwareMessages(int index);
  void withPedal(int index, const std::function<void(PedalSim::PedalEngine&)>& fn);
  PedalSim::SimHost& host() { return *host_; }

  std::filesystem::path root;  // the test's folder, removed afterwards
  Recorder recorder;
  Updater::UpdaterSetup setup;
  std::unique_ptr<Updater::CoreViewModel> vm;

 private:
  std::vector<PedalSim::PedalConfig> configs_;
  std::unique_ptr<PedalSim::SimHost> host_;
  std::string savedXdg_;
  bool hadXdg_ = false;
  std::unique_ptr<scanner_test::TraceTail> trace_;
};

}  // namespace viewmodel_test
