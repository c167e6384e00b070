// The view model's DFU stage: pedal 1304 on the test JACK server, its loader
// on the emulated USB bus of this process (the program runs under the
// umockdev preload library, UnderUmockdev.cpp).
#include <memory>
#include <string>
#include <vector>

#include "DfuSeWriter.h"
#include "LoaderImage.h"
#include "PedalDfuLink.h"
#include "ViewModelTestBed.h"
#include "history/UpdateHistory.h"

namespace viewmodel_test {
namespace {

using namespace std::chrono_literals;
using Updater::ViewState;

// Runs the DFU stage against one pedal of type 1304 on the simulated host, plus a DfuEmu link
// bound to pedal 0 of that host.
class ViewModelDfu : public ViewModelTestBed {
 protected:
  void TearDown() override {
    // The view model and then the link are destroyed before the base TearDown stops the scanner
    // and the host the link was made from.
    vm.reset();
    link_.reset();
    ViewModelTestBed::TearDown();
  }
  void startBrenno() {
    // Boot version 1.10 is older than the 1.25 loader image these tests publish, which sends the
    // update through the DFU stage.
    startPedals({"type=1304 version=1.00 boot=1.10 esn=20212223242526"});
    link_ = std::make_unique<DfuEmu::PedalDfuLink>(host(), 0);
  }
  std::unique_ptr<DfuEmu::PedalDfuLink> link_;
};

TEST_F(ViewModelDfu, AnOldLoaderGoesThroughTheDfuStageAndThenTheFirmware) {
  const std::string sysex = firmware("1304", "1.30");
  const std::string image = loaderImage(1, 25);
  publish({sysex, image});
  auto& model = makeViewModel();
  startBrenno();
  waitSelectedWithAnswer(0);
  // Status 2 means an update is offered.
  ASSERT_EQ(model.isUpdateAvailable(), 2);

  const size_t before = recorder.states().size();
  ASSERT_TRUE(model.performUpdateToLatestVersion()) << model.lastFailure().text();
  waitUpdateEnd(240s);

  std::vector<ViewState> states;
  // Only the states up to and including the first DeviceInfoState belong to this update.
  for (ViewState s : recorder.statesFrom(before)) {
    states.push_back(s);
    if (s == Updater::DeviceInfoState) break;
  }
  // The DFU stage and a reconnect come first, then the firmware flow with its two result states,
  // then the pedal's panel.
  const std::vector<ViewState> expected{Updater::UpdateProcessState, Updater::DFUUpdateState,
                                        Updater::ReconnectState,     Updater::UpdateProcessState,
                                        Updater::UpdateResultOk,     Updater::UpdateResultOk,
                                        Updater::DeviceInfoState};
  EXPECT_EQ(states, expected) << model.lastOutcome().failure.text();
  const auto dfu = recorder.dfuValues();
  ASSERT_GE(dfu.size(), 2u);
  // -1 announces the download before any real progress, and 1 marks its end.
  EXPECT_FLOAT_EQ(dfu.front(), -1.0f) << "the download is announced";
  EXPECT_FLOAT_EQ(dfu.back(), 1.0f);
  EXPECT_EQ(link_->imagesStarted(), 1);
  // Boot minor 25 shows the pedal now runs the new loader image.
  EXPECT_EQ(pedalNow(0).boot.minor, 25);
  EXPECT_EQ(userVersion(0), "1.30");

  const auto history = Updater::readHistory();
  ASSERT_EQ(history.entries.size(), 1u);
  EXPECT_TRUE(history.entries[0].dfuStage);
  // Both published files, the SysEx firmware and the loader image, are recorded.
  EXPECT_EQ(history.entries[0].files.size(), 2u);
  EXPECT_EQ(history.entries[0].result, "ok");
}

TEST_F(ViewModelDfu, APedalThatStaysInItsLoaderEndsInErrorState) {
  // The download itself goes well, but the loader finds no whole image in
  // its flash and the pedal stays in it, off MIDI.
  auto bytes = DfuEmu::loaderImageFile({1, 25, false}, 20000, 8);
  // Flipping one byte near the end spoils the image's contents.
  bytes[bytes.size() - 100] ^= 0xFF;
  // The last 16 bytes are cut and a new suffix is added, so the download itself passes and only
  // the loader's check of the flashed image fails.
  bytes = DfuEmu::withSuffix(std::vector<uint8_t>(bytes.begin(), bytes.end() - 16), {0xFFFF, 0xDF11, 0x0483});
  const std::string image = (root / "fw" / DfuEmu::loaderImageName("Brenno", {1, 25, false})).string();
  ASSERT_TRUE(DfuEmu::writeBytes(image, bytes));
  publish({firmware("1304", "1.30"), image});
  auto& model = makeViewModel();
  startBrenno();
  waitSelectedWithAnswer(0);

  const size_t before = recorder.states().size();
  ASSERT_TRUE(model.performUpdateToLatestVersion()) << model.lastFailure().text();
  waitUpdateEnd(240s);
  const std::vector<ViewState> expected{Updater::UpdateProcessState, Updater::DFUUpdateState,
                                        Updater::ReconnectState, Updater::ErrorState};
  EXPECT_EQ(recorder.statesFrom(before), expected);
  // A pedal lost in its loader leaves nothing selected.
  EXPECT_EQ(model.getSelectedDevice(), nullptr);
  EXPECT_FALSE(model.isScannerRunning()) << "the scanner thread is left stopped";
  EXPECT_TRUE(model.lastOutcome().pedalLost);
  // The pedal stays in Dfu mode, which is why the history says "lost" rather than "failed".
  EXPECT_EQ(modeNow(0), PedalSim::Mode::Dfu);
  const auto history = Updater::readHistory();
  ASSERT_EQ(history.entries.size(), 1u);
  EXPECT_EQ(history.entries[0].result, "lost");

  // Starting over brings the scanner thread back.
  model.reinstall();
  EXPECT_EQ(model.getState(), Updater::ScanState);
  EXPECT_TRUE(model.isScannerRunning());
}

}  // namespace
}  // namespace viewmodel_test
