// The simulated pedal's side of every exchange, checked against the reply
// patterns and expressions the updater waits for.

#include "SimTestUtil.h"
#include "discovery/DeviceScanner.h"
#include "protocol/CommandTableRows.h"

using namespace simtest;
using PedalSim::Mode;

namespace {

// Matches a 17-byte identity reply: F0 7E, any device id, 06 02, eleven bytes of any value, then
// F7; the tests below check the length and single fields by index on top of it.
constexpr const char* kIdentityPattern = "F0 7E .. 06 02 .. .. .. .. .. .. .. .. .. .. .. F7";

// The port names the pedals are known to show.
struct KnownPorts {
  const char* type;
  // Family byte and the product bytes in user code and in boot code; everyType reports any listed
  // value that differs from what it derives from the catalogue.
  uint8_t fid, userPid, bootPid;
  const char* userPort;  // where the pedal sends in user code
  const char* bootPort;  // its port name while its boot code runs
};

// clang-format off
const KnownPorts kKnownPorts[] = {
  {"1304", 0x13, 0x04, 0x44, "Brenno",   "Brenno Update"},
  {"1305", 0x13, 0x05, 0x45, "Ulmara",   "Ulmara Update"},
  {"1202", 0x12, 0x02, 0x42, "Quenda",   "Quenda"},
  {"1201", 0x12, 0x01, 0x41, "Arbelo",   "Arbelo"},
  {"1303", 0x13, 0x03, 0x43, "Kesmet",   "Kesmet Update"},
  {"1203", 0x12, 0x03, 0x43, "Orrisk",   "Orrisk"},
  {"1701", 0x17, 0x01, 0x41, "Fennick",  "Fennick Update"},
  {"1707", 0x17, 0x07, 0x47, "Yelto",    "Yelto Update"},
  {"1704", 0x17, 0x04, 0x44, "Jorvu",    "Jorvu Update"},
  {"1702", 0x17, 0x02, 0x42, "Rosmund",  "Rosmund Update"},
  {"1703", 0x17, 0x03, 0x43, "HOXA",     "HOXA Update"},
  {"1705", 0x17, 0x05, 0x45, "Namu",     "Namu Update"},
  {"1706", 0x17, 0x06, 0x46, "Corvel",   "Corvel Update"},
  {"1302", 0x13, 0x02, 0x41, "Dorvik",   "Velorin_Recover"},
  {"1301", 0x13, 0x01, 0x41, "Pallamo",  "Velorin_Recover"},
  {"1601", 0x16, 0x01, 0x41, "Wexley",   "Wexley Update"},
  {"1502", 0x15, 0x02, 0x42, "Gorrin",   "Gorrin Update"},
  {"1501", 0x15, 0x01, 0x41, "Tiberon",  "Velorin_Recover"},
  {"3001", 0x30, 0x01, 0x41, "MIDIIN6 (Ilvane)", "Ilvane Update"},
  {"1901", 0x19, 0x01, 0x41, "Sarnavel", "Sarnavel Update"},
};
// clang-format on

// Every type of the catalogue, with its known ports where they are listed
// above.
struct TypeCase {
  std::string type;
  uint8_t fid, userPid, bootPid;
  std::string userPort, bootPort;  // empty: not listed
  // The catalogue row the case was built from; later tests read its bootControl, dfuLoader and
  // fidpid through it.
  const VX::DeviceTypes::CatalogueRow* row;
};

// Builds one case per catalogue row, in catalogue order, and fills in the port names from
// kKnownPorts where its type code appears there.
std::vector<TypeCase> everyType() {
  std::vector<TypeCase> types;
  for (const auto& row : VX::DeviceTypes::kCatalogue) {
    char code[8];
    // Four upper-case hex digits, e.g. 0x1303 gives "1303", the same form as the type= strings and
    // the kKnownPorts keys.
    std::snprintf(code, sizeof code, "%04X", row.fidpid);
    // The low byte of fidpid is the product byte in user code; the high byte is the family (taken
    // when t is built).
    const auto pid = static_cast<uint8_t>(row.fidpid & 0xFF);
    // A nonzero bootFidpid in the row gives the boot product byte outright; otherwise it is the
    // user product byte with BootCodeBit set.
    const uint8_t boot = row.bootFidpid ? static_cast<uint8_t>(row.bootFidpid & 0xFF)
                                        : static_cast<uint8_t>(pid | VX::DeviceTypes::BootCodeBit);
    TypeCase t{code, static_cast<uint8_t>(row.fidpid >> 8), pid, boot, "", "", &row};
    // Mismatches in the listed bytes are reported as failures, but the listed port names are
    // copied all the same.
    for (const KnownPorts& known : kKnownPorts) {
      if (t.type != known.type) continue;
      EXPECT_EQ(known.fid, t.fid);
      EXPECT_EQ(known.userPid, t.userPid);
      EXPECT_EQ(known.bootPid, t.bootPid);
      t.userPort = known.userPort;
      t.bootPort = known.bootPort;
    }
    // Rows with no kKnownPorts entry are kept too, with empty port names, so every catalogue type
    // is tested.
    types.push_back(t);
  }
  return types;
}

// Whether discovery takes the port as the pedal's own.
bool portAccepted(const std::string& type, const std::string& name) {
  // The type code is read back as hex, e.g. "1303" becomes 0x1303.
  const auto fidpid = static_cast<uint32_t>(std::stoul(type, nullptr, 16));
  return Updater::DeviceScanner::isValidConnection(VX::DeviceTypes::DeviceTypeFromFidpid(fidpid), name);
}

// Selects a code with 1C and resets with the usual 1240 ms delay (09 58).
void switchTo(Sim& s, const TypeCase& t, uint8_t loader) {
  // Read each time because the product byte differs between user and boot code, and the pedal
  // answers only its current one.
  const uint8_t pid = s.engine.currentPid();
  EXPECT_TRUE(s.send(MidiBytes{0xF0, 0x00, 0x2B, 0x5E, t.fid, pid, 0x1C, loader, 0xF7}).empty());
  // The delay is two 7-bit digits: 09 58 gives 9 * 128 + 88 = 1240 ms. Neither message gets a
  // reply.
  EXPECT_TRUE(s.send(MidiBytes{0xF0, 0x00, 0x2B, 0x5E, t.fid, pid, 0x1B, 0x09, 0x58, 0xF7}).empty());
}

}  // namespace

