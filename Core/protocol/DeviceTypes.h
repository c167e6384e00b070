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

// How a pedal acknowledges a firmware message, after its command byte 42/43:
//   A   4[23] <status>        e.g. F0 00 2B 5E 17 42 42 00 F7
//   B   4[23] 0C <status>     e.g. F0 00 2B 5E 13 41 43 0C 00 F7
// Status 00 accepted, 01 rejected, 02 writing failed.
enum class AckStyle { A, B };

// The USB loader a pedal can restart into to take a DFU image; vendor 0 means
// it has none.
struct DfuLoader {
  uint16_t vendor = 0;   // USB IDs of the loader in DFU mode
  uint16_t product = 0;
  constexpr bool present() const { return vendor != 0; }
};

// Everything the program knows of one pedal type, in one row. The command
// tables of its user code and boot code (keyed by fid/pid) are checked
// against these rows where they are made (InterfaceFactory.cpp). Code that
// treats one type differently from another reads it here, never by
// comparing codes or families.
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
  AckStyle ackStyle;
  // Programmed while its user code runs, each message acknowledged, without
  // a switch to boot code.
  bool programsInUserCode;
  // The programmer runs each file up to three times and gives a file up at
  // its first refused message.
  bool repeatsFiles;
  // Updated through the boot-control protocol from one user-code file; no
  // command table, the ports stay across restarts.
  bool bootControl;
  // bootFidpid is a generic boot code ("Velorin_Recover") that more than one
  // type may report.
  bool sharedBootCode;
  bool dspCode;          // a DSP code bank beside the user code
  const char* picture;   // the desktop picture's name (gui/resources/pedals)
  DfuLoader dfuLoader;
};

inline constexpr VXColor kNoColor{0, 0, 0, 0};
inline constexpr uint16_t kSharedBootCode13 = 0x1341;  // Pallamo and Dorvik in boot code
inline constexpr uint16_t kSharedBootCode15 = 0x1541;  // Tiberon in boot code
inline constexpr DfuLoader kNoDfuLoader{};
inline constexpr DfuLoader kStmDfuLoader{0x0483, 0xDF11};

