// The version record: the index parser, the revision rules of file contents
// and file names, and what the record says about its files.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "RepositoryTestSupport.h"
#include "repository/Version.h"

namespace {

using Updater::Version;

// Lines joined with CR LF, as the repository writes them.
std::string crlf(std::initializer_list<const char*> lines) {
  // Every line, the last included, ends in CR LF. An empty string in the list becomes a blank
  // line, which ends the section.
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\r\n";
  return text;
}

// One index text and what the parser should make of it for one pedal type. files maps file names
// to local paths, and the parser leaves every path empty.
struct IndexCase {
  const char* what;
  unsigned fidpid;
  std::string content;
  bool found;
  std::string baseURL;
  std::map<std::string, std::string> files;  // names only; paths stay empty
  bool beta;
};

// gtest prints a parameter through this, so a failing case is named by its description.
void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.what; }

class IndexParsing : public ::testing::TestWithParam<IndexCase> {};

TEST_P(IndexParsing, ReadsTheSectionOfThePedalType) {
  const IndexCase& c = GetParam();
  // readFromFile returns null when the text has no section header for this type; a section that is
  // found but empty still gives a version.
  const auto version = Version::readFromFile(c.fidpid, c.content);
  ASSERT_EQ(version != nullptr, c.found);
  if (!version) return;
  EXPECT_EQ(version->fidpid, c.fidpid);
  EXPECT_EQ(version->baseURL, c.baseURL);
  EXPECT_EQ(version->files, c.files);
  EXPECT_EQ(version->revision.beta, c.beta);
}

const std::map<std::string, std::string> kOneFile = {{"Arbelo_0123_fwu.syx", ""}};

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexParsing,
    ::testing::Values(
        IndexCase{"crlf", 0x1201,
                  crlf({"[1201]", "latest=1.23", "beta\\latest=0", "1.23\\baseurl=http://h/a",
                        "1.23\\files\\1=Arbelo_0123_fwu.syx", ""}),
                  true, "http://h/a", kOneFile, false},
        // Lines ending in LF alone keep the last character of every value.
        IndexCase{"lf only", 0x1201,
                  "[1201]\nlatest=1.23\n1.23\\baseurl=http://h/a\n1.23\\files\\1=Arbelo_0123_fwu.syx\n", true,
                  "http://h/a", kOneFile, false},
        IndexCase{"other section only", 0x1201, crlf({"[1202]", "latest=1.23"}), false, "", {}, false},
        // The header with four digits; three digits plus CR never match.
        IndexCase{"3001", 0x3001, crlf({"[3001]", "latest=2.00", "2.00\\files\\1=Ilvane_0200_fwu.syx"}), true, "",
                  {{"Ilvane_0200_fwu.syx", ""}}, false},
        IndexCase{"three-digit header", 0x701, crlf({"[701]", "latest=1.00"}), false, "", {}, false},
        IndexCase{"found but empty", 0x1201, crlf({"[1201]"}), true, "", {}, false},
        IndexCase{"beta 2", 0x1201, crlf({"[1201]", "latest=1.23", "beta\\latest=2"}), true, "", {}, true},
        IndexCase{"beta 0", 0x1201, crlf({"[1201]", "latest=1.23", "beta\\latest=0"}), true, "", {}, false},
        // A malformed flag is no beta and does not end the parse.
        IndexCase{"beta not a number", 0x1201,
                  crlf({"[1201]", "latest=1.23", "beta\\latest=yes", "1.23\\files\\1=Arbelo_0123_fwu.syx"}), true, "",
                  kOneFile, false},
        // Only an empty line ends the section; a second header does not.
        IndexCase{"second header inside", 0x1201,
                  crlf({"[1201]", "latest=1.23", "[1202]", "1.23\\files\\1=Arbelo_0123_fwu.syx", "",
                        "1.23\\files\\2=Late_0123_fwu.syx"}),
                  true, "", kOneFile, false},
        // Keys of another version, before "latest" or after it, are ignored.
        IndexCase{"other versions", 0x1201,
                  crlf({"[1201]", "1.23\\files\\0=Early_0123_fwu.syx", "latest=1.23", "1.22\\baseurl=http://old",
                        "1.22\\files\\1=Arbelo_0122_fwu.syx", "1.23\\files\\1=Arbelo_0123_fwu.syx"}),
                  true, "", kOneFile, false},
        // The latest name is matched as written: "1x23" or "123" are other versions.
        IndexCase{"dots are dots", 0x1201,
                  crlf({"[1201]", "latest=1.23", "1x23\\files\\1=Wrong_0123_fwu.syx",
                        "1.23\\files\\1=Arbelo_0123_fwu.syx"}),
                  true, "", kOneFile, false},
        // A latest name that is no valid pattern is harmless.
        IndexCase{"bracket in latest", 0x1201,
                  crlf({"[1201]", "latest=1.2(", "1.2(\\files\\1=Arbelo_0123_fwu.syx"}), true, "", kOneFile, false},
        IndexCase{"not firmware", 0x1201,
                  crlf({"[1201]", "latest=1.23", "1.23\\files\\1=readme.txt", "1.23\\files\\2=Arbelo_0123_fwu.syx",
                        "1.23\\files\\3=Brenno_0102_fwb.dfu"}),
                  true, "", {{"Arbelo_0123_fwu.syx", ""}, {"Brenno_0102_fwb.dfu", ""}}, false},
        // Text after a second "=" is dropped.
        IndexCase{"second equals", 0x1201,
                  crlf({"[1201]", "latest=1.23", "1.23\\baseurl=http://h/a?x=1"}), true, "http://h/a?x", {}, false}),
    [](const auto& caseInfo) {
      // gtest names may hold only letters, digits and underscores, so every other character
      // becomes '_': "lf only" becomes "lf_only". The cast avoids passing a negative char to
      // isalnum.
      std::string name = caseInfo.param.what;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(IndexParsing, LatestValueKeepsItsLastCharacterWithLfEndings) {
  // If a character were dropped from the end of every LF-ended value, latest would read "1.2" and
  // neither the file key nor the digest key would match. Both are found, so the value stays whole.
  const auto version = Version::readFromFile(
      0x1201, "[1201]\nlatest=1.23\n1.23\\files\\1=A_0123_fwu.syx\n1.23\\sha256\\A_0123_fwu.syx=abc\n");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->files.count("A_0123_fwu.syx"), 1u);
  EXPECT_EQ(version->sha256.at("A_0123_fwu.syx"), "abc");
}

