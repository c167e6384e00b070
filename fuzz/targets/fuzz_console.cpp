// The engineering console's command lists: typed hex text, one SysEx message
// per line, and a SysEx file shown as such text and read back.
//
// Input: the typed text, which is also the file's bytes.
#include <cstdlib>

#include "viewmodel/EngineeringViewModel.h"
#include "FuzzSupport.h"
#include "programming/FirmwareFile.h"
#include "midi/MidiApi.h"

namespace {

EngineeringViewModel& console() {
  static EngineeringViewModel model;
  return model;
}

fuzz::MemoryFile& file() {
  static fuzz::MemoryFile f({"list.syx"});
  return f;
}

using Messages = std::vector<std::vector<uint8_t>>;

void checkMessages(const Messages& messages) {
  for (const auto& m : messages) {
    FUZZ_CHECK(m.size() >= 2 && m.front() == 0xF0 && m.back() == 0xF7);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No MIDI back end: the console makes no RtMidi objects.
  setenv(Updater::kMidiApiVariable, "none", 1);
  fuzz::quietTrace();
  console();
  file();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string typed = fuzz::text(data, size);
  const Messages messages = console().parseCommandList(typed);
  checkMessages(messages);
  // Every message comes from a line; blank and one-byte lines give none.
  size_t lines = 1;
  for (char c : typed) lines += c == '\n';
  FUZZ_CHECK(messages.size() <= lines);
  size_t bytes = 0;
  for (const auto& m : messages) bytes += m.size();
  FUZZ_CHECK(bytes * 2 <= fuzz::nonBlank(typed));

  // A file shown in the console and sent as it is shown: a file made of
  // whole SysEx messages comes back message for message.
  file().write(data, size);
  const std::string shown = EngineeringViewModel::fileToMidiString(file().path("list.syx"));
  FUZZ_CHECK(shown.size() <= size * 3 + 2 * size);
  const Messages read = console().parseCommandList(shown);
  checkMessages(read);
  const MidiBytes all(data, data + size);
  const Updater::MidiMessages split = Updater::splitOnStatus(all);
  bool wholeMessages = true;
  for (const MidiBytes& m : split) {
    wholeMessages = wholeMessages && m.size() >= 2 && m.front() == 0xF0 && m.back() == 0xF7;
  }
  if (wholeMessages) FUZZ_CHECK(read == split);
  return 0;
}
