// The update state machine and the family 0x12 procedure against a scripted
// pedal that follows mode changes; the scanner is the pedal itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "FakePedal.h"

using namespace Updater;
using velorin::test::FakePedal;
using velorin::test::hex;
using velorin::test::makeFirmware;
using velorin::test::PedalController;
using velorin::test::TempDir;
using velorin::test::TraceCapture;

namespace {

// Runs the pedal update controller against a scripted fake pedal that changes mode when told to,
// and checks what reaches the pedal and what the user is told. ControllerTest starts each test
// with a family 0x13 pedal in user code and a controller bound to it. A run's result is read from
// several places: the mode commands picked out by isLoader and isReset from everything the pedal
// received, the firmware messages, the scanner steps the controller records in events, the status
// texts and the failure text. VentrixTest drives the family 0x12 procedure through its progress
// callback. The last two tests check the boot-code version comparison and two string and vector
// helpers.
bool isLoader(const MidiBytes& m) { return m.size() > 7 && m[6] == 0x1C; }
// The size check keeps index 6 in range and demands at least one byte after the command byte.
bool isReset(const MidiBytes& m) { return m.size() > 7 && m[6] == 0x1B; }

// Keeps the received order, so a test compares the sequence of mode switches while firmware and
// query traffic are left out.
std::vector<MidiBytes> modeCommands(const std::vector<MidiBytes>& received) {
  std::vector<MidiBytes> out;
  for (const MidiBytes& m : received)
    if (isLoader(m) || isReset(m)) out.push_back(m);
  return out;
}

// Each test gets a fresh temporary directory, pedal, controller, status list and trace capture, so
// no state is carried from one test to the next.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The progress value is dropped. Statuses keep every text in order, so tests can check the
    // last one or look for one anywhere.
    controller.setProgrammerStatusCallback(
        [this](std::string text, float) { statuses.push_back(text); });
  }
  bool runLocal(const std::vector<std::string>& files) {
    DFUData dfu;
    // A fresh DFUData for each run, with the fixture pedal's own serial.
    return controller.doLocalUpdate(pedal.esn, files, dfu);
  }
  bool runServer(const std::vector<std::string>& files) {
    DFUData dfu;
    return controller.doServerUpdate(pedal.esn, files, dfu);
  }
  // Firmware programmed from boot code: byte 5 has 0x40 set.
  std::string bootFile(const std::string& name, int data = 3) {
    // Pid 0x43 is 0x03 with 0x40 set. With the default of 3, the file holds begin, erase and three
    // data messages: five firmware messages.
    return dir.write(name, makeFirmware(0x13, 0x43, data));
  }

  TempDir dir;
  FakePedal pedal{0x13, 0x03};  // Kesmet: boot code 1343, back to user with 1C 03
  // Declared after pedal on purpose, because members are built in declaration order; moving it
  // above pedal would bind the controller to a pedal not yet constructed.
  PedalController controller{pedal};
  std::vector<std::string> statuses;
  TraceCapture trace;
};

// The absent pedal makes the run fail after the files are sorted. The _fwu names come first, D
// ahead of B, and then A_fwd and C as given; nothing was sent to the pedal.
TEST_F(ControllerTest, UserCodeFilesAreProgrammedFirstTheOthersInTheirOrder) {
  pedal.present = false;
  EXPECT_FALSE(runLocal({"/f/A_fwd.syx", "/f/B_fwu.syx", "/f/C.syx", "/f/D_fwu.syx"}));
  EXPECT_EQ(controller.localSrcFiles(),
            (std::vector<std::string>{"/f/D_fwu.syx", "/f/B_fwu.syx", "/f/A_fwd.syx", "/f/C.syx"}));
  EXPECT_TRUE(pedal.received().empty());
}