TEST(IndexParsing, DigestsAreReadPerFileOfTheLatestVersion) {
  // The 1.22 digest is ignored. Only sha256 keys under the latest version are kept, and the digest
  // text keeps its case as written.
  const auto version = Version::readFromFile(
      0x1201, crlf({"[1201]", "latest=1.23", "1.22\\sha256\\Old.syx=00", "1.23\\files\\1=A_0123_fwu.syx",
                    "1.23\\sha256\\A_0123_fwu.syx=ABCDEF"}));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->sha256, (std::map<std::string, std::string>{{"A_0123_fwu.syx", "ABCDEF"}}));
}

struct ContentsCase {
  const char* chars;  // at byte 11: units, tens, major, beta marker
  int major;
  int minor;
  bool beta;
  const char* text;
};

class RevisionFromContents : public ::testing::TestWithParam<ContentsCase> {};

TEST_P(RevisionFromContents, ReadsUnitsTensMajorBeta) {
  const ContentsCase& c = GetParam();
  repotest::TemporaryHome home;
  const auto path = home.root() / "f_fwu.syx";
  // The four characters go in at byte 11. "5219" reads as units 5, tens 2, major 1 and beta marker
  // 9, which gives 1.25(beta). In "5010", tens 0 gives minor 5, printed with two digits as "1.05".
  repotest::writeFile(path, repotest::sysexFile(0x13, 0x03, c.chars));
  Version version;
  version.revision = version.getRevision(path.string());
  EXPECT_EQ(version.revision.major, c.major);
  EXPECT_EQ(version.revision.minor, c.minor);
  EXPECT_EQ(version.revision.beta, c.beta);
  EXPECT_EQ(version.toString(), c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, RevisionFromContents,
                         ::testing::Values(ContentsCase{"5219", 1, 25, true, "1.25(beta)"},
                                           ContentsCase{"3121", 2, 13, false, "2.13"},
                                           ContentsCase{"3201", 0, 23, false, "0.23"},
                                           ContentsCase{"5010", 1, 5, false, "1.05"}));

// The file is 13 bytes long, so only two of the four revision characters read from byte 11 exist.
// Both the short file and an absent file give 0.0 and no beta.
TEST(RevisionFromContents, AFileTooShortOrMissingHasNoRevision) {
  repotest::TemporaryHome home;
  const auto path = home.root() / "short_fwu.syx";
  repotest::writeFile(path, {0xF0, 0x00, 0x2B, 0x5E, 0x13, 0x03, 0x43, 0x01, 0x00, 0x10, 0x00, '5', '2'});
  Version version;
  for (const std::string& p : {path.string(), (home.root() / "absent.syx").string()}) {
    SCOPED_TRACE(p);
    const Version::Revision r = version.getRevision(p);
    EXPECT_EQ(r.major, 0);
    EXPECT_EQ(r.minor, 0);
    EXPECT_FALSE(r.beta);
  }
}

struct NameCase {
  const char* name;
  bool dfu;
  int major;
  int minor;
  bool beta;
};

class RevisionFromName : public ::testing::TestWithParam<NameCase> {};

TEST_P(RevisionFromName, ReadsBetaMajorTensUnits) {
  const NameCase& c = GetParam();
  Version version;
  // Names are read beta marker first, then major, tens and units. "9125" gives beta 1.25, and
  // "0107" gives 1.07. Folders with either kind of separator and underscores inside the name are
  // skipped. Three digits, or a suffix that is not user code, give zero.
  const Version::Revision r = c.dfu ? version.getDFURevision(c.name) : version.getVentrixRevision(c.name);
  EXPECT_EQ(r.major, c.major);
  EXPECT_EQ(r.minor, c.minor);
  EXPECT_EQ(r.beta, c.beta);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RevisionFromName,
    ::testing::Values(NameCase{"Quenda_9125_fwu.syx", false, 1, 25, true},
                      NameCase{"/cache/r_3/1202/Quenda_0230_fwu.syx", false, 2, 30, false},
                      NameCase{"C:\\cache\\Ros_Mund_0107_fwu.syx", false, 1, 7, false},
                      NameCase{"Quenda_125_fwu.syx", false, 0, 0, false},   // three characters
                      NameCase{"Quenda_0125_fwd.syx", false, 0, 0, false},  // not user code
                      NameCase{"Brenno_0102_fwb.dfu", true, 1, 2, false},
                      NameCase{"Brenno_9311_fwb.dfu", true, 3, 11, true},
                      NameCase{"Brenno_fwb.dfu", true, 0, 0, false}));

TEST(FillVersion, ReadsEachRevisionFromItsFileAndSkipsMissingOnes) {
  repotest::TemporaryHome home;
  const auto user = home.root() / "Kesmet_0130_fwu.syx";
  const auto dsp = home.root() / "Kesmet_0204_fwd.syx";
  // The user-code characters "0310" give 1.30; the DSP characters "4020" give units 4, tens 0,
  // major 2, that is 2.04.
  repotest::writeFile(user, repotest::sysexFile(0x13, 0x43, "0310"));
  repotest::writeFile(dsp, repotest::sysexFile(0x13, 0x43, "4020", 64, 0x42));
  auto version = Version::readFromFile(
      0x1303, crlf({"[1303]", "latest=1.30", "beta\\latest=1", "1.30\\files\\1=Kesmet_0130_fwu.syx",
                    "1.30\\files\\2=Kesmet_0204_fwd.syx", "1.30\\files\\3=Brenno_9311_fwb.dfu"}));
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->revision.beta);
  // Only files that have a local path have their revisions read; the DFU file listed in the index
  // keeps an empty path for now.
  version->files["Kesmet_0130_fwu.syx"] = user.string();
  version->files["Kesmet_0204_fwd.syx"] = dsp.string();
  version->fillVersion();
  // The user-code revision is replaced whole, the index's beta flag included.
  EXPECT_EQ(version->toString(), "1.30");
  EXPECT_EQ(version->dspRevision.major, 2);
  EXPECT_EQ(version->dspRevision.minor, 4);
  // The DFU image has no local path: its revision stays unread.
  EXPECT_EQ(version->dfuRevision.major, 0);
  // The DFU file still has no local path, so the version is not complete.
  EXPECT_FALSE(version->isComplete());
  // This path names a file that was never written. The DFU revision, 3.11 beta from "9311", comes
  // from the name alone.
  version->files["Brenno_9311_fwb.dfu"] = (home.root() / "Brenno_9311_fwb.dfu").string();
  version->fillVersion();
  EXPECT_EQ(version->dfuRevision.major, 3);
  EXPECT_TRUE(version->dfuRevision.beta);
}

