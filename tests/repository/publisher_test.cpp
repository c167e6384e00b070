// The publisher reads firmware files as the updater does and writes an index
// the updater reads back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Publisher.h"
#include "RepositoryTestSupport.h"
#include "repository/Network.h"
#include "repository/Version.h"

namespace {

using RepoPublisher::FileKind;

// One file to read: its name and bytes, whether readFirmwareFile should accept it, and either the
// expected kind, type and revision or a piece of the refusal reason.
struct FileCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool ok;
  FileKind kind;
  uint32_t fidpid;
  int major, minor;
  bool beta;
  // Checked only when ok is false, as a substring of why.
  const char* whyPart;
};

// Lets gtest print a case by its file name instead of dumping its bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class FirmwareFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(FirmwareFiles, AreReadAsTheUpdaterReadsThem) {
  const FileCase& c = GetParam();
  repotest::TemporaryHome home;
  // The name is read as well as the contents, so each case writes its bytes under its own name in
  // a fresh temporary home.
  const auto path = home.root() / c.name;
  repotest::writeFile(path, c.bytes);
  RepoPublisher::FirmwareFile file;
  std::string why;
  // The return value must equal ok; on a mismatch why is printed.
  ASSERT_EQ(RepoPublisher::readFirmwareFile(path.string(), file, why), c.ok) << why;
  if (!c.ok) {
    EXPECT_NE(why.find(c.whyPart), std::string::npos) << why;
    return;
  }
  // file.name is the bare file name, not the full path that was passed in.
  EXPECT_EQ(file.name, c.name);
  EXPECT_EQ(file.kind, c.kind);
  EXPECT_EQ(file.fidpid, c.fidpid);
  EXPECT_EQ(file.revision.major, c.major);
  EXPECT_EQ(file.revision.minor, c.minor);
  EXPECT_EQ(file.revision.beta, c.beta);
}

// Every DFU case shares these bytes, so whether an image is accepted, and with which type and
// revision, depends on its file name alone.
const std::vector<uint8_t> kDfuBytes = {'D', 'f', 'u', 'S', 'e'};

