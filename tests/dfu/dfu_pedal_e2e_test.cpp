// The whole pedal 1304: MIDI through the simulator on the test JACK server,
// its DFU loader on the emulated USB bus. The program runs under the umockdev
// preload library (UnderUmockdev.cpp), and so does 'velorin-update install',
// which inherits it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DfuEngine.h"
#include "DfuTestFiles.h"
#include "Firmware.h"
#include "JackServer.h"
#include "LoaderImage.h"
#include "PedalConfig.h"
#include "PedalDfuLink.h"
#include "RunProgram.h"
#include "SimHost.h"
#include "Transport.h"
#include "discovery/DeviceInfo.h"
#include "discovery/DeviceScanner.h"
#include "programming/FwUpdateViewController.h"
#include "protocol/HexUtil.h"

namespace {

// velorin-update with args, as a user runs it.
velorin::test::ProgramRun velorinUpdate(const std::vector<std::string>& args, const std::string& folder) {
  // The program path goes first and the caller's arguments follow in their order, so argv matches
  // a command line such as "velorin-update install --wait 20 …". The folder is passed on to
  // runProgram unchanged.
  std::vector<std::string> all{VELORIN_UPDATE_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return velorin::test::runProgram(all, folder);
}

class DfuPedal : public ::testing::Test {
 protected:
  // Every test needs the test JACK server. When it cannot be used, the test stops here and prints
  // the text that useJackServer wrote.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(velorin::test::useJackServer(&error)) << error;
  }
  // The scanner is the process-wide Instance(), so its daemon is stopped and reset here to keep
  // one test's scanning from reaching the next. link_ was built on *host_, so it is released
  // before the host it refers to is stopped and destroyed.
  void TearDown() override {
    Updater::DeviceScanner::Instance()->killDemon();
    Updater::DeviceScanner::Instance()->reset();
    link_.reset();
    if (host_) host_->stop();
    host_.reset();
  }

  // Each text is parsed with its position as the pedal index, so the first text becomes pedal 0.
  // An ASSERT in this void helper only returns from start(), so a test that calls it keeps running
  // after a parse or start failure.
  void start(const std::vector<std::string>& pedals) {
    std::vector<PedalSim::PedalConfig> configs;
    for (size_t i = 0; i < pedals.size(); ++i) {
      PedalSim::PedalConfig c;
      std::string why;
      ASSERT_TRUE(PedalSim::parsePedal(pedals[i], static_cast<int>(i), c, why)) << why;
      configs.push_back(c);
    }
    // The parsed configs are kept so that esnText can read the serial numbers the pedals were
    // started with.
    configs_ = configs;
    host_ = std::make_unique<PedalSim::SimHost>(configs, PedalSim::makeMidiTransport());
    std::string error;
    ASSERT_TRUE(host_->start(&error)) << error;
    // The DFU link serves pedal 0 only, so every test that uses link_ puts its DFU pedal first.
    link_ = std::make_unique<DfuEmu::PedalDfuLink>(*host_, 0);
  }

  std::string esnText(int index) {
    // at() throws for an index past the pedals given to start().
    const MidiBytes& e = configs_.at(static_cast<size_t>(index)).esn;
    return HexString::make_hex_string(e.begin(), e.end(), true, false);
  }

  // This reads the pedal's config as the simulator holds it now, for example the boot version
  // after a loader download. configs_ still holds what the pedal was started with.
  PedalSim::PedalConfig now(int index) {
    PedalSim::PedalConfig c;
    host_->withPedal(index, [&c](PedalSim::PedalEngine& e) { c = e.config(); });
    return c;
  }

  // The file is built for the type and version and written into the test folder under the
  // firmware's own file name. EXPECT is used rather than ASSERT, so the path is returned even when
  // a step failed.
  std::string sysex(const std::string& version, const char* type = "1304") {
    PedalSim::Fw::FirmwareSpec spec;
    EXPECT_TRUE(PedalSim::findType(type, spec.type));
    EXPECT_TRUE(PedalSim::Version::parse(version, spec.version));
    // fromBoot is set only for types that do not program from their user code.
    spec.fromBoot = !spec.type.programsInUserCode();
    const PedalSim::Fw::Firmware fw = PedalSim::Fw::build(spec);
    std::string error;
    const std::string path = folderPath() + "/" + fw.fileName;
    EXPECT_TRUE(PedalSim::Fw::writeFile(path, fw.messages, &error)) << error;
    return path;
  }

  // The image is written into the test folder under the name that loaderImageName gives for v, and
  // its path is returned. For example, {1, 25, false} is the loader that the tests later expect as
  // boot 1.25.
  std::string loaderImage(const DfuEmu::LoaderVersion& v, uint32_t size = 20000) {
    return folder_.write(DfuEmu::loaderImageName("Brenno", v), DfuEmu::loaderImageFile(v, size, 7));
  }

  std::string folderPath() const { return folder_.path(); }

  TempFolder folder_;
  std::vector<PedalSim::PedalConfig> configs_;
  std::unique_ptr<PedalSim::SimHost> host_;
  std::unique_ptr<DfuEmu::PedalDfuLink> link_;
};

TEST_F(DfuPedal, InstallTakesThePedalThroughItsLoaderAndItsFirmware) {
  // Pedal 0 has a boot version and pedal 1 has none, so the same image is first tried on the pedal
  // without a loader.
  start({"type=1304 version=1.00 boot=1.10", "type=1303 version=1.00"});
  const std::string image = loaderImage({1, 25, false});
  const std::string firmware = sysex("1.30");

  // Refused for another pedal before anything is sent.
  velorin::test::ProgramRun r = velorinUpdate({"install", "--wait", "20", "--esn", esnText(1), image}, folderPath());
  // Status 4 comes with the "has no DFU loader" text, and no download is started.
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("has no DFU loader"), std::string::npos) << r.err;

