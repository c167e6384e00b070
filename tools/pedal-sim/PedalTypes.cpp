/*
 * Implements the value helpers behind the simulated pedal types. It converts versions between
 * numbers, text and the four version characters a pedal reports. It answers per-type questions
 * such as the boot pid, ack style, DSP code and port names by looking the type up in the device
 * catalogue and the updater's command tables. findType resolves a type name, four hex digits, or a
 * user or boot fidpid to the type and its user-code fidpid.
 */
#include "PedalTypes.h"

#include <cctype>
#include <cstdio>

#include "protocol/CommandTableRows.h"

namespace PedalSim {
namespace {

// The command table of a code, when it has one (family 0x12 has none).
const Updater::CommandTableRow* tableOf(uint32_t fidpid) {
  // A fidpid of 0 yields no row. bootPortName passes 0 for types without a catalogued boot fidpid.
  return fidpid ? Updater::findCommandTableRow(static_cast<uint16_t>(fidpid)) : nullptr;
}

bool isDigitChar(uint8_t c) { return c >= '0' && c <= '9'; }

// Lower case without blanks: "Ros Mund", "rosmund" and "ROS MUND" are one name.
std::string folded(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The cast to unsigned char keeps tolower defined for negative char values.
    if (c != ' ') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace

const char* modeName(Mode mode) {
  switch (mode) {
    case Mode::User: return "user";
    case Mode::Boot: return "boot";
    case Mode::Dfu: return "dfu";
  }
  return "?";
}

VersionChars Version::chars() const {
  // Digits are stored lowest first: minor units, minor tens, major, then the beta marker or '0'.
  // For example, 1.05 gives '5','0','1','0'. Digits above 9 for major or above 99 for minor are
  // lost.
  return {static_cast<uint8_t>('0' + minor % 10), static_cast<uint8_t>('0' + (minor / 10) % 10),
          static_cast<uint8_t>('0' + major % 10), beta ? VX::DeviceTypes::kBetaMarker : static_cast<uint8_t>('0')};
}

std::string Version::nameCode() const {
  const VersionChars c = chars();
  // Reverses chars() into reading order, so 1.05 without beta gives "0105".
  return {static_cast<char>(c[3]), static_cast<char>(c[2]), static_cast<char>(c[1]),
          static_cast<char>(c[0])};
}

std::string Version::toString() const {
  char text[32];
  std::snprintf(text, sizeof text, "%d.%02d%s", major, minor, beta ? "(beta)" : "");
  return text;
}

Version Version::fromChars(const VersionChars& c) {
  Version v;
  // Assumes the first three characters are digits; versionText checks this before calling.
  v.major = c[2] - '0';
  v.minor = (c[1] - '0') * 10 + (c[0] - '0');
  v.beta = VX::DeviceTypes::isBetaMarker(c[3]);
  return v;
}

bool Version::parse(const std::string& text, Version& out) {
  int major = 0, minor = 0, used = 0;
  // %n records how many characters were consumed, so the suffix after the minor number can be
  // checked.
  if (std::sscanf(text.c_str(), "%d.%d%n", &major, &minor, &used) != 2) return false;
  const std::string rest = text.substr(static_cast<size_t>(used));
  if (!rest.empty() && rest != "b" && rest != "beta") return false;
  // These limits keep the version representable by chars() without loss.
  if (major < 0 || major > 9 || minor < 0 || minor > 99) return false;
  // "1.5" means 1.05: the minor number is written with two digits.
  out = Version{major, minor, !rest.empty()};
  return true;
}

std::string versionText(const VersionChars& c) {
  if (isDigitChar(c[0]) && isDigitChar(c[1]) && isDigitChar(c[2])) return Version::fromChars(c).toString();
  char text[16];
  // Characters that are not digits are shown as eight hex digits instead of a version.
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X", c[0], c[1], c[2], c[3]);
  return text;
}

uint8_t TypeTraits::bootPid() const {
  const auto* row = VX::DeviceTypes::catalogueRow(type);
  if (row && row->bootFidpid) return static_cast<uint8_t>(row->bootFidpid & 0xFF);
  // Without a catalogued boot fidpid, the boot pid is the user pid with BootCodeBit set.
  return static_cast<uint8_t>(userPid() | VX::DeviceTypes::BootCodeBit);
}

bool TypeTraits::isVentrix() const {
  const auto* row = VX::DeviceTypes::catalogueRow(type);
  return row && row->bootControl;
}

bool TypeTraits::programsInUserCode() const {
  const auto* row = VX::DeviceTypes::catalogueRow(type);
  return row && row->programsInUserCode;
}

AckStyle TypeTraits::ackStyle() const {
  const auto* row = VX::DeviceTypes::catalogueRow(type);
  // Uncatalogued types default to AckStyle::B.
  return row ? row->ackStyle : AckStyle::B;
}

bool TypeTraits::hasDsp() const {
  const auto* row = VX::DeviceTypes::catalogueRow(type);
  return row && row->dspCode;
}

std::string TypeTraits::name() const { return VX::DeviceTypes::getName(type, false); }

// Port names come from the updater's own command tables, so that the
// simulated pedals answer on the ports the updater looks for. The tables name
// ports from the updater's side: its input is the pedal's output.
std::string TypeTraits::userInPortName() const {
  // The computer's output towards the pedal.
  const auto* row = tableOf(fidpid);
  if (!row) return name();
  // An empty direction-specific name means the row's single portName serves both directions.
  return std::string(row->outPortName.empty() ? row->portName : row->outPortName);
}

std::string TypeTraits::userOutPortName() const {
  const auto* row = tableOf(fidpid);
  if (!row) return name();
  return std::string(row->inPortName.empty() ? row->portName : row->inPortName);
}

std::string TypeTraits::bootPortName() const {
  const auto* catalogued = VX::DeviceTypes::catalogueRow(type);
  const auto* row = tableOf(catalogued ? catalogued->bootFidpid : 0);
  return row ? std::string(row->portName) : std::string();
}

std::string TypeTraits::fileStem() const {
  std::string stem = name();
  for (char& c : stem) {
    if (c == ' ') c = '_';
  }
  return stem;
}

bool findType(uint16_t fidpid, TypeTraits& out) {
  uint32_t code = fidpid;
  VX::DeviceType type = VX::DeviceTypes::DeviceTypeFromFidpid(code);
  if (type == VX::NoDeviceType) {
    type = VX::DeviceTypes::BootDeviceTypeFromFidpid(code);
    if (type == VX::NoDeviceType) return false;
    // A boot fidpid is replaced by its type's user fidpid, so out.fidpid always holds the user
    // code.
    code = VX::DeviceTypes::FidPidFromType(type);
  }
  out.fidpid = static_cast<uint16_t>(code);
  out.type = type;
  return true;
}

bool findType(const std::string& text, TypeTraits& out) {
  for (int t = 0; t < VX::DeviceTypeCount; ++t) {
    const auto type = static_cast<VX::DeviceType>(t);
    // Names are compared before the hex reading, so a matching name wins over a four-digit hex
    // code.
    if (folded(VX::DeviceTypes::getName(type, false)) == folded(text)) return findType(static_cast<uint16_t>(VX::DeviceTypes::FidPidFromType(type)), out);
  }
  if (text.size() != 4) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  // Exactly four hex digits are read as a fidpid; for example, "1203" becomes 0x1203.
  return findType(static_cast<uint16_t>(std::stoul(text, nullptr, 16)), out);
}

}  // namespace PedalSim