// Each type must answer an identity request in both modes with its own bytes, and show a port name
// discovery accepts.
TEST(PedalIdentity, EveryTypeAnswersInUserAndBootCode) {
  for (const TypeCase& t : everyType()) {
    SCOPED_TRACE(t.type);
    Sim user(std::string("type=") + t.type + " version=2.13b");
    // 7F is the all-devices id, which every pedal answers.
    const MidiBytes id = user.ask("F0 7E 7F 06 01 F7");
    ASSERT_EQ(id.size(), 17u);
    EXPECT_TRUE(triggers(kIdentityPattern, id));
    EXPECT_TRUE(triggers("F0 7E .. 06 02 00 2B 5E", id));  // the boot-control identity trigger
    EXPECT_EQ(id[8], t.fid);
    EXPECT_EQ(id[10], t.userPid);
    // beta marker, major, tens, units as characters
    EXPECT_EQ(MidiBytes(id.begin() + 12, id.begin() + 16), (MidiBytes{'9', '2', '1', '3'}));
    if (!t.userPort.empty()) {
      EXPECT_EQ(user.engine.outPortName(), t.userPort);
    }
    // Unlisted types are still checked: their name must be non-empty and accepted.
    EXPECT_FALSE(user.engine.outPortName().empty());
    EXPECT_TRUE(portAccepted(t.type, user.engine.outPortName()));

    // Boot code 1.07, not beta, shows up below as '0', '1', '0', '7'.
    Sim boot(std::string("type=") + t.type + " mode=boot boot=1.07");
    const MidiBytes bootId = boot.ask("F0 7E 7F 06 01 F7");
    ASSERT_EQ(bootId.size(), 17u);
    EXPECT_EQ(bootId[10], t.bootPid);
    EXPECT_EQ(MidiBytes(bootId.begin() + 12, bootId.begin() + 16), (MidiBytes{'0', '1', '0', '7'}));
    if (!t.bootPort.empty()) {
      EXPECT_EQ(boot.engine.outPortName(), t.bootPort);
    }
    EXPECT_FALSE(boot.engine.outPortName().empty());
    EXPECT_TRUE(portAccepted(t.type, boot.engine.outPortName()));
  }
}

// The reply carries the pedal's own id at byte 2 even when asked through 7F; any other id gets no
// reply.
TEST(PedalIdentity, AnswersItsOwnDeviceIdOrAll) {
  Sim s("type=1303 devid=05");
  EXPECT_EQ(s.ask("F0 7E 05 06 01 F7").size(), 17u);
  EXPECT_EQ(s.ask("F0 7E 7F 06 01 F7")[2], 0x05);
  EXPECT_TRUE(s.send("F0 7E 06 06 01 F7").empty());
}

