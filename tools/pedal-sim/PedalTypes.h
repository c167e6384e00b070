#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "protocol/DeviceTypes.h"

// The simulator's view of a pedal type, read from its catalogue row and its
// command tables: how it talks (acknowledgement style, boot-control protocol,
// programming in user code), which code the boot code reports and which port
// names the pedal shows in each mode.
namespace PedalSim {

using AckStyle = VX::DeviceTypes::AckStyle;

enum class Mode { User, Boot, Dfu };

const char* modeName(Mode mode);

// Four version characters in the order a firmware file stores them at byte
// offset 11: units digit, tens digit, major digit, beta marker ('9' beta, '0'
// release). Identity replies carry the same four characters reversed.
using VersionChars = std::array<uint8_t, 4>;

struct Version {
  int major = 1;  // 0-9
  int minor = 0;  // 0-99
  bool beta = false;

  VersionChars chars() const;
  // Beta marker, major, tens, units: the four characters of "..._NNNN_fwu.syx".
  std::string nameCode() const;
  // "1.25" or "1.25(beta)"
  std::string toString() const;

  static Version fromChars(const VersionChars& chars);
  // "1.25", "1.25b" or "1.25beta"; false for anything else.
  static bool parse(const std::string& text, Version& out);
};

// Renders four raw version characters for logs ("1.25(beta)" when they are
// digits, else their hex).
std::string versionText(const VersionChars& chars);

struct TypeTraits {
  uint16_t fidpid = 0;  // user code
  VX::DeviceType type = VX::NoDeviceType;
  uint8_t family() const { return static_cast<uint8_t>(fidpid >> 8); }
  uint8_t userPid() const { return static_cast<uint8_t>(fidpid & 0xFF); }
  // Product byte the boot code reports: pid | 0x40, or that of the shared
  // boot code serving the type (1302 reports 0x41).
  uint8_t bootPid() const;
  // Boot-control protocol, ports kept across restarts.
  bool isVentrix() const;
  // Programmed while its user code runs.
  bool programsInUserCode() const;
  AckStyle ackStyle() const;
  // Pedals whose user code has a DSP code bank to report.
  bool hasDsp() const;
  // The port names the pedal shows in each mode. "In" is the port the pedal
  // receives on (the computer's output), "out" the one it sends on.
  std::string userInPortName() const;
  std::string userOutPortName() const;
  std::string bootPortName() const;
  // File-name friendly product name ("Ros_Mund").
  std::string fileStem() const;
  std::string name() const;
};

// Known user-code fid/pid (0x1702), boot fid/pid (0x1742), catalogue name
// ("Ros Mund", "HOXA") or hex text ("1702"); false when nothing matches.
bool findType(const std::string& text, TypeTraits& out);
bool findType(uint16_t fidpid, TypeTraits& out);

}  // namespace PedalSim