TEST(FillVersion, FamilyTwelveReadsTheUserCodeRevisionFromTheName) {
  repotest::TemporaryHome home;
  const auto user = home.root() / "Quenda_9125_fwu.syx";
  // For type 0x1202 the user-code revision comes from the name. The file's characters "0000" would
  // give 0.00, yet the result is 1.25(beta) from "9125".
  repotest::writeFile(user, repotest::sysexFile(0x12, 0x02, "0000"));
  Version version;
  version.fidpid = 0x1202;
  version.files["Quenda_9125_fwu.syx"] = user.string();
  version.fillVersion();
  EXPECT_EQ(version.toString(), "1.25(beta)");
}

TEST(VersionFiles, CompleteAndVerifiedAreToldApart) {
  Version version;
  // An empty version is incomplete and says that no firmware files are listed.
  EXPECT_FALSE(version.isComplete());
  EXPECT_EQ(version.describeProblems(), "the index lists no firmware files");
  version.files = {{"a_fwu.syx", "/c/a_fwu.syx"}, {"b_fwd.syx", ""}};
  version.sha256 = {{"a_fwu.syx", std::string(64, 'a')}};
  version.fileProblems = {{"b_fwd.syx", "SHA-256 mismatch"}};
  // One listed file has no local path and a recorded problem, so the version is incomplete and its
  // problem is reported with the file name in front.
  EXPECT_FALSE(version.isComplete());
  EXPECT_EQ(version.describeProblems(), "b_fwd.syx: SHA-256 mismatch");
  // A problem that names the file already is not prefixed with it again.
  version.fileProblems = {{"b_fwd.syx", "b_fwd.syx: SHA-256 mismatch"}};
  EXPECT_EQ(version.describeProblems(), "b_fwd.syx: SHA-256 mismatch");
  version.fileProblems = {{"b_fwd.syx", "http://fw.example/1202/b_fwd.syx: the server answered HTTP 404"}};
  // A problem that already contains the file name, even inside a URL, is shown without a second
  // prefix.
  EXPECT_EQ(version.describeProblems(), "http://fw.example/1202/b_fwd.syx: the server answered HTTP 404");
  version.files["b_fwd.syx"] = "/c/b_fwd.syx";
  version.fileProblems.clear();
  // Once every file has a path and no problem remains, the version is complete. It is verified
  // only when every file also has a digest.
  EXPECT_TRUE(version.isComplete());
  EXPECT_FALSE(version.isVerified());
  EXPECT_EQ(version.describeProblems(), "b_fwd.syx: not verified: the index gives no SHA-256");
  version.sha256["b_fwd.syx"] = std::string(64, 'b');
  EXPECT_TRUE(version.isVerified());
  EXPECT_EQ(version.describeProblems(), "");
}

struct UpdateCase {
  Version::Revision installed;
  Version::Revision latest;
  bool offered;
};

class UpdateOffer : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateOffer, ComparesNumbersAndBringsBetasToReleases) {
  const UpdateCase& c = GetParam();
  // Revisions compare as numbers, so 1.99 to 2.0 is offered. At the same number, a beta moves to
  // the release, but not to another beta, and a release never moves to a beta.
  EXPECT_EQ(Version::offersUpdate(c.installed, c.latest), c.offered);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateOffer,
                         ::testing::Values(UpdateCase{{1, 25, false}, {1, 30, false}, true},
                                           UpdateCase{{1, 30, false}, {1, 30, false}, false},
                                           UpdateCase{{1, 31, false}, {1, 30, false}, false},
                                           UpdateCase{{1, 99, false}, {2, 0, false}, true},
                                           UpdateCase{{1, 25, true}, {1, 25, false}, true},
                                           UpdateCase{{1, 25, true}, {1, 25, true}, false},
                                           UpdateCase{{1, 25, true}, {1, 26, true}, true},
                                           UpdateCase{{1, 25, false}, {1, 25, true}, false}));

}  // namespace
