#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace VX {

// The twenty pedal types. -1 (no type) is what every lookup returns for an
// input it does not know; it is not an enumerator.
enum DeviceType : int32_t {
  Brenno = 0,
  Ulmara = 1,
  Quenda = 2,
  Arbelo = 3,
  Kesmet = 4,
  Orrisk = 5,
  Fennick = 6,
  Yelto = 7,
  Jorvu = 8,
  Rosmund = 9,
  Hoxa = 10,
  Namu = 11,
  Corvel = 12,
  Dorvik = 13,
  Pallamo = 14,
  Wexley = 15,
  Gorrin = 16,
  Tiberon = 17,
  Ilvane = 18,
  Sarnavel = 19,
};

constexpr DeviceType NoDeviceType = static_cast<DeviceType>(-1);
constexpr int DeviceTypeCount = 20;

// Four bytes in memory order; the fourth is 0xFF for a real colour.
using VXColor = std::array<uint8_t, 4>;

struct VXFavoriteSlot {
  VXColor color{};
  int32_t presetNumber = 0;
};

namespace DeviceTypes {

// A fid/pid is family << 8 | product, for example 0x1702. A pedal in its
// boot code reports product | 0x40 (0x1742); masking with 0xFF0F gives the
// user code back.
constexpr uint32_t BootCodeBit = 0x40;
constexpr uint32_t BootCodeMask = 0xFF0F;

// Everything the program knows of one pedal type, in one row. The command
// tables of its user code and boot code (keyed by fid/pid) are checked
// against these rows where they are made (InterfaceFactory.cpp).
struct CatalogueRow {
  DeviceType type;
  uint16_t fidpid;      // user code
  // The boot code it reports: fidpid | BootCodeBit, or a boot code shared by
  // several types (1341, 1541); 0 for the boot-controlled family 0x12, which
  // has no boot code of its own on the MIDI ports.
  uint16_t bootFidpid;
  const char* name;     // exact: these are also repository folder names
  VXColor selectColor;  // all zero: no colour
  VXColor logoColor;
  // What the lower-cased name of the pedal's own USB MIDI port contains (an
  // ECMAScript expression); nullptr for types without a USB MIDI port of
  // their own, which are valid on any port. Types that share a generic boot
  // code also accept its port.
  const char* portRule;
  bool needsDspVersion;  // the scanner asks for its DSP version (42 08/09)
};

inline constexpr VXColor kNoColor{0, 0, 0, 0};
inline constexpr uint16_t kSharedBootCode13 = 0x1341;  // Pallamo and Dorvik in boot code
inline constexpr uint16_t kSharedBootCode15 = 0x1541;  // Tiberon in boot code

// clang-format off
inline constexpr CatalogueRow kCatalogue[DeviceTypeCount] = {
  // type     user    boot    name        select colour               logo colour                 port rule                  DSP
  {Brenno,   0x1304, 0x1344, "Brenno",   {0xE0, 0xEC, 0x5C, 0xFF}, {0xB7, 0xBF, 0x62, 0xFF}, nullptr,                   true},
  {Ulmara,   0x1305, 0x1345, "Ulmara",   {0x40, 0x77, 0xB6, 0xFF}, {0x2E, 0x5C, 0x90, 0xFF}, nullptr,                   true},
  {Quenda,   0x1202, 0,      "Quenda",   {0x01, 0x70, 0xC1, 0xFF}, {0x01, 0x70, 0xC1, 0xFF}, nullptr,                   false},
  {Arbelo,   0x1201, 0,      "Arbelo",   {0x99, 0xA4, 0xA9, 0xFF}, {0x8E, 0x8D, 0x93, 0xFF}, nullptr,                   false},
  {Kesmet,   0x1303, 0x1343, "Kesmet",   {0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00, 0xFF}, "(kesmet)",                true},
  {Orrisk,   0x1203, 0,      "Orrisk",   {0x5C, 0xC9, 0xF4, 0xFF}, {0x00, 0x9A, 0xC2, 0xFF}, nullptr,                   false},
  {Fennick,  0x1701, 0x1741, "Fennick",  {0xB9, 0x55, 0xF2, 0xFF}, {0xB9, 0x55, 0xF2, 0xFF}, "(fennick)",               false},
  {Yelto,    0x1707, 0x1747, "Yelto",    {0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00, 0xFF}, "(yelto)",                 false},
  {Jorvu,    0x1704, 0x1744, "Jorvu",    {0x8F, 0x4A, 0x44, 0xFF}, {0x76, 0x36, 0x30, 0xFF}, "(jorvu)",                 false},
  // The pedal names its ports "Rosmund", its catalogue name is "Ros Mund":
  // both spellings are its own ports.
  {Rosmund,  0x1702, 0x1742, "Ros Mund", {0xE6, 0xE6, 0xE6, 0xFF}, {0x52, 0x59, 0x61, 0xFF}, "(ros ?mund)",             false},
  {Hoxa,     0x1703, 0x1743, "HOXA",     {0xEB, 0x80, 0xA4, 0xFF}, {0xEB, 0x80, 0xA4, 0xFF}, "(hoxa)",                  false},
  {Namu,     0x1705, 0x1745, "Namu",     {0xDD, 0xDA, 0xD8, 0xFF}, {0xDD, 0xDA, 0xD8, 0xFF}, "(namu)",                  false},
  {Corvel,   0x1706, 0x1746, "corVel",   {0x00, 0x9A, 0xC2, 0xFF}, {0x00, 0x9A, 0xC2, 0xFF}, "(corvel)",                false},
  {Dorvik,   0x1302, kSharedBootCode13, "Dorvik",  kNoColor, kNoColor,                   "(dorvik)|(recover)",      true},
  {Pallamo,  0x1301, kSharedBootCode13, "Pallamo", kNoColor, kNoColor,                   "(pallamo)|(recover)",     true},
  {Wexley,   0x1601, 0x1641, "Wexley",   kNoColor, kNoColor,                                   "(wexley)",                false},
  {Gorrin,   0x1502, 0x1542, "Gorrin",   kNoColor, kNoColor,                                   nullptr,                   true},
  {Tiberon,  0x1501, kSharedBootCode15, "Tiberon", kNoColor, kNoColor,                   nullptr,                   true},
  {Ilvane,   0x3001, 0x3041, "Ilvane",   kNoColor, kNoColor,                                   nullptr,                   false},
  {Sarnavel, 0x1901, 0x1941, "Sarnavel", {0x00, 0x9A, 0xC2, 0xFF}, {0x00, 0x9A, 0xC2, 0xFF}, nullptr,                   false},
};
// clang-format on

// The row of a type; nullptr for an unknown type.
constexpr const CatalogueRow* catalogueRow(DeviceType type) {
  for (const auto& row : kCatalogue)
    if (row.type == type) return &row;
  return nullptr;
}

// The row of a user code or of a boot code (also a shared one: the first
// type that reports it); nullptr when no type has that code.
constexpr const CatalogueRow* catalogueRowByCode(uint32_t fidpid) {
  for (const auto& row : kCatalogue)
    if (row.fidpid == fidpid || (row.bootFidpid != 0 && row.bootFidpid == fidpid)) return &row;
  return nullptr;
}

// A product byte of a boot code: product | 0x40.
constexpr bool isBootCodePid(uint8_t pid) { return (pid & 0xF0) == BootCodeBit; }
constexpr bool isSharedBootCode(uint32_t fidpid) {
  return fidpid == kSharedBootCode13 || fidpid == kSharedBootCode15;
}

// The port-name rule of a type (see CatalogueRow::portRule).
const char* portNameRule(DeviceType type);

DeviceType DeviceTypeFromFidpid(uint32_t fidpid);
uint32_t FidPidFromType(DeviceType type);
DeviceType BootDeviceTypeFromFidpid(uint32_t fidpid);
DeviceType createPedalTypeBy(const std::string& name);
std::string getName(DeviceType type, bool isVirtual);

VXColor getPedalSelectColor(DeviceType type);
VXColor getPedalLogoColor(DeviceType type);
std::map<int, VXFavoriteSlot> getFavoritePresetSlots(DeviceType type);

// The two lookup tables themselves (process-wide constants).
const std::map<uint32_t, DeviceType>& fidpidToTypeTable();
const std::map<DeviceType, uint32_t>& typeToFidpidTable();

}  // namespace DeviceTypes
}  // namespace VX
