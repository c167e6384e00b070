// 'velorin-update inspect' on small generated files, as a user runs it.
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <vector>

#include "DfuTestFiles.h"
#include "Firmware.h"
#include "LoaderImage.h"
#include "RunProgram.h"

namespace {

// velorin-update inspect with args, as a user runs it.
velorin::test::ProgramRun inspect(const std::vector<std::string>& args, const TempFolder& folder) {
  // The command line is the executable path, the inspect subcommand, then args. It is handed with
  // the folder's path to runProgram.
  std::vector<std::string> all{VELORIN_UPDATE_PATH, "inspect"};
  all.insert(all.end(), args.begin(), args.end());
  return velorin::test::runProgram(all, folder.path());
}

// Builds firmware of the named type and version and writes its messages into the folder under the
// builder's file name. An unknown type, a bad version or a failed write is recorded as a test
// failure, but the path is still returned.
std::string syx(const TempFolder& folder, const char* type, const char* version) {
  PedalSim::Fw::FirmwareSpec spec;
  EXPECT_TRUE(PedalSim::findType(type, spec.type));
  EXPECT_TRUE(PedalSim::Version::parse(version, spec.version));
  const PedalSim::Fw::Firmware fw = PedalSim::Fw::build(spec);
  const std::string path = folder.path() + "/" + fw.fileName;
  std::string error;
  EXPECT_TRUE(PedalSim::Fw::writeFile(path, fw.messages, &error)) << error;
  return path;
}

// What one inspected file must produce: an exit status, output fragments that must all appear, and
// either an error fragment or an empty standard error.
struct Case {
  const char* name;
  int status;
  std::vector<const char*> out;  // all of these in standard output
  const char* err;               // in standard error; nullptr: nothing there
};

class InspectCli : public ::testing::Test {
 protected:
  TempFolder folder;
};

TEST_F(InspectCli, DfuImagesShowSuffixTargetsVersionAndFit) {
  // Loader image of 4096 bytes whose name carries version 1.25. The case expects that size and
  // version, and a fit for the 1304 loader.
  const std::string good = folder.write(DfuEmu::loaderImageName("Brenno", {1, 25, false}),
                                        DfuEmu::loaderImageFile({1, 25, false}, 4096, 1));
  // The suffix has a wrong CRC and vendor 0483. The case expects status 1 with "crc: bad", while
  // the vendor is still printed.
  DfuEmu::SuffixSpec bad;
  bad.goodCrc = false;
  bad.idVendor = 0x0483;
  const auto body = DfuEmu::dfuseContainer({{0, "Flash", {{0x08000000, pattern(64, 1)}}}});
  const std::string badCrc = folder.write("bad_crc.dfu", DfuEmu::withSuffix(body, bad));
  // The only element is at the RAM address 0x20000000. The file is valid (status 0), but it is
  // reported as not fitting the loader.
  const std::string outside = folder.write(
      "outside.dfu", DfuEmu::withSuffix(DfuEmu::dfuseContainer({{0, "RAM", {{0x20000000, pattern(64, 2)}}}}), {}));
  auto cutBytes = DfuEmu::dfuseContainer({{0, "Flash", {{0x08000000, pattern(600, 3)}}}});
  // The suffix is added after the cut, so only body bytes are lost. The element claims 600 bytes
  // and 600 − 100 = 500 remain, matching the expected error.
  cutBytes.resize(cutBytes.size() - 100);
  const std::string cut = folder.write("cut.dfu", DfuEmu::withSuffix(cutBytes, {}));

  const std::vector<std::pair<std::string, Case>> cases = {
      {good, {"good", 0, {"crc: good", "vendor: 0483", "product: df11", "element 0x08000000, 4096 bytes",
                          "version_from_name: 1.25", "fits_1304_loader: yes"}, nullptr}},
      {badCrc, {"bad_crc", 1, {"crc: bad", "vendor: 0483"}, "does not match the file's CRC"}},
      {outside, {"outside", 0, {"fits_1304_loader: no: element at 0x20000000"}, nullptr}},
      {cut, {"cut", 1, {}, "element 1 at 0x08000000 claims 600 bytes, 500 are left"}},
  };
  // For each file: the status, every output fragment, and standard error either containing c.err
  // or being empty.
  for (const auto& [path, c] : cases) {
    const velorin::test::ProgramRun r = inspect({path}, folder);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    for (const char* text : c.out) EXPECT_NE(r.out.find(text), std::string::npos) << c.name << ": " << text << "\n" << r.out;
    if (c.err)
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
    else
      EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST_F(InspectCli, SysexFilesShowMessagesKindTargetVersionAndFit) {
  // SysEx firmware built for 1304, version 1.30. Inspected with --type 1304, it must report user
  // code, its target and version, and a fit.
  const std::string file = syx(folder, "1304", "1.30");
  velorin::test::ProgramRun r = inspect({"--type", "1304", file}, folder);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* text : {"format: SysEx", "kind: user code (fwu)", "target: 1344", "version: 1.30", "fits_1304: yes"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;

  // The same file checked against 1303 must be called a file for another pedal.
  r = inspect({"--type", "1303", file}, folder);
  EXPECT_NE(r.out.find("fits_1303: no: made for another pedal"), std::string::npos) << r.out;

  // The first message covers bytes 0 to 4. The second starts at byte 5 and ends in 0x13 instead of
  // F7, hence "message 2 at byte 5".
  const std::string broken = folder.write("broken_fwu.syx", {0xF0, 0x00, 0x2B, 0x5E, 0xF7, 0xF0, 0x00, 0x2B, 0x5E, 0x13});
  r = inspect({broken}, folder);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("message 2 at byte 5 is not ended by F7"), std::string::npos) << r.err;

  r = inspect({"--json", file}, folder);
  EXPECT_EQ(r.status, 0);
  // rfind at position 0 returning 0 means the output begins with this JSON array prefix.
  EXPECT_EQ(r.out.rfind("[\n {\"file\":", 0), 0u) << r.out;
  // The built file must be counted as 20 messages.
  EXPECT_NE(r.out.find("\"messages\":20,"), std::string::npos) << r.out;

  // No file, or an unknown type, is a usage error, 64.
  EXPECT_EQ(inspect({}, folder).status, 64);
  EXPECT_EQ(inspect({"--type", "bogus", file}, folder).status, 64);
}

}  // namespace
