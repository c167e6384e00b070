// DFU image files and DfuSe memory layouts, from small generated files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DfuFile.h"
#include "DfuTestFiles.h"
#include "MemorySegments.h"
#include "support/Trace.h"

namespace {

using DfuEmu::ElementSpec;
using DfuEmu::SuffixSpec;
using DfuEmu::TargetSpec;

// A one-target container whose target is named "Flash"; a version other than 1 is used only to
// provoke the refusal.
std::vector<uint8_t> container(std::vector<ElementSpec> elements, uint8_t version = 1) {
  TargetSpec t;
  t.name = "Flash";
  t.elements = std::move(elements);
  return DfuEmu::dfuseContainer({t}, version);
}

struct FileCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // nullptr means the file must load and parse; otherwise the error text must contain this.
  const char* error;  // part of the thrown text; nullptr: loads and parses
};

std::vector<FileCase> fileCases() {
  const auto good = container({{0x08000000, pattern(64, 1)}});
  SuffixSpec badCrc;
  badCrc.goodCrc = false;
  SuffixSpec short15;
  short15.bLength = 15;
  SuffixSpec long20;
  long20.bLength = 20;
  // An element that claims 100 bytes more than the payload holds.
  auto overrun = container({{0x08000000, pattern(64, 2)}});
  // Past the file prefix and the target prefix, the element's 4-byte address comes first, so this
  // is the size's low byte; 164 claims 100 bytes more than the 64 stored.
  overrun[kDfuSePrefix + kDfuSeTargetPrefix + 4] = 64 + 100;
  // A second target header cut short: bTargets says 2.
  auto missingTarget = container({{0x08000000, pattern(64, 3)}});
  missingTarget[10] = 2;
  // A suffix length of 20 is accepted while 15 is refused, so blength_20 expects success.
  return {
      {"good", DfuEmu::withSuffix(good, {}), nullptr},
      {"bad_crc", DfuEmu::withSuffix(good, badCrc), "does not match"},
      {"fifteen_bytes", std::vector<uint8_t>(15, 0x55), "shorter than a DFU suffix"},
      {"no_signature", std::vector<uint8_t>(40, 0x00), "no DFU suffix signature"},
      {"blength_15", DfuEmu::withSuffix(good, short15), "suffix length 15"},
      {"blength_20", DfuEmu::withSuffix(good, long20), nullptr},
      {"dfuse_version_2", DfuEmu::withSuffix(container({{0x08000000, pattern(64, 4)}}, 2), {}), "DfuSe version 2"},
      {"element_larger_than_payload", DfuEmu::withSuffix(overrun, {}), "claims 164 bytes"},
      {"target_missing", DfuEmu::withSuffix(missingTarget, {}), "target prefix at payload offset"},
      {"payload_too_short", DfuEmu::withSuffix(std::vector<uint8_t>(100, 0), {}), "shorter than 293"},
  };
}

class DfuFileCase : public ::testing::TestWithParam<FileCase> {};

// An accepted file must hold one element of 64 bytes at 0x08000000 with no leftover; a refusal
// must contain the expected fragment and the file's path.
TEST_P(DfuFileCase, IsAcceptedOrRejectedWithItsReason) {
  const FileCase& c = GetParam();
  TempFolder folder;
  dfu_file file;
  file.name = folder.write(std::string(c.name) + ".dfu", c.bytes);
  try {
    dfu_load_file(&file, MAYBE_SUFFIX, MAYBE_PREFIX);
    const dfuse_image image = dfuse_parse(file);
    if (c.error) FAIL() << "accepted, expected an error containing: " << c.error;
    ASSERT_EQ(image.targets.size(), 1u);
    ASSERT_EQ(image.targets[0].elements.size(), 1u);
    EXPECT_EQ(image.targets[0].elements[0].address, 0x08000000u);
    EXPECT_EQ(image.targets[0].elements[0].size, 64u);
    EXPECT_EQ(image.leftover, 0u);
  } catch (const dfu_error& e) {
    if (!c.error) FAIL() << "rejected: " << e.what();
    EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(file.name), std::string::npos) << "the error names the file: " << e.what();
  }
}

