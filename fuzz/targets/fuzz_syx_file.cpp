// Firmware .syx files: loading and splitting into messages, the kind of code
// a file name says, the acknowledgement expressions chosen for a file, the
// revision characters of a file, and the byte rule that tells whether a
// picked file names the connected pedal.
//
// Input: <fid> <pid> of the pedal, <name length> <file name>, then the file.
#include "FuzzSupport.h"
#include "discovery/DeviceInfo.h"
#include "programming/FileCompatibility.h"
#include "programming/FirmwareFile.h"
#include "discovery/InterfaceFactory.h"
#include "protocol/PedalProtocol.h"
#include "repository/Version.h"

namespace {

using Updater::FileVerdict;
using Updater::MidiMessages;

fuzz::MemoryFile& file() {
  static fuzz::MemoryFile f({"picked.syx", "picked.dfu", "picked.txt", "picked.SYX"});
  return f;
}

void checkSplit(const MidiBytes& bytes, const MidiMessages& messages) {
  // Nothing lost, nothing added, nothing reordered.
  MidiBytes joined;
  for (const MidiBytes& m : messages) {
    FUZZ_CHECK(!m.empty());
    joined.insert(joined.end(), m.begin(), m.end());
    // A status byte only opens a message; F7 only closes one.
    for (size_t i = 1; i < m.size(); ++i) {
      FUZZ_CHECK(m[i] < 0x80 || (m[i] == 0xF7 && i + 1 == m.size()));
    }
  }
  FUZZ_CHECK(joined == bytes);
}

void checkVerdict(FileVerdict verdict, const MidiBytes& bytes, uint8_t fid, uint8_t pid) {
  const bool marked = bytes.size() >= 7 && bytes[6] == 0x43;
  if (!marked) {
    FUZZ_CHECK(verdict == FileVerdict::Unmarked);
    return;
  }
  const bool same = bytes[4] == fid && (bytes[5] & 0x0F) == (pid & 0x0F);
  FUZZ_CHECK(verdict == (same ? FileVerdict::Matches : FileVerdict::Mismatch));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietTrace();
  file();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t fid = data[0];
  const uint8_t pid = data[1];
  const size_t nameLength = std::min<size_t>(data[2] % 64, size - 3);
  const std::string name(reinterpret_cast<const char*>(data + 3), nameLength);
  const uint8_t* content = data + 3 + nameLength;
  const size_t contentSize = size - 3 - nameLength;
  const MidiBytes bytes(content, content + contentSize);
  file().write(content, contentSize);

  // Loading is splitting what the file holds.
  const MidiMessages messages = Updater::splitOnStatus(bytes);
  checkSplit(bytes, messages);
  FUZZ_CHECK(Updater::loadMidiFile(file().path("picked.syx")) == messages);
  (void)Updater::FwUpdateProtocol::isBinaryFile(messages);
  (void)Updater::FwUpdateProtocol::isPastaFile(messages);

  // The kind of code by name, and what the pedal's table says about it.
  const Updater::TypeOfCode type = Updater::typeFromFilename(name);
  FUZZ_CHECK(!Updater::codeTypeToStrDecorator(type).empty());
  auto device = std::make_shared<Updater::DeviceInfo>(nullptr);
  device->fid = fid;
  device->pid = pid;
  device->deviceInterface = Updater::getDeviceInterfaceFromFidPid(Updater::Protocol::fidpidOf(fid, pid));
  for (bool local : {false, true}) {
    const Updater::FwUpdateProtocol protocol = Updater::getUpdateProtocol(device, name, messages, local);
    if (protocol.isOk()) {
      FUZZ_CHECK(!protocol.genderMismatch());
      FUZZ_CHECK(device->deviceInterface);
    }
    if (local && protocol.type != Updater::TypeOfCode::Unknown) FUZZ_CHECK(protocol.type == Updater::TypeOfCode::Fwu);
  }

  // The byte rule for a picked file, by the kind its name ends in.
  checkVerdict(Updater::checkFileCompatibility(file().path("picked.syx"), fid, pid), bytes, fid, pid);
  const FileVerdict dfu = Updater::checkFileCompatibility(file().path("picked.dfu"), fid, pid);
  FUZZ_CHECK(dfu == FileVerdict::DfuAccepted || dfu == FileVerdict::DfuRefused);
  FUZZ_CHECK(Updater::checkFileCompatibility(file().path("picked.txt"), fid, pid) == FileVerdict::Skipped);
  FUZZ_CHECK(Updater::checkFileCompatibility(file().path("picked.SYX"), fid, pid) == FileVerdict::Skipped);
  const bool compatible = Updater::isCompatibleToCurrentDevice(device, {file().path("picked.syx")});
  FUZZ_CHECK(compatible == (Updater::checkFileCompatibility(file().path("picked.syx"), fid, pid) != FileVerdict::Mismatch));

  // The revision characters at byte 11 of a user-code or DSP file.
  Updater::Version version;
  const Updater::Version::Revision revision = version.getRevision(file().path("picked.syx"));
  if (contentSize < 15) {
    FUZZ_CHECK(revision.major == 0 && revision.minor == 0 && !revision.beta);
  } else {
    FUZZ_CHECK(revision.major == static_cast<char>(content[13]) - '0');
    FUZZ_CHECK(revision.beta == (content[14] == '9'));
  }
  (void)Updater::Version::numberText(revision);
  return 0;
}