TEST(PedalQueries, SerialNumberVersionsAndOwner) {
  Sim s("type=1702 esn=01020304050607 version=3.08b boot=2.41b");
  // Request 21 reads the serial number: 16 bytes, of which bytes 8 to 14 hold the seven serial
  // bytes.
  const MidiBytes esn = s.ask("F0 00 2B 5E 17 02 21 F7");
  EXPECT_TRUE(triggers("F0 00 2B 5E 17 02 21 .. .. .. .. .. .. .. .. F7", esn));
  ASSERT_EQ(esn.size(), 16u);
  // What discovery reads as the serial number: bytes 8 to the second-to-last.
  EXPECT_EQ(dense(MidiBytes(esn.begin() + 8, esn.end() - 1)), "01020304050607");

  const MidiBytes version = s.ask("F0 00 2B 5E 17 02 2E F7");
  // The expression accepts either a four-byte version or the short 46 reply a pedal without valid
  // user code gives.
  EXPECT_TRUE(matchesExpression("(F0 00 2B 5E 17 .. 2E .. .. .. .. F7|F0 00 2B 5E 17 .. 2E 46 F7)", version));
  EXPECT_TRUE(triggers("F0 00 2B 5E .. .. 2E .. .. .. .. F7", version));
  // The 2E reply carries the version as byte values: 09 for beta, major 03, minor 8 as the two
  // bytes 00 08.
  EXPECT_EQ(spaced(version), "F0 00 2B 5E 17 02 2E 09 03 00 08 F7");

  const MidiBytes bootVersion = s.ask("F0 00 2B 5E 17 02 32 F7");
  EXPECT_TRUE(triggers("F0 00 2B 5E .. .. 32 .. .. .. .. F7", bootVersion));
  ASSERT_EQ(bootVersion.size(), 12u);
  // 0x39 is the character '9': the 32 reply marks beta as a character, unlike the 09 byte of the
  // 2E reply.
  EXPECT_EQ(bootVersion[7], 0x39);                           // beta
  EXPECT_EQ(bootVersion[8], 2);                              // major
  EXPECT_EQ(bootVersion[9] * 256 + bootVersion[10], 41);     // minor

  const MidiBytes gender = s.ask("F0 00 2B 5E 17 02 2F F7");
  // In user code the 2F reply names the pedal's own family and product, 17 and 02, at bytes 8 and
  // 10.
  EXPECT_EQ(spaced(gender), "F0 00 2B 5E 17 02 2F 00 17 00 02 F7");

  // Requests for another product or for the boot code go unanswered.
  EXPECT_TRUE(s.send("F0 00 2B 5E 17 03 21 F7").empty());
  // 42 is this type's boot product byte; addressed to it, a pedal in user code stays silent.
  EXPECT_TRUE(s.send("F0 00 2B 5E 17 42 21 F7").empty());
}

// 1302 and 1301 share the boot product byte 41, so the 2F reply in boot code tells them apart by
// its byte 10.
TEST(PedalQueries, SharedBootCodeNamesItsOwner) {
  for (const auto& [type, owner] : std::vector<std::pair<std::string, uint8_t>>{{"1302", 0x02}, {"1301", 0x01}}) {
    Sim s("type=" + type + " mode=boot");
    const MidiBytes reply = s.ask("F0 00 2B 5E 13 41 2F F7");
    EXPECT_TRUE(matchesExpression("(F0 00 2B 5E 13 41 2F .. .. .. .. F7|F0 00 2B 5E 13 41 2F 46 F7)", reply));
    ASSERT_EQ(reply.size(), 12u);
    EXPECT_EQ(reply[8], 0x13);
    EXPECT_EQ(reply[10], owner);
    EXPECT_EQ(s.ask("F0 00 2B 5E 13 41 21 F7").size(), 16u);  // serial number also in boot code
  }
}

// valid=0 starts the pedal in boot code, where a version request gets 46 in place of the four
// version bytes.
TEST(PedalQueries, BrokenUserCodeAnswersVersionWithNak) {
  Sim s("type=1303 valid=0");
  EXPECT_EQ(s.engine.mode(), Mode::Boot);
  const MidiBytes reply = s.ask("F0 00 2B 5E 13 43 2E F7");
  EXPECT_EQ(spaced(reply), "F0 00 2B 5E 13 43 2E 46 F7");
  EXPECT_TRUE(matchesExpression("(F0 00 2B 5E 13 .. 2E .. .. .. .. F7|F0 00 2B 5E 13 .. 2E 46 F7)", reply));
}

