// Signing a repository as a maker does: velorin-repo keygen and publish
// --key, and Debian's minisign tool, each checking what the other wrote; and
// what velorin-repo says to a secret key it must not use. No MIDI.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "repository/IndexTrust.h"
#include "repository/Minisign.h"
#include "repository/Network.h"

namespace {

namespace fs = std::filesystem;
using velorin::test::ProgramRun;

// Fixed location of the minisign program. Each test that runs it skips when the program is absent.
constexpr const char* kMinisign = "/usr/bin/minisign";
// The product number passed to repositoryFolderName and lookUpVersion.
constexpr unsigned kKesmet = 0x1303;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Creates any missing parent folders, then replaces the file's whole content.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class Signing : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velorin-signing-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    Updater::Network::setTrustedKeyFiles({});
    Updater::Network::setAllowUnsigned(false);
    repo = root / "repo";
    url = "file://" + repo.string();
    Updater::Network::setServerPath(url);
  }
  // Undoes the environment and trusted-key settings and deletes the folder. The error_code
  // overload keeps a failed removal from throwing.
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    Updater::Network::setTrustedKeyFiles({});
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // Runs argv through runProgram with root and a limit of 120.
  ProgramRun run(const std::vector<std::string>& argv) { return velorin::test::runProgram(argv, root, 120); }

  // velorin-fwtool's Kesmet user code of this version.
  std::string firmware(const char* version) {
    // The tool prints JSON whose "file" entry is the path of the firmware it wrote. at() throws if
    // that entry is missing.
    const ProgramRun r = run({VELORIN_FWTOOL_PATH, "--type", "Kesmet", "--version", version, "--out", root.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out).at("file").get<std::string>();
  }
  // The index that publish writes and minisign signs or verifies, under the Kesmet repository
  // folder.
  fs::path index() const { return repo / Updater::Network::repositoryFolderName(kKesmet) / "idx.ini"; }
  // Puts a copy of the public key among the updater's trusted keys as name.pub, replacing any
  // earlier copy.
  void trust(const fs::path& publicKey, const std::string& name) {
    fs::create_directories(Updater::Network::keysFolder());
    fs::copy_file(publicKey, Updater::Network::keysFolder() / (name + ".pub"), fs::copy_options::overwrite_existing);
  }

  fs::path root, repo;
  std::string url;
};

