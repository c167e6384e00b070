// The programming loops against a scripted pedal: acknowledgements, retries,
// pacing, progress, cancellation and the run's overall result.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "FakeConnection.h"
#include "discovery/DeviceInfo.h"
#include "discovery/InterfaceFactory.h"
#include "programming/Programmer.h"
#include "protocol/CommandTable.h"

using namespace Updater;
using velorin::test::ackFor;
using velorin::test::FakeConnection;
using velorin::test::hex;
using velorin::test::makeFirmware;
using velorin::test::TempDir;
using velorin::test::TraceCapture;

namespace {

// Firmware messages are those longer than seven bytes whose seventh byte is 0x43. This leaves out
// seven-byte tails and the closing "1B" message.
bool isFirmware(const MidiBytes& m) { return m.size() > 7 && m[6] == 0x43; }

class ProgrammerTest : public ::testing::Test {
 protected:
  // Rebuilds the record around the current fake connection, splitting fidpid into fid and pid.
  // Each test must call this before programDevice.
  void useDevice(uint16_t fidpid) {
    device = std::make_shared<DeviceInfo>(connection);
    device->fid = static_cast<uint8_t>(fidpid >> 8);
    device->pid = static_cast<uint8_t>(fidpid & 0xFF);
    device->deviceInterface = getDeviceInterfaceFromFidPid(fidpid);
  }

  void SetUp() override {
    connection = std::make_shared<FakeConnection>();
    // By default every firmware message is accepted.
    connection->setResponder([](const MidiBytes& request) -> std::vector<MidiBytes> {
      if (isFirmware(request)) return {ackFor(request, 0x00)};
      return {};
    });
    programmer.setSleepFunction([this](int ms) { sleeps.push_back(ms); });
    // Records each status text with its progress so tests can check both the wording and the
    // fractions.
    programmer.setProgrammerStatusCallback([this](std::string text, float progress) {
      statuses.push_back(text);
      progresses.push_back(progress);
    });
    programmer.setCancelCallback([this](std::string text) { cancels.push_back(text); });
  }

  // Keeps only firmware messages, so retry counts are not skewed by the closing reset.
  std::vector<MidiBytes> firmwareSent() {
    std::vector<MidiBytes> out;
    for (const MidiBytes& m : connection->sent())
      if (isFirmware(m)) out.push_back(m);
    return out;
  }

