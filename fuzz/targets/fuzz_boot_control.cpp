// The boot-control replies of the family 0x12 pedals: identity, code bank
// information, the product check, firmware write acknowledgements, recovery
// and bank activation, read by VxBootControl through a connection whose
// replies come from the input.
//
// Input: <fid> <pid> of the stored identity, then replies as
//   <count> { <length> <bytes> } per request, in the order requested.
// The first reply is also read directly as a bank and an identity reply.
#include <deque>

#include "FuzzSupport.h"
#include "midi/Connection.h"
#include "programming/VxBootControl.h"
#include "protocol/VxMidiTrigger.h"

namespace {

using Updater::VxBootControl;
using Updater::VxCodeBankInfo;
using Updater::VxIdentityInfo;

// Each request gets the next group of replies of the input, delivered as the
// MIDI input thread would deliver them, before the wait; the wait itself
// never blocks.
class ScriptedConnection : public Updater::Connection {
 public:
  explicit ScriptedConnection(std::deque<std::vector<MidiBytes>> replies)
      : Connection(kKindNone), replies_(std::move(replies)) {}

  bool sendAndWait(const MidiBytes& request, MidiBytes* reply, int /*timeout*/) override {
    if (reply) reply->clear();
    const std::vector<MidiBytes> group = nextGroup(request);
    if (group.empty()) return false;
    if (reply) *reply = group.front();
    return true;
  }
  bool sendAndWait(const MidiBytes& request, std::shared_ptr<VxMidiTrigger> trigger, int /*timeout*/,
                   bool /*release*/) override {
    if (!trigger) return false;
    trigger->setLastSent(request);
    for (const MidiBytes& reply : nextGroup(request)) trigger->push(reply);
    // wait(0) with nothing accepted still sleeps for the timer's slack.
    return trigger->acceptedCount() > 0 && trigger->wait(0);
  }
  bool sendWithoutResponse(const MidiBytes& request) override {
    sent_.push_back(request);
    return true;
  }
  void deactivate() override {}
  bool isConnectionOpened() override { return true; }
  void debugPrint() override {}

  const std::vector<MidiBytes>& sent() const { return sent_; }

 private:
  std::vector<MidiBytes> nextGroup(const MidiBytes& request) {
    sent_.push_back(request);
    if (replies_.empty()) return {};
    std::vector<MidiBytes> group = std::move(replies_.front());
    replies_.pop_front();
    return group;
  }

  std::deque<std::vector<MidiBytes>> replies_;
  std::vector<MidiBytes> sent_;
};

void checkBank(const VxCodeBankInfo& bank) {
  if (!bank.isOk()) {
    FUZZ_CHECK(bank.codeSize == -1);
    return;
  }
  FUZZ_CHECK(bank.present);
  FUZZ_CHECK(bank.codeSize >= 0);
  // Three version bytes as spaced hex.
  FUZZ_CHECK(bank.codeVersion.size() == 8);
}

// Every request the control sends is a whole SysEx message.
void checkSent(const ScriptedConnection& connection) {
  for (const MidiBytes& m : connection.sent()) {
    FUZZ_CHECK(m.size() >= 2 && m.front() == 0xF0 && m.back() == 0xF7);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietTrace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  VxIdentityInfo stored;
  stored.fid = data[0];
  stored.pid = data[1];
  size_t at = 2;
  std::deque<std::vector<MidiBytes>> replies;
  while (at < size && replies.size() < 128) {
    const size_t count = data[at++] % 4;
    std::vector<MidiBytes> group;
    for (size_t i = 0; i < count && at < size; ++i) {
      const size_t wanted = data[at++];
      const size_t length = std::min(wanted, size - at);
      group.emplace_back(data + at, data + at + length);
      at += length;
    }
    replies.push_back(std::move(group));
  }

  // The record readers on their own.
  if (!replies.empty() && !replies.front().empty()) {
    const VxMidiData first(replies.front().front());
    VxCodeBankInfo bank;
    bank.init(first);
    checkBank(bank);
    VxIdentityInfo identity;
    const bool read = identity.fromIdentData(first);
    FUZZ_CHECK(read == (first.length() >= 11));
    if (read) FUZZ_CHECK(identity.fid == first[8] && identity.pid == first[10]);
  }

  auto connection = std::make_shared<ScriptedConnection>(std::move(replies));
  VxBootControl control(connection, stored);
  control.setSleepFunction([](int) {});

  Updater::VxBootCodeInfo info;
  const bool ok = control.getBootCodeInfo(info);
  checkBank(info.bank0);
  checkBank(info.bank1);
  FUZZ_CHECK(ok == info.isOk());

  VxIdentityInfo answered;
  control.identify(answered);
  control.checkPid(((stored.pid & 0xF0) << 4) | (stored.pid & 0x0F));
  VxMidiData message("F0 00 2B 5E 12 41 43 00 00 01 02 03 F7");
  control.writeFirmwareUpdateMsg(message, 10);
  VxIdentityInfo after;
  control.exitBoot(&after);
  control.enableBootcode();
  control.activateBank(data[1] & 1);
  control.privateReset();
  checkSent(*connection);
  return 0;
}
