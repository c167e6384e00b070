#include "discovery/InterfaceFactory.h"

#include <array>
#include <iterator>
#include <utility>

#include "protocol/DeviceTypes.h"
#include "protocol/CommandTable.h"
// The shared boot code 1341 has a class of its own.
#include "protocol/tables/Family13Interfaces.h"

namespace Updater {
namespace {

struct FactoryEntry {
  uint16_t fidpid;
  std::shared_ptr<DeviceInterface> (*create)();
};

template <typename Table>
constexpr FactoryEntry entry() {
  return {Table::kKey, [] { return std::shared_ptr<DeviceInterface>(std::make_shared<Table>()); }};
}

// One table class per command-table row, made from the rows themselves.
template <size_t... I>
constexpr std::array<FactoryEntry, sizeof...(I)> makeFactory(std::index_sequence<I...>) {
  return {entry<typename TableClass<kCommandTableRows[I].key>::type>()...};
}
constexpr auto kFactory = makeFactory(std::make_index_sequence<std::size(kCommandTableRows)>());

// Every pedal type of the catalogue that has a boot code on the MIDI ports
// has command tables for its user code and its boot code, named like it.
constexpr bool hasTable(uint16_t key, bool bootcode) {
  for (const auto& row : kCommandTableRows)
    if (row.key == key) return row.isBootcode == bootcode;
  return false;
}
constexpr bool hasCatalogueType(uint16_t key) {
  for (const auto& type : VX::DeviceTypes::kCatalogue)
    if (type.fidpid == key || type.bootFidpid == key) return true;
  return false;
}
constexpr bool catalogueMatchesCommandTables() {
  for (const auto& type : VX::DeviceTypes::kCatalogue) {
    if (type.bootFidpid == 0) continue;
    if (!hasTable(type.fidpid, false) || !hasTable(type.bootFidpid, true)) return false;
  }
  for (const auto& row : kCommandTableRows) {
    if (!hasCatalogueType(row.key)) return false;
  }
  return true;
}
static_assert(catalogueMatchesCommandTables(),
              "each catalogue type needs command-table rows for its user and boot code, and each row a type");

// What a row says of its type, its tables say too: the programmer and the
// state machine read one, the simulator the other.
constexpr bool tablesAgreeWithRows() {
  for (const auto& type : VX::DeviceTypes::kCatalogue) {
    if (type.bootControl != (type.bootFidpid == 0)) return false;
    if (type.bootControl) continue;
    const CommandTableRow* user = findCommandTableRow(type.fidpid);
    const CommandTableRow* boot = findCommandTableRow(type.bootFidpid);
    if (user->hasBootcode == type.programsInUserCode) return false;
    if (user->ackStyle != type.ackStyle || boot->ackStyle != type.ackStyle) return false;
  }
  return true;
}
static_assert(tablesAgreeWithRows(),
              "a type's acknowledgement style and code for programming are the same in its row and its tables");

}  // namespace

std::shared_ptr<DeviceInterface> getDeviceInterfaceFromFidPid(uint32_t fidpid) {
  for (const auto& e : kFactory)
    if (e.fidpid == fidpid) return e.create();
  return nullptr;
}

bool needDspVersion(uint32_t fidpid) {
  const auto* row = VX::DeviceTypes::catalogueRowByCode(fidpid & VX::DeviceTypes::BootCodeMask);
  return row && row->needsDspVersion;
}

}  // namespace Updater