// Each row's name becomes its test name, for example
// Files/DfuFileCase.IsAcceptedOrRejectedWithItsReason/bad_crc.
INSTANTIATE_TEST_SUITE_P(Files, DfuFileCase, ::testing::ValuesIn(fileCases()),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(DfuFile, SuffixOfTwentyBytesIsTakenWholeAndItsFieldsRead) {
  TempFolder folder;
  SuffixSpec s;
  s.bLength = 20;
  s.idVendor = 0x0483;
  s.idProduct = 0xDF11;
  s.bcdDevice = 0x2200;
  dfu_file file;
  file.name = folder.write("twenty.dfu", DfuEmu::withSuffix(container({{0x08000000, pattern(300, 5)}}), s));
  dfu_load_file(&file, MAYBE_SUFFIX, MAYBE_PREFIX);
  // All 20 suffix bytes are taken, so payloadSize is total minus 20; bcdDFU is not set here and
  // reads back as whatever withSuffix writes by default.
  EXPECT_EQ(file.suffixLength, 20u);
  EXPECT_EQ(file.idVendor, 0x0483);
  EXPECT_EQ(file.idProduct, 0xDF11);
  EXPECT_EQ(file.bcdDevice, 0x2200);
  EXPECT_EQ(file.bcdDFU, 0x011A);
  EXPECT_EQ(file.payloadSize(), file.total - 20);
}

TEST(DfuFile, ASuffixIsRefusedWhereNoneIsAllowedAndRequiredWhereNeeded) {
  TempFolder folder;
  dfu_file with;
  with.name = folder.write("with.dfu", DfuEmu::withSuffix(container({{0, pattern(8, 6)}}), {}));
  // NO_SUFFIX refuses a file that has a suffix, and NEEDS_SUFFIX refuses one without; the same raw
  // bytes load when no suffix is expected.
  EXPECT_THROW(dfu_load_file(&with, NO_SUFFIX, MAYBE_PREFIX), dfu_error);
  dfu_file without;
  without.name = folder.write("without.bin", pattern(400, 7));
  EXPECT_THROW(dfu_load_file(&without, NEEDS_SUFFIX, MAYBE_PREFIX), dfu_error);
  EXPECT_NO_THROW(dfu_load_file(&without, NO_SUFFIX, MAYBE_PREFIX));
}

TEST(DfuFile, AnUnterminatedTargetNameIsReadToItsFieldsEndOnly) {
  TempFolder folder;
  TargetSpec t;
  // 255 characters fill the name field exactly, so the parser has to stop at the field's end
  // rather than at a zero byte.
  t.name = std::string(255, 'N');  // fills the field, no terminating zero
  t.elements = {{0x08000000, pattern(16, 8)}};
  dfu_file file;
  file.name = folder.write("name.dfu", DfuEmu::withSuffix(DfuEmu::dfuseContainer({t}), {}));
  dfu_load_file(&file, MAYBE_SUFFIX, MAYBE_PREFIX);
  const dfuse_image image = dfuse_parse(file);
  EXPECT_EQ(image.targets.at(0).name, std::string(255, 'N'));
}

TEST(DfuFile, CrcOfTheCheckValueIsTheDfuVariantWithoutFinalInversion) {
  // "123456789": the standard CRC-32 is 0xCBF43926; without the final inversion its complement.
  const std::string text = "123456789";
  // The register starts at 0xFFFFFFFF and the result is not inverted.
  const uint32_t crc = crc32_bytes(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_EQ(crc, ~0xCBF43926u);
}

TEST(DfuFile, DamagedFilesAreReadOrRefusedNeverReadPastTheirEnd) {
  // Random damage to a valid two-target file, each with its suffix CRC made
  // anew so that the container itself is read. Under AddressSanitizer a read
  // past the buffer fails the test; otherwise a file parses or is refused.
  TargetSpec a;
  a.elements = {{0x08000000, pattern(300, 9)}, {0x08010000, pattern(40, 10)}};
  TargetSpec b;
  b.alternateSetting = 1;
  b.name = "Option";
  b.elements = {{0x1FFFC000, pattern(16, 11)}};
  const std::vector<uint8_t> body = DfuEmu::dfuseContainer({a, b});
  TempFolder folder;
  // A fixed seed makes the same 400 damaged files on every run.
  uint32_t x = 12345;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  int parsed = 0, refused = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> damaged = body;
    // Overwrites one to four random bytes; in about a third of the rounds the file is also cut to
    // a random length, which may be zero.
    for (int k = 0; k < 1 + static_cast<int>(next() % 4); ++k) damaged[next() % damaged.size()] = static_cast<uint8_t>(next());
    if (next() % 3 == 0) damaged.resize(next() % damaged.size());
    dfu_file file;
    file.name = folder.write("damaged.dfu", DfuEmu::withSuffix(damaged, {}));
    try {
      dfu_load_file(&file, MAYBE_SUFFIX, MAYBE_PREFIX);
      const dfuse_image image = dfuse_parse(file);
      for (const dfuse_target& t : image.targets)
        for (const dfuse_element& e : t.elements) ASSERT_LE(e.offset + e.size, file.payloadSize());
      ++parsed;
    } catch (const dfu_error&) {
      ++refused;
    }
  }
  // Both counts above zero show that the damage reaches both the parse path and the refusal path.
  EXPECT_GT(parsed, 0);
  EXPECT_GT(refused, 0);
}

// ---- memory layouts ----

struct Captured {
  std::string text;
  // Collects the trace for the struct's lifetime, like TraceCapture, and resets the sink in its
  // destructor.
  Captured() {
    Trace::setSink([this](std::string_view t) { text += t; });
  }
  ~Captured() { Trace::resetSink(); }
};

std::vector<memsegment> segments(const char* layout) {
  std::vector<memsegment> out;
  // Each node is copied out before the list is freed, so callers get values they do not own.
  memsegment* list = parse_memory_layout(layout);
  for (memsegment* s = list; s; s = s->next) out.push_back(*s);
  free_segment_list(list);
  return out;
}

TEST(MemoryLayout, TheLoadersFlashIsThreeSegmentsOfAllTypes) {
  // 4×16 KiB from 0x08000000 ends at 0x0800FFFF; 1×64 KiB ends at 0x0801FFFF; 7×128 KiB from
  // 0x08020000 ends at 0x080FFFFF. 'g' gives memtype 7.
  const auto s = segments("@Internal Flash /0x08000000/04*016Kg,01*064Kg,07*128Kg");
  ASSERT_EQ(s.size(), 3u);
  const unsigned expected[3][3] = {{0x08000000, 0x0800FFFF, 16384}, {0x08010000, 0x0801FFFF, 65536}, {0x08020000, 0x080FFFFF, 131072}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s[i].start, expected[i][0]) << i;
    EXPECT_EQ(s[i].end, expected[i][1]) << i;
    EXPECT_EQ(s[i].pagesize, static_cast<int>(expected[i][2])) << i;
    EXPECT_EQ(s[i].memtype, 7) << i;
  }
  memsegment* list = parse_memory_layout("@Internal Flash /0x08000000/04*016Kg,01*064Kg,07*128Kg");
  // find_segment counts a segment's end address as inside it and returns nullptr past the last
  // segment.
  EXPECT_EQ(find_segment(list, 0x0800FFFF)->start, 0x08000000u);
  EXPECT_EQ(find_segment(list, 0x08010000)->pagesize, 65536);
  EXPECT_EQ(find_segment(list, 0x08100000), nullptr);
  free_segment_list(list);
}

