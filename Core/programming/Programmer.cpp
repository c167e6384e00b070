#include "programming/Programmer.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "protocol/DeviceTypes.h"
#include "midi/Connection.h"
#include "discovery/DeviceInfo.h"
#include "protocol/DeviceInterface.h"
#include "protocol/PedalProtocol.h"
#include "support/Trace.h"

namespace Updater {

namespace {

// The trailing "gender" message of a firmware file, F0 00 2B 5E gg gg F7;
// it is never sent.
constexpr size_t kGenderMessageSize = 7;

// A closing reset F0 00 2B 5E ff pp 1B dh dl F7 carries its delay in
// milliseconds as two 7-bit halves, high first.
constexpr size_t kResetMessageSize = 10;

constexpr uint8_t kEraseSubcommand = 0x03;   // byte 7 of a message that erases
constexpr uint8_t kTwiceSubcommand = 0x20;   // byte 7 of a first message asking for two loads

bool isOpen(const std::shared_ptr<DeviceInfo>& device) {
  return device && device->connection && device->connection->isConnectionOpened();
}

std::string fileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string hexByte(uint8_t byte) {
  static const char digits[] = "0123456789ABCDEF";
  return {digits[byte >> 4], digits[byte & 0x0F]};
}

// The status byte of a firmware acknowledgement, or -1 when the reply is not
// one: "4[23] <status>", or "4[23] 0C <status>" (the check message's form).
int ackStatus(const MidiBytes& reply) {
  if (reply.size() < Protocol::kDataAt + 2) return -1;
  if (!Protocol::isReply(reply, Protocol::Command::Dsp) && !Protocol::isReply(reply, Protocol::Command::UserFirmware)) {
    return -1;
  }
  const size_t at = reply[Protocol::kDataAt] == 0x0C && reply.size() >= Protocol::kDataAt + 3 ? Protocol::kDataAt + 1
                                                                                               : Protocol::kDataAt;
  return reply[at];
}

// "Programming 42.5%": the percentage as an output stream writes a float by
// default (six significant digits), without building a stream per message.
std::string progressText(float progress) {
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<double>(progress * 100),
                                 std::chars_format::general, 6)
                       .ptr;
  std::string text = "Programming ";
  text.append(digits, end);
  text += '%';
  return text;
}

}  // namespace