TEST_F(ControllerTest, LocalUpdateGoesToBootCodeProgramsAndReturnsToUserCode) {
  const std::string file = bootFile("Kesmet_fwu.syx");
  ASSERT_TRUE(runLocal({file})) << controller.lastFailure().text();
  EXPECT_FALSE(pedal.inBoot);
  // In user code the loader selection 1C 02 and the reset carry pid 03. Once restarted, the pedal
  // answers as pid 43 and gets 1C 03 and the same reset back to user code.
  EXPECT_EQ(modeCommands(pedal.received()),
            (std::vector<MidiBytes>{hex("F0 00 2B 5E 13 03 1C 02 F7"), hex("F0 00 2B 5E 13 03 1B 09 58 F7"),
                                    hex("F0 00 2B 5E 13 43 1C 03 F7"), hex("F0 00 2B 5E 13 43 1B 09 58 F7")}));
  // begin, erase, 3 data; the gender message is not sent.
  EXPECT_EQ(pedal.firmwareReceived().size(), 5u);
  // Each restart is followed by reset, bus, resume, find and pause of the scanner; the first find
  // and bus belong to the switch itself.
  EXPECT_EQ(controller.events,
            (std::vector<std::string>{"find", "bus",                                // the switch's own
                                      "reset", "bus", "resume", "find", "pause",    // after GotoBoot
                                      "reset", "bus", "resume", "find", "pause"}));  // after GotoUser
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "Finishing");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Programming 100%"), statuses.end());
  EXPECT_EQ(controller.state(), FwUpdateViewController::State::CompleteLocalUpdate);
  EXPECT_EQ(controller.lastFailure().text(), "");
}

TEST_F(ControllerTest, FailedProgrammingStillReturnsThePedalButFailsTheRun) {
  // The fake refuses with status 02 from its third answer on. The expected text shows the first
  // firmware message is the one refused, yet the final reset still returns the pedal.
  pedal.ackStatus = [](int n) { return n >= 3 ? 0x02 : 0x00; };
  EXPECT_FALSE(runLocal({bootFile("Kesmet_fwu.syx")}));
  EXPECT_FALSE(pedal.inBoot);
  EXPECT_EQ(modeCommands(pedal.received()).back(), hex("F0 00 2B 5E 13 43 1B 09 58 F7"));
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Write failed"), statuses.end());
  // The programmer's reason reaches the controller's error text.
  EXPECT_EQ(controller.lastFailure().text(), "Kesmet_fwu.syx: firmware message 1 of 5 refused by the pedal (status 02)");
}

TEST_F(ControllerTest, CancelBeforeProgrammingFailsAndStillReturnsThePedal) {
  // The cancel comes while the pedal restarts into its boot code.
  controller.beforeFind = [this](int search) {
    if (search == 2) controller.cancel();
  };
  EXPECT_FALSE(runLocal({bootFile("Kesmet_fwu.syx")}));
  EXPECT_TRUE(pedal.firmwareReceived().empty());
  EXPECT_FALSE(pedal.inBoot);
  EXPECT_EQ(controller.lastFailure().text(), "cancelled");
}

TEST_F(ControllerTest, CancelDuringProgrammingFails) {
  std::vector<std::string> notices;
  controller.setCancelCallback([&](std::string text) { notices.push_back(text); });
  // The callback gets the running count of firmware messages, so exactly two arrive before the
  // cancel takes hold.
  pedal.onFirmware = [this](int n) {
    if (n == 2) controller.cancel();
  };
  EXPECT_FALSE(runLocal({bootFile("Kesmet_fwu.syx", 10)}));
  EXPECT_EQ(pedal.firmwareReceived().size(), 2u);
  ASSERT_EQ(notices.size(), 1u);
  // An rfind at position 0 is a starts-with check; text after the count is not pinned down.
  EXPECT_EQ(notices[0].rfind("CANCEL! msgSentCnt: 2", 0), 0u) << notices[0];
  EXPECT_FALSE(pedal.inBoot);
  EXPECT_EQ(controller.lastFailure().text(), "cancelled");
}

