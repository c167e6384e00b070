/*
 * Checks the pedal type catalogue: lookups between device types and their user and boot codes,
 * display names, name parsing, colours, favourite preset slots, and the row flags for boot codes,
 * DFU loaders, beta markers and pictures. The first group compares the implementation with kRows,
 * a table kept apart from it, through a value-parameterised fixture that runs once per row. The
 * later group walks kCatalogue itself and checks that its fields agree with the free functions. In
 * the rows shown, each boot code is the user code plus 0x40 in the low byte, for example 0x1304
 * and 0x1344.
 */
#include "protocol/DeviceTypes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using namespace VX;
using namespace VX::DeviceTypes;

// One expected catalogue entry: the type, the code the pedal reports in user code, the code it
// reports in boot code, and the name of a real pedal; a virtual pedal's name is this name after
// "Virtual ".
struct Row {
  DeviceType type;
  uint32_t user;
  uint32_t boot;
  const char* name;
};

// Typed in from the catalogue, independently of the implementation's table.
const Row kRows[] = {
    {Brenno, 0x1304, 0x1344, "Brenno"},   {Ulmara, 0x1305, 0x1345, "Ulmara"},
    {Quenda, 0x1202, 0x1242, "Quenda"},   {Arbelo, 0x1201, 0x1241, "Arbelo"},
    {Kesmet, 0x1303, 0x1343, "Kesmet"},   {Orrisk, 0x1203, 0x1243, "Orrisk"},
    {Fennick, 0x1701, 0x1741, "Fennick"}, {Yelto, 0x1707, 0x1747, "Yelto"},
    {Jorvu, 0x1704, 0x1744, "Jorvu"},     {Rosmund, 0x1702, 0x1742, "Ros Mund"},
    {Hoxa, 0x1703, 0x1743, "HOXA"},       {Namu, 0x1705, 0x1745, "Namu"},
    {Corvel, 0x1706, 0x1746, "corVel"},   {Dorvik, 0x1302, 0x1342, "Dorvik"},
    {Pallamo, 0x1301, 0x1341, "Pallamo"}, {Wexley, 0x1601, 0x1641, "Wexley"},
    {Gorrin, 0x1502, 0x1542, "Gorrin"},   {Tiberon, 0x1501, 0x1541, "Tiberon"},
    {Ilvane, 0x3001, 0x3041, "Ilvane"},   {Sarnavel, 0x1901, 0x1941, "Sarnavel"},
};

// Value-parameterised fixture; each instance receives one Row through GetParam().
class Catalogue : public ::testing::TestWithParam<Row> {};

TEST_P(Catalogue, LooksUpBothWaysAndRecognisesBootCode) {
  const Row& r = GetParam();
  EXPECT_EQ(DeviceTypeFromFidpid(r.user), r.type);
  EXPECT_EQ(FidPidFromType(r.type), r.user);
  // Round trip from the type to its code and back, which fails if two types share a user code.
  EXPECT_EQ(DeviceTypeFromFidpid(FidPidFromType(r.type)), r.type);
  // Boot codes go through a separate lookup; with Brenno's row, 0x1344 yields Brenno.
  EXPECT_EQ(BootDeviceTypeFromFidpid(r.boot), r.type);
  EXPECT_EQ(DeviceTypeFromFidpid(r.boot), NoDeviceType);    // boot codes are not user codes
  EXPECT_EQ(BootDeviceTypeFromFidpid(r.user), NoDeviceType);  // and the other way round
  // Masking a boot code with BootCodeMask yields a code that looks up the same type, so masked
  // 0x1344 finds Brenno like 0x1304.
  EXPECT_EQ(DeviceTypeFromFidpid(r.boot & BootCodeMask), r.type);
  // Names are compared exactly, so case and inner spaces such as "Ros Mund" and "corVel" matter.
  EXPECT_EQ(getName(r.type, false), r.name);
  EXPECT_EQ(getName(r.type, true), std::string("Virtual ") + r.name);
}

// Runs the parameterised test once for each of the twenty rows in kRows.
INSTANTIATE_TEST_SUITE_P(AllTwenty, Catalogue, ::testing::ValuesIn(kRows));

TEST(Catalogue, TablesHoldExactlyTheTwentyUserCodes) {
  // Rows are listed in enum order, so each type's integer value equals its row index 0 to 19, and
  // 20, used below, is one past the last type.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(static_cast<int>(kRows[i].type), i);
  // Both lookup tables hold exactly one entry per type, so they contain no extra codes.
  EXPECT_EQ(fidpidToTypeTable().size(), 20u);
  EXPECT_EQ(typeToFidpidTable().size(), 20u);
}