// Accepted cases cover plain user code, a beta, DSP code, family 0x12 and a DFU image; the
// refusals cover DFU images for types without a DFU loader, an unknown pedal name, a name that
// misses the pattern, an unknown type, a file without the expected header and a field with no
// version characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareFiles,
    ::testing::Values(
        // Programmed from boot code: the product byte has 0x40 set.
        FileCase{"Kesmet_0130_fwu.syx", repotest::sysexFile(0x13, 0x43, "0310"), true, FileKind::UserCode, 0x1303, 1,
                 30, false, ""},
        FileCase{"Yelto_9125_fwu.syx", repotest::sysexFile(0x17, 0x07, "5219"), true, FileKind::UserCode, 0x1707, 1,
                 25, true, ""},
        FileCase{"Kesmet_0204_fwd.syx", repotest::sysexFile(0x13, 0x43, "4020", 64, 0x42), true, FileKind::DspCode,
                 0x1303, 2, 4, false, ""},
        // Family 0x12: the revision is in the name, not in the contents.
        FileCase{"Quenda_0120_fwu.syx", repotest::sysexFile(0x12, 0x02, "xxxx"), true, FileKind::UserCode, 0x1202, 1,
                 20, false, ""},
        FileCase{"Brenno_9102_fwb.dfu", kDfuBytes, true, FileKind::DfuImage, 0x1304, 1, 2, true, ""},
        // Only a type with a DFU loader takes one: not its family, not product 4.
        FileCase{"Kesmet_0101_fwb.dfu", kDfuBytes, false, FileKind::DfuImage, 0, 0, 0, false, "takes no DFU images"},
        FileCase{"Jorvu_0101_fwb.dfu", kDfuBytes, false, FileKind::DfuImage, 0, 0, 0, false, "takes no DFU images"},
        FileCase{"Yelto_0101_fwb.dfu", kDfuBytes, false, FileKind::DfuImage, 0, 0, 0, false, "takes no DFU images"},
        FileCase{"Nobody_0101_fwb.dfu", kDfuBytes, false, FileKind::DfuImage, 0, 0, 0, false,
                 "does not start with a pedal name"},
        FileCase{"Kesmet_0130.syx", repotest::sysexFile(0x13, 0x43, "0310"), false, FileKind::UserCode, 0, 0, 0, false,
                 "not named like a firmware file"},
        FileCase{"Odd_0130_fwu.syx", repotest::sysexFile(0x44, 0x01, "0310"), false, FileKind::UserCode, 0, 0, 0,
                 false, "no known pedal type"},
        FileCase{"Bare_0130_fwu.syx", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false,
                 FileKind::UserCode, 0, 0, 0, false, "F0 00 2B 5E"},
        FileCase{"Blank_0000_fwu.syx", repotest::sysexFile(0x13, 0x03, "\x01\x02\x03\x04"), false, FileKind::UserCode,
                 0, 0, 0, false, "no version characters"}),
    [](const auto& caseInfo) {
      // gtest parameter names may hold only letters, digits and underscores, so every other
      // character becomes '_': Kesmet_0130_fwu.syx becomes Kesmet_0130_fwu_syx.
      std::string name = caseInfo.param.name;
      for (char& ch : name) {
        // The cast keeps isalnum from getting a negative value for bytes above 0x7F.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// Publishes a beta user-code file and a DSP file for one type, checks the index text byte for
// byte, then reads it back with the updater's own reader.
TEST(Publishing, WritesTheIndexTheUpdaterReadsAndTheFilesUnderItsBaseUrl) {
  repotest::TemporaryHome home;
  const auto in = home.root() / "in";
  repotest::writeFile(in / "Kesmet_9130_fwu.syx", repotest::sysexFile(0x13, 0x43, "0319"));
  repotest::writeFile(in / "Kesmet_0204_fwd.syx", repotest::sysexFile(0x13, 0x43, "4020", 64, 0x42));
  const auto repo = home.root() / "repo";
  std::vector<RepoPublisher::Published> done;
  std::string why;
  // The base URL ends in a slash; the expected baseurl below joins it to the folder with a single
  // slash.
  ASSERT_TRUE(RepoPublisher::publish(repo.string(), "http://example.test/fw/",
                                     {(in / "Kesmet_9130_fwu.syx").string(), (in / "Kesmet_0204_fwd.syx").string()},
                                     done, why))
      << why;
  // One entry per pedal type, and both files belong to 0x1303.
  ASSERT_EQ(done.size(), 1u);
  const std::string folder = Updater::Network::repositoryFolderName(0x1303);
  EXPECT_EQ(done[0].folder, folder);
  EXPECT_EQ(done[0].latest, "1.30");
  // The published version is the user-code file's 1.30, and because that file is a beta the index
  // gets beta\latest=1.
  EXPECT_TRUE(done[0].beta);

  const std::string index = repotest::readText(repo / folder / "idx.ini");
  const std::string userSha = repotest::sha256Hex(repotest::readText(in / "Kesmet_9130_fwu.syx"));
  const std::string dspSha = repotest::sha256Hex(repotest::readText(in / "Kesmet_0204_fwd.syx"));
  // Lines end in CRLF and the section ends with a blank line; files are numbered from 1 in input
  // order, and each SHA-256 is keyed by file name.
  EXPECT_EQ(index, "[1303]\r\n"
                   "latest=1.30\r\n"
                   "beta\\latest=1\r\n"
                   "1.30\\baseurl=http://example.test/fw/" + folder + "/1.30\r\n"
                   "1.30\\files\\1=Kesmet_9130_fwu.syx\r\n"
                   "1.30\\files\\2=Kesmet_0204_fwd.syx\r\n"
                   "1.30\\sha256\\Kesmet_9130_fwu.syx=" + userSha + "\r\n"
                   "1.30\\sha256\\Kesmet_0204_fwd.syx=" + dspSha + "\r\n"
                   "\r\n");
  // Reading the text back gives the same beta flag, both files and the digests computed here.
  const auto version = Updater::Version::readFromFile(0x1303, index);
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->revision.beta);
  EXPECT_EQ(version->files.size(), 2u);
  EXPECT_EQ(version->sha256.at("Kesmet_9130_fwu.syx"), userSha);
  // The files go into a subfolder named after the version, beside idx.ini.
  EXPECT_EQ(repotest::filesBelow(repo / folder),
            (std::vector<std::string>{"1.30/Kesmet_0204_fwd.syx", "1.30/Kesmet_9130_fwu.syx", "idx.ini"}));
}

TEST(Publishing, ANewVersionRewritesTheIndexAndKeepsTheOldFiles) {
  repotest::TemporaryHome home;
  const auto in = home.root() / "in";
  repotest::writeFile(in / "Ros_Mund_0105_fwu.syx", repotest::sysexFile(0x17, 0x02, "5010"));
  repotest::writeFile(in / "Ros_Mund_0106_fwu.syx", repotest::sysexFile(0x17, 0x02, "6010"));
  const auto repo = home.root() / "repo";
  std::vector<RepoPublisher::Published> done;
  std::string why;
  // Repo and base URL are the same folder, so the index points at files on disk.
  ASSERT_TRUE(RepoPublisher::publish(repo.string(), "file://" + repo.string(),
                                     {(in / "Ros_Mund_0105_fwu.syx").string()}, done, why));
  ASSERT_TRUE(RepoPublisher::publish(repo.string(), "file://" + repo.string(),
                                     {(in / "Ros_Mund_0106_fwu.syx").string()}, done, why));
  const std::string folder = Updater::Network::repositoryFolderName(0x1702);
  // Only the first nine characters are fixed here: the pedal name, blank included, and a dot.
  EXPECT_EQ(folder.substr(0, 9), "Ros Mund.");
  const auto version = Updater::Version::readFromFile(0x1702, repotest::readText(repo / folder / "idx.ini"));
  ASSERT_TRUE(version);
  // The blank of the folder name is sent as %20.
  EXPECT_EQ(version->baseURL, "file://" + repo.string() + "/Ros%20Mund." + folder.substr(9) + "/1.06");
  // The rewritten index names the 1.06 file.
  EXPECT_EQ(version->files.count("Ros_Mund_0106_fwu.syx"), 1u);
  // The 1.05 folder stays on disk although the index now points at 1.06.
  EXPECT_EQ(repotest::filesBelow(repo / folder),
            (std::vector<std::string>{"1.05/Ros_Mund_0105_fwu.syx", "1.06/Ros_Mund_0106_fwu.syx", "idx.ini"}));
}

// Every case must fail and leave repo uncreated, which shows each check runs before the first
// write.
TEST(Publishing, RefusesBeforeWritingAnything) {
  repotest::TemporaryHome home;
  const auto in = home.root() / "in";
  repotest::writeFile(in / "Kesmet_0130_fwu.syx", repotest::sysexFile(0x13, 0x43, "0310"));
  repotest::writeFile(in / "Kesmet_0131_fwu.syx", repotest::sysexFile(0x13, 0x43, "1310"));
  repotest::writeFile(in / "Kesmet_0204_fwd.syx", repotest::sysexFile(0x13, 0x43, "4020", 64, 0x42));
  repotest::writeFile(in / "Yelto_0101_fwu.syx", repotest::sysexFile(0x17, 0x07, "1010"));
  struct Case {
    const char* what;
    std::string url;
    std::vector<std::string> files;
    const char* whyPart;
  };
  // In "no user-code file", Kesmet has only its DSP file, since Yelto's user code belongs to
  // another type; Absent_0101_fwu.syx is never written, so reading it fails and its name appears
  // in why.
  const Case cases[] = {
      {"two user-code files", "http://h", {"Kesmet_0130_fwu.syx", "Kesmet_0131_fwu.syx"}, "exactly one user-code"},
      {"no user-code file", "http://h", {"Yelto_0101_fwu.syx", "Kesmet_0204_fwd.syx"}, "exactly one user-code"},
      {"unreadable file", "http://h", {"Yelto_0101_fwu.syx", "Absent_0101_fwu.syx"}, "Absent_0101_fwu.syx"},
      {"bad base URL", "ftp://h", {"Yelto_0101_fwu.syx"}, "http://, https:// or file://"},
      {"no files", "http://h", {}, "no firmware files"},
  };
  const auto repo = home.root() / "repo";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> paths;
    for (const std::string& f : c.files) paths.push_back((in / f).string());
    std::vector<RepoPublisher::Published> done;
    std::string why;
    EXPECT_FALSE(RepoPublisher::publish(repo.string(), c.url, paths, done, why));
    EXPECT_NE(why.find(c.whyPart), std::string::npos) << why;
    // All cases share one repo path, so it can only stay absent if no case created it.
    EXPECT_FALSE(std::filesystem::exists(repo));
  }
}

}  // namespace