TEST_F(ControllerTest, APedalThatIgnoresTheLoaderIsNotProgrammedBlind) {
  // The pedal stays in user code, and the controller must notice that before it programs anything.
  pedal.ignoreLoader = true;
  EXPECT_FALSE(runLocal({bootFile("Kesmet_fwu.syx")}));
  EXPECT_TRUE(pedal.firmwareReceived().empty());
  EXPECT_EQ(controller.lastFailure().text(), "the pedal did not enter its boot code");
  // The step that noticed it is named in the trace, not to the user.
  EXPECT_TRUE(trace.contains("BeginLocalUpdate: device did not enter boot code \n")) << trace.text();
}

TEST_F(ControllerTest, APedalThatDoesNotComeBackFailsTheRun) {
  // Gone after its first restart: the run cannot go on in boot code.
  pedal.vanishAfterReset = true;
  EXPECT_FALSE(runLocal({bootFile("Kesmet_fwu.syx")}));
  EXPECT_EQ(controller.lastFailure().text(), "the pedal did not come back after its restart");
  EXPECT_EQ(controller.lastFailure().what(), Failure::What::Pedal);
  EXPECT_TRUE(trace.contains("BeginLocalUpdate: deviceInfo == nullptr \n")) << trace.text();

  // Gone after the final restart only: programming worked, the run fails.
  FakePedal late(0x13, 0x03);
  PedalController lateController(late);
  late.onFirmware = [&late](int n) {
    // Message 5 is the last of begin, erase and three data messages, so the pedal disappears only
    // at the final restart.
    if (n == 5) late.vanishAfterReset = true;
  };
  DFUData dfu;
  EXPECT_FALSE(lateController.doLocalUpdate(late.esn, {bootFile("b_fwu.syx")}, dfu));
  EXPECT_EQ(late.firmwareReceived().size(), 5u);
  EXPECT_EQ(lateController.lastFailure().text(), "the pedal did not come back after its restart");
  EXPECT_TRUE(trace.contains("CompleteLocalUpdate: deviceInfo == nullptr \n")) << trace.text();
}

TEST_F(ControllerTest, AStuckPedalInBootCodeIsRecovered) {
  pedal.inBoot = true;
  // Starting in boot code, the run skips the loader switch: only the pid 43 return pair is sent,
  // but the pedal is still found three times.
  ASSERT_TRUE(runLocal({bootFile("Kesmet_fwu.syx")})) << controller.lastFailure().text();
  // No second switch to boot code, but the pedal is looked up again anyway.
  EXPECT_EQ(modeCommands(pedal.received()),
            (std::vector<MidiBytes>{hex("F0 00 2B 5E 13 43 1C 03 F7"), hex("F0 00 2B 5E 13 43 1B 09 58 F7")}));
  EXPECT_EQ(std::count(controller.events.begin(), controller.events.end(), "find"), 3);
  EXPECT_FALSE(pedal.inBoot);
}

TEST_F(ControllerTest, APedalWithoutBootCodeIsProgrammedWhereItIs) {
  // Firmware 0x41 for a 0x17/0x01 pedal is written without switching to boot code. The only mode
  // command is the reset 1B 02 00, and there are two lookups.
  FakePedal fennick(0x17, 0x01);
  PedalController fennickController(fennick);
  DFUData dfu;
  ASSERT_TRUE(fennickController.doLocalUpdate(
      fennick.esn, {dir.write("Fennick_fwu.syx", makeFirmware(0x17, 0x41, 3))}, dfu));
  // Only the programmer's closing reset, no loader selection.
  EXPECT_EQ(modeCommands(fennick.received()),
            std::vector<MidiBytes>{hex("F0 00 2B 5E 17 01 1B 02 00 F7")});
  EXPECT_EQ(std::count(fennickController.events.begin(), fennickController.events.end(), "find"), 2);
}