void Programmer::sleepMs(int ms) {
  if (ms <= 0) return;
  if (sleep_)
    sleep_(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void Programmer::report(const std::string& text, float progress) {
  if (status_) status_(text, progress);
}

void Programmer::failWith(Failure failure) {
  if (failure_) return;
  failure_ = std::move(failure).within(pedal_);
  Trace::print("Programming failed: %s\n", failure_.text().c_str());
}

Failure Programmer::describeRefusal(size_t index, size_t total) const {
  using What = Failure::What;
  const std::string message = "firmware message " + std::to_string(index) + " of " + std::to_string(total);
  if (notSent_)
    return Failure(What::Connection, message + " could not be sent", "the pedal's port is closed").within(file_);
  if (lastReply_.empty()) {
    return Failure(What::Refused, message + " not acknowledged within " + std::to_string(kAckTimeoutMs) + " ms",
                   std::to_string(kAttempts) + " tries")
        .within(file_);
  }
  const int status = ackStatus(lastReply_);
  if (status >= 0) {
    return Failure(What::Refused, message + " refused by the pedal",
                   "status " + hexByte(static_cast<uint8_t>(status)))
        .within(file_);
  }
  std::string reply;
  for (size_t i = 0; i < lastReply_.size() && i < 16; ++i) reply += (i ? " " : "") + hexByte(lastReply_[i]);
  if (lastReply_.size() > 16) reply += " ...";
  return Failure(What::Refused, message + " answered with an unexpected reply", reply).within(file_);
}

void Programmer::notifyCancel(const std::string& text) {
  if (cancelled_) cancelled_(text);
}

bool Programmer::programDevice(const std::shared_ptr<DeviceInfo>& device,
                               const std::vector<std::string>& files) {
  cancel_.store(false);
  failure_.clear();
  pedal_.clear();
  file_.clear();
  if (files.empty() || files.front().empty()) return true;
  if (!device || !device->deviceInterface) {
    failWith(device ? Failure(Failure::What::Pedal, "this pedal cannot be updated from SysEx files")
                    : Failure(Failure::What::Pedal, "no pedal to program"));
    return false;
  }
  pedal_ = VX::DeviceTypes::getName(device->type, false);
  DeviceInterface& table = *device->deviceInterface;
  const bool localUpdate = table.getUserCtxBool("localupdate", false);

  // Every listed file has to make it into the pedal: one that cannot be
  // loaded or fails its loop leaves the run failed, although the remaining
  // files are still programmed.
  bool anyProgrammed = false;
  bool allOk = true;
  const std::vector<std::string> list = files;
  for (const std::string& path : list) {
    Trace::print("start load: %s\n", path.c_str());
    file_ = fileName(path);
    MidiMessages messages = loadMidiFile(path);
    if (messages.empty()) {
      Trace::print("Nothing to program in %s\n", path.c_str());
      failWith(Failure(Failure::What::File, "nothing to program", "unreadable, empty or no SysEx").within(file_));
      allOk = false;
      continue;
    }
    protocol_ = getUpdateProtocol(device, path, messages, localFile_);
    judged_.clear();
    if (!localUpdate && !protocol_.isOk()) {
      failWith(Failure(Failure::What::File, "this pedal cannot confirm the messages of this file").within(file_));
      return false;
    }
    if (messages.back().size() == kGenderMessageSize) messages.pop_back();
    if (messages.empty()) {
      failWith(Failure(Failure::What::File, "no firmware messages").within(file_));
      allOk = false;
      continue;
    }

    // A failure of an attempt that a later attempt makes good is no reason.
    const Failure before = failure_;
    bool ok = false;
    const auto* type = VX::DeviceTypes::catalogueRowOfPedal(Protocol::fidpidOf(device->fid, device->pid));
    if (type != nullptr && type->repeatsFiles) {
      for (int run = 0; run < kFamily17Runs && !ok && !cancel_.load(); ++run)
        ok = programmingLoopFamily17(device, messages);
    } else {
      ok = programmingLoop(device, messages);
    }
    if (ok) failure_ = before;
    anyProgrammed = true;
    allOk = allOk && ok;
    sleepMs(kBetweenFilesMs);
    // Files after a cancel are not started; the closing message still goes
    // out so that the pedal is not left waiting for more.
    if (cancel_.load()) {
      allOk = false;
      break;
    }
  }

  const MidiBytes closing = table.lastProgrammingMsg();
  if (!closing.empty()) {
    int delayMs = 0;
    bool extraWait = false;
    if (closing.size() == kResetMessageSize && closing[Protocol::kCommandAt] == Protocol::byteOf(Protocol::Command::Reset)) {
      delayMs = std::clamp(closing[Protocol::kDataAt] * 128 + closing[Protocol::kDataAt + 1], 0, kMaxResetDelayMs);
      extraWait = true;
    }
    if (writeMessageFree(device, closing)) {
      sleepMs(delayMs);
      if (extraWait) sleepMs(kResetExtraMs);
    } else {
      failWith(Failure(Failure::What::Connection, "the closing message could not be sent", "the pedal's port is closed"));
      allOk = false;
    }
  }
  if (!anyProgrammed) failWith(Failure(Failure::What::File, "no file could be programmed"));
  return anyProgrammed && allOk;
}

bool Programmer::programmingLoop(const std::shared_ptr<DeviceInfo>& device,
                                 const MidiMessages& messages) {
  return runLoop(device, messages, false);
}

bool Programmer::programmingLoopFamily17(const std::shared_ptr<DeviceInfo>& device,
                                         const MidiMessages& messages) {
  return runLoop(device, messages, true);
}

bool Programmer::runLoop(const std::shared_ptr<DeviceInfo>& device, const MidiMessages& messages,
                         bool family17) {
  if (!device || !device->deviceInterface || messages.empty()) return false;
  const DeviceInterface& table = *device->deviceInterface;
  // A pedal with a boot code that still runs its user code takes the
  // messages without acknowledging them.
  const bool unacknowledged = table.hasBootcode() && !table.isBootcode();
  const size_t total = messages.size();

  int loads = 1;
  if (family17) {
    const MidiBytes& first = messages.front();
    if (first.size() > 7 && first[7] == kTwiceSubcommand) loads = 2;
  }

  int passes = 0;
  while (passes < kPasses) {
    if (cancel_.load()) {
      notifyCancel("CANCEL! ");
      failWith(Failure(Failure::What::Cancelled, "cancelled"));
      return false;
    }
    bool passFailed = false;
    ++passes;
    size_t sent = 0;
    for (int load = 0; load < loads; ++load) {
      if (family17) Trace::print("Load f17: %d\n", loads - load - 1);
      sent = 0;
      for (const MidiBytes& message : messages) {
        if (passFailed) break;
        bool ok = false;
        for (int attempt = 0; attempt < kAttempts && !ok; ++attempt) {
          if (cancel_.load()) {
            notifyCancel("CANCEL! msgSentCnt: " + std::to_string(sent) +
                         ", totalMsgCount: " + std::to_string(total) +
                         ", successRetryPhase: " + std::to_string(passes));
            failWith(Failure(Failure::What::Cancelled, "cancelled"));
            return false;
          }
          if (unacknowledged) {
            ok = writeMessageFree(device, message);
            sleepMs(message.size() > 7 && message[7] == kEraseSubcommand ? kErasePaceMs : kPaceMs);
          } else {
            ok = writeMessage(device, message, kAckTimeoutMs);
            if (!ok && family17) {
              failWith(describeRefusal(sent + 1, total));
              return false;
            }
          }
          if (!family17) Trace::print("MsgStatus: %d\n", ok ? 1 : 0);
        }
        ++sent;
        const float progress = static_cast<float>(sent) / static_cast<float>(total);
        if (!ok) {
          passFailed = true;
          report("Write failed", progress);
          // Kept for the last pass only: an earlier failed pass is tried again.
          if (passes == kPasses) failWith(describeRefusal(sent, total));
        } else if (status_) {
          report(progressText(progress), progress);
        }
      }
    }
    if (!passFailed) return sent == total;
  }
  return false;
}

bool Programmer::writeMessage(const std::shared_ptr<DeviceInfo>& device, const MidiBytes& message,
                              int timeoutMs) {
  lastReply_.clear();
  notSent_ = !isOpen(device);
  if (notSent_) return false;
  device->connection->sendAndWait(message, &lastReply_, timeoutMs);
  if (lastReply_.empty() || !protocol_.hasGood) return false;
  // A pedal acknowledges every firmware message of a file with the same few
  // bytes; judge them once instead of once per message.
  if (!judged_.empty() && lastReply_ == judged_) return judgedGood_;
  std::string text = convertFromArrayToString(lastReply_);
  convertStringToUpperCase(text);
  judged_ = lastReply_;
  judgedGood_ = std::regex_match(text, protocol_.good);
  return judgedGood_;
}

bool Programmer::writeMessageFree(const std::shared_ptr<DeviceInfo>& device,
                                  const MidiBytes& message) {
  lastReply_.clear();
  notSent_ = !isOpen(device) || !device->connection->sendWithoutResponse(message);
  return !notSent_;
}

}  // namespace Updater