  r = velorinUpdate({"install", "--wait", "20", "--esn", esnText(0), image, firmware}, folderPath());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Erase 100%"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Download 100%"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("version 1.30"), std::string::npos) << r.out;
  // Exactly one image was started, the loader's. The firmware then goes over MIDI.
  EXPECT_EQ(link_->imagesStarted(), 1);
  const PedalSim::PedalConfig after = now(0);
  // The pedal started with boot 1.10, and the image written above carries 1.25.
  EXPECT_EQ(after.boot.major, 1);
  EXPECT_EQ(after.boot.minor, 25);
  // The mode starts on the opposite of the expected value, so the check fails if withPedal never
  // runs the lambda.
  PedalSim::Mode mode = PedalSim::Mode::Dfu;
  host_->withPedal(0, [&mode](PedalSim::PedalEngine& e) { mode = e.mode(); });
  EXPECT_EQ(mode, PedalSim::Mode::User);
}

TEST_F(DfuPedal, BootUpdateNeedDfuUpdateAndTheReturnInProcess) {
  start({"type=1304 version=1.00 boot=1.10"});
  Updater::DeviceScanner& scanner = *Updater::DeviceScanner::Instance();
  scanner.reset();
  scanner.startDemon();
  // The scanner keeps a serial number as its hex text.
  const std::string esnHex = esnText(0);
  // The bytes are the characters of the hex text, not the decoded serial number.
  const std::vector<uint8_t> esn(esnHex.begin(), esnHex.end());
  std::shared_ptr<Updater::DeviceInfo> pedal = scanner.findDeviceByESN(esn, 40);
  ASSERT_TRUE(pedal) << "the pedal was not found on MIDI";
  // As the update flow does: only the update talks to the pedal.
  scanner.pause();

  Updater::FwUpdateViewController controller;
  // 1.25 is newer than the pedal's boot 1.10, so an update is needed. An equal version, 1.10,
  // needs none.
  EXPECT_TRUE(controller.checkIsBootUpdateNeed(pedal, {1, 25, false}));
  EXPECT_FALSE(controller.checkIsBootUpdateNeed(pedal, {1, 10, false}));

  std::vector<float> progress;
  DFUProgressController::shared() = [&progress](float v) { progress.push_back(v); };
  Updater::DFUData dfu;
  dfu.path = loaderImage({1, 25, false});
  ASSERT_TRUE(controller.doDFUUpdate(esn, dfu)) << controller.lastFailure().text();
  DFUProgressController::shared() = nullptr;
  EXPECT_FALSE(progress.empty());
  // The last value reported is 1.0, the download finished.
  EXPECT_FLOAT_EQ(progress.back(), 1.0f);

  // Back on MIDI with the new loader version.
  scanner.reset();
  scanner.resume();
  pedal = scanner.findDeviceByESN(esn, 40);
  ASSERT_TRUE(pedal) << "the pedal did not come back after the download";
  scanner.pause();
  EXPECT_FALSE(controller.checkIsBootUpdateNeed(pedal, {1, 25, false}));
  // The count is still 1, so rediscovery on MIDI started no second image.
  EXPECT_EQ(link_->imagesStarted(), 1);

  // A corrupt image: the download itself is fine, but the loader finds no
  // whole image and the pedal stays in its loader.
  auto bytes = DfuEmu::loaderImageFile({1, 26, false}, 20000, 8);
  bytes[bytes.size() - 100] ^= 0xFF;  // inside the element's body; the suffix CRC is made anew
  // The last 16 bytes, the old suffix, are dropped, and a new suffix is appended over the altered
  // bytes. Its CRC therefore matches and the download is accepted.
  bytes = DfuEmu::withSuffix(std::vector<uint8_t>(bytes.begin(), bytes.end() - 16), {0xFFFF, 0xDF11, 0x0483});
  dfu.path = folder_.write("Brenno_0126_fwb.dfu", bytes);
  // The download returns true even though the image is corrupt. The failure shows only in the
  // pedal's mode below.
  ASSERT_TRUE(controller.doDFUUpdate(esn, dfu)) << controller.lastFailure().text();
  // Gives the loader time to check the image before the mode is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  PedalSim::Mode mode = PedalSim::Mode::User;
  host_->withPedal(0, [&mode](PedalSim::PedalEngine& e) { mode = e.mode(); });
  EXPECT_EQ(mode, PedalSim::Mode::Dfu);
  // The count stays at 1: the corrupt image is never started.
  EXPECT_EQ(link_->imagesStarted(), 1);
}

