// The download engine through the real libusb against the emulated DfuSe
// loader (tools/dfu-loader-emu). Every test makes its own test bed.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DfuEngine.h"
#include "DfuFile.h"
#include "DfuTestFiles.h"
#include "UsbLoaderBed.h"
#include "programming/FirmwareUpdater.h"
#include "programming/FwUpdateViewController.h"
#include "support/Trace.h"

namespace {

using DfuEmu::DfuLoader;
using DfuEmu::LoaderConfig;
using DfuEmu::UsbLoaderBed;

// Start address of the first flash page in the emulated layout; the tests place their first
// element here.
constexpr uint32_t kFlash = 0x08000000;

// Counts non-overlapping matches, because each search resumes after the previous match: "aaa" in
// "aaaaa" counts 1.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Open descriptors of this process on the bed's device nodes.
int openNodes(const std::string& root) {
  // Each /proc/self/fd entry is a symlink to what the descriptor has open; readlink does not
  // terminate its result, so the buffer starts zeroed with one byte kept free, and "." or ".."
  // fail readlink and are skipped. Returns -1 when /proc cannot be read.
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    char target[512] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target).find(root + "/dev/bus/usb") == 0) ++n;
  }
  closedir(dir);
  return n;
}

// dfu_main keeps match settings, the erased flag and the progress callback in process-wide state
// between calls, so SetUp resets all three before each test and sends the trace into trace_.
class DfuEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    dfu_settings() = dfu_match_settings{};
    dfu_global::memoryWasErased = false;
    DFUProgressController::shared() = nullptr;
    Trace::setSink([this](std::string_view t) { trace_ += t; });
  }
  void TearDown() override {
    Trace::resetSink();
    // Clearing the callback here keeps a lambda that captured a test's locals from outliving that
    // test.
    DFUProgressController::shared() = nullptr;
  }

  UsbLoaderBed& bed(LoaderConfig config = {}, bool plugged = true) {
    // One bed at a time: a bed that goes away takes UMOCKDEV_DIR with it.
    bed_.reset();
    // plugged=false builds a bed with no device at all, as NoDeviceAtAllGives74AfterElevenProbes
    // needs.
    bed_ = std::make_unique<UsbLoaderBed>(std::move(config), plugged);
    return *bed_;
  }

  // counters and flash read the emulated loader through with(), so a test must call bed() before
  // either.
  DfuEmu::LoaderCounters counters() {
    DfuEmu::LoaderCounters c;
    bed_->with([&c](DfuLoader& l) { c = l.counters(); });
    return c;
  }

  std::vector<uint8_t> flash(uint32_t address, size_t length) {
    std::vector<uint8_t> v;
    bed_->with([&](DfuLoader& l) { v = l.read(address, length); });
    return v;
  }

  std::string image(const std::vector<DfuEmu::ElementSpec>& elements, uint16_t vendor = 0x0483,
                    uint16_t product = 0xDF11) {
    // A new numbered name for each image, so paths returned earlier in the same test stay valid.
    return folder_.write("image" + std::to_string(++files_) + ".dfu", dfuseFile(elements, vendor, product));
  }

  TempFolder folder_;
  std::unique_ptr<UsbLoaderBed> bed_;
  std::string trace_;
  int files_ = 0;
};