  TempDir dir;
  std::shared_ptr<FakeConnection> connection;
  std::shared_ptr<DeviceInfo> device;
  Programmer programmer;
  std::vector<int> sleeps;
  std::vector<std::string> statuses;
  std::vector<float> progresses;
  std::vector<std::string> cancels;
  // Captures the programmer's trace output for the trace.contains checks.
  TraceCapture trace;
};

TEST_F(ProgrammerTest, NothingToDoIsSuccessWithoutAnyMessage) {
  useDevice(0x1701);
  // An empty list and a list holding only an empty path both succeed with no send at all. A
  // missing file, by contrast, fails the run (see AnUnreadableFileIsSkippedButFailsTheRun).
  EXPECT_TRUE(programmer.programDevice(device, {}));
  EXPECT_TRUE(programmer.programDevice(device, {""}));
  EXPECT_TRUE(connection->sent().empty());
}

TEST_F(ProgrammerTest, UserCodePedalIsProgrammedWithAcknowledgementsThenReset) {
  useDevice(0x1701);
  // Four data messages make six sent messages (begin, erase, four data) plus the tail that is not
  // sent.
  const auto firmware = makeFirmware(0x17, 0x01, 4);
  const std::string file = dir.write("Fennick_fwu.syx", firmware);
  ASSERT_TRUE(programmer.programDevice(device, {file}));

  // Everything but the trailing gender message, each with a 200 ms wait.
  const auto calls = connection->calls();
  ASSERT_EQ(calls.size(), firmware.size());  // firmware less the tail, plus the closing reset
  for (size_t i = 0; i + 1 < firmware.size(); ++i) {
    EXPECT_EQ(calls[i].request, firmware[i]);
    EXPECT_EQ(calls[i].kind, FakeConnection::Kind::Plain);
    EXPECT_EQ(calls[i].timeout, 200);
  }
  // The closing reset carries "02 00". Read as two 7-bit bytes, as with the 0x7F 0x7F example
  // below, that is 2*128+0 = 256, the 256 ms wait.
  EXPECT_EQ(calls.back().request, hex("F0 00 2B 5E 17 01 1B 02 00 F7"));
  EXPECT_EQ(calls.back().kind, FakeConnection::Kind::Free);
  // 50 ms after the file, then the reset's own 256 ms and 250 ms more.
  EXPECT_EQ(sleeps, (std::vector<int>{50, 256, 250}));

  // One status per sent message, so progress moves in sixths: 1/6 shows as 16.6667%, 3/6 as 50%
  // and 6/6 as 100%.
  ASSERT_EQ(statuses.size(), 6u);
  EXPECT_EQ(statuses[0], "Programming 16.6667%");
  EXPECT_EQ(statuses[2], "Programming 50%");
  EXPECT_EQ(statuses.back(), "Programming 100%");
  EXPECT_FLOAT_EQ(progresses.back(), 1.0f);
  EXPECT_TRUE(trace.contains("start load: " + file + "\n"));
}

TEST_F(ProgrammerTest, AMessageSendTwiceFileRunsTwoLoadsPerPass) {
  useDevice(0x1701);
  // The extra 0x20 argument makes the file load twice per pass, as the "Load f17: 1" and "Load
  // f17: 0" traces show. Two loads of four messages give 8, and progress reaches 1.0 twice.
  const std::string file = dir.write("a_fwu.syx", makeFirmware(0x17, 0x01, 2, 0x20));
  ASSERT_TRUE(programmer.programDevice(device, {file}));
  EXPECT_EQ(firmwareSent().size(), 8u);
  EXPECT_EQ(std::count(progresses.begin(), progresses.end(), 1.0f), 2);
  EXPECT_TRUE(trace.contains("Load f17: 1\n"));
  EXPECT_TRUE(trace.contains("Load f17: 0\n"));
}

TEST_F(ProgrammerTest, Family17RestartsTheFileAfterOneMissingAcknowledgement) {
  useDevice(0x1741);
  const auto firmware = makeFirmware(0x17, 0x41, 3);
  const std::string file = dir.write("a_fwu.syx", firmware);
  // The third message of the first run goes unanswered.
  int seen = 0;
  // The counter spans the whole run, so only the third firmware message ever goes unanswered; the
  // restarted run is fully acknowledged.
  connection->setResponder([&](const MidiBytes& request) -> std::vector<MidiBytes> {
    if (!isFirmware(request)) return {};
    return ++seen == 3 ? std::vector<MidiBytes>{} : std::vector<MidiBytes>{ackFor(request, 0)};
  });
  ASSERT_TRUE(programmer.programDevice(device, {file}));
  // 3 messages of the failed run, then the whole file (5 messages) again.
  EXPECT_EQ(firmwareSent().size(), 8u);
  // The fourth firmware message sent is the file's first again, which shows that family 0x17
  // restarts the file rather than repeating one message.
  EXPECT_EQ(firmwareSent()[3], firmware[0]);
  // The run that made up for the failed one leaves no reason behind.
  EXPECT_EQ(programmer.lastFailure().text(), "");
}

TEST_F(ProgrammerTest, Family17GivesUpAfterThreeRunsOfTheFile) {
  useDevice(0x1741);
  const std::string file = dir.write("a_fwu.syx", makeFirmware(0x17, 0x41, 3));
  // Every data message goes unanswered, so each run stops at its first data message. Three runs of
  // three messages give 9.
  connection->setResponder([](const MidiBytes& request) -> std::vector<MidiBytes> {
    if (!isFirmware(request)) return {};
    return request[7] == 0x04 ? std::vector<MidiBytes>{} : std::vector<MidiBytes>{ackFor(request, 0)};
  });
  EXPECT_FALSE(programmer.programDevice(device, {file}));
  // begin, erase, first data message: three times.
  EXPECT_EQ(firmwareSent().size(), 9u);
}

TEST_F(ProgrammerTest, OtherFamiliesRetryEachMessageUpTo25Times) {
  useDevice(0x1343);
  const std::string file = dir.write("a_fwu.syx", makeFirmware(0x13, 0x43, 2));
  int refusals = 0;
  // Refusals are counted across the run. The erase is sent five times in all, so 4 file messages
  // plus 4 repeats give 8.
  connection->setResponder([&](const MidiBytes& request) -> std::vector<MidiBytes> {
    if (!isFirmware(request)) return {};
    // The erase is refused four times, then accepted.
    if (request[7] == 0x03 && refusals < 4) {
      ++refusals;
      return {ackFor(request, 0x01)};
    }
    return {ackFor(request, 0x00)};
  });
  ASSERT_TRUE(programmer.programDevice(device, {file}));
  EXPECT_EQ(firmwareSent().size(), 4u + 4u);
  EXPECT_TRUE(trace.contains("MsgStatus: 0\n"));
  EXPECT_TRUE(trace.contains("MsgStatus: 1\n"));
}

TEST_F(ProgrammerTest, ARefusedMessageFailsBothPassesAndTheRun) {
  useDevice(0x1343);
  const std::string file = dir.write("a_fwu.syx", makeFirmware(0x13, 0x43, 3));
  // Only data message 1 is refused, with status 02. Each pass sends begin, erase and data 0, then
  // 25 attempts of data 1, so two passes send 2*(3+25) = 56 messages.
  connection->setResponder([](const MidiBytes& request) -> std::vector<MidiBytes> {
    if (!isFirmware(request)) return {};
    return {ackFor(request, request[7] == 0x04 && request[10] == 1 ? 0x02 : 0x00)};
  });
  EXPECT_FALSE(programmer.programDevice(device, {file}));
  // Per pass: begin, erase, data 0, then 25 attempts of data 1.
  EXPECT_EQ(firmwareSent().size(), 2u * (3u + 25u));
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Write failed"), 2);
}

TEST_F(ProgrammerTest, AFailedFileIsNotHiddenByALaterSuccessfulOne) {
  useDevice(0x1343);
  // The pedal refuses every message of the first file (product byte 0x42 in
  // its messages) and accepts the second file's.
  const std::string bad = dir.write("a_fwu.syx", makeFirmware(0x13, 0x42, 2));
  const std::string good = dir.write("b_fwu.syx", makeFirmware(0x13, 0x43, 2));
  // Product byte 0x42 marks the bad file. Its failure must still decide the result after the good
  // file succeeds.
  connection->setResponder([](const MidiBytes& request) -> std::vector<MidiBytes> {
    if (!isFirmware(request)) return {};
    return {ackFor(request, request[5] == 0x42 ? 0x01 : 0x00)};
  });
  EXPECT_FALSE(programmer.programDevice(device, {bad, good}));
  // The second file was still programmed, completely.
  EXPECT_EQ(statuses.back(), "Programming 100%");
  EXPECT_EQ(firmwareSent().back(), makeFirmware(0x13, 0x43, 2)[3]);
}

TEST_F(ProgrammerTest, AnUnreadableFileIsSkippedButFailsTheRun) {
  useDevice(0x1701);
  const std::string good = dir.write("a_fwu.syx", makeFirmware(0x17, 0x01, 2));
  // The missing file is skipped and the good one still sends its four messages, but the result is
  // false.
  EXPECT_FALSE(programmer.programDevice(device, {dir.path() + "/missing_fwu.syx", good}));
  EXPECT_EQ(firmwareSent().size(), 4u);

  // Alone it fails too, after the closing message.
  connection->clearCalls();
  EXPECT_FALSE(programmer.programDevice(device, {dir.path() + "/missing_fwu.syx"}));
  // With only the missing file, nothing but the closing reset is sent.
  EXPECT_EQ(connection->sent(), std::vector<MidiBytes>{hex("F0 00 2B 5E 17 01 1B 02 00 F7")});
}

TEST_F(ProgrammerTest, AFileWithoutCompleteProtocolStopsTheRunBeforeSendingIt) {
  useDevice(0x1343);
  const std::string first = dir.write("a_fwu.syx", makeFirmware(0x13, 0x43, 1));
  const std::string unknown = dir.write("a.syx", makeFirmware(0x13, 0x43, 1));
  const std::string after = dir.write("c_fwu.syx", makeFirmware(0x13, 0x43, 1));
  // "a.syx" has no kind marker, so its protocol is incomplete. The run stops there after the first
  // file's three messages, and "c_fwu.syx" is never sent.
  EXPECT_FALSE(programmer.programDevice(device, {first, unknown, after}));
  EXPECT_EQ(firmwareSent().size(), 3u);

  // A picked file is user code whatever its name, so the same file passes.
  connection->clearCalls();
  // Both the programmer flag and the interface's "localupdate" context are set, so the unmarked
  // file is treated as user code and sends its three messages.
  programmer.setLocalFile(true);
  device->deviceInterface->setUserCtxBool("localupdate", true);
  EXPECT_TRUE(programmer.programDevice(device, {unknown}));
  EXPECT_EQ(firmwareSent().size(), 3u);
}

TEST_F(ProgrammerTest, PedalStillInUserCodeIsPacedWithoutAcknowledgements) {
  useDevice(0x1301);  // has a boot code, runs its user code
  const auto firmware = makeFirmware(0x13, 0x01, 2);
  // This pedal never answers. Success then rests on pacing alone, and every call is Free rather
  // than Plain.
  connection->setResponder([](const MidiBytes&) { return std::vector<MidiBytes>{}; });
  ASSERT_TRUE(programmer.programDevice(device, {dir.write("a_fwu.syx", firmware)}));
  for (const auto& call : connection->calls()) EXPECT_EQ(call.kind, FakeConnection::Kind::Free);
  // begin 25, erase 500, data 25 each, then 50 after the file.
  EXPECT_EQ(sleeps, (std::vector<int>{25, 500, 25, 25, 50}));
}

TEST_F(ProgrammerTest, CancelBetweenMessagesStopsTheRunAndNamesWhereItStopped) {
  useDevice(0x1343);
  const std::string first = dir.write("a_fwu.syx", makeFirmware(0x13, 0x43, 20));
  const std::string second = dir.write("b_fwu.syx", makeFirmware(0x13, 0x43, 2));
  int acknowledged = 0;
  connection->setResponder([&](const MidiBytes& request) -> std::vector<MidiBytes> {
    if (!isFirmware(request)) return {};
    // Cancelling from inside the twelfth acknowledgement stops the run before the thirteenth
    // message.
    if (++acknowledged == 12) programmer.cancel();
    return {ackFor(request, 0)};
  });
  EXPECT_FALSE(programmer.programDevice(device, {first, second}));
  ASSERT_EQ(cancels.size(), 1u);
  // The cancel text counts within the current file: 12 sent of 22, which is 20 data plus begin and
  // erase.
  EXPECT_EQ(cancels[0], "CANCEL! msgSentCnt: 12, totalMsgCount: 22, successRetryPhase: 1");
  // The second file is not started.
  EXPECT_EQ(firmwareSent().size(), 12u);
  EXPECT_FALSE(trace.contains("start load: " + second));
}

TEST_F(ProgrammerTest, ALongClosingResetIsClampedToTenSeconds) {
  // A table whose closing message asks for a 0x7F 0x7F (16383 ms) reset.
  struct SlowReset : CommandTableInterface {
    // Starts from the real 0x1701 row and replaces only the closing message.
    SlowReset() : CommandTableInterface(*findCommandTableRow(0x1701)) {}
    MidiBytes lastProgrammingMsg() const override {
      return {0xF0, 0x00, 0x2B, 0x5E, 0x17, 0x01, 0x1B, 0x7F, 0x7F, 0xF7};
    }
  };
  useDevice(0x1701);
  device->deviceInterface = std::make_shared<SlowReset>();
  ASSERT_TRUE(programmer.programDevice(device, {dir.write("a_fwu.syx", makeFirmware(0x17, 0x01, 1))}));
  // 0x7F 0x7F read as 7-bit bytes is 127*128+127 = 16383 ms. The wait is clamped to 10000, with
  // the usual 50 ms before and 250 ms after.
  EXPECT_EQ(sleeps, (std::vector<int>{50, 10000, 250}));
}

// A failed run says which pedal, which file, which message and what came
// back; a successful one says nothing.
TEST_F(ProgrammerTest, EveryFailureNamesThePedalTheFileTheMessageAndTheAnswer) {
  struct Case {
    const char* what;
    std::function<std::vector<MidiBytes>(const MidiBytes&)> pedal;  // answers to a firmware message
    bool open;
    const char* reason;
  };
  // Refuses data message 1 with status 02, which is firmware message 4 of 5 after begin, erase and
  // data 0.
  const auto refuseSecondData = [](const MidiBytes& m) -> std::vector<MidiBytes> {
    return {ackFor(m, m[7] == 0x04 && m[10] == 1 ? 0x02 : 0x00)};
  };
  // Data messages go unanswered, so the first data message (3 of 5) exhausts its 25 tries of 200
  // ms.
  const auto silentOnData = [](const MidiBytes& m) -> std::vector<MidiBytes> {
    if (m[7] == 0x04) return {};
    return {ackFor(m, 0x00)};
  };
  const auto strangeOnData = [](const MidiBytes& m) -> std::vector<MidiBytes> {
    if (m[7] == 0x04) return {hex("F0 7D 01 F7")};
    return {ackFor(m, 0x00)};
  };
  const auto accept = [](const MidiBytes& m) -> std::vector<MidiBytes> { return {ackFor(m, 0x00)}; };
  const Case cases[] = {
      {"refused", refuseSecondData, true,
       "Kesmet: a_fwu.syx: firmware message 4 of 5 refused by the pedal (status 02)"},
      {"silent", silentOnData, true,
       "Kesmet: a_fwu.syx: firmware message 3 of 5 not acknowledged within 200 ms (25 tries)"},
      {"strange reply", strangeOnData, true,
       "Kesmet: a_fwu.syx: firmware message 3 of 5 answered with an unexpected reply (F0 7D 01 F7)"},
      {"port closed", accept, false,
       "Kesmet: a_fwu.syx: firmware message 1 of 5 could not be sent (the pedal's port is closed)"},
      {"accepted", accept, true, ""},
  };
  useDevice(0x1343);
  // Sets the pedal type whose name prefixes every failure text.
  device->type = VX::Kesmet;
  const std::string file = dir.write("a_fwu.syx", makeFirmware(0x13, 0x43, 3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    connection->setOpen(c.open);
    connection->setResponder([&c](const MidiBytes& request) -> std::vector<MidiBytes> {
      return isFirmware(request) ? c.pedal(request) : std::vector<MidiBytes>{};
    });
    // programDevice returns true exactly when no reason is expected. The accepted case, which
    // follows the failing ones, also shows that a successful run clears the previous failure text.
    EXPECT_EQ(programmer.programDevice(device, {file}), std::string(c.reason).empty());
    EXPECT_EQ(programmer.lastFailure().text(), c.reason);
  }

  connection->setOpen(true);
  EXPECT_FALSE(programmer.programDevice(device, {dir.path() + "/missing_fwu.syx"}));
  // rfind(..., 0) == 0 checks the prefix only, leaving the rest of the text free.
  EXPECT_EQ(programmer.lastFailure().text().rfind("Kesmet: missing_fwu.syx: nothing to program", 0), 0u)
      << programmer.lastFailure().text();
}

TEST_F(ProgrammerTest, AClosedConnectionFailsWithoutWaiting) {
  useDevice(0x1701);
  connection->setOpen(false);
  // With the port closed, the run fails before any message goes out.
  EXPECT_FALSE(programmer.programDevice(device, {dir.write("a_fwu.syx", makeFirmware(0x17, 0x01, 2))}));
  EXPECT_TRUE(connection->sent().empty());
}

}  // namespace