TEST_F(ControllerTest, LocalRunsThatCannotStartNameTheirReason) {
  struct Case {
    std::vector<std::string> files;
    bool pedalInBoot;
    const char* step;    // the trace line naming the step that refused
    const char* reason;  // what the user reads
  };
  const std::string userFw = dir.write("u_fwu.syx", makeFirmware(0x13, 0x03, 2));
  const std::string dfuWithSysex = dir.write("image.dfu", makeFirmware(0x13, 0x43, 1));
  const std::string emptyDfu = dir.writeBytes("empty.dfu", {});
  const std::string tiny = dir.writeBytes("tiny_fwu.syx", hex("F0 00 2B 5E F7"));
  // The empty .dfu fails on empty data rather than on its extension, while image.dfu with SysEx
  // content fails on the extension: emptiness is checked first. The missing file reads like an
  // empty one.
  const Case cases[] = {
      {{}, false, "StartLocalUpdate: _localSrcFiles.size() == 0 ", "no firmware file was given"},
      {{""}, false, "StartLocalUpdate: _localSrcFiles[0].size() == 0", "the first firmware file has no name"},
      {{dir.path() + "/missing.syx"}, false, "StartLocalUpdate: firstFileData.size() == 0",
       "missing.syx: the firmware file is empty or holds no SysEx messages"},
      {{tiny}, false, "StartLocalUpdate: firstFileData[0].size() < 6",
       "tiny_fwu.syx: the first message of the firmware file is too short (5 bytes)"},
      {{dfuWithSysex}, false, "StartLocalUpdate: extension == .dfu",
       "image.dfu: a DFU image cannot be installed as a SysEx firmware file"},
      {{emptyDfu}, false, "StartLocalUpdate: firstFileData.size() == 0",
       "empty.dfu: the firmware file is empty or holds no SysEx messages"},
      {{userFw}, true, "StartLocalUpdate: This update requires the device to be in UserCode",
       "u_fwu.syx: this firmware file needs the pedal running its normal firmware, not its boot code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // A capture for each case, so a step line left by an earlier case cannot satisfy a later one.
    TraceCapture steps;
    FakePedal p(0x13, 0x03, c.pedalInBoot);
    PedalController run(p);
    DFUData dfu;
    EXPECT_FALSE(run.doLocalUpdate(p.esn, c.files, dfu));
    EXPECT_EQ(run.lastFailure().text(), c.reason);
    EXPECT_TRUE(steps.contains(std::string(c.step) + "\n")) << steps.text();
    // No case sends anything to the pedal, the boot-code refusal included.
    EXPECT_TRUE(p.received().empty());
  }
}

TEST_F(ControllerTest, ServerUpdateProgramsTheRepositoryFiles) {
  ASSERT_TRUE(runServer({bootFile("Kesmet_0125_fwu.syx")})) << controller.lastFailure().text();
  EXPECT_EQ(pedal.firmwareReceived().size(), 5u);
  EXPECT_FALSE(pedal.inBoot);
  // A server run starts with bus rather than find, unlike the local run above.
  EXPECT_EQ(controller.events.front(), "bus");
  EXPECT_EQ(controller.state(), FwUpdateViewController::State::UpdateToLatestVersion_Complete);
}

// The scanner starts looking as soon as it is reset; it is reset only once
// the restart the pedal was told to make (1B 09 58: 1240 ms) is over, or its
// first look would miss the pedal.
TEST_F(ControllerTest, ServerUpdateLooksForThePedalOnlyOnceItsRestartIsOver) {
  // Sleeps are recorded in events instead of waited out, so their order against scanner resets can
  // be checked without delay.
  controller.setSleepFunction([this](int ms) { controller.events.push_back("sleep " + std::to_string(ms)); });
  ASSERT_TRUE(runServer({bootFile("Kesmet_0125_fwu.syx")})) << controller.lastFailure().text();
  const auto& events = controller.events;
  int resets = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] != "reset") continue;
    ++resets;
    // Back to the pause before the reset command (500 ms after the loader
    // selection): everything slept since then.
    int slept = 0;
    // Walks back from the reset to the nearest 500 ms pause and adds up every sleep in between.
    // Testing j-- > 0 stops at index 0 without letting the unsigned index wrap.
    for (size_t j = i; j-- > 0 && events[j] != "sleep 500";)
      if (events[j].rfind("sleep ", 0) == 0) slept += std::stoi(events[j].substr(6));
    EXPECT_GE(slept, 1240) << "scanner reset " << resets;
  }
  // One scanner reset for the restart into boot code and one for the restart back to user code.
  EXPECT_EQ(resets, 2);
}