TEST_F(DfuEngine, AGoodDownloadLeavesTheFilesElementsInFlashAndTheDeviceIdle) {
  bed();
  // 20000 bytes cover the 16 KiB page at 0x08000000 and 3616 bytes of the one at 0x08004000, hence
  // three erased pages in all with the 64 KiB page of the second element.
  const auto first = pattern(20000, 1);   // two 16 KiB pages
  const auto second = pattern(3000, 2);   // in the 64 KiB page
  ASSERT_EQ(dfu_main(image({{kFlash, first}, {0x08010000, second}}).c_str()), 0) << dfu_global::lastFailure().text();
  EXPECT_EQ(flash(kFlash, first.size()), first);
  EXPECT_EQ(flash(0x08010000, second.size()), second);
  const auto c = counters();
  EXPECT_EQ(c.erasedPages, (std::vector<uint32_t>{0x08000000, 0x08004000, 0x08010000}));
  EXPECT_EQ(c.bytesWritten, first.size() + second.size());
  // Equal claims and releases mean the interface was released after each claim.
  EXPECT_EQ(c.claims, c.releases);
  uint8_t state = 0;
  bed_->with([&](DfuLoader& l) { state = l.state(); });
  EXPECT_EQ(state, DFU_STATE_dfuIDLE);
  EXPECT_TRUE(dfu_global::memoryWasErased);
  EXPECT_TRUE(dfu_global::lastFailure().text().empty());
  // The log lines of the container walk, in order.
  const size_t a = trace_.find("File contains 1 DFU images\n");
  const size_t b = trace_.find("Parsing element 2, address = 0x08010000, size = 3000\n");
  const size_t d = trace_.find("Done parsing DfuSe file\n");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && d != std::string::npos && a < b && b < d) << trace_;
}

// The bed reports 1234:5678 while the file names 0xFFFF:0xFFFF, and the trace shows the device ID
// the engine found.
TEST_F(DfuEngine, ADeviceAlreadyInDfuModeIsFoundWhateverItsIds) {
  LoaderConfig config;
  config.vendor = 0x1234;
  config.product = 0x5678;
  bed(config);
  const auto data = pattern(5000, 3);
  // A file that names no device (IDs 0xFFFF) matches any.
  ASSERT_EQ(dfu_main(image({{kFlash, data}}, 0xFFFF, 0xFFFF).c_str()), 0) << dfu_global::lastFailure().text();
  EXPECT_EQ(flash(kFlash, data.size()), data);
  EXPECT_NE(trace_.find("Device ID 1234:5678\n"), std::string::npos);
}

