// Reading firmware files, naming their kind and building their
// acknowledgement expressions from the command tables.
#include <gtest/gtest.h>

#include "FakeConnection.h"
#include "discovery/DeviceInfo.h"
#include "programming/FirmwareFile.h"
#include "discovery/InterfaceFactory.h"

using namespace Updater;
using velorin::test::hex;
using velorin::test::TempDir;

namespace {

// Builds a record with no connection from one combined value: the high byte becomes fid and the
// low byte pid, so 0x1742 gives fid 0x17 and pid 0x42. The interface is chosen by
// getDeviceInterfaceFromFidPid from the whole value.
std::shared_ptr<DeviceInfo> deviceFor(uint16_t fidpid) {
  auto device = std::make_shared<DeviceInfo>(nullptr);
  device->fid = static_cast<uint8_t>(fidpid >> 8);
  device->pid = static_cast<uint8_t>(fidpid & 0xFF);
  device->deviceInterface = getDeviceInterfaceFromFidPid(fidpid);
  return device;
}

// Shared input for the protocol tests. The first message is long enough to hold a header. The
// seven-byte tail also passes, while the six-byte and three-byte messages in
// IncompleteForUnusableFilesAndPedals fail the same check.
const MidiMessages kTwoMessages = {hex("F0 00 2B 5E 17 42 43 01 00 00 F7"),
                                   hex("F0 00 2B 5E 17 42 F7")};

// The cases trace the cutting rule. In "F0 01 F0 02 F7" the second F0 ends the open message
// without an F7, giving "F0 01". Bytes before any F0 form a piece of their own. A final message
// with no F7 is still kept. Empty input gives no messages.
TEST(SplitOnStatus, CutsAtF7AndAtEveryStatusByteWhileAMessageIsOpen) {
  struct Case {
    const char* bytes;
    std::vector<const char*> messages;
  };
  const Case cases[] = {
      {"F0 01 F7 F0 02 F7", {"F0 01 F7", "F0 02 F7"}},
      {"F0 01 F0 02 F7", {"F0 01", "F0 02 F7"}},
      {"05 06 F0 02 F7", {"05 06", "F0 02 F7"}},
      {"F0 7E 7F 06 01 F7 F0 00 2B 5E", {"F0 7E 7F 06 01 F7", "F0 00 2B 5E"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // The cases share one loop, so the trace names the failing input bytes.
    SCOPED_TRACE(c.bytes);
    MidiMessages expected;
    for (const char* m : c.messages) expected.push_back(hex(m));
    EXPECT_EQ(splitOnStatus(hex(c.bytes)), expected);
  }
}

// Four different inputs all give an empty result: an empty path, a missing file, a zero-byte file
// and a directory. The last expectation is a round trip: the written messages come back split into
// the same two messages.
TEST(LoadMidiFile, GivesNothingForMissingOrEmptyFilesAndTheMessagesOtherwise) {
  TempDir dir;
  EXPECT_TRUE(loadMidiFile("").empty());
  EXPECT_TRUE(loadMidiFile(dir.path() + "/missing.syx").empty());
  EXPECT_TRUE(loadMidiFile(dir.writeBytes("empty.syx", {})).empty());
  EXPECT_TRUE(loadMidiFile(dir.path()).empty());  // a folder cannot be read as a file
  EXPECT_EQ(loadMidiFile(dir.write("two.syx", kTwoMessages)), kTwoMessages);
}

// The folder part of the path is ignored. "_user" marks user code with or without a version.
// "_dsp_v" and "_fwd" mark DSP code. A "cab" name with digits is Cab. "fwd.syx_and_fwu.syx"
// carries both the fwd and fwu markers and comes out as Fwu, so the Fwu rule is checked before the
// Fwd one. Names with no marker, or without .syx, are Unknown.
TEST(TypeFromFilename, FollowsTheNamingRulesInOrder) {
  struct Case {
    const char* path;
    TypeOfCode type;
  };
  const Case cases[] = {
      {"/tmp/PEDAL_FWU.SYX", TypeOfCode::Fwu},
      {"/x/y/abc_user_v1234.syx", TypeOfCode::Fwu},
      {"abc_user_1234.syx", TypeOfCode::Fwu},
      {"Pedal_user.syx", TypeOfCode::Fwu},
      {"abc_dsp_v0107.syx", TypeOfCode::Fwd},
      {"a_fwd.syx", TypeOfCode::Fwd},
      {"abccab12a_v0100.syx", TypeOfCode::Cab},
      {"foo_x12.syx", TypeOfCode::X},
      {"a_rev3_0101.syx", TypeOfCode::Rev},
      {"a_fprst_v0101.syx", TypeOfCode::Fprst},
      {"a_fwb.syx", TypeOfCode::Fwb},
      {"fwd.syx_and_fwu.syx", TypeOfCode::Fwu},
      {"readme.txt", TypeOfCode::Unknown},
      {"plain.syx", TypeOfCode::Unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(typeFromFilename(c.path), c.type) << c.path;
  }
}

// X shares the "fwu" key with Fwu, so both look up the same command-table entries. A raw value
// such as static_cast<TypeOfCode>(5) falls back to "unk", as Unknown does.
TEST(CodeTypeDecorator, NamesTheCommandTableKeys) {
  EXPECT_EQ(codeTypeToStrDecorator(TypeOfCode::Fwu), "fwu");
  EXPECT_EQ(codeTypeToStrDecorator(TypeOfCode::X), "fwu");
  EXPECT_EQ(codeTypeToStrDecorator(TypeOfCode::Fwd), "fwd");
  EXPECT_EQ(codeTypeToStrDecorator(TypeOfCode::Fwb), "fwb");
  EXPECT_EQ(codeTypeToStrDecorator(TypeOfCode::Cab), "cab");
  EXPECT_EQ(codeTypeToStrDecorator(TypeOfCode::Rev), "rev");
  EXPECT_EQ(codeTypeToStrDecorator(TypeOfCode::Fprst), "fprst");
  EXPECT_EQ(codeTypeToStrDecorator(TypeOfCode::Unknown), "unk");
  EXPECT_EQ(codeTypeToStrDecorator(static_cast<TypeOfCode>(5)), "unk");
}

// For both families, the protocol's good expression matches the acknowledgement with status 00 and
// rejects status 01. The bad expression matches status 01. The family 0x13 acknowledgement is one
// byte longer than the family 0x17 one.
TEST(UpdateProtocol, UserCodeFilesGetTheTablesAcknowledgements) {
  // Style A (family 0x17) and style B (family 0x13) acknowledgements.
  struct Case {
    uint16_t fidpid;
    const char* good;
    const char* bad;
  };
  const Case cases[] = {
      {0x1742, "F0002B5E17424200F7", "F0002B5E17424201F7"},
      {0x1343, "F0002B5E1343430C00F7", "F0002B5E1343430C01F7"},
  };
  for (const Case& c : cases) {
    // The last argument is false, so the kind comes from the name "a_fwu.syx", which gives Fwu.
    const auto protocol = getUpdateProtocol(deviceFor(c.fidpid), "/f/a_fwu.syx", kTwoMessages, false);
    ASSERT_TRUE(protocol.isOk()) << std::hex << c.fidpid;
    EXPECT_EQ(protocol.type, TypeOfCode::Fwu);
    // Both tables give the same 2200 ms command time-out.
    EXPECT_EQ(protocol.commandTimeout, 2200);
    std::string good = c.good;
    std::erase(good, ' ');
    EXPECT_TRUE(std::regex_match(good, protocol.good));
    EXPECT_FALSE(std::regex_match(std::string(c.bad), protocol.good));
    EXPECT_TRUE(std::regex_match(std::string(c.bad), protocol.bad));
  }
}

// Each group fails isOk for its own reason: too few or too short messages, a name of unknown kind,
// a kind that gets no protocol on this device, a DSP file for an interface without DSP, and a
// missing record or command table.
TEST(UpdateProtocol, IncompleteForUnusableFilesAndPedals) {
  const auto rosmundBoot = deviceFor(0x1742);
  // Too short to hold a header: first or last message.
  EXPECT_FALSE(getUpdateProtocol(rosmundBoot, "a_fwu.syx", {hex("F0 00 2B 5E 17 F7")}, false).isOk());
  // An empty message list fails like a header that is too short.
  EXPECT_FALSE(getUpdateProtocol(rosmundBoot, "a_fwu.syx", {}, false).isOk());
  EXPECT_FALSE(getUpdateProtocol(rosmundBoot, "a_fwu.syx",
                                 {kTwoMessages[0], hex("F0 01 F7")}, false).isOk());

  const auto unknown = getUpdateProtocol(rosmundBoot, "firmware.bin", kTwoMessages, false);
  EXPECT_FALSE(unknown.isOk());
  // An unrecognised name leaves gender at 0x7F007F, which genderMismatch reports.
  EXPECT_EQ(unknown.gender, 0x7F007Fu);
  EXPECT_TRUE(unknown.genderMismatch());

  // The fwb, cab and rev names are all recognised by typeFromFilename, yet none gets a complete
  // protocol on this device.
  for (const char* name : {"a_fwb.syx", "abccab12a_v0100.syx", "a_rev1_0100.syx"}) {
    EXPECT_FALSE(getUpdateProtocol(rosmundBoot, name, kTwoMessages, false).isOk()) << name;
  }

  // A DSP file for a pedal without DSP, although the table has fwd keys.
  const auto wexley = deviceFor(0x1601);
  // This is checked first so that the next failure can only come from the missing DSP. The 0x1302
  // record then accepts the same file.
  EXPECT_FALSE(wexley->deviceInterface->hasDSP());
  EXPECT_FALSE(getUpdateProtocol(wexley, "a_fwd.syx", kTwoMessages, false).isOk());
  EXPECT_TRUE(getUpdateProtocol(deviceFor(0x1302), "a_fwd.syx", kTwoMessages, false).isOk());

  // No record, or a record without a table (family 0x12).
  EXPECT_FALSE(getUpdateProtocol(nullptr, "a_fwu.syx", kTwoMessages, false).isOk());
  EXPECT_FALSE(getUpdateProtocol(deviceFor(0x1201), "a_fwu.syx", kTwoMessages, false).isOk());
}

// With the last argument true the name is not consulted. A DSP-style name and even a .bin name
// both yield an Fwu protocol, on the very device that refused "a_fwd.syx" above.
TEST(UpdateProtocol, APickedFileIsUserCodeWhateverItsName) {
  const auto wexley = deviceFor(0x1601);
  const auto protocol = getUpdateProtocol(wexley, "a_dsp_v0107.syx", kTwoMessages, true);
  EXPECT_TRUE(protocol.isOk());
  EXPECT_EQ(protocol.type, TypeOfCode::Fwu);
  EXPECT_TRUE(getUpdateProtocol(wexley, "firmware.bin", kTwoMessages, true).isOk());
}

}  // namespace

#include "programming/FileCompatibility.h"

namespace {

// The first three files differ only in their family and product bytes. "13 43" matches a 0x13/0x03
// device, 0x43 being 0x03 plus 0x40 for a file taken from boot code. "17 02" and "13 02" are
// mismatches. Short, missing and unmarked files are Unmarked. A .dfu image is refused for this
// device. Unknown or upper-case extensions are Skipped.
TEST(FileCompatibility, TheByteRuleDecidesPerFile) {
  TempDir dir;
  const std::string kesmetFromBoot = dir.writeBytes("k_fwu.syx", hex("F0 00 2B 5E 13 43 43 01 F7"));
  const std::string foreign = dir.writeBytes("f_fwu.syx", hex("F0 00 2B 5E 17 02 43 01 F7"));
  const std::string otherProduct = dir.writeBytes("o_fwu.syx", hex("F0 00 2B 5E 13 02 43 01 F7"));
  const std::string dsp = dir.writeBytes("d_fwd.syx", hex("F0 00 2B 5E 17 02 42 01 F7"));
  const std::string shortFile = dir.writeBytes("s.syx", hex("F0 00 2B"));
  struct Case {
    std::string path;
    FileVerdict verdict;
  };
  const Case cases[] = {
      {kesmetFromBoot, FileVerdict::Matches},
      {foreign, FileVerdict::Mismatch},
      {otherProduct, FileVerdict::Mismatch},
      {dsp, FileVerdict::Unmarked},  // no marker: passed over
      {shortFile, FileVerdict::Unmarked},
      {dir.path() + "/missing.syx", FileVerdict::Unmarked},
      {"/any/image.dfu", FileVerdict::DfuRefused},  // Kesmet has no DFU loader
      {"/any/notes.txt", FileVerdict::Skipped},
      {"/any/UPPER.SYX", FileVerdict::Skipped},  // kinds are case-sensitive
  };
  for (const Case& c : cases) EXPECT_EQ(checkFileCompatibility(c.path, 0x13, 0x03), c.verdict) << c.path;

  // Any mismatching file makes the set incompatible. A null record accepts even a foreign file. An
  // accepted DFU image alone is not enough for 0x13/0x04, but it is enough together with an
  // unmarked file.
  auto kesmet = std::make_shared<DeviceInfo>(nullptr);
  kesmet->fid = 0x13;
  kesmet->pid = 0x03;
  EXPECT_TRUE(isCompatibleToCurrentDevice(kesmet, {kesmetFromBoot, dsp}));
  EXPECT_FALSE(isCompatibleToCurrentDevice(kesmet, {kesmetFromBoot, foreign}));
  EXPECT_FALSE(isCompatibleToCurrentDevice(kesmet, {"/only/image.dfu", dsp}));
  EXPECT_TRUE(isCompatibleToCurrentDevice(nullptr, {foreign}));

  auto brenno = std::make_shared<DeviceInfo>(nullptr);
  brenno->fid = 0x13;
  brenno->pid = 0x04;
  EXPECT_FALSE(isCompatibleToCurrentDevice(brenno, {"/only/image.dfu"}));  // everything skipped
  EXPECT_TRUE(isCompatibleToCurrentDevice(brenno, {"/only/image.dfu", dsp}));
}

// A DFU image is offered to exactly the pedals whose type has a DFU loader,
// in user code and in boot code; neither its family nor its product number
// alone makes a pedal take one (Kesmet 1303 and Jorvu 1704 would be sent
// into a loader they do not have).
TEST(FileCompatibility, DfuImagesGoOnlyToPedalsWithADfuLoader) {
  // For every catalogue row, the verdict follows only dfuLoader.present(). It is checked at the
  // user-code product and, where bootFidpid is non-zero, at that value's low byte as product.
  for (const auto& row : VX::DeviceTypes::kCatalogue) {
    SCOPED_TRACE(row.name);
    const auto fid = static_cast<uint8_t>(row.fidpid >> 8);
    const auto pid = static_cast<uint8_t>(row.fidpid & 0xFF);
    const FileVerdict expected = row.dfuLoader.present() ? FileVerdict::DfuAccepted : FileVerdict::DfuRefused;
    EXPECT_EQ(checkFileCompatibility("/a/loader_fwb.dfu", fid, pid), expected);
    if (row.bootFidpid != 0) {
      EXPECT_EQ(checkFileCompatibility("/a/loader_fwb.dfu", fid, static_cast<uint8_t>(row.bootFidpid & 0xFF)),
                expected);
    }
  }
  // Spot checks of the same rule. 0x1304 and 0x1344 accept. 0x1303, 0x1704 and 0x1702 refuse, so
  // neither family 0x13 nor product 0x04 is enough alone. Family 0x44 refuses.
  EXPECT_EQ(checkFileCompatibility("/a.dfu", 0x13, 0x04), FileVerdict::DfuAccepted);
  EXPECT_EQ(checkFileCompatibility("/a.dfu", 0x13, 0x44), FileVerdict::DfuAccepted);
  EXPECT_EQ(checkFileCompatibility("/a.dfu", 0x13, 0x03), FileVerdict::DfuRefused);
  EXPECT_EQ(checkFileCompatibility("/a.dfu", 0x17, 0x04), FileVerdict::DfuRefused);
  EXPECT_EQ(checkFileCompatibility("/a.dfu", 0x17, 0x02), FileVerdict::DfuRefused);
  EXPECT_EQ(checkFileCompatibility("/a.dfu", 0x44, 0x04), FileVerdict::DfuRefused);  // no such pedal
}

}  // namespace