TEST_F(ControllerTest, ServerUpdateFailuresAreFailures) {
  EXPECT_FALSE(runServer({}));
  EXPECT_EQ(controller.lastFailure().text(), "the latest version has no firmware files");
  EXPECT_TRUE(pedal.received().empty());

  // Every answer is refused with 01, so the first firmware message fails, and the pedal must still
  // be taken out of boot code.
  pedal.ackStatus = [](int) { return 0x01; };
  EXPECT_FALSE(runServer({bootFile("Kesmet_0125_fwu.syx")}));
  EXPECT_FALSE(pedal.inBoot);
  EXPECT_EQ(controller.lastFailure().text(), "Kesmet_0125_fwu.syx: firmware message 1 of 5 refused by the pedal (status 01)");

  // A file whose name gives no complete protocol stops before it is sent.
  pedal.ackStatus = [](int) { return 0x00; };
  // Counts are compared before and after because the earlier runs already left messages in the
  // pedal's record; kesmet.syx lacks the _fwu ending.
  const size_t before = pedal.firmwareReceived().size();
  EXPECT_FALSE(runServer({bootFile("kesmet.syx")}));
  EXPECT_EQ(pedal.firmwareReceived().size(), before);
}

// What the user reads names the pedal, its files and what went wrong, never
// the code that noticed it: every failure the controller can be brought to
// cheaply is checked for code words.
TEST_F(ControllerTest, NoFailureTextNamesTheCode) {
  // A space follows "<" so the check catches comparisons without flagging other uses of the
  // character. Every entry names a test, step or member of the code.
  const char* const codeWords[] = {"==", "!=", "nullptr", "()", "< ", ".size", "deviceInfo", "deviceInterface",
                                   "_localSrcFiles", "firstFileData", "doDFUUpdate", "downloadDFU",
                                   "programLocalFile", "updateDeviceFirmware", "StartLocalUpdate",
                                   "BeginLocalUpdate", "LocalUpdate_", "UpdateToLatestVersion", "UserCode"};
  const std::string userFw = dir.write("u_fwu.syx", makeFirmware(0x13, 0x03, 2));
  const std::string tiny = dir.writeBytes("tiny_fwu.syx", hex("F0 00 2B 5E F7"));
  const std::string image = dir.write("image.dfu", makeFirmware(0x13, 0x43, 1));
  struct Path {
    const char* what;
    std::function<bool(FakePedal&, PedalController&)> run;
  };
  // The file list is captured by value, so each closure keeps its own copy after the argument
  // vector is gone.
  const auto local = [](std::vector<std::string> files) {
    return [files](FakePedal& p, PedalController& c) {
      DFUData dfu;
      return c.doLocalUpdate(p.esn, files, dfu);
    };
  };
  const auto server = [](std::vector<std::string> files) {
    return [files](FakePedal& p, PedalController& c) {
      DFUData dfu;
      return c.doServerUpdate(p.esn, files, dfu);
    };
  };
  const std::string boot = bootFile("Kesmet_fwu.syx");
  const Path paths[] = {
      {"no files", local({})},
      {"empty name", local({""})},
      {"missing file", local({dir.path() + "/missing.syx"})},
      {"short first message", local({tiny})},
      {"DFU image as SysEx", local({image})},
      {"user code file in boot code", [&](FakePedal& p, PedalController& c) {
         p.inBoot = true;
         DFUData dfu;
         return c.doLocalUpdate(p.esn, {userFw}, dfu);
       }},
      {"pedal absent", [&](FakePedal& p, PedalController& c) {
         p.present = false;
         return local({boot})(p, c);
       }},
      {"pedal gone after restart", [&](FakePedal& p, PedalController& c) {
         p.vanishAfterReset = true;
         return local({boot})(p, c);
       }},
      {"loader ignored", [&](FakePedal& p, PedalController& c) {
         p.ignoreLoader = true;
         return local({boot})(p, c);
       }},
      {"refused message", [&](FakePedal& p, PedalController& c) {
         p.ackStatus = [](int) { return 0x02; };
         return local({boot})(p, c);
       }},
      {"no repository files", server({})},
      {"empty repository name", server({""})},
      {"DFU without pedal", [](FakePedal& p, PedalController& c) {
         p.present = false;
         DFUData dfu;
         dfu.path = "/nowhere.dfu";
         return c.doDFUUpdate(p.esn, dfu);
       }},
      {"DFU without image", [](FakePedal&, PedalController& c) { return c.downloadDFU("") != 0; }},
      {"family 0x12 without a file", [&](FakePedal& p, PedalController& c) {
         // Passing nullptr for the progress callback checks that the missing file is refused
         // without it.
         return c.doVentrixUpdate(dir.path() + "/none.syx", p.esn, nullptr);
       }},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.what);
    FakePedal p(0x13, 0x03);
    // A fresh pedal and controller for each path, so one path's failure text cannot show up under
    // the next.
    PedalController c(p);
    EXPECT_FALSE(path.run(p, c));
    const std::string text = c.lastFailure().text();
    EXPECT_FALSE(text.empty());
    for (const char* word : codeWords) EXPECT_EQ(text.find(word), std::string::npos) << word << " in: " << text;
  }
}

