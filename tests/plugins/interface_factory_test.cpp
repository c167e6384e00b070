/*
 * Checks the factory that maps a 16-bit fid/pid code to a fresh DeviceInterface object. Each known
 * code must produce exactly its table class, and every other code must produce null. Every call
 * must give a separate object with its own user context, and that context must be separate from
 * the command table. The needDspVersion check must agree with the pedal catalogue for both user
 * and boot codes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "discovery/InterfaceFactory.h"
#include "protocol/tables/Family13Interfaces.h"
#include "protocol/tables/Family15Interfaces.h"
#include "protocol/tables/Family16Interfaces.h"
#include "protocol/tables/Family17Interfaces.h"
#include "protocol/tables/Family19Interfaces.h"
#include "protocol/tables/Family30Interfaces.h"

namespace {

using namespace Updater;

// One row of the table: the code to ask for, the class name for failure messages, and a predicate
// that recognises that class.
struct FactoryCase {
  uint32_t code;
  const char* className;
  std::function<bool(const DeviceInterface*)> isClass;
};

template <typename T>
std::function<bool(const DeviceInterface*)> is() {
  // The typeid comparison on the dereferenced pointer checks the exact dynamic type, so a subclass
  // of T fails. A null pointer is rejected before it is dereferenced.
  return [](const DeviceInterface* p) { return p != nullptr && typeid(*p) == typeid(T); };
}

// The class name is stringized, so each row names the class it expects without a second spelling.
#define CASE(code, T) FactoryCase{code, #T, is<T>()}

// clang-format off
const std::vector<FactoryCase> kCodes = {
  CASE(0x1301, PallamoInterface),     CASE(0x1302, DorvikInterface),       CASE(0x1303, KesmetInterface),
  CASE(0x1304, BrennoInterface),      CASE(0x1305, UlmaraInterface),       CASE(0x1341, Boot13Interface),
  CASE(0x1343, Boot43Interface),      CASE(0x1344, Boot44Interface),       CASE(0x1345, Boot45Interface),
  CASE(0x1501, TiberonInterface),     CASE(0x1502, GorrinInterface),       CASE(0x1541, Boot15Interface),
  CASE(0x1542, GorrinBootInterface),  CASE(0x1601, WexleyInterface),       CASE(0x1641, WexleyBootInterface),
  CASE(0x1701, FennickInterface),     CASE(0x1702, RosmundInterface),      CASE(0x1703, HOXAInterface),
  CASE(0x1704, JorvuInterface),       CASE(0x1705, NamuInterface),         CASE(0x1706, CorvelInterface),
  CASE(0x1707, YeltoInterface),       CASE(0x1741, FennickBootInterface),  CASE(0x1742, RosmundBootInterface),
  CASE(0x1743, HOXABootInterface),    CASE(0x1744, JorvuBootInterface),    CASE(0x1745, NamuBootInterface),
  CASE(0x1746, CorvelBootInterface),  CASE(0x1747, YeltoBootInterface),    CASE(0x1901, SarnavelInterface),
  CASE(0x1941, SarnavelBootInterface), CASE(0x3001, IlvaneInterface),      CASE(0x3041, IlvaneBootInterface),
};
// clang-format on

TEST(InterfaceFactory, CreatesTheClassOfEachCode) {
  // The row count is pinned so that a code added to or dropped from the factory also forces this
  // table to change.
  ASSERT_EQ(kCodes.size(), 33u);
  for (const auto& c : kCodes) {
    const auto table = getDeviceInterfaceFromFidPid(c.code);
    ASSERT_NE(table, nullptr) << std::hex << c.code;
    // Messages print the code in hex, as the codes are written in the table.
    EXPECT_TRUE(c.isClass(table.get())) << std::hex << c.code << " is not " << c.className;
  }
}

TEST(InterfaceFactory, CodesWithoutATableGiveNothing) {
  // The family 0x12 pedals and their boot codes, the boot code 1342 (served by
  // 1341), neighbours of real codes, and codes that only match in 16 bits.
  for (uint32_t code : {0x1201u, 0x1202u, 0x1203u, 0x1241u, 0x1242u, 0x1243u, 0x1342u, 0x0u, 0x7F7Fu,
                        0x1300u, 0x1306u, 0x1346u, 0x1503u, 0x1602u, 0x1642u, 0x1700u, 0x1708u, 0x1748u,
                        0x1902u, 0x1942u, 0x3002u, 0x3042u, 0x11742u, 0x0A0042u, 0x170002u})
    EXPECT_EQ(getDeviceInterfaceFromFidPid(code), nullptr) << std::hex << code;
}

TEST(InterfaceFactory, EveryCallMakesAFreshObject) {
  // Two calls with the same code must return distinct objects, so state set on one cannot leak
  // into the other or into a later call.
  const auto a = getDeviceInterfaceFromFidPid(0x1742);
  const auto b = getDeviceInterfaceFromFidPid(0x1742);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a.get(), b.get());
  a->setUserCtxBool("localupdate", true);
  EXPECT_FALSE(b->getUserCtxBool("localupdate", false));
  EXPECT_FALSE(getDeviceInterfaceFromFidPid(0x1742)->getUserCtxBool("localupdate", false));
}

TEST(UserContext, DefaultsUntilSetAndLastWriteWins) {
  const auto table = getDeviceInterfaceFromFidPid(0x1341);
  ASSERT_NE(table, nullptr);
  // An unset key returns whatever default the caller passes, here false and then true.
  EXPECT_FALSE(table->getUserCtxBool("localupdate", false));
  EXPECT_TRUE(table->getUserCtxBool("localupdate", true));
  table->setUserCtxBool("localupdate", true);
  EXPECT_TRUE(table->getUserCtxBool("localupdate", false));
  table->setUserCtxBool("localupdate", false);
  // The second write overrides the first, so the default true is not returned.
  EXPECT_FALSE(table->getUserCtxBool("localupdate", true));
  // Keys are independent.
  table->setUserCtxBool("other", true);
  EXPECT_FALSE(table->getUserCtxBool("localupdate", true));
  EXPECT_TRUE(table->getUserCtxBool("other", false));
}

TEST(UserContext, KeepsNothingInTheCommandTable) {
  // The object is built directly rather than through the factory, so the fixed command-table
  // results can be compared before and after writes.
  RosmundBootInterface table;
  table.setUserCtxBool("reset", true);
  // A user-context key that matches a command name does not change that command's string.
  EXPECT_EQ(table.lookupStr("reset"), "F0002B5E17421B0958F7");
  table.setUserCtxBool("id.dsp1", false);
  // Setting "id.dsp1" changes neither the boot table's hasDSP result nor Wexley's.
  EXPECT_TRUE(table.hasDSP());
  WexleyInterface wexley;
  wexley.setUserCtxBool("id.dsp1", true);
  EXPECT_FALSE(wexley.hasDSP());
}

TEST(NeedDspVersion, PedalsWithCodeBanksAndTheirBootCodes) {
  // Families 0x13 and 0x15, and their boot codes, need the DSP version. This includes 0x1342,
  // which has no table of its own.
  for (uint32_t code : {0x1301u, 0x1302u, 0x1303u, 0x1304u, 0x1305u, 0x1501u, 0x1502u, 0x1341u, 0x1342u,
                        0x1343u, 0x1344u, 0x1345u, 0x1541u, 0x1542u})
    EXPECT_TRUE(needDspVersion(code)) << std::hex << code;
  for (uint32_t code : {0x1601u, 0x1641u, 0x1701u, 0x1741u, 0x1901u, 0x3001u, 0x1201u, 0x1306u, 0x1503u,
                        0x0u, 0x1300u})
    EXPECT_FALSE(needDspVersion(code)) << std::hex << code;
  // A pedal is asked the same in its user code and its boot code.
  for (const auto& row : VX::DeviceTypes::kCatalogue) {
    EXPECT_EQ(needDspVersion(row.fidpid), row.needsDspVersion) << row.name;
    if (row.bootFidpid != 0) {
      EXPECT_EQ(needDspVersion(row.bootFidpid), row.needsDspVersion) << row.name;
    }
  }
}

}  // namespace