TEST_F(Signing, WhatVelorinRepoSignsMinisignVerifiesAndTheUpdaterUses) {
  if (!fs::exists(kMinisign)) GTEST_SKIP() << "minisign is not installed";
  const ProgramRun keygen =
      run({VELORIN_REPO_PATH, "keygen", "--key", (root / "maker.key").string(), "--public", (root / "maker.pub").string()});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  struct stat info {};
  ASSERT_EQ(stat((root / "maker.key").c_str(), &info), 0);
  // Only the permission bits are compared: the secret key must be readable and writable by its
  // owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  Updater::Minisign::PublicKey key;
  std::string why;
  // The key id is read back from the public key file, and keygen must have printed that same id.
  ASSERT_TRUE(Updater::Network::readPublicKeyFile(root / "maker.pub", key, why)) << why;
  const std::string keyId = Updater::Minisign::keyIdText(key.keyId);
  EXPECT_TRUE(contains(keygen.out, "key id " + keyId)) << keygen.out;

  const std::string file = firmware("1.30");
  const ProgramRun published = run({VELORIN_REPO_PATH, "publish", "--repo", repo.string(), "--url", url, "--key",
                                    (root / "maker.key").string(), file});
  ASSERT_EQ(published.status, 0) << published.err;
  // The first signed publish into an empty repository carries serial 1.
  EXPECT_TRUE(contains(published.out, "signed by key " + keyId + ", serial 1, expires ")) << published.out;

  // minisign checks the index signature against the public key. The trusted comment it prints must
  // carry serial:1.
  const ProgramRun verified = run({kMinisign, "-V", "-p", (root / "maker.pub").string(), "-m", index().string()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_TRUE(contains(verified.out, "serial:1")) << verified.out;

  // Once the key is trusted, the updater must accept the index and report version 1.30 signed by
  // that key id.
  trust(root / "maker.pub", "maker");
  const auto found = Updater::Network::lookUpVersion(kKesmet);
  ASSERT_TRUE(found.version) << found.problem;
  EXPECT_EQ(found.version->signingKey, keyId);
  EXPECT_EQ(found.version->toString(), "1.30");

  // minisign signs with velorin-repo's secret key too.
  const fs::path other = root / "other.txt";
  writeText(other, "anything");
  // The secret key written by velorin-repo must also work for minisign's signing, and minisign's
  // own check must pass.
  const ProgramRun signedByMinisign =
      run({kMinisign, "-S", "-W", "-s", (root / "maker.key").string(), "-m", other.string()});
  EXPECT_EQ(signedByMinisign.status, 0) << signedByMinisign.out << signedByMinisign.err;
  const ProgramRun checked = run({kMinisign, "-V", "-p", (root / "maker.pub").string(), "-m", other.string()});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

TEST_F(Signing, WhatMinisignSignsTheUpdaterUsesAndVelorinRepoSignsWithMinisignsKey) {
  if (!fs::exists(kMinisign)) GTEST_SKIP() << "minisign is not installed";
  const ProgramRun keygen =
      run({kMinisign, "-G", "-W", "-p", (root / "m.pub").string(), "-s", (root / "m.key").string()});
  ASSERT_EQ(keygen.status, 0) << keygen.out << keygen.err;
  trust(root / "m.pub", "minisign");
  const std::string file = firmware("1.30");
  // An index published unsigned, given its serial and expiry by hand and
  // signed by minisign: prehashed (the default) and legacy.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    ASSERT_EQ(run({VELORIN_REPO_PATH, "publish", "--repo", repo.string(), "--url", url, file}).status, 0);
    const std::string serial = legacy ? "2" : "1";
    std::ifstream in(index(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text += "serial=" + serial + "\r\nexpires=2099-12-31T00:00:00Z\r\n";
    writeText(index(), text);
    std::vector<std::string> sign = {kMinisign, "-S", "-s", (root / "m.key").string(), "-m", index().string(),
                                     "-t", "serial:" + serial + " expires:2099-12-31T00:00:00Z"};
    if (legacy) sign.push_back("-l");
    const ProgramRun signedByMinisign = run(sign);
    ASSERT_EQ(signedByMinisign.status, 0) << signedByMinisign.out << signedByMinisign.err;
    const auto found = Updater::Network::lookUpVersion(kKesmet);
    ASSERT_TRUE(found.version) << found.problem;
    EXPECT_EQ(found.version->serial, legacy ? 2u : 1u);
  }
  // minisign's own secret key (stored without a password) signs for
  // velorin-repo, and minisign agrees.
  chmod((root / "m.key").c_str(), 0600);
  const ProgramRun published =
      run({VELORIN_REPO_PATH, "publish", "--repo", repo.string(), "--url", url, "--key", (root / "m.key").string(), file});
  ASSERT_EQ(published.status, 0) << published.err;
  // Serials 1 and 2 were set by hand, so velorin-repo's own signed publish must continue with 3.
  EXPECT_TRUE(contains(published.out, "serial 3")) << published.out;
  const ProgramRun verified = run({kMinisign, "-V", "-p", (root / "m.pub").string(), "-m", index().string()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_TRUE(Updater::Network::lookUpVersion(kKesmet).version);
}

// Keys protected by a password (scrypt, as minisign keeps them), the
// password given on standard input: each program opens the other's key.
TEST_F(Signing, PasswordProtectedKeysOpenInBothPrograms) {
  if (!fs::exists(kMinisign)) GTEST_SKIP() << "minisign is not installed";
  const std::string file = firmware("1.30");
  const std::string ours = (root / "ours.key").string();
  const std::string theirs = (root / "theirs.key").string();
  const std::string other = (root / "other.txt").string();
  writeText(other, "anything");
  // Runs a command under /bin/sh so that a password can be piped into standard input. Paths are
  // single-quoted.
  auto shell = [&](const std::string& command) { return run({"/bin/sh", "-c", command}); };
  // velorin-repo reads the password "pw one" for its new key.
  ASSERT_EQ(shell("printf 'pw one\\n' | '" + std::string(VELORIN_REPO_PATH) + "' keygen --password --key '" + ours +
                  "' --public '" + (root / "ours.pub").string() + "'")
                .status,
            0);
  const ProgramRun signedByMinisign =
      shell("printf 'pw one\\n' | " + std::string(kMinisign) + " -S -s '" + ours + "' -m '" + other + "'");
  EXPECT_EQ(signedByMinisign.status, 0) << signedByMinisign.out << signedByMinisign.err;
  EXPECT_EQ(run({kMinisign, "-V", "-p", (root / "ours.pub").string(), "-m", other}).status, 0);

  // minisign's key generation reads the password twice, to set and to confirm it.
  ASSERT_EQ(shell("printf 'pw two\\npw two\\n' | " + std::string(kMinisign) + " -G -p '" +
                  (root / "theirs.pub").string() + "' -s '" + theirs + "'")
                .status,
            0);
  chmod(theirs.c_str(), 0600);
  const std::string publish = "'" + std::string(VELORIN_REPO_PATH) + "' publish --repo '" + repo.string() +
                              "' --url '" + url + "' --key '" + theirs + "' '" + file + "'";
  // The wrong password must fail with status 1 and the message shown. The right one must publish
  // an index that minisign verifies.
  const ProgramRun wrong = shell("printf 'pw one\\n' | " + publish);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(contains(wrong.err, "wrong password, or the key is damaged")) << wrong.err;
  const ProgramRun right = shell("printf 'pw two\\n' | " + publish);
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_EQ(run({kMinisign, "-V", "-p", (root / "theirs.pub").string(), "-m", index().string()}).status, 0);
}

TEST_F(Signing, ASecretKeyThatMustNotBeUsedIsRefusedInOneLine) {
  const std::string file = firmware("1.30");
  // The refused keys: a copy of a good key readable by others, a short non-key, a 10 MiB file (10
  // << 20 = 10,485,760 bytes), and the public key. The public key is set to 0600 so that it is
  // refused for its content, not for its mode.
  const fs::path good = root / "good.key";
  ASSERT_EQ(run({VELORIN_REPO_PATH, "keygen", "--key", good.string(), "--public", (root / "good.pub").string()}).status,
            0);
  const fs::path open = root / "open.key";
  fs::copy_file(good, open);
  chmod(open.c_str(), 0644);
  const fs::path garbage = root / "garbage.key";
  writeText(garbage, "untrusted comment: not a key\nAAAA\n");
  chmod(garbage.c_str(), 0600);
  const fs::path huge = root / "huge.key";
  writeText(huge, std::string(10 << 20, 'A'));
  chmod(huge.c_str(), 0600);
  const fs::path publicKey = root / "good.pub";
  chmod(publicKey.c_str(), 0600);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"secret key readable by others", {"publish", "--key", open.string()}, "(mode 0644); chmod 600 it"},
      {"malformed secret key", {"publish", "--key", garbage.string()}, "is not 158 bytes of base64"},
      {"10 MB secret key", {"publish", "--key", huge.string()}, "larger than 4096 bytes"},
      {"a public key for a secret one", {"publish", "--key", publicKey.string()}, "is not 158 bytes of base64"},
      {"no such secret key", {"publish", "--key", (root / "none.key").string()}, "No such file"},
      {"keygen over a key", {"keygen", "--key", good.string(), "--public", (root / "x.pub").string()},
       "exists; a key is never overwritten"},
      {"keygen with an empty password", {"keygen", "--key", (root / "p.key").string(), "--public",
                                         (root / "p.pub").string(), "--password"},
       "--password needs a password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {VELORIN_REPO_PATH};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    // Publish cases get the repository, URL and firmware file appended; keygen cases run as
    // listed.
    if (c.argv[0] == "publish") argv.insert(argv.end(), {"--repo", repo.string(), "--url", url, file});
    const ProgramRun r = run(argv);
    // Each refusal exits with 1 without hanging, prints nothing on standard output, and puts the
    // reason in exactly one line of standard error.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // Nothing was published, and no key was made beside the refused ones.
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_FALSE(fs::exists(root / "x.pub"));
  EXPECT_FALSE(fs::exists(root / "p.key"));
}

}  // namespace