// ---- family 0x12 ----------------------------------------------------------------------

class VentrixTest : public ::testing::Test {
 protected:
  // A header naming pedal 1201, then `count` firmware messages.
  std::string file(int count, const MidiBytes& header = hex("F0 00 2B 5E 12 01 43 01 00 10 F7")) {
    // Every data message carries its index at byte 11, so the written messages differ. Each call
    // writes the same file name, replacing the previous file.
    std::vector<MidiBytes> messages{header};
    for (int i = 0; i < count; ++i)
      messages.push_back({0xF0, 0x00, 0x2B, 0x5E, 0x42, 0x0C, 0x04, 0x00, 0x00, 0x00, 0x00,
                          static_cast<uint8_t>(i), 0x11, 0x22, 0x00, 0xF7});
    return dir.write("Quenda_0100_fwu.syx", messages);
  }
  bool run(const std::string& path) {
    // Text, progress and flag go into three parallel vectors, one entry per report.
    return controller.doVentrixUpdate(path, pedal.esn, [this](float p, std::string text, bool flag) {
      reports.push_back(text);
      progress.push_back(p);
      flags.push_back(flag);
    });
  }

  TempDir dir;
  FakePedal pedal{0x12, 0x01};
  PedalController controller{pedal};
  std::vector<std::string> reports;
  std::vector<float> progress;
  std::vector<bool> flags;
  TraceCapture trace;
};