// The faults make the device report IDs other than the file's 0483:df11. dfu_main throws instead
// of returning a code, and the zero erase count shows the check comes before any erase.
TEST_F(DfuEngine, AFileForAnotherDeviceIsRefusedBeforeAnythingIsErased) {
  LoaderConfig config;
  config.faults.vendor = 0x1234;
  config.faults.product = 0x5678;
  bed(config);
  try {
    dfu_main(image({{kFlash, pattern(100, 4)}}).c_str());
    FAIL() << "downloaded a file made for another device";
  } catch (const dfu_error& e) {
    EXPECT_NE(std::string(e.what()).find("the file is for device 0483:df11, the device is 1234:5678"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(counters().erases, 0u);
  EXPECT_FALSE(dfu_global::memoryWasErased);
}

// The fault hits the second element, so the first element's single 16 KiB page was already erased
// and written when the error status came.
TEST_F(DfuEngine, AnErrorStatusInTheMiddleIsThrownWithItsPlaceAndLeavesNothingOpen) {
  LoaderConfig config;
  config.faults.errorAt = 0x08010000;
  config.faults.errorStatus = DFU_STATUS_errERASE;
  bed(config);
  try {
    dfu_main(image({{kFlash, pattern(16384, 5)}, {0x08010000, pattern(100, 6)}}).c_str());
    FAIL() << "the erase error was not reported";
  } catch (const dfu_error& e) {
    EXPECT_STREQ(e.what(), "erase failed at 0x08010000: device status errERASE");
  }
  // The first page was erased and written before the error: the pedal needs recovery.
  EXPECT_TRUE(dfu_global::memoryWasErased);
  const auto c = counters();
  // Equal claims and releases and no open node show that the throw path closes everything it
  // opened.
  EXPECT_EQ(c.claims, c.releases) << "the interface is released on the way out";
  EXPECT_EQ(openNodes(bed_->root()), 0) << "the device is closed on the way out";
  EXPECT_EQ(dfu_global::lastFailure().text(), "erase failed at 0x08010000: device status errERASE");
}

TEST_F(DfuEngine, AWriteIntoUnerasedFlashIsReportedAsTheDevicesWriteError) {
  // The option-byte layout has no erasable page: a write finds the old firmware there.
  LoaderConfig config;
  config.layout = "@Internal Flash  /0x08000000/04*016Kd";
  bed(config);
  try {
    dfu_main(image({{kFlash, pattern(100, 7)}}).c_str());
    FAIL() << "a write over old firmware succeeded";
  } catch (const dfu_error& e) {
    EXPECT_STREQ(e.what(), "download failed at 0x08000000: device status errWRITE");
  }
  // Nothing was erased before the write failed, so the flag stays false.
  EXPECT_FALSE(dfu_global::memoryWasErased);
}

// A device left in dfuDNLOAD-IDLE is aborted first; the trace must show state 5, then the abort,
// then state 2 before the download succeeds.
TEST_F(DfuEngine, ADeviceFoundInDnloadIdleIsAbortedBeforeTheDownload) {
  LoaderConfig config;
  config.startState = DFU_STATE_dfuDNLOAD_IDLE;
  bed(config);
  const auto data = pattern(300, 8);
  ASSERT_EQ(dfu_main(image({{kFlash, data}}).c_str()), 0) << dfu_global::lastFailure().text();
  const size_t before = trace_.find("DFU state(5) = dfuDNLOAD-IDLE");
  const size_t abort = trace_.find("Aborting previous incomplete transfer\n");
  const size_t after = trace_.find("DFU state(2) = dfuIDLE");
  EXPECT_TRUE(before < abort && abort < after && after != std::string::npos) << trace_;
  EXPECT_EQ(flash(kFlash, data.size()), data);
}

// The device never leaves dfuERROR because it ignores the clear-status request; the engine returns
// DFU_EX_PROTOCOL without throwing, after at least two clear attempts and with nothing erased.
TEST_F(DfuEngine, ADeviceThatStaysInErrorIsGivenUpAfterAFewRounds) {
  LoaderConfig config;
  config.startState = DFU_STATE_dfuERROR;
  config.startStatus = DFU_STATUS_errUNKNOWN;
  config.faults.ignoreClearStatus = true;
  bed(config);
  EXPECT_EQ(dfu_main(image({{kFlash, pattern(10, 9)}}).c_str()), DFU_EX_PROTOCOL);
  EXPECT_GE(count(trace_, "Clearing status\n"), 2u);
  EXPECT_EQ(counters().erases, 0u);
}

// Here dfu_main returns DFU_EX_USAGE rather than throwing.
TEST_F(DfuEngine, TransferSizeZeroGives64AndDownloadDfuTriesThreeTimes) {
  LoaderConfig config;
  config.transferSize = 0;
  bed(config);
  const std::string path = image({{kFlash, pattern(10, 10)}});
  EXPECT_EQ(dfu_main(path.c_str()), DFU_EX_USAGE);
  const uint64_t claimsOfOneCall = counters().claims;
  Updater::FirmwareUpdater updater;
  EXPECT_EQ(updater.downloadDFU(path), Updater::FirmwareUpdater::kResultFailed);
  // One dfu_main call plus three downloadDFU attempts, each claiming as often as that call did,
  // makes four times the first count.
  EXPECT_EQ(counters().claims, claimsOfOneCall * 4) << "three more attempts";
  EXPECT_EQ(updater.lastFailure().text(), "The device reports a transfer size of 0");
}

TEST_F(DfuEngine, ProgressOfA1000ByteElementInChunksOf256) {
  LoaderConfig config;
  config.transferSize = 256;
  bed(config);
  std::vector<float> calls;
  // Records each progress value. For 1000 bytes in 256-byte chunks a phase reports 0, 256/1000,
  // 512/1000, 768/1000 and then 1.0 for the last 232 bytes, five values per phase and ten in all.
  DFUProgressController::shared() = [&calls](float v) { calls.push_back(v); };
  ASSERT_EQ(dfu_main(image({{kFlash, pattern(1000, 11)}}).c_str()), 0) << dfu_global::lastFailure().text();
  // Erase, then download: each from 0 to 1 in steps of 256 bytes. The end
  // of each phase falls into the same bar cell as its last step.
  const std::vector<float> phase{0.0f, 0.256f, 0.512f, 0.768f, 1.0f};
  std::vector<float> expected = phase;
  expected.insert(expected.end(), phase.begin(), phase.end());
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_FLOAT_EQ(calls[i], expected[i]) << i;
  EXPECT_NE(trace_.find("\nDownload done.\n"), std::string::npos);
}

// The loader stalls two status requests after each command; the engine keeps polling with its last
// timeout and the download still completes.
TEST_F(DfuEngine, StalledStatusRequestsAfterACommandAreTakenAsBusy) {
  LoaderConfig config;
  config.faults.stallStatusAfterCommand = 2;
  bed(config);
  const auto data = pattern(4000, 12);
  ASSERT_EQ(dfu_main(image({{kFlash, data}}).c_str()), 0) << dfu_global::lastFailure().text();
  EXPECT_EQ(flash(kFlash, data.size()), data);
  EXPECT_GT(count(trace_, "* Device stalled USB pipe, reusing last poll timeout\n"), 0u);
}

// A device that stays busy makes dfu_main return DFU_EX_IOERR, not end the process, and the
// failure text names the erase address.
TEST_F(DfuEngine, ADeviceStuckBusyFailsTheAttemptWithoutEndingTheProgram) {
  LoaderConfig config;
  config.faults.stuckBusyPolls = 1000000;
  bed(config);
  const auto data = pattern(100, 13);
  const std::string path = image({{kFlash, data}});
  EXPECT_EQ(dfu_main(path.c_str()), DFU_EX_IOERR);
  EXPECT_EQ(dfu_global::lastFailure().text(), "Device stuck after special command request (erase at 0x08000000)");
  EXPECT_EQ(openNodes(bed_->root()), 0);

  // A device that comes round after the engine gave up: the next attempt of
  // downloadDFU finds it busy, then idle, and downloads.
  config.faults.stuckBusyPolls = 100;
  bed(config);
  Updater::FirmwareUpdater updater;
  EXPECT_EQ(updater.downloadDFU(path), Updater::FirmwareUpdater::kResultDone) << updater.lastFailure().text();
  // Two claims: the attempt that gave up, and the one that found the device idle and downloaded.
  EXPECT_EQ(counters().claims, 2u);
  EXPECT_EQ(flash(kFlash, data.size()), data);
}

// With aborts ignored, the device stays in dfuDNLOAD-IDLE after the download, and the engine
// throws instead of reporting success.
TEST_F(DfuEngine, ADeviceThatDoesNotReturnToIdleAfterTheDownloadIsAFailure) {
  LoaderConfig config;
  config.faults.ignoreAbort = true;
  bed(config);
  try {
    dfu_main(image({{kFlash, pattern(100, 14)}}).c_str());
    FAIL() << "reported success";
  } catch (const dfu_error& e) {
    EXPECT_NE(std::string(e.what()).find("device did not return to dfuIDLE after the download (state dfuDNLOAD-IDLE"),
              std::string::npos)
        << e.what();
  }
}

TEST_F(DfuEngine, AMalformedContainerIsRefusedBeforeTheDeviceIsTouched) {
  bed();
  auto bytes = dfuseFile({{kFlash, pattern(600, 15)}});
  // Byte 10 holds the container's target count.
  bytes[10] = 2;  // a second target that is not there
  // The old 16-byte suffix is cut off and a new one written over the edited bytes, so its CRC
  // matches and the container itself is what gets refused.
  bytes = DfuEmu::withSuffix(std::vector<uint8_t>(bytes.begin(), bytes.end() - 16), {0xFFFF, 0xDF11, 0x0483});
  EXPECT_THROW(dfu_main(folder_.write("cut.dfu", bytes).c_str()), dfu_error);
  // No control request at all: the file is parsed and refused before the device is opened.
  EXPECT_EQ(counters().controlRequests, 0u);
}

// Erased pages are not remembered between calls in one process, so each run erases kFlash again.
TEST_F(DfuEngine, TheSameImageTwiceInOneProcessErasesItsFirstPageAgain) {
  bed();
  const std::string path = image({{kFlash, pattern(3000, 16)}});
  ASSERT_EQ(dfu_main(path.c_str()), 0) << dfu_global::lastFailure().text();
  ASSERT_EQ(dfu_main(path.c_str()), 0) << dfu_global::lastFailure().text();
  EXPECT_EQ(counters().erasedPages, (std::vector<uint32_t>{kFlash, kFlash}));
}

// Eleven probes in all, and only the first ten are followed by "Retry".
TEST_F(DfuEngine, NoDeviceAtAllGives74AfterElevenProbes) {
  bed({}, false);
  EXPECT_EQ(dfu_main(image({{kFlash, pattern(10, 17)}}).c_str()), DFU_EX_IOERR);
  EXPECT_EQ(count(trace_, "No DFU capable USB device available\nRetry\n"), 10u);
  EXPECT_EQ(count(trace_, "No DFU capable USB device available"), 11u);
}

TEST_F(DfuEngine, ARunTimeDeviceIsDetachedAndLaterCallsAcceptDfuModeOnly) {
  LoaderConfig config;
  config.startInRuntime = true;
  bed(config);
  const auto data = pattern(2500, 18);
  // A file made for the application names the run-time device's IDs.
  const std::string path = image({{kFlash, data}}, 0x0483, 0x5740);
  // The run-time device is detached once; the trace must show the detach request, the reattach
  // notice and then the opening of the DFU device, in that order.
  ASSERT_EQ(dfu_main(path.c_str()), 0) << dfu_global::lastFailure().text();
  EXPECT_EQ(flash(kFlash, data.size()), data);
  EXPECT_EQ(counters().detaches, 1u);
  const size_t detach = trace_.find("Device really in Run-Time Mode, send DFU detach request...\n");
  const size_t will = trace_.find("Device will detach and reattach...\n");
  const size_t opening = trace_.find("Opening DFU USB Device...\n");
  EXPECT_TRUE(detach < will && will < opening && opening != std::string::npos) << trace_;
  // 0x10000 lies outside every 16-bit USB ID, and the second run below shows that afterwards only
  // a device already in DFU mode is taken.
  EXPECT_EQ(dfu_settings().vendor, 0x10000);
  EXPECT_EQ(dfu_settings().product, 0x10000);

  // A second run-time device is no longer accepted.
  bed(config);
  EXPECT_EQ(dfu_main(path.c_str()), DFU_EX_IOERR);
  EXPECT_EQ(counters().detaches, 0u);
}

// The device never reattaches after the detach; the engine returns DFU_EX_IOERR with no device
// node left open.
TEST_F(DfuEngine, ADeviceThatDoesNotComeBackAfterTheDetachGives74) {
  LoaderConfig config;
  config.startInRuntime = true;
  config.faults.noReturnAfterDetach = true;
  bed(config);
  EXPECT_EQ(dfu_main(image({{kFlash, pattern(10, 19)}}, 0x0483, 0x5740).c_str()), DFU_EX_IOERR);
  EXPECT_EQ(counters().detaches, 1u);
  EXPECT_EQ(openNodes(bed_->root()), 0);
}

// downloadDFU clears the erased flag once, when it starts; with every attempt failing before any
// erase, the flag set by hand ends up false.
TEST_F(DfuEngine, DownloadDfuClearsTheErasedFlagOnceAndKeepsItAcrossAttempts) {
  LoaderConfig config;
  config.transferSize = 0;  // every attempt fails before erasing
  bed(config);
  dfu_global::memoryWasErased = true;
  Updater::FirmwareUpdater updater;
  const std::string path = image({{kFlash, pattern(10, 20)}});
  EXPECT_EQ(updater.downloadDFU(path), Updater::FirmwareUpdater::kResultFailed);
  EXPECT_FALSE(dfu_global::memoryWasErased);

  // The first attempt starts erasing and gets stuck; the device is then gone
  // for the other two. The flag still says that the flash was touched.
  LoaderConfig stuck;
  stuck.faults.stuckBusyPolls = 1000000;
  bed(stuck);
  bool unplugged = false;
  // Replaces the fixture's sink but still appends to trace_, and unplugs the bed only at the first
  // stuck message.
  Trace::setSink([this, &unplugged](std::string_view t) {
    trace_ += t;
    if (!unplugged && t.find("Device stuck after special command request") != std::string_view::npos) {
      unplugged = true;
      bed_->unplug();
    }
  });
  EXPECT_EQ(updater.downloadDFU(path), Updater::FirmwareUpdater::kResultFailed);
  EXPECT_TRUE(unplugged);
  // The first attempt started erasing before it got stuck, and the later attempts do not clear
  // that.
  EXPECT_TRUE(dfu_global::memoryWasErased);
  // The failure text comes from the last attempt, which found no device.
  EXPECT_EQ(updater.lastFailure().text(), "no DFU capable USB device found in 11 probes");
  // An empty path gives kResultFailed without throwing.
  EXPECT_EQ(updater.downloadDFU(""), Updater::FirmwareUpdater::kResultFailed);
}

// Plain DFU with 1024-byte transfers: 20000 bytes go as 19 full blocks and one of 544 bytes. The
// loader manifests once, and the trace must show copying, then the reset, then "Done!".
TEST_F(DfuEngine, APlainDfuLoaderTakesTheBlocksInOrderManifestsAndIsReset) {
  LoaderConfig config;
  config.dfuse = false;
  config.transferSize = 1024;
  bed(config);
  const auto data = pattern(20000, 21);  // 20 blocks over two pages
  DfuEmu::SuffixSpec suffix;
  suffix.idVendor = 0x0483;
  suffix.idProduct = 0xDF11;
  suffix.bcdDFU = 0x0100;
  ASSERT_EQ(dfu_main(folder_.write("plain.dfu", DfuEmu::withSuffix(data, suffix)).c_str()), 0) << dfu_global::lastFailure().text();
  EXPECT_EQ(flash(kFlash, data.size()), data);
  const auto c = counters();
  EXPECT_EQ(c.manifests, 1u);
  EXPECT_EQ(c.erasedPages, (std::vector<uint32_t>{0x08000000, 0x08004000}));
  const size_t copy = trace_.find("Copying data from PC to DFU device\n");
  const size_t reset = trace_.find("Resetting USB to switch back to runtime mode\n");
  const size_t done = trace_.find("Done!\n");
  EXPECT_TRUE(copy < reset && reset < done && done != std::string::npos) << trace_;
}

// The controller without a scanner: no pedal is ever found.
class NoPedalController : public Updater::FwUpdateViewController {
 protected:
  // Always returns no device, so doDFUUpdate cannot find a pedal; the scanner hooks do nothing.
  std::shared_ptr<Updater::DeviceInfo> findDeviceByESN(const std::vector<uint8_t>&) override { return nullptr; }
  void scannerReset() override {}
  void scannerPause() override {}
  void scannerResume() override {}
};

TEST_F(DfuEngine, TheControllerNamesAMissingPedalAndAnEmptyFileName) {
  NoPedalController controller;
  Updater::DFUData dfu;
  dfu.path = "/nowhere.dfu";
  // Fails with a failure of the Pedal kind for the ESN {'1'}.
  EXPECT_FALSE(controller.doDFUUpdate({'1'}, dfu));
  EXPECT_EQ(controller.lastFailure().text(), "the pedal was not found");
  EXPECT_EQ(controller.lastFailure().what(), Updater::Failure::What::Pedal);
  // An empty file name returns 0 and records its own text instead of throwing.
  EXPECT_EQ(controller.downloadDFU(""), 0);
  EXPECT_EQ(controller.lastFailure().text(), "no DFU image was given");
  // An unreadable file is thrown at once, not tried three times.
  try {
    controller.downloadDFU("/nowhere.dfu");
    FAIL() << "no error for a missing file";
  } catch (const dfu_error& e) {
    EXPECT_STREQ(e.what(), "/nowhere.dfu: cannot open: No such file or directory");
  }
  // The thrown text is also kept as the controller's last failure.
  EXPECT_EQ(controller.lastFailure().text(), "/nowhere.dfu: cannot open: No such file or directory");
}

}  // namespace