TEST(MemoryLayout, ALetterInPlaceOfTheMultiplierIsTheTypeWithBytePages) {
  Captured trace;
  // 'a' stands where K or M would be, so pages are 256 bytes of type 1: 2×256 = 512 bytes, ending
  // at 0x200001FF.
  const auto s = segments("@SRAM /0x20000000/02*256a");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].pagesize, 256);
  EXPECT_EQ(s[0].memtype, 1);
  EXPECT_EQ(s[0].end, 0x200001FFu);
  EXPECT_NE(trace.text.find("Non-valid multiplier 'a', interpreted as type identifier instead"), std::string::npos);
}

TEST(MemoryLayout, SeveralRegionsAndSkippedSegmentsKeepTheirAddresses) {
  Captured trace;
  // The segment with the unreadable type "xy" is dropped, while the second region still starts at
  // its own address 0x1FFF0000 with type 'e', 5.
  const auto s = segments("@Mixed /0x08000000/02*001Ka,01*001Kxy/0x1FFF0000/01*016Ke");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].start, 0x08000000u);
  EXPECT_EQ(s[1].start, 0x1FFF0000u);
  EXPECT_EQ(s[1].memtype, 5);
  EXPECT_NE(trace.text.find("Parsing type identifier 'xy' failed for segment 2"), std::string::npos);
}

TEST(MemoryLayout, UnreadableAndHostileNamesGiveNoListOrNoBadSegment) {
  Captured trace;
  // A layout without '@' gives no list at all.
  EXPECT_EQ(parse_memory_layout("no at sign"), nullptr);
  // A segment that would run past 4 GiB is not believed.
  EXPECT_TRUE(segments("@Huge /0xF0000000/999999*999Mg").empty());
  // A very long type field is cut, not written past a buffer.
  const std::string longType = "@Flash /0x08000000/01*016K" + std::string(5000, 'q');
  EXPECT_TRUE(segments(longType.c_str()).empty());
  // A name longer than any device's is cut too.
  const std::string longName = "@" + std::string(5000, 'n') + "/0x08000000/01*016Kg";
  EXPECT_NO_FATAL_FAILURE(segments(longName.c_str()));
  // An address without its closing "/" ends the layout instead of being
  // read again and again; the segments before it stay.
  EXPECT_TRUE(segments("@Flash /0x08000000").empty());
  // An address followed by bytes other than '/' gives no segments.
  EXPECT_TRUE(segments("@Ext/0x900000\xD6\xCF\xD0\xCE" "6*001Mg").empty());
  // The trailing address has no segment list, so only the first region's segment stays.
  const auto s = segments("@Flash /0x08000000/01*016Kg/0x1FFF0000");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].start, 0x08000000u);
}

}  // namespace