TEST(Catalogue, UnknownInputs) {
  // Code 0 and types outside the catalogue give the empty results: NoDeviceType, code 0, or an
  // empty name.
  EXPECT_EQ(DeviceTypeFromFidpid(0), NoDeviceType);
  EXPECT_EQ(BootDeviceTypeFromFidpid(0), NoDeviceType);
  EXPECT_EQ(FidPidFromType(NoDeviceType), 0u);
  EXPECT_EQ(FidPidFromType(static_cast<DeviceType>(20)), 0u);
  EXPECT_EQ(getName(NoDeviceType, true), "");
  EXPECT_EQ(getName(static_cast<DeviceType>(20), true), "");
  // 0x1708 and 0x1748 are one past the last 0x17 user and boot codes, and still match nothing.
  EXPECT_EQ(DeviceTypeFromFidpid(0x1708), NoDeviceType);
  EXPECT_EQ(BootDeviceTypeFromFidpid(0x1748), NoDeviceType);
}

TEST(Catalogue, ParsesOnlyTheAcceptedNames) {
  // Each pair gives a name and the int value createPedalTypeBy must return, with -1 meaning
  // refused. Only the listed spellings parse: "hoxa" and "HOXA" do but "hOXA" does not, Arbelo,
  // Quenda and Dorvik are never parsed, and an empty name or a trailing space is refused.
  const std::pair<const char*, int> cases[] = {
      {"HOXA", Hoxa},       {"Hoxa", Hoxa},        {"hoxa", Hoxa},       {"hOXA", -1},
      {"Arbelo", -1},       {"Quenda", -1},        {"Dorvik", -1},       {"Ros Mund", Rosmund},
      {"ros mund", Rosmund}, {"Rosmund", -1},      {"corVel", Corvel},   {"Corvel", Corvel},
      {"Ulmara", Ulmara},   {"brenno", Brenno},    {"Kesmet", Kesmet},   {"fennick", Fennick},
      {"Yelto", Yelto},     {"jorvu", Jorvu},      {"Namu", Namu},       {"", -1},
      {"Namu ", -1},
  };
  // The name is streamed into the failure message, so a failing case shows which spelling it was.
  for (const auto& [name, type] : cases) EXPECT_EQ(static_cast<int>(createPedalTypeBy(name)), type) << name;
}

TEST(Catalogue, ColoursAndFavouriteSlots) {
  EXPECT_EQ(getPedalSelectColor(Brenno), (VXColor{0xE0, 0xEC, 0x5C, 0xFF}));
  EXPECT_EQ(getPedalLogoColor(Jorvu), (VXColor{0x76, 0x36, 0x30, 0xFF}));
  EXPECT_EQ(getPedalSelectColor(Sarnavel), (VXColor{0x00, 0x9A, 0xC2, 0xFF}));
  // A type without a colour of its own, such as Dorvik, and NoDeviceType both give the all-zero
  // colour.
  EXPECT_EQ(getPedalSelectColor(Dorvik), (VXColor{0, 0, 0, 0}));
  EXPECT_EQ(getPedalLogoColor(NoDeviceType), (VXColor{0, 0, 0, 0}));

  // Brenno has eight favourite slots, and the last one holds preset number 7.
  const auto brenno = getFavoritePresetSlots(Brenno);
  ASSERT_EQ(brenno.size(), 8u);
  EXPECT_EQ(brenno.at(7).presetNumber, 7);
  EXPECT_EQ(brenno.at(0).color, (VXColor{0x27, 0xE4, 0x50, 0xFF}));

  const auto ulmara = getFavoritePresetSlots(Ulmara);
  // Ulmara has sixteen slots in two runs of presets 1 to 8, and the second run starts at slot 8
  // with its own colour.
  ASSERT_EQ(ulmara.size(), 16u);
  EXPECT_EQ(ulmara.at(0).presetNumber, 1);
  EXPECT_EQ(ulmara.at(7).presetNumber, 8);
  EXPECT_EQ(ulmara.at(8).presetNumber, 1);
  EXPECT_EQ(ulmara.at(15).presetNumber, 8);
  EXPECT_EQ(ulmara.at(8).color, (VXColor{0xF0, 0x7B, 0x00, 0xFF}));
  // A type without favourites, such as Kesmet, gives an empty list.
  EXPECT_TRUE(getFavoritePresetSlots(Kesmet).empty());
}

// The boot code a row's pedal reports masks back to its user code, and the
// row is found again from either; only the generic boot codes are shared.
TEST(CatalogueRows, BootCodesMaskBackToTheirType) {
  // Walks the implementation's own catalogue; SCOPED_TRACE labels each failure with the row's
  // name.
  for (const auto& row : kCatalogue) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(isBootCode(row.fidpid));
    // Lookup by code and lookup by type must both return this very row, compared by address.
    EXPECT_EQ(catalogueRowOfPedal(row.fidpid), &row);
    EXPECT_EQ(catalogueRow(row.type), &row);
    // Rows with bootControl set store 0 as their boot code and skip the boot checks.
    if (row.bootControl) {
      EXPECT_EQ(row.bootFidpid, 0u);
      continue;
    }
    EXPECT_TRUE(isBootCode(row.bootFidpid));
    // userCodeOf recovers this row's user code exactly when the boot code is the user code with
    // BootCodeBit set, so a shared boot code of another form must not map back to it.
    EXPECT_EQ(userCodeOf(row.bootFidpid) == row.fidpid, row.bootFidpid == (row.fidpid | BootCodeBit));
    EXPECT_EQ(isSharedBootCode(row.bootFidpid), row.sharedBootCode);
    // Only a row whose boot code is not shared must use its user code with BootCodeBit set.
    if (!row.sharedBootCode) {
      EXPECT_EQ(row.bootFidpid, row.fidpid | BootCodeBit);
    }
    // A shared boot code still resolves to some row, though not necessarily this one.
    EXPECT_NE(catalogueRowOfPedal(row.bootFidpid), nullptr);
  }
  // 0x1341 and 0x1541 are shared boot codes; 0x1344 is a boot code of one type and 0x1301 is a
  // user code.
  EXPECT_TRUE(isSharedBootCode(0x1341));
  EXPECT_TRUE(isSharedBootCode(0x1541));
  EXPECT_FALSE(isSharedBootCode(0x1344));
  EXPECT_FALSE(isSharedBootCode(0x1301));
  EXPECT_EQ(catalogueRowOfPedal(0x1708), nullptr);
}