TEST(PedalQueries, DspBankInformation) {
  Sim kesmet("type=1303 dsp=1.42");
  const MidiBytes bank0 = kesmet.ask("F0 00 2B 5E 13 03 42 08 F7");
  EXPECT_TRUE(triggers("F0 00 2B 5E 13 03 42 0[89] .. .. .. .. .. .. .. .. .. .. .. .. .. F7", bank0));
  EXPECT_TRUE(matchesExpression("F0 00 2B 5E 13 03 42 08..*F7", bank0));
  ASSERT_GT(bank0.size(), 20u);
  EXPECT_EQ(bank0[20], 0x01);  // discovery copies bytes 8-11 only then
  // dsp=1.42 is given back as the characters '0', '1', '4', '2'.
  EXPECT_EQ(MidiBytes(bank0.begin() + 8, bank0.begin() + 12), (MidiBytes{'0', '1', '4', '2'}));
  // Here 09 gets only the one-byte body 02; a pedal given no dsp= answers even 08 that way.
  EXPECT_EQ(spaced(kesmet.ask("F0 00 2B 5E 13 03 42 09 F7")), "F0 00 2B 5E 13 03 42 09 02 F7");

  Sim wexley("type=1601");
  EXPECT_EQ(spaced(wexley.ask("F0 00 2B 5E 16 01 42 08 F7")), "F0 00 2B 5E 16 01 42 08 02 F7");
}

TEST(PedalModes, LoaderSelectionAndResetMoveThePedal) {
  for (const TypeCase& t : everyType()) {
    if (t.row->bootControl) continue;  // no loader selection under boot control
    SCOPED_TRACE(t.type);
    Sim s(std::string("type=") + t.type);
    // Loader 02 selects the boot code.
    switchTo(s, t, 0x02);
    // Between the reset and the end of its delay the pedal neither answers nor has ports.
    EXPECT_FALSE(s.engine.answering());
    EXPECT_FALSE(s.engine.hasPorts());
    EXPECT_TRUE(s.send("F0 7E 7F 06 01 F7").empty());
    // Sim::wait adds to the clock: 1239 ms here, then 1 more makes the full 1240.
    s.wait(1239);
    EXPECT_FALSE(s.engine.hasPorts()) << "back before the 1240 ms delay";
    s.wait(1);
    EXPECT_EQ(s.engine.mode(), Mode::Boot);
    EXPECT_TRUE(s.engine.hasPorts());
    if (!t.bootPort.empty()) {
      EXPECT_EQ(s.engine.inPortName(), t.bootPort);
    }
    EXPECT_EQ(s.ask("F0 7E 7F 06 01 F7")[10], t.bootPid);

    // Back to user code: 1C 00, or 1C 03 as the Kesmet tables send it.
    switchTo(s, t, Updater::findCommandTableRow(t.row->fidpid)->loaderUserByte);
    s.wait(1240);
    EXPECT_EQ(s.engine.mode(), Mode::User);
    if (!t.userPort.empty()) {
      EXPECT_EQ(s.engine.outPortName(), t.userPort);
    }
    EXPECT_EQ(s.ask("F0 7E 7F 06 01 F7")[10], t.userPid);
  }
}

TEST(PedalModes, DfuLoaderTakesThePedalOffMidi) {
  int loaders = 0;
  for (const TypeCase& t : everyType()) {
    // Only types whose catalogue row has a DFU loader take part.
    if (!t.row->dfuLoader.present()) continue;
    SCOPED_TRACE(t.type);
    ++loaders;
    Sim s("type=" + t.type);
    // Loader 01 selects the DFU loader; 2000 ms covers the 1240 ms reset delay.
    switchTo(s, t, 0x01);
    s.wait(2000);
    EXPECT_EQ(s.engine.mode(), Mode::Dfu);
    EXPECT_FALSE(s.engine.hasPorts());
    EXPECT_FALSE(s.engine.answering());
    // Leaving DFU returns at once to user code with ports.
    s.engine.leaveDfu(s.now);
    EXPECT_EQ(s.engine.mode(), Mode::User);
    EXPECT_TRUE(s.engine.hasPorts());
  }
  // Fails if no catalogue type has a DFU loader, so the loop cannot pass by doing nothing.
  EXPECT_GT(loaders, 0);
}

// late=700 adds 700 ms to the delay the reset asks for: no ports at 1939 ms, boot code at 1940 ms.
TEST(PedalModes, ALatePedalComesBackAfterTheDelayItsResetAsksFor) {
  Sim s("type=1304 late=700");
  switchTo(s, everyType()[0], 0x02);
  s.wait(1240 + 699);
  EXPECT_FALSE(s.engine.hasPorts());
  s.wait(1);
  EXPECT_EQ(s.engine.mode(), Mode::Boot);
  EXPECT_TRUE(s.engine.hasPorts());
}

TEST(PedalModes, ResetWithoutSelectionReturnsToUserCode) {
  Sim s("type=1303 mode=boot");
  // 1B with no 1C before it; 00 64 is 0 * 128 + 100 = 100 ms, after which the pedal is in user
  // code.
  s.send("F0 00 2B 5E 13 43 1B 00 64 F7");  // 100 ms
  s.wait(100);
  EXPECT_EQ(s.engine.mode(), Mode::User);
}
