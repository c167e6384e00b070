// The scanner's validation of replies (identity, serial number, user-code
// version, DSP, boot-code owner) and the device table it fills, fed through
// the input callback of one port as the MIDI input thread would feed it.
//
// Input: a port-name length byte and the name, then records of
//   <reply awaited: 0 ESN, 1 identity, 2 none, 3 DSP, 4 owner> <length> <bytes>
// A fresh scanner per input, so that nothing carries over between inputs.
#include <cstdlib>

#include "FuzzSupport.h"
#include "discovery/DeviceScanner.h"
#include "midi/MidiApi.h"
#include "protocol/PedalProtocol.h"

namespace {

using Updater::DeviceScanner;
using Updater::ResponseType;

// The scanner sets the reply it awaits only for its 150 ms reply window, and
// keeps its table to itself. The target sets the one and reads the other
// directly; naming a private member in an explicit instantiation is the one
// place C++ allows that without touching the class.
using WaitType = std::atomic<ResponseType> DeviceScanner::*;
using Table = std::map<std::string, std::shared_ptr<Updater::DeviceInfo>> DeviceScanner::*;

template <typename Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member(Tag) { return Member; }
};
struct WaitTypeTag {
  using type = WaitType;
  friend type member(WaitTypeTag);
};
struct TableTag {
  using type = Table;
  friend type member(TableTag);
};
template struct Expose<WaitTypeTag, &DeviceScanner::waitType_>;
template struct Expose<TableTag, &DeviceScanner::deviceTable_>;

std::string textOf(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

void checkTable(DeviceScanner& scanner, const Updater::ScannerDeviceList& list) {
  const auto& table = scanner.*member(TableTag{});
  for (const auto& [esn, record] : table) {
    FUZZ_CHECK(record);
    FUZZ_CHECK(!esn.empty());
    // A record is filed under its own serial number.
    FUZZ_CHECK(textOf(record->esn) == esn);
    for (char c : esn) FUZZ_CHECK(c >= '0' && c <= 'F' && (c <= '9' || c >= 'A'));
    // Every record is of a known type, but for a shared boot code whose
    // owner has not answered yet.
    if (record->type == VX::NoDeviceType) {
      FUZZ_CHECK(Updater::Protocol::isOwnerAskingBootCode(record->fid, record->pid));
    }
  }
  for (const auto& entry : list.entries) {
    FUZZ_CHECK(entry);
    if (entry->device) {
      FUZZ_CHECK(entry->device->esn == entry->esn);
      FUZZ_CHECK(table.count(textOf(entry->esn)) == 1);
    }
    if (entry->fid != 0) FUZZ_CHECK(entry->type != VX::NoDeviceType);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No MIDI back end: the scanner and its ports make no RtMidi objects.
  setenv(Updater::kMidiApiVariable, "none", 1);
  fuzz::quietTrace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  auto next = [&]() -> int { return at < size ? data[at++] : -1; };
  const int nameLength = next();
  if (nameLength < 0) return 0;
  const size_t n = std::min<size_t>(static_cast<size_t>(nameLength) % 48, size - at);
  const std::string portName(reinterpret_cast<const char*>(data + at), n);
  at += n;

  DeviceScanner scanner;
  Updater::ScannerDeviceList list;
  list.scanner = &scanner;
  auto first = std::make_shared<Updater::MidiPortData>();
  first->inputPort = std::make_shared<Updater::MidiPortIn>(portName, 0);
  list.entries.push_back(first);

  for (int messages = 0; messages < 64; ++messages) {
    const int awaited = next();
    const int length = next();
    if (length < 0) break;
    const size_t take = std::min<size_t>(static_cast<size_t>(length), size - at);
    std::vector<unsigned char> message(data + at, data + at + take);
    at += take;
    (scanner.*member(WaitTypeTag{})) = static_cast<ResponseType>(awaited % 5);
    Updater::connectionValidationCallback(0.0, &message, &list);
    checkTable(scanner, list);
  }
  (scanner.*member(WaitTypeTag{})) = ResponseType::None;
  return 0;
}
