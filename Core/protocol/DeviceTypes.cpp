/*
 * Lookups derived from the catalogue rows declared in the header. The two maps between fid/pid and
 * type are built once from kCatalogue; boot code, port rule, name and colour queries scan the rows
 * directly. For an unknown type or code they answer NoDeviceType, 0, nullptr, an empty string or
 * kNoColor. Name parsing uses its own list of accepted spellings, and favourite preset slots are
 * fixed layouts for two types.
 */
#include "protocol/DeviceTypes.h"

#include <algorithm>
#include <initializer_list>

namespace VX::DeviceTypes {
namespace {

// Names that createPedalTypeBy accepts, tried in this order; the first hit wins.
struct NamedType {
  DeviceType type;
  std::initializer_list<const char*> names;
};
// Only these ten types can be parsed, by exact, case-sensitive comparison: Rosmund is found as
// "Ros Mund", never as "Rosmund".
const NamedType kParsableNames[] = {
  {Ulmara,  {"Ulmara", "ulmara"}},
  {Brenno,  {"Brenno", "brenno"}},
  {Fennick, {"Fennick", "fennick"}},
  {Kesmet,  {"Kesmet", "kesmet"}},
  {Yelto,   {"Yelto", "yelto"}},
  {Jorvu,   {"Jorvu", "jorvu"}},
  {Rosmund, {"Ros Mund", "ros mund"}},
  {Hoxa,    {"Hoxa", "hoxa", "HOXA"}},
  {Namu,    {"Namu", "namu"}},
  {Corvel,  {"Corvel", "corvel", "corVel"}},
};
// clang-format on

const CatalogueRow* rowOf(DeviceType type) { return catalogueRow(type); }

// The rows are in enumerator order, so that a type's row is easy to find by eye.
constexpr bool rowsInTypeOrder() {
  // Checks kCatalogue[t].type == t for each index, so a reordered row fails compilation.
  for (int t = 0; t < DeviceTypeCount; ++t)
    if (static_cast<int>(kCatalogue[t].type) != t) return false;
  return true;
}
static_assert(rowsInTypeOrder(), "catalogue rows must follow the DeviceType order");

}  // namespace

const std::map<uint32_t, DeviceType>& fidpidToTypeTable() {
  // Function-local static: built on first call, and initialisation is thread-safe. emplace keeps
  // the first row if two rows ever share a fid/pid. Only user codes are keys, so 0x1702 gives
  // Rosmund but 0x1742 gives NoDeviceType.
  static const std::map<uint32_t, DeviceType> table = [] {
    std::map<uint32_t, DeviceType> m;
    for (const auto& row : kCatalogue) m.emplace(row.fidpid, row.type);
    return m;
  }();
  return table;
}

const std::map<DeviceType, uint32_t>& typeToFidpidTable() {
  static const std::map<DeviceType, uint32_t> table = [] {
    std::map<DeviceType, uint32_t> m;
    for (const auto& row : kCatalogue) m.emplace(row.type, row.fidpid);
    return m;
  }();
  return table;
}

// Filled before main() so that every thread sees finished tables.
[[maybe_unused]] const bool kTablesReady = (fidpidToTypeTable(), typeToFidpidTable(), true);

DeviceType DeviceTypeFromFidpid(uint32_t fidpid) {
  const auto& t = fidpidToTypeTable();
  const auto it = t.find(fidpid);
  return it == t.end() ? NoDeviceType : it->second;
}

uint32_t FidPidFromType(DeviceType type) {
  const auto& t = typeToFidpidTable();
  const auto it = t.find(type);
  return it == t.end() ? 0 : it->second;
}

// Matches the user code with the boot bit set, not bootFidpid, and the first row in catalogue
// order wins. 0x1742 gives Rosmund (0x1702 | 0x40). The shared 0x1341 gives Pallamo (0x1301 |
// 0x40), never Dorvik.
DeviceType BootDeviceTypeFromFidpid(uint32_t fidpid) {
  for (const auto& row : kCatalogue) {
    if ((row.fidpid | BootCodeBit) == fidpid) return row.type;
  }
  return NoDeviceType;
}

const char* portNameRule(DeviceType type) {
  const CatalogueRow* row = rowOf(type);
  return row ? row->portRule : nullptr;
}

DeviceType createPedalTypeBy(const std::string& name) {
  for (const auto& entry : kParsableNames) {
    for (const char* accepted : entry.names) {
      if (name == accepted) return entry.type;
    }
  }
  return NoDeviceType;
}

// For example, Hoxa with isVirtual gives "Virtual HOXA".
std::string getName(DeviceType type, bool isVirtual) {
  const CatalogueRow* row = rowOf(type);
  if (row == nullptr) return {};
  return isVirtual ? std::string("Virtual ") + row->name : std::string(row->name);
}

VXColor getPedalSelectColor(DeviceType type) {
  const CatalogueRow* row = rowOf(type);
  return row ? row->selectColor : kNoColor;
}

VXColor getPedalLogoColor(DeviceType type) {
  const CatalogueRow* row = rowOf(type);
  return row ? row->logoColor : kNoColor;
}

// Keys are slot indices. Brenno has slots 0–7, green, presets 0–7. Ulmara has slots 0–7 green with
// presets 1–8, and slots 8–15 orange, also presets 1–8 (8 - 7 = 1, 15 - 7 = 8). Every other type
// gets an empty map.
std::map<int, VXFavoriteSlot> getFavoritePresetSlots(DeviceType type) {
  constexpr VXColor green{0x27, 0xE4, 0x50, 0xFF};
  constexpr VXColor orange{0xF0, 0x7B, 0x00, 0xFF};
  std::map<int, VXFavoriteSlot> slots;
  if (type == Brenno) {
    for (int i = 0; i < 8; ++i) slots[i] = {green, i};
  } else if (type == Ulmara) {
    for (int i = 0; i < 8; ++i) slots[i] = {green, i + 1};
    for (int i = 8; i < 16; ++i) slots[i] = {orange, i - 7};
  }
  return slots;
}

}  // namespace VX::DeviceTypes