TEST_F(DfuPedal, AFailedDownloadAfterErasingNeedsRecoveryAndTheSameInstallRecovers) {
  start({"type=1304 version=1.00 boot=1.10"});
  // An erase error is set at that address, so the install fails after erasing has begun.
  link_->bed().with([](DfuEmu::DfuLoader& l) {
    l.faults().errorAt = 0x08004000;
    l.faults().errorStatus = DFU_STATUS_errERASE;
  });
  const std::string image = loaderImage({1, 25, false});
  const std::string firmware = sysex("1.30");
  velorin::test::ProgramRun r = velorinUpdate({"install", "--wait", "8", "--esn", esnText(0), image, firmware}, folderPath());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("the DFU download failed: erase failed at 0x08004000: device status errERASE\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("needs recovery"), std::string::npos) << r.err;
  // The pedal is expected to wait in its loader; the initial User makes the check fail if
  // withPedal never runs the lambda.
  PedalSim::Mode mode = PedalSim::Mode::User;
  host_->withPedal(0, [&mode](PedalSim::PedalEngine& e) { mode = e.mode(); });
  ASSERT_EQ(mode, PedalSim::Mode::Dfu) << "the pedal waits in its loader";

  // The flash behaves again; the pedal is off MIDI, in its loader.
  link_->bed().with([](DfuEmu::DfuLoader& l) { l.faults().errorAt.reset(); });
  r = velorinUpdate({"install", "--wait", "8", "--esn", esnText(0), image, firmware}, folderPath());
  EXPECT_EQ(r.status, 0) << r.err;
  // The pedal is off MIDI, so the second install has to find it in its DFU loader.
  EXPECT_NE(r.err.find("looking for it in its DFU loader"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("version 1.30"), std::string::npos) << r.out;
  // The boot minor 25 shows that the loader image was written on the second run.
  EXPECT_EQ(now(0).boot.minor, 25);
}

}  // namespace
