// The repository folder key and the MD5 under it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "protocol/DeviceTypes.h"
#include "repository/Network.h"
#include "repository/VxHostKeyTools.h"

namespace {

// Feeds the whole string in one update, then returns the lowercase hex of the finished digest.
std::string md5Of(const std::string& text) {
  MD5 md5;
  md5.update(text.data(), static_cast<unsigned>(text.size()));
  return md5.finalize().hexdigest();
}

TEST(Md5, MatchesTheReferenceVectors) {
  struct Case {
    const char* input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The input is quoted in the message, so a failure on the empty string is still visible.
  for (const Case& c : cases) EXPECT_EQ(md5Of(c.input), c.digest) << '"' << c.input << '"';
}

TEST(Md5, UpdatesInPiecesAndIgnoresInputAfterFinalize) {
  MD5 md5;
  // Before finalize the digest text is empty.
  EXPECT_EQ(md5.hexdigest(), "");
  md5.update("mess", 4);
  md5.update("age digest", 10);
  md5.finalize();
  md5.update("more", 4);
  // Updates in two pieces give the one-piece digest, and the "more" sent after finalize leaves it
  // unchanged.
  EXPECT_EQ(md5.hexdigest(), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(HostKeyParts, RotationAndHexText) {
  struct Case {
    unsigned value;
    int count;
    unsigned rotated;
  };
  // Rotation is left and modulo 32. For example, 0x120001 rotated by 6 is 0x04800040; 36 acts like
  // 4, turning 0x12345678 into 0x23456781; and 32 leaves the value unchanged.
  const Case cases[] = {
      {0x120001, 6, 0x04800040}, {0x80000000, 1, 0x00000001}, {0x12345678, 0, 0x12345678},
      {0x12345678, 32, 0x12345678}, {0x12345678, 36, 0x23456781}, {0xF0000000, 6, 0x0000003C},
  };
  for (const Case& c : cases) EXPECT_EQ(VxHostKeyTools::rotl(c.value, c.count), c.rotated) << c.value << " " << c.count;
  // toHex writes lowercase hex without leading zeros, and -1 appears as its 32-bit pattern
  // "ffffffff".
  EXPECT_EQ(toHex(0x4800040), "4800040");
  EXPECT_EQ(toHex(0), "0");
  EXPECT_EQ(toHex(-1), "ffffffff");
}

TEST(HostKeyParts, ReplacementsComeFromTheTableInTurn) {
  VxHostKeyTools::reset();
  // 'A' is 65: halved once it is 32, which indexes the table.
  VxHostKeyTools::seedReplacementIndex("Arbelo");
  EXPECT_EQ(VxHostKeyTools::replacementIdx, 32);
  // Letters and digits pass through unchanged, and the index does not move.
  EXPECT_EQ(VxHostKeyTools::replaceIfNeeded('q'), 'q');
  // Each replaced character takes the table entry at the current index, and the index then
  // advances by one, so '#' takes entry 32 and the next replacement takes entry 33.
  EXPECT_EQ(VxHostKeyTools::replaceIfNeeded('#'), VxHostKeyTools::s3GoodChars[32]);
  EXPECT_EQ(VxHostKeyTools::replaceIfNeeded('\x7f'), VxHostKeyTools::s3GoodChars[33]);
  VxHostKeyTools::replacementIdx = 62;
  // Index 62 is one past the last entry, so the next replacement wraps to entry 0.
  EXPECT_EQ(VxHostKeyTools::replaceIfNeeded('-'), VxHostKeyTools::s3GoodChars[0]);
  // The replacement index is shared static state, so it is reset here to leave later tests
  // unaffected.
  VxHostKeyTools::reset();
  EXPECT_EQ(VxHostKeyTools::replacementIdx, 0);
}

TEST(HostKeyParts, TheTableHoldsSixtyTwoDistinctLettersAndDigits) {
  const auto& table = VxHostKeyTools::s3GoodChars;
  ASSERT_EQ(table.size(), 62u);
  // Putting the entries into a set shows there are no duplicates.
  EXPECT_EQ(std::set<char>(table.begin(), table.end()).size(), 62u);
  for (char c : table) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

// Keys worked out independently of this code; a change here renames every
// folder of every repository.
TEST(HostKey, KnownKeys) {
  struct Case {
    const char* name;
    unsigned value;
    const char* key;
  };
  const Case cases[] = {
      {"Arbelo", 0x120001, "WXnKZGXYZabgccd"},  {"Ros Mund", 0x170002, "0fghdi3jkhlmScD"},
      {"Kesmet", 0x130003, "biGJcdeSyfwGk0F"},  {"HOXA", 0x170003, "dabCjcXMdeMfg5Y"},
      {"corVel", 0x170006, "nojpN0qrMsXLctu"}, {"Ilvane", 0x300001, "gabmWWSbcwdeefg"},
  };
  for (const Case& c : cases) EXPECT_EQ(VxHostKeyTools::createHostKey(c.name, c.value), c.key) << c.name;
}

TEST(HostKey, UsesTheFirstWordOfANameWithABlank) {
  // The key depends only on the text before the first blank, while dropping the blank entirely
  // changes it.
  EXPECT_EQ(VxHostKeyTools::createHostKey("Ros Mund", 0x170002), VxHostKeyTools::createHostKey("Ros", 0x170002));
  EXPECT_NE(VxHostKeyTools::createHostKey("Ros Mund", 0x170002), VxHostKeyTools::createHostKey("RosMund", 0x170002));
}

TEST(HostKey, EveryPedalTypeGetsFifteenTableCharactersAndTheFidMovesUp) {
  const auto& table = VxHostKeyTools::s3GoodChars;
  for (const auto& [fidpid, type] : VX::DeviceTypes::fidpidToTypeTable()) {
    const std::string name = VX::DeviceTypes::getName(type, false);
    SCOPED_TRACE(name);
    // The fid moves up one byte and the pid stays in the low byte, so 0x1702 becomes 0x170002.
    const unsigned value = ((fidpid & 0xFF00) << 8) | (fidpid & 0xFF);
    const std::string key = VxHostKeyTools::createHostKey(name, value);
    ASSERT_EQ(key.size(), 15u);
    for (char c : key) EXPECT_NE(std::find(table.begin(), table.end(), c), table.end()) << c;
    // The repository folder is the whole name (blank kept), a dot and the key.
    EXPECT_EQ(Updater::Network::repositoryFolderName(fidpid), name + "." + key);
  }
  // 0x1201 enters as 0x120001, not as 0x1201.
  EXPECT_EQ(Updater::Network::repositoryFolderName(0x1201), "Arbelo.WXnKZGXYZabgccd");
  // Passing the raw 16-bit code gives another key, which shows the folder name is built from the
  // widened value.
  EXPECT_NE(VxHostKeyTools::createHostKey("Arbelo", 0x1201), "WXnKZGXYZabgccd");
  // A boot code gets an empty folder name.
  EXPECT_EQ(Updater::Network::repositoryFolderName(0x1241), "");  // boot codes have no folder
}

}  // namespace