TEST_F(VentrixTest, EightMessagesAreWrittenWithRoundedPercentagesAndBootCodeIsLeft) {
  ASSERT_TRUE(run(file(8))) << controller.lastFailure().text();
  // The percentages round half up: 1/8 is 12.5 and shows as 13, and 3/8, 5/8 and 7/8 give 38, 63
  // and 88.
  EXPECT_EQ(reports, (std::vector<std::string>{"Enabling update mode", "Programming", "Programming 13%",
                                               "Programming 25%", "Programming 38%", "Programming 50%",
                                               "Programming 63%", "Programming 75%", "Programming 88%",
                                               "Programming 100%"}));
  EXPECT_TRUE(flags[0]);
  EXPECT_FALSE(flags[1]);
  EXPECT_FLOAT_EQ(progress.back(), 1.0f);
  const auto written = pedal.firmwareReceived();
  ASSERT_EQ(written.size(), 8u);
  // The file's messages hold 00 at byte 8, so the 03 seen here is set by the procedure before it
  // sends them.
  for (const MidiBytes& m : written) EXPECT_EQ(m[8], 0x03);  // "write"
  EXPECT_FALSE(pedal.inBoot);
  // No lookup before programming; the scanner is touched only after boot code is left.
  EXPECT_EQ(controller.events, (std::vector<std::string>{"reset", "resume", "find", "pause"}));
}

TEST_F(VentrixTest, BootControlCommandsInTheFileAreNeverSent) {
  const std::string path = dir.write(
      "q_fwu.syx", {hex("F0 00 2B 5E 12 01 43 01 00 10 F7"), hex("F0 00 2B 5E 42 11 F7"),
                    hex("F0 00 2B 5E 42 0C 04 00 00 00 00 01 F7"), hex("F0 00 2B 5E 42 01 F7"),
                    hex("F0 00 2B 5E 42 0C 04 00 00 00 00 02 F7")});
  // The 42 11 and 42 01 messages inside the file are skipped. Two data messages remain, so the
  // first one reports 50%.
  ASSERT_TRUE(run(path));
  EXPECT_EQ(pedal.firmwareReceived().size(), 2u);
  EXPECT_EQ(reports[2], "Programming 50%");
  // The two commands went out once each, from the procedure itself.
  const auto received = pedal.received();
  EXPECT_EQ(std::count(received.begin(), received.end(), hex("F0 00 2B 5E 42 11 F7")), 1);
  EXPECT_EQ(std::count(received.begin(), received.end(), hex("F0 00 2B 5E 42 01 F7")), 1);
}

TEST_F(VentrixTest, AFileForAnotherPedalIsRefusedBeforeBootCode) {
  // The header names pedal 1202 while the pedal is 1201. The run is refused before any report or
  // message.
  EXPECT_FALSE(run(file(4, hex("F0 00 2B 5E 12 02 43 01 00 10 F7"))));
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(pedal.received().empty());
}

TEST_F(VentrixTest, NothingToWriteLeavesThePedalAndTheScannerAlone) {
  const std::string onlyCommands =
      dir.write("c_fwu.syx", {hex("F0 00 2B 5E 42 11 F7"), hex("F0 00 2B 5E 42 01 F7")});
  EXPECT_FALSE(run(onlyCommands));
  // A file of commands only leaves the scanner untouched. The header-only file and the missing
  // file fail as well, without a report.
  EXPECT_TRUE(controller.events.empty());
  EXPECT_FALSE(run(file(0)));  // the header alone
  EXPECT_FALSE(run(dir.path() + "/missing.syx"));
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(pedal.firmwareReceived().empty());
  EXPECT_FALSE(pedal.inBoot);
}

TEST_F(VentrixTest, AMessageFailingThreeTimesEndsProgrammingAndLeavesBootCode) {
  // Answers from the third on are refused: messages 1 and 2 pass, and message 3 is tried three
  // times, which makes five sends. The last report stays at 2 of 5, that is 40%.
  pedal.ackStatus = [](int n) { return n >= 3 ? 0x01 : 0x00; };
  EXPECT_FALSE(run(file(5)));
  // Two accepted, then three refused attempts of the third message.
  EXPECT_EQ(pedal.firmwareReceived().size(), 5u);
  EXPECT_EQ(reports.back(), "Programming 40%");
  EXPECT_FALSE(pedal.inBoot);
  EXPECT_TRUE(trace.contains("kFUBad\n"));
}

