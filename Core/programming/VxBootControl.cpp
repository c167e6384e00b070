/*
 * Runs the boot-control exchange with a pedal over one shared connection. Each request is built
 * from hex text and sent, and a VxMidiTrigger built from a pattern catches the reply, which
 * callers then dequeue and compare with the expected texts. identify and makePrivateResetCmd
 * supply the reset that enableBootcode sends to restart the pedal into boot code. isBootcode,
 * readBank and getBootCodeInfo probe and describe the code banks, while writeFirmwareUpdateMsg,
 * activateBank and exitBoot write firmware, choose a bank and return to user code. Pauses go
 * through sleepMs so tests can replace them, and every request fails at once when there is no
 * connection.
 */
#include "programming/VxBootControl.h"

#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "protocol/VxMidiTrigger.h"
#include "support/Trace.h"

namespace Updater {

namespace {

// Identity reply of any device from this maker.
constexpr const char* kIdentityPattern = "F0 7E .. 06 02 00 2B 5E";
constexpr const char* kIdentityRequest = "F0 7E vv 06 01 F7";  // vv: device id 7F, all
// The nibble class 0[89] lets one pattern catch replies to both the bank 0 and the bank 1 request.
constexpr const char* kBankPattern = "F0 00 2B 5E 42 0[89] .. ..";
constexpr const char* kBank0Request = "F0 00 2B 5E 42 08 F7";
constexpr const char* kBank1Request = "F0 00 2B 5E 42 09 F7";
constexpr const char* kBankInvalid = "F0 00 2B 5E 42 0[89] 02 F7";
constexpr const char* kBankValid =
    "F0 00 2B 5E 42 0[89] .. .. .. .. .. .. .. .. .. .. .. .. .. F7";
constexpr const char* kEnableRecovery = "F0 00 2B 5E 42 11 F7";
constexpr const char* kEnableRecoveryPattern = "F0 00 2B 5E 42 11 .. F7";
constexpr const char* kRecoveryAccepted = "F0 00 2B 5E 42 11 00 F7";
constexpr const char* kRecoveryRejected = "F0 00 2B 5E 42 11 01 F7";
constexpr const char* kRecoveryFailed = "F0 00 2B 5E 42 11 02 F7";
constexpr const char* kExitBoot = "F0 00 2B 5E 42 01 F7";
// Raw read of the product id: the reply repeats the request's body and adds
// the product id as two nibbles, then two more bytes.
constexpr const char* kPidRequest = "F0 00 2B 5E 42 0D 02 00 0F 0F 0F 0F 08 F7";
// checkPid fills %1 and %2 through buildString with the two bytes it splits from its value.
constexpr const char* kPidPattern = "F0 00 2B 5E 42 0D 02 00 0F 0F 0F 0F 08 0%1 0%2 .. .. F7";

constexpr size_t kFirmwareOperationByte = 8;
constexpr uint8_t kFirmwareWrite = 0x03;

}  // namespace

// Each message byte is checked against two pattern entries, its high nibble at 2*i and its low
// nibble at 2*i+1. A 20-byte reply therefore needs a 40-entry pattern, and what a wildcard or
// class accepts is left to the VxChar comparison.
bool matchesPattern(const VxMidiData& message, const std::string& patternText) {
  std::vector<HexUtil::VxChar> pattern;
  HexUtil::pattern(patternText, pattern);
  // A length mismatch fails before any byte is read, so the 8-byte invalid-bank reply can never
  // match the 20-byte valid pattern.
  if (pattern.size() != message.length() * 2) return false;
  for (size_t i = 0; i < message.length(); ++i) {
    const uint8_t byte = message.bytes()[i];
    if (pattern[2 * i] != (byte >> 4) || pattern[2 * i + 1] != (byte & 0x0F)) return false;
  }
  return true;
}

// ---- records ----------------------------------------------------------------

bool VxIdentityInfo::fromIdentData(const VxMidiData& reply) {
  // A trigger accepts any message that agrees with its pattern's first bytes,
  // so a truncated reply can get here.
  if (reply.length() < 11) return false;
  // Reading index 10 is why at least 11 bytes are required; both values are the low bytes of
  // family and model.
  fid = reply[8];
  pid = reply[10];
  return true;
}

void VxCodeBankInfo::clear() {
  present = false;
  codeSize = -1;
  codeVersion.clear();
  active = false;
}

// Clearing first means that a reply matching neither layout, or one with an out-of-range size,
// leaves the bank absent with codeSize -1.
void VxCodeBankInfo::init(const VxMidiData& reply) {
  clear();
  if (matchesPattern(reply, kBankInvalid)) return;
  if (!matchesPattern(reply, kBankValid)) return;
  // Eight nibbles reach 0xFFFFFFFF; a size past what codeSize holds is no
  // size of a code bank, and the reply is not believed.
  uint32_t size = 0;
  // Only the low nibble of each byte counts. For example, bytes 00 00 00 01 00 00 00 00 give
  // 0x00010000 = 65536.
  for (int i = 0; i < 8; ++i) size = size * 16 + (reply[10 + i] & 0x0F);
  if (size > static_cast<uint32_t>(INT32_MAX)) {
    Trace::print("Code bank size 0x%08X out of range\n", size);
    return;
  }
  present = true;
  // The version is the four bytes from index 6 taken as text, and the state byte follows the eight
  // size bytes at index 18.
  codeVersion = reply.toAsciiString(6, 4);
  codeSize = static_cast<int32_t>(size);
  active = reply[18] == 1;
}

void VxBootCodeInfo::setBank(int index, const VxCodeBankInfo& bank) {
  if (index == 0)
    bank0 = bank;
  else
    bank1 = bank;
}

// ---- boot control -------------------------------------------------------------

const char* const VxBootControl::kPrivateResetPartial = "F0 00 2B 5E vv vv 1B F7";
const char* const VxBootControl::kFUGood = "F0 00 2B 5E 42 0C 00 F7";
const char* const VxBootControl::kFUBad = "F0 00 2B 5E 42 0C 01 F7";
const char* const VxBootControl::kFUFailed = "F0 00 2B 5E 42 0C 02 F7";
const char* const VxBootControl::kFUResponsePattern = "F0 00 2B 5E 42 0C .. F7";

VxBootControl::VxBootControl(std::shared_ptr<Connection> connection,
                             const VxIdentityInfo& identity)
    : connection_(std::move(connection)), identity_(identity) {}

void VxBootControl::sleepMs(int ms) {
  if (sleep_)
    sleep_(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// With no connection nothing is sent and the call fails. Otherwise it waits up to timeoutMs for a
// message the trigger accepts, and callers then dequeue that reply from the trigger.
bool VxBootControl::sendAndWait(const VxMidiData& request,
                                const std::shared_ptr<VxMidiTrigger>& trigger, int timeoutMs) {
  if (!connection_) return false;
  return connection_->sendAndWait(request.bytes(), trigger, timeoutMs, true);
}

// The reply is discarded; only whether something came back in time is reported.
bool VxBootControl::sendAndWaitPlain(const VxMidiData& request, int timeoutMs) {
  if (!connection_) return false;
  MidiBytes reply;
  return connection_->sendAndWait(request.bytes(), &reply, timeoutMs);
}

bool VxBootControl::sendFree(const VxMidiData& request) {
  if (!connection_) return false;
  return connection_->sendWithoutResponse(request.bytes());
}

bool VxBootControl::identify(VxIdentityInfo& out) {
  auto trigger = std::make_shared<VxMidiTrigger>(kIdentityPattern);
  VxMidiData request;
  // vv becomes 7F, the device id that addresses every device.
  request.setData(kIdentityRequest, 0x7F);
  if (!sendAndWait(request, trigger, kIdentityTimeoutMs)) {
    Trace::print("Timeout waiting for identity response in BootControl\n");
    return false;
  }
  // Without a stored identity only the answer itself counts, and out is left unchanged.
  if (identity_.isEmpty()) return true;
  VxMidiData reply;
  if (!trigger->dequeue(reply)) return false;
  if (!out.fromIdentData(reply)) return false;
  Trace::print("BootControl Id Result: %d\n", out.getShortFidpid());
  return true;
}

VxMidiData VxBootControl::makePrivateResetCmd() {
  VxIdentityInfo answered;
  if (!identify(answered)) {
    Trace::print("No response from identity request\n");
    return VxMidiData();
  }
  VxMidiData command;
  // The reset is built from the stored identity, not from the answer; the identify call only shows
  // that the pedal is listening.
  command.setData(kPrivateResetPartial, identity_.fid, identity_.pid);
  return command;
}

bool VxBootControl::isBootcode() {
  auto trigger = std::make_shared<VxMidiTrigger>(kBankPattern);
  // Any reply matching the bank pattern within 400 ms counts as boot code running.
  return sendAndWait(VxMidiData(kBank0Request), trigger, kProbeTimeoutMs);
}

bool VxBootControl::enableBootcode() {
  if (isBootcode()) return true;

  const VxMidiData reset = makePrivateResetCmd();
  if (reset.length() == 0) return false;

  auto trigger = std::make_shared<VxMidiTrigger>(kEnableRecoveryPattern);
  // The reset is sent without waiting because the pedal restarts instead of answering.
  sendFree(reset);
  sleepMs(kResetSettleMs);

  // The pedal restarts after the reset and answers once its boot code runs.
  VxMidiData reply;
  const VxMidiData enable(kEnableRecovery);
  // This runs up to 40 rounds of a 300 ms wait plus a 20 ms pause, about 12.8 s after the 50 ms
  // settle. The first dequeued reply ends the loop, and the result of sendAndWait itself is not
  // checked.
  for (int attempt = 0; attempt < kRecoveryAttempts; ++attempt) {
    sendAndWait(enable, trigger, kRecoveryTimeoutMs);
    sleepMs(kRecoveryPauseMs);
    if (trigger->dequeue(reply)) break;
  }

  // When nothing was dequeued, reply stays empty, matches none of the three texts and falls
  // through to the final exit.
  if (reply == kRecoveryAccepted) {
    if (isBootcode()) {
      Trace::print("Device is running boot code");
      return true;
    }
    // Accepted but not verifiable: send the pedal back to its user code. The
    // attempt to enter boot code has failed whether or not it answers.
    Trace::print("Failed to verify device is in boot code\n");
    sendAndWaitPlain(VxMidiData(kExitBoot), kAbandonExitTimeoutMs);
    return false;
  }
  if (reply == kRecoveryRejected) {
    Trace::print("The device has rejected the enable recovery command");
    return false;
  }
  if (reply == kRecoveryFailed) {
    Trace::print("Device has failed the enabled recovery command");
    return false;
  }
  // With no answer or an unknown one, the pedal is told to leave boot code before giving up, and
  // its reply to that is ignored.
  sendAndWaitPlain(VxMidiData(kExitBoot), kAbandonExitTimeoutMs);
  Trace::print("Timeout entering boot code");
  return false;
}

bool VxBootControl::checkPid(int value) {
  const MidiBytes nibbles{static_cast<uint8_t>((value >> 8) & 0xFF),
                          static_cast<uint8_t>(value & 0xFF)};
  // For example, pid 0x12 gives value 0x0102, which splits into the bytes 01 and 02.
  auto trigger = std::make_shared<VxMidiTrigger>(buildString(kPidPattern, nibbles));
  return sendAndWait(VxMidiData(kPidRequest), trigger, kProbeTimeoutMs);
}

bool VxBootControl::writeFirmwareUpdateMsg(VxMidiData& msg, int timeoutMs) {
  // Byte 8 must exist to be overwritten, so a 9-byte message is the shortest one sent.
  if (msg.length() <= kFirmwareOperationByte) {
    Trace::print("Firmware message too short: %s\n", msg.toString(' ').c_str());
    return false;
  }
  // This writes into the caller's message, so it still holds 03 after the call returns.
  msg[kFirmwareOperationByte] = kFirmwareWrite;

  auto trigger = std::make_shared<VxMidiTrigger>(kFUResponsePattern);
  if (!sendAndWait(msg, trigger, timeoutMs)) {
    Trace::print("Timeout waiting on %s \n", msg.toString(' ').c_str());
    return false;
  }
  VxMidiData reply;
  if (!trigger->dequeue(reply)) return false;
  // Only the good status gives true; bad, failed and any other reply are each traced and give
  // false.
  if (reply == kFUGood) return true;
  if (reply == kFUBad) {
    Trace::print("kFUBad\n");
    return false;
  }
  if (reply == kFUFailed) {
    Trace::print("kFUFailed\n");
    return false;
  }
  Trace::print("Unknown response: %s\n", reply.toString(' ').c_str());
  return false;
}

bool VxBootControl::exitBoot(VxIdentityInfo* out) {
  auto trigger = std::make_shared<VxMidiTrigger>(kIdentityPattern);
  // User code counts as started once an identity reply arrives within 4 s.
  if (!sendAndWait(VxMidiData(kExitBoot), trigger, kExitBootTimeoutMs)) return false;
  if (!out) return true;
  VxMidiData reply;
  if (!trigger->dequeue(reply)) return false;
  return out->fromIdentData(reply);
}

bool VxBootControl::privateReset() {
  const VxMidiData command = makePrivateResetCmd();
  // True as soon as the reset is sent, since no reply is awaited.
  if (command.length() == 0) return false;
  sendFree(command);
  return true;
}

bool VxBootControl::writeMidi(const VxMidiData& msg) {
  sendFree(msg);
  return true;
}

bool VxBootControl::readBank(const char* request, VxCodeBankInfo& bank) {
  auto trigger = std::make_shared<VxMidiTrigger>(kBankPattern);
  VxMidiData reply;
  // The bank is cleared on timeout, so a failed read never leaves earlier values behind.
  if (sendAndWait(VxMidiData(request), trigger, kBankInfoTimeoutMs) && trigger->dequeue(reply)) {
    bank.init(reply);
    return true;
  }
  bank.clear();
  return false;
}

bool VxBootControl::getBootCodeInfo(VxBootCodeInfo& info) {
  if (!isBootcode()) return false;
  VxIdentityInfo answered;
  if (identify(answered)) info.setVersion(answered.text);

  VxCodeBankInfo bank;
  // The same record is reused for both banks, but readBank reinitialises or clears it each time,
  // so bank 1 never inherits bank 0.
  readBank(kBank0Request, bank);
  info.setBank(0, bank);
  readBank(kBank1Request, bank);
  info.setBank(1, bank);
  // True when at least one bank reported a size.
  return info.isOk();
}

std::string VxBootControl::getBankInfoString() {
  VxBootCodeInfo info;
  // An empty string means success; only a failure produces text.
  if (getBootCodeInfo(info)) return {};
  return "Failed to access boot code information";
}

bool VxBootControl::activateStep(const char* request, const char* reply) {
  auto trigger = std::make_shared<VxMidiTrigger>(reply);
  return sendAndWait(VxMidiData(request), trigger, kActivateTimeoutMs);
}

bool VxBootControl::activateBank(int bank) {
  // Blind mode refuses without sending anything.
  if (blindMode_) return false;
  if (bank != 0 && bank != 1) {
    Trace::print("Invalid bank number specified\n");
    return false;
  }
  if (!isBootcode()) {
    Trace::print("not in boot code, can't activate a bank\n");
    return false;
  }
  // Two steps per bank: 03 then 04 for bank 1, 02 then 05 for bank 0.
  if (bank == 1) {
    // && sends the second step only after the first gets a reply matching its expected text within
    // 1000 ms, so a failed step stops the sequence there.
    return activateStep("F0 00 2B 5E 42 03 F7", "F0 00 2B 5E 42 03 00 F7") &&
           activateStep("F0 00 2B 5E 42 04 F7", "F0 00 2B 5E 42 04 00 F7");
  }
  return activateStep("F0 00 2B 5E 42 02 F7", "F0 00 2B 5E 42 02 00 F7") &&
         activateStep("F0 00 2B 5E 42 05 F7", "F0 00 2B 5E 42 05 00 F7");
}

}  // namespace Updater