// clang-format off
inline constexpr CatalogueRow kCatalogue[DeviceTypeCount] = {
  // type     user    boot    name        select colour               logo colour                 port rule                  DSP
  //  ack        user   repeat boot   shared DSP    picture        DFU loader
  //             code   files  ctrl   boot   code
  {Brenno,   0x1304, 0x1344, "Brenno",   {0xE0, 0xEC, 0x5C, 0xFF}, {0xB7, 0xBF, 0x62, 0xFF}, nullptr,                   true,
   AckStyle::B, false, false, false, false, true,  "Brenno_1304", kStmDfuLoader},
  {Ulmara,   0x1305, 0x1345, "Ulmara",   {0x40, 0x77, 0xB6, 0xFF}, {0x2E, 0x5C, 0x90, 0xFF}, nullptr,                   true,
   AckStyle::B, false, false, false, false, true,  "Ulmara_1305", kNoDfuLoader},
  {Quenda,   0x1202, 0,      "Quenda",   {0x01, 0x70, 0xC1, 0xFF}, {0x01, 0x70, 0xC1, 0xFF}, nullptr,                   false,
   AckStyle::B, false, false, true,  false, false, "Quenda_1202", kNoDfuLoader},
  {Arbelo,   0x1201, 0,      "Arbelo",   {0x99, 0xA4, 0xA9, 0xFF}, {0x8E, 0x8D, 0x93, 0xFF}, nullptr,                   false,
   AckStyle::B, false, false, true,  false, false, "Arbelo_1201", kNoDfuLoader},
  {Kesmet,   0x1303, 0x1343, "Kesmet",   {0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00, 0xFF}, "(kesmet)",                true,
   AckStyle::B, false, false, false, false, true,  "Kesmet_1303", kNoDfuLoader},
  {Orrisk,   0x1203, 0,      "Orrisk",   {0x5C, 0xC9, 0xF4, 0xFF}, {0x00, 0x9A, 0xC2, 0xFF}, nullptr,                   false,
   AckStyle::B, false, false, true,  false, false, "Orrisk_1203", kNoDfuLoader},
  {Fennick,  0x1701, 0x1741, "Fennick",  {0xB9, 0x55, 0xF2, 0xFF}, {0xB9, 0x55, 0xF2, 0xFF}, "(fennick)",               false,
   AckStyle::A, true,  true,  false, false, true,  "Fennick_1701", kNoDfuLoader},
  {Yelto,    0x1707, 0x1747, "Yelto",    {0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00, 0xFF}, "(yelto)",                 false,
   AckStyle::A, true,  true,  false, false, true,  "Yelto_1707", kNoDfuLoader},
  {Jorvu,    0x1704, 0x1744, "Jorvu",    {0x8F, 0x4A, 0x44, 0xFF}, {0x76, 0x36, 0x30, 0xFF}, "(jorvu)",                 false,
   AckStyle::A, true,  true,  false, false, true,  "Jorvu_1704", kNoDfuLoader},
  // The pedal names its ports "Rosmund", its catalogue name is "Ros Mund":
  // both spellings are its own ports.
  {Rosmund,  0x1702, 0x1742, "Ros Mund", {0xE6, 0xE6, 0xE6, 0xFF}, {0x52, 0x59, 0x61, 0xFF}, "(ros ?mund)",             false,
   AckStyle::A, true,  true,  false, false, true,  "Rosmund_1702", kNoDfuLoader},
  {Hoxa,     0x1703, 0x1743, "HOXA",     {0xEB, 0x80, 0xA4, 0xFF}, {0xEB, 0x80, 0xA4, 0xFF}, "(hoxa)",                  false,
   AckStyle::A, true,  true,  false, false, true,  "Hoxa_1703", kNoDfuLoader},
  {Namu,     0x1705, 0x1745, "Namu",     {0xDD, 0xDA, 0xD8, 0xFF}, {0xDD, 0xDA, 0xD8, 0xFF}, "(namu)",                  false,
   AckStyle::A, true,  true,  false, false, true,  "Namu_1705", kNoDfuLoader},
  {Corvel,   0x1706, 0x1746, "corVel",   {0x00, 0x9A, 0xC2, 0xFF}, {0x00, 0x9A, 0xC2, 0xFF}, "(corvel)",                false,
   AckStyle::A, true,  true,  false, false, true,  "Corvel_1706", kNoDfuLoader},
  {Dorvik,   0x1302, kSharedBootCode13, "Dorvik",  kNoColor, kNoColor,                   "(dorvik)|(recover)",      true,
   AckStyle::B, false, false, false, true,  true,  "Dorvik_1302", kNoDfuLoader},
  {Pallamo,  0x1301, kSharedBootCode13, "Pallamo", kNoColor, kNoColor,                   "(pallamo)|(recover)",     true,
   AckStyle::B, false, false, false, true,  true,  "Pallamo_1301", kNoDfuLoader},
  {Wexley,   0x1601, 0x1641, "Wexley",   kNoColor, kNoColor,                                   "(wexley)",                false,
   AckStyle::B, false, false, false, false, false, "Wexlee_1601", kNoDfuLoader},
  {Gorrin,   0x1502, 0x1542, "Gorrin",   kNoColor, kNoColor,                                   nullptr,                   true,
   AckStyle::B, false, false, false, false, true,  "Gorrin_1502", kNoDfuLoader},
  {Tiberon,  0x1501, kSharedBootCode15, "Tiberon", kNoColor, kNoColor,                   nullptr,                   true,
   AckStyle::B, false, false, false, true,  true,  "Tiberon_1501", kNoDfuLoader},
  {Ilvane,   0x3001, 0x3041, "Ilvane",   kNoColor, kNoColor,                                   nullptr,                   false,
   AckStyle::B, true,  false, false, false, false, "Ilvane_3001", kNoDfuLoader},
  {Sarnavel, 0x1901, 0x1941, "Sarnavel", {0x00, 0x9A, 0xC2, 0xFF}, {0x00, 0x9A, 0xC2, 0xFF}, nullptr,                   false,
   AckStyle::A, true,  false, false, false, true,  "Sarnavel_1901", kNoDfuLoader},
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
// A fid/pid of a boot code (1742, 1341).
constexpr bool isBootCode(uint32_t fidpid) { return isBootCodePid(static_cast<uint8_t>(fidpid & 0xFF)); }
// The user code of the pedal that reports fidpid, in either code.
constexpr uint32_t userCodeOf(uint32_t fidpid) { return fidpid & BootCodeMask; }

// A boot code that more than one type may report (see CatalogueRow::sharedBootCode).
constexpr bool isSharedBootCode(uint32_t fidpid) {
  for (const auto& row : kCatalogue)
    if (row.sharedBootCode && row.bootFidpid == fidpid) return true;
  return false;
}

// The row of the pedal that reports fidpid in its user code or its boot code
// (a shared boot code gives the type whose user code it masks to); nullptr
// for an unknown pedal.
constexpr const CatalogueRow* catalogueRowOfPedal(uint32_t fidpid) {
  for (const auto& row : kCatalogue)
    if (row.fidpid == userCodeOf(fidpid)) return &row;
  return nullptr;
}

// The pedal takes DFU images: its type has a USB DFU loader. Asked with the
// fid/pid the pedal reports now, user code or boot code.
constexpr bool takesDfuImage(uint32_t fidpid) {
  const CatalogueRow* row = catalogueRowOfPedal(fidpid);
  return row != nullptr && row->dfuLoader.present();
}
constexpr bool takesDfuImage(uint8_t fid, uint8_t pid) {
  return takesDfuImage(static_cast<uint32_t>(fid) << 8 | pid);
}

// The user code of the first type with a DFU loader: the one a loader found
// on the bus without a pedal on MIDI is taken to belong to. 0 when no type
// has one.
constexpr uint16_t firstDfuLoaderPedal() {
  for (const auto& row : kCatalogue)
    if (row.dfuLoader.present()) return row.fidpid;
  return 0;
}

// The beta marker of a version as pedals and file names write it: the
// character '9' before the version's digits.
inline constexpr uint8_t kBetaMarker = '9';
constexpr bool isBetaMarker(uint8_t c) { return c == kBetaMarker; }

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