TEST(CatalogueRows, BootCodeTestLooksAtTheHighNibbleOfTheProduct) {
  struct Case {
    uint32_t fidpid;
    bool boot;
  };
  // The low byte is the product, and a code counts as boot code when its high nibble is 4: 0x42,
  // 0x41, 0x4F and 0x40 qualify, 0x02, 0x50 and 0xC2 do not, and 0x4001 shows the family byte is
  // ignored.
  const Case cases[] = {{0x1742, true}, {0x1341, true}, {0x134F, true}, {0x1702, false},
                        {0x1750, false}, {0x17C2, false}, {0x4001, false}, {0x0040, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(isBootCode(c.fidpid), c.boot) << std::hex << c.fidpid;
    // The product-byte form must give the same answer from the low byte alone.
    EXPECT_EQ(isBootCodePid(static_cast<uint8_t>(c.fidpid & 0xFF)), c.boot) << std::hex << c.fidpid;
  }
  // userCodeOf clears the boot marker and leaves a user code unchanged.
  EXPECT_EQ(userCodeOf(0x1742), 0x1702u);
  EXPECT_EQ(userCodeOf(0x1702), 0x1702u);
}

// Brenno is the one type with a USB DFU loader; it takes DFU images in user
// code and in boot code, and no other pedal does, whatever its family or
// product number.
TEST(CatalogueRows, OnlyATypeWithADfuLoaderTakesDfuImages) {
  // Counts the rows with a DFU loader; exactly one is expected.
  int withLoader = 0;
  for (const auto& row : kCatalogue) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(takesDfuImage(row.fidpid), row.dfuLoader.present());
    // The boot code is checked only when the row has one, since bootControl rows store 0.
    if (!row.bootControl) {
      EXPECT_EQ(takesDfuImage(row.bootFidpid), row.dfuLoader.present());
    }
    if (row.dfuLoader.present()) ++withLoader;
  }
  EXPECT_EQ(withLoader, 1);
  EXPECT_TRUE(takesDfuImage(0x1304));
  // The two-argument form takes family and product separately, here Brenno's boot code as 0x13 and
  // 0x44.
  EXPECT_TRUE(takesDfuImage(0x13, 0x44));
  EXPECT_EQ(firstDfuLoaderPedal(), 0x1304);
  // Codes next to Brenno's in its family, a shared boot code, another family's codes, a code
  // outside the catalogue and zero are all refused.
  for (uint32_t other : {0x1303u, 0x1305u, 0x1301u, 0x1341u, 0x1704u, 0x1744u, 0x1306u, 0x0u})
    EXPECT_FALSE(takesDfuImage(other)) << std::hex << other;
}

TEST(CatalogueRows, BetaMarkerIsTheCharacterNine) {
  // The marker is the digit character '9', not the byte value 9.
  EXPECT_EQ(kBetaMarker, '9');
  EXPECT_TRUE(isBetaMarker('9'));
  EXPECT_FALSE(isBetaMarker('0'));
  EXPECT_FALSE(isBetaMarker(0x09));
}

// Every type has a picture of its own, named after its user code.
TEST(CatalogueRows, EveryTypeNamesItsPicture) {
  for (const auto& row : kCatalogue) {
    SCOPED_TRACE(row.name);
    // ASSERT ends the test before a null picture reaches the std::string constructor.
    ASSERT_NE(row.picture, nullptr);
    const std::string picture = row.picture;
    char code[8];
    // Formats the user code as an underscore and four upper-case hex digits, for example 0x1304
    // gives "_1304", and the picture name must end in those five characters.
    std::snprintf(code, sizeof code, "_%04X", row.fidpid);
    EXPECT_EQ(picture.substr(picture.size() - 5), code);
    // Every pair of rows is compared, so no two types share a picture name.
    for (const auto& other : kCatalogue) {
      if (&other != &row) {
        EXPECT_STRNE(other.picture, row.picture);
      }
    }
    // The three-run loop is for pedals that take their files in user code.
    if (row.repeatsFiles) {
      EXPECT_TRUE(row.programsInUserCode);
    }
  }
}

}  // namespace
