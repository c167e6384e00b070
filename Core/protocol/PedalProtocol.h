#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "protocol/DeviceTypes.h"
#include "protocol/HexUtil.h"

// The pedals' SysEx protocol as the scanner, the device records and the
// command line use it, declared once. (The command tables spell their
// messages as hex text; the boot-control protocol of family 0x12 has its own
// header.)
//
// A maker message:  F0 00 2B 5E ff pp cc <data...> F7
//   ff pp  family and product of the code that sends or is addressed
//          (product | 0x40 in boot code)
//   cc     the command (Command below)
// A MIDI identity reply:
//   F0 7E id 06 02 00 2B 5E ff 00 pp 00 v0 v1 v2 v3 F7
//   v0     '9' for a beta code, v1 v2 v3 the version's digits as characters
namespace Updater::Protocol {

inline constexpr uint8_t kSysExStart = 0xF0;
inline constexpr uint8_t kSysExEnd = 0xF7;
// The maker's manufacturer id, after F0.
inline constexpr std::array<uint8_t, 3> kMakerId{0x00, 0x2B, 0x5E};

enum class Command : uint8_t {
  Reset = 0x1B,         // restart after a delay: 1B d1 d0
  LoaderSelect = 0x1C,  // the code to start at the next restart: 1C xx
  SerialNumber = 0x21,  // reply: 21 <8 serial number bytes>
  Version = 0x2E,       // user-code version
  Owner = 0x2F,         // which pedal a shared boot code belongs to
  BootVersion = 0x32,   // version of the boot (loader) code
  Dsp = 0x42,           // DSP identity (42 08, 42 09) and DSP firmware messages
  UserFirmware = 0x43,  // user-code firmware messages
};

// The two DSP code banks a pedal is asked about (42 08, then 42 09).
inline constexpr uint8_t kDspBankFirst = 0x08;
inline constexpr uint8_t kDspBankSecond = 0x09;

// Offsets in a maker message.
inline constexpr size_t kFamilyAt = 4;
inline constexpr size_t kProductAt = 5;
inline constexpr size_t kCommandAt = 6;
inline constexpr size_t kDataAt = 7;
// A serial number reply (21): the serial number's bytes from byte 8 to
// the end (byte 7 is not part of it).
inline constexpr size_t kSerialAt = 8;
// An owner reply (2F): F0 00 2B 5E 13 41 2F .. ff .. pp F7, the fid/pid of
// the pedal that owns the boot code.
inline constexpr size_t kOwnerFamilyAt = 8;
inline constexpr size_t kOwnerProductAt = 10;
// A DSP identity reply (42): the DSP version's four bytes (flag, major,
// tens, units) from byte 8; byte 20 is 1 when the bank holds valid code.
inline constexpr size_t kDspVersionAt = 8;
inline constexpr size_t kDspValidAt = 20;

// Offsets in a MIDI identity reply.
inline constexpr size_t kIdentityHeaderAt = 3;  // 06 02 00 2B 5E
inline constexpr size_t kIdentityFamilyAt = 8;
inline constexpr size_t kIdentityProductAt = 10;
inline constexpr size_t kIdentityVersionAt = 12;  // v0 v1 v2 v3
inline constexpr uint8_t kBetaMarker = VX::DeviceTypes::kBetaMarker;  // in v0

constexpr uint8_t byteOf(Command command) { return static_cast<uint8_t>(command); }

// F0 00 2B 5E ff pp cc <data...> F7
inline MidiBytes request(uint8_t fid, uint8_t pid, Command command, std::initializer_list<uint8_t> data = {}) {
  // Built byte by byte: GCC 12 takes an insert after a seven-byte list for
  // a write past its end (a false -Warray-bounds in optimised builds).
  MidiBytes bytes;
  bytes.reserve(kDataAt + data.size() + 1);
  for (uint8_t b : {kSysExStart, kMakerId[0], kMakerId[1], kMakerId[2], fid, pid, byteOf(command)}) bytes.push_back(b);
  for (uint8_t b : data) bytes.push_back(b);
  bytes.push_back(kSysExEnd);
  return bytes;
}

// Whether message is a maker message carrying that command.
inline bool isReply(const MidiBytes& message, Command command) {
  return message.size() > kCommandAt && message[0] == kSysExStart && message[1] == kMakerId[0] &&
         message[2] == kMakerId[1] && message[3] == kMakerId[2] && message[kCommandAt] == byteOf(command);
}

// A product byte of a boot code (product | 0x40).
constexpr bool isBootCodePid(uint8_t pid) { return VX::DeviceTypes::isBootCodePid(pid); }
constexpr uint16_t fidpidOf(uint8_t fid, uint8_t pid) { return static_cast<uint16_t>(fid << 8 | pid); }
// The boot codes shared by several pedal types (1341, 1541).
constexpr bool isSharedBootCode(uint8_t fid, uint8_t pid) {
  return VX::DeviceTypes::isSharedBootCode(fidpidOf(fid, pid));
}
// A shared boot code that several types report (1341): its identity does
// not tell which of them it belongs to, so it is asked for its owner (2F) and
// its record takes no type from the identity.
constexpr bool isOwnerAskingBootCode(uint8_t fid, uint8_t pid) {
  int reporting = 0;
  for (const auto& row : VX::DeviceTypes::kCatalogue)
    if (row.sharedBootCode && row.bootFidpid == fidpidOf(fid, pid)) ++reporting;
  return reporting > 1;
}
// The family byte an owner reply names for a pedal of family 0x13.
inline constexpr uint8_t kFamily13 = 0x13;

}  // namespace Updater::Protocol