TEST_F(VentrixTest, AnUnansweredExitIsReported) {
  // The pedal does not answer the exit, so the last report names it with progress back at 0.
  pedal.exitAnswers = false;
  EXPECT_FALSE(run(file(2)));
  EXPECT_EQ(reports.back(), "Failed to exit boot code");
  EXPECT_FLOAT_EQ(progress.back(), 0.0f);
}

TEST_F(VentrixTest, CancelStopsBetweenMessagesAndLeavesBootCode) {
  // The cancel is checked between messages, so exactly two are written and boot code is still
  // left.
  pedal.onFirmware = [this](int n) {
    if (n == 2) controller.cancel();
  };
  EXPECT_FALSE(run(file(6)));
  EXPECT_EQ(pedal.firmwareReceived().size(), 2u);
  EXPECT_FALSE(pedal.inBoot);
  EXPECT_EQ(controller.lastFailure().text(), "cancelled");
}

TEST(BootUpdateNeed, ComparesTheBootCodeVersionWithTheImage) {
  struct Case {
    // A reply text or nullptr for silence, paired with the image revision and the expected need
    // for a boot update.
    const char* reply;  // nullptr: no answer
    Version::Revision latest;
    bool needed;
  };
  const Case cases[] = {
      {"F0 00 2B 5E 13 04 32 00 01 00 14 F7", {1, 20, false}, false},  // same
      {"F0 00 2B 5E 13 04 32 00 01 00 14 F7", {1, 21, false}, true},
      {"F0 00 2B 5E 13 04 32 00 01 00 14 F7", {2, 0, false}, true},
      {"F0 00 2B 5E 13 04 32 39 01 00 14 F7", {1, 20, false}, true},   // beta on the pedal
      {"F0 00 2B 5E 13 04 32 00 03 00 01 F7", {2, 5, false}, false},   // image older than the pedal's
      {"F0 00 2B 5E 13 04 32 00 01 F7", {9, 9, false}, false},         // truncated reply
      {nullptr, {9, 9, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply ? c.reply : "silence");
    auto connection = std::make_shared<velorin::test::FakeConnection>();
    const MidiBytes reply = c.reply ? hex(c.reply) : MidiBytes{};
    // Only the exact version query gets the scripted reply; any other request, and the silent
    // case, get no answer.
    connection->setResponder([&](const MidiBytes& request) -> std::vector<MidiBytes> {
      if (request != hex("F0 00 2B 5E 13 04 32 F7") || reply.empty()) return {};
      return {reply};
    });
    auto device = std::make_shared<DeviceInfo>(connection);
    device->fid = 0x13;
    device->pid = 0x04;
    FwUpdateViewController controller;
    EXPECT_EQ(controller.checkIsBootUpdateNeed(device, c.latest), c.needed);
    // The first call on the connection must use a 1000 ms timeout.
    EXPECT_EQ(connection->calls().at(0).timeout, 1000);
  }
}

TEST(UpdateHelpers, HasEndingAndVectorCompare) {
  // The ending must match case for case, and a string shorter than the ending never matches.
  EXPECT_TRUE(hasEnding("a_fwu.syx", "fwu.syx"));
  EXPECT_FALSE(hasEnding("syx", "fwu.syx"));
  EXPECT_FALSE(hasEnding("a_FWU.syx", "fwu.syx"));
  // Vectors count as equal only with the same length and the same elements in order.
  EXPECT_TRUE(vectorCompare({1, 2}, {1, 2}));
  EXPECT_FALSE(vectorCompare({1, 2}, {1, 2, 3}));
  EXPECT_FALSE(vectorCompare({1, 2}, {1, 3}));
}

}  // namespace
