// Signed repository indexes: minisign's file formats as read and written
// here, and a repository served in this process that the updater uses only
// when its index is signed by a trusted key, fresh and not rolled back. The
// server here may be hostile: it signs with the wrong key, or replays an
// older index it once served.
#include <sodium.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Publisher.h"
#include "RepositoryTestSupport.h"
#include "TestSigning.h"
#include "repository/IndexTrust.h"
#include "repository/Minisign.h"
#include "repository/Network.h"

namespace {

namespace fs = std::filesystem;
namespace Minisign = Updater::Minisign;
using Updater::Network::lookUpVersion;

// Generates a fresh key pair. A failed generation marks the test failed but does not stop it. The
// public half is copied out only when the caller passes a place for it; the secret half is
// returned either way.
Minisign::SecretKey newKey(Minisign::PublicKey* publicKey = nullptr) {
  Minisign::PublicKey pub;
  Minisign::SecretKey sec;
  EXPECT_TRUE(Minisign::generate(pub, sec));
  if (publicKey) *publicKey = pub;
  return sec;
}

// Rebuilds the public half of a secret key with libsodium's Ed25519 derivation and keeps the key
// id, so a test can format a public key it did not keep at generation time.
Minisign::PublicKey publicOf(const Minisign::SecretKey& key) {
  Minisign::PublicKey pub;
  pub.keyId = key.keyId;
  crypto_sign_ed25519_sk_to_pk(pub.key.data(), key.key.data());
  return pub;
}

// Refusal reasons are matched by a distinctive part rather than their full wording; an empty part
// always matches, because find("") returns 0.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- the file formats ----------------------------------------------------------------

TEST(MinisignFormat, WhatIsWrittenIsReadBackAndVerifies) {
  Minisign::PublicKey pub;
  const Minisign::SecretKey sec = newKey(&pub);
  Minisign::PublicKey readPub;
  std::string why;
  // The public key goes through formatting and parsing first, so every later verify uses a key
  // that came back through the parser rather than the one generate() returned.
  ASSERT_TRUE(Minisign::parsePublicKey(Minisign::formatPublicKey(pub), readPub, why)) << why;
  EXPECT_EQ(readPub.keyId, pub.keyId);
  EXPECT_EQ(readPub.key, pub.key);
  // Both signing modes are exercised. The parsed signature must report the mode it was made with,
  // and the trusted comment must survive the round trip byte for byte, tab included.
  for (const bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed);
    const auto signature = Minisign::sign(sec, "the index", "serial:1\texpires:2030-01-01T00:00:00Z", "u", prehashed);
    Minisign::Signature read;
    ASSERT_TRUE(Minisign::parseSignature(Minisign::formatSignature(signature), read, why)) << why;
    EXPECT_EQ(read.prehashed, prehashed);
    EXPECT_EQ(read.trustedComment, "serial:1\texpires:2030-01-01T00:00:00Z");
    EXPECT_TRUE(Minisign::verify(readPub, read, "the index", why)) << why;
    // One appended byte in the message must fail verification, so verify judges the message
    // content and not only the signature's structure.
    EXPECT_FALSE(Minisign::verify(readPub, read, "the index!", why));
  }
}

TEST(MinisignFormat, SecretKeysWithAndWithoutPasswordAsMinisignKeepsThem) {
  const Minisign::SecretKey sec = newKey();
  struct Case {
    const char* name;
    std::string password;  // stored with
    std::string given;     // read with
    bool reads;
    const char* reasonPart;
  };
  // The first case stores the key with no password and reads it with one; reading must still
  // succeed, so a password given for an unprotected key is ignored.
  const Case cases[] = {
      {"no password", "", "ignored", true, ""},
      {"password", "correct horse", "correct horse", true, ""},
      {"wrong password", "correct horse", "wrong horse", false, "wrong password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Small scrypt limits: the format stores them, and the test stays quick.
    const std::string text = Minisign::formatSecretKey(sec, c.password, 1 << 15, 1 << 24);
    bool needs = false;
    std::string why;
    // Whether a password is needed is read from the stored text alone. It must be reported exactly
    // when a non-empty password was used to store the key.
    ASSERT_TRUE(Minisign::secretKeyNeedsPassword(text, needs, why)) << why;
    EXPECT_EQ(needs, !c.password.empty());
    Minisign::SecretKey read;
    // Key contents are compared only when reading should succeed; for the wrong password only the
    // reason's wording is checked.
    EXPECT_EQ(Minisign::parseSecretKey(text, c.given, read, why), c.reads) << why;
    if (c.reads) {
      EXPECT_EQ(read.key, sec.key);
      EXPECT_EQ(read.keyId, sec.keyId);
    } else {
      EXPECT_TRUE(contains(why, c.reasonPart)) << why;
    }
  }
}

TEST(MinisignFormat, MalformedFilesAreRefusedWithOneLine) {
  const Minisign::SecretKey sec = newKey();
  const std::string goodSignature = Minisign::formatSignature(Minisign::sign(sec, "x", "serial:1"));
  const std::string goodPublic = Minisign::formatPublicKey(publicOf(sec));
  std::string wrongAlgorithm = goodPublic;
  // The key text is a comment line followed by a base64 line. The character two past the first
  // newline is the second base64 character, so the line stays valid base64 of the same length and
  // only the decoded algorithm bytes differ.
  wrongAlgorithm[wrongAlgorithm.find('\n') + 2] = 'X';  // "RW" -> "RX": the algorithm bytes change
  struct Case {
    const char* name;
    bool isSignature;  // else a public key
    std::string text;
    const char* reasonPart;
  };
  // The wrong-algorithm case has an empty reasonPart, so any one-line reason passes. The 10 MB
  // cases are 10 << 20 = 10485760 bytes, far past the 4096 limit that the expected reason names.
  // Half of a good signature has too few lines for the four-line check.
  const Case cases[] = {
      {"empty key", false, "", "two lines"},
      {"garbage key", false, "untrusted comment: x\n!!!!\n", "base64"},
      {"short key", false, "untrusted comment: x\nRWQ=\n", "42 bytes"},
      {"key of another algorithm", false, wrongAlgorithm, ""},
      {"10 MB key", false, "untrusted comment: x\n" + std::string(10 << 20, 'A'), "larger than 4096"},
      {"empty signature", true, "", "four lines"},
      {"truncated signature", true, goodSignature.substr(0, goodSignature.size() / 2), "four lines"},
      {"garbage signature", true, "untrusted comment: x\nabc\ntrusted comment: y\ndef\n", "base64"},
      {"10 MB signature", true, std::string(10 << 20, 'A'), "larger than 4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    if (c.isSignature) {
      Minisign::Signature out;
      EXPECT_FALSE(Minisign::parseSignature(c.text, out, why));
    } else {
      Minisign::PublicKey out;
      EXPECT_FALSE(Minisign::parsePublicKey(c.text, out, why));
    }
    // Every refusal must carry a reason that is non-empty and a single line, so it can be shown as
    // one message.
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    EXPECT_TRUE(contains(why, c.reasonPart)) << why;
  }
}

// ---- a served repository, judged -----------------------------------------------------

constexpr unsigned kKesmet = 0x1303;

// Fixture for each test: a temporary home, an HTTP server that serves the repo folder at its root,
// and the updater pointed at that server. Unsigned indexes are refused and no extra key files are
// set, so only the test key written under the home's data folder is trusted. One user-code file is
// written as the single file that publish() releases.
class SignedRepository : public ::testing::Test {
 public:  // the cases' arrangements reach in
  void SetUp() override {
    repo = home.root() / "repo";
    fs::create_directories(repo);
    // The repo folder is served from the server's root, so files the publisher writes there become
    // reachable at server.url() with no copying.
    ASSERT_TRUE(server.routes().set_mount_point("/", repo.string()));
    ASSERT_NO_FATAL_FAILURE(server.start());
    Updater::Network::setServerPath(server.url());
    // These settings are global to the updater, so each test sets them here before the lookup
    // reads them and resets them in TearDown; otherwise one test's choices would carry into the
    // next.
    Updater::Network::setAllowUnsigned(false);
    Updater::Network::setTrustedKeyFiles({});
    velorin::test::trustTestKey(home.data());
    userCode = home.root() / "in" / "Kesmet_0130_fwu.syx";
    repotest::writeFile(userCode, repotest::sysexFile(0x13, 0x43, "0310", 200));
  }
  void TearDown() override {
    Updater::Network::setAllowUnsigned(false);
    Updater::Network::setTrustedKeyFiles({});
  }

  // Publishes Kesmet 1.30, signed by key (none: unsigned).
  void publish(const Minisign::SecretKey* key, int64_t now = 0, int validDays = 30) {
    // Every call publishes into the same repo folder, and the serial in the index rises each time:
    // three publishes give serial 3 in the replay test.
    RepoPublisher::Signing signing;
    signing.key = key;
    signing.now = now;
    signing.validDays = validDays;
    std::vector<RepoPublisher::Published> done;
    std::string why;
    ASSERT_TRUE(RepoPublisher::publish(repo.string(), server.url(), {userCode.string()}, done, why, signing)) << why;
  }
  // The index sits in the repository folder named for the pedal type, and its signature sits
  // beside it under the same name plus ".minisig".
  fs::path index() const { return repo / Updater::Network::repositoryFolderName(kKesmet) / "idx.ini"; }
  fs::path signature() const { return index().string() + ".minisig"; }

  // Rewrites the signature file through its parts.
  void changeSignature(const std::function<void(Minisign::Signature&)>& change) {
    // The signature file is parsed, one field is edited, and it is written back through
    // formatSignature. The file stays well formed, so only the edited content can cause a refusal.
    Minisign::Signature s;
    std::string why;
    ASSERT_TRUE(Minisign::parseSignature(repotest::readText(signature()), s, why)) << why;
    change(s);
    repotest::writeText(signature(), Minisign::formatSignature(s));
  }

  repotest::TemporaryHome home;
  repotest::HttpServer server;
  fs::path repo;
  fs::path userCode;
};

TEST_F(SignedRepository, OnlyAGoodFreshSignatureByATrustedKeyIsUsed) {
  // The current time in Unix seconds, used only to publish an index that has already expired.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  Minisign::PublicKey otherPublic;
  const Minisign::SecretKey other = newKey(&otherPublic);
  struct Case {
    const char* name;
    std::function<void(SignedRepository&)> arrange;
    const char* refusal;  // nullptr: used
    bool isSigned = true;
  };
  // Each case arranges a change on top of a freshly published, signed repository; a null refusal
  // means the index must be accepted.
  const std::vector<Case> cases = {
      {"good signature", [](SignedRepository&) {}, nullptr},
      {"a flipped bit in the index",
       [](SignedRepository& t) {
         std::string text = repotest::readText(t.index());
         // The character after "latest=" is the major digit '1' (0x31). XOR with 0x01 makes it '0'
         // (0x30), so the index bytes change while the signature stays as it was.
         text[text.find("latest=") + 7] ^= 0x01;  // 1.30 -> 0.30
         repotest::writeText(t.index(), text);
       },
       "the signature does not match the file"},
      {"a flipped bit in the signature",
       [](SignedRepository& t) { t.changeSignature([](Minisign::Signature& s) { s.signature[20] ^= 0x10; }); },
       "the signature does not match the file"},
      {"a flipped bit in the trusted comment",
       [](SignedRepository& t) {
         // The trusted comment is covered by the global signature and not by the file signature,
         // so this edit fails a different check than the file bit flips. A flipped bit in the
         // global signature itself gives the same refusal.
         t.changeSignature([](Minisign::Signature& s) { s.trustedComment[3] ^= 0x01; });
       },
       "the trusted comment's signature does not match"},
      {"a flipped bit in the global signature",
       [](SignedRepository& t) { t.changeSignature([](Minisign::Signature& s) { s.globalSignature[5] ^= 0x04; }); },
       "the trusted comment's signature does not match"},
      {"a signature by an untrusted key", [&](SignedRepository& t) { t.publish(&other); }, "which is not trusted"},
      {"a trusted key's id on another key's signature",
       [&](SignedRepository& t) {
         // The other key signs, but its key id is the trusted one. The lookup finds a trusted key
         // under that id, so verification runs and fails on content; the refusal is a mismatch
         // rather than "not trusted".
         Minisign::SecretKey impostor = other;
         impostor.keyId = velorin::test::testSecretKey().keyId;
         t.publish(&impostor);
       },
       "the signature does not match the file"},
      {"a truncated signature file",
       [](SignedRepository& t) {
         // Cutting the last 30 characters breaks the file's structure, so it is refused as
         // unreadable before any signature check.
         const std::string text = repotest::readText(t.signature());
         repotest::writeText(t.signature(), text.substr(0, text.size() - 30));
       },
       "unreadable"},
      {"a garbage signature file",
       [](SignedRepository& t) { repotest::writeText(t.signature(), "\x89PNG garbage\n\x01\x02"); }, "unreadable"},
      {"a 10 MB signature file",
       [](SignedRepository& t) { repotest::writeText(t.signature(), std::string(10 << 20, 'A')); },
       "larger than the limit"},
      {"an expired index", [&](SignedRepository& t) { t.publish(&velorin::test::testSecretKey(), now - 10 * 86400, 2); },
       "the index expired on "},
      {"a trusted comment that names another serial",
       [](SignedRepository& t) {
         // The real index is signed with the trusted key, but the trusted comment carries a serial
         // that differs from the index's own. The refusal quotes serial 99, so the two serials are
         // compared.
         std::string text = repotest::readText(t.index());
         const auto signature = Minisign::sign(velorin::test::testSecretKey(), text,
                                               "serial:99\texpires:2099-01-01T00:00:00Z");
         repotest::writeText(t.signature(), Minisign::formatSignature(signature));
       },
       "its signature serial 99"},
      {"no signature", [](SignedRepository& t) { fs::remove(t.signature()); },
       "the index is not signed (no idx.ini.minisig beside it)"},
      {"no signature, unsigned allowed",
       [](SignedRepository& t) {
         // With unsigned allowed and no signature file, the version is accepted with an empty
         // signing key and marked unsignedByChoice.
         fs::remove(t.signature());
         Updater::Network::setAllowUnsigned(true);
       },
       nullptr, false},
      {"a bad signature, unsigned allowed",
       [](SignedRepository& t) {
         // Allowing unsigned indexes does not excuse a signature that is present but bad.
         Updater::Network::setAllowUnsigned(true);
         t.changeSignature([](Minisign::Signature& s) { s.signature[0] ^= 0x01; });
       },
       "the signature does not match the file"},
      {"another key trusted by --trusted-key",
       [&](SignedRepository& t) {
         // The other key signs, and its public key is added as an extra trusted key file, so this
         // case is accepted.
         t.publish(&other);
         const fs::path file = t.home.root() / "other.pub";
         repotest::writeText(file, Minisign::formatPublicKey(otherPublic));
         Updater::Network::setTrustedKeyFiles({file});
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly published, signed repository and an
    // empty memory of serials and cache.
    fs::remove_all(home.data() / "Velorin" / "Updater" / "V2" / "r_3");
    // Removing the repo starts its serial again, so the remembered serials must go too. Otherwise
    // a case that published a second time would leave a higher remembered serial, and the next
    // case's index would look replayed.
    fs::remove(home.data() / "Velorin" / "Updater" / "V2" / Updater::Network::kSerialsFileName);
    fs::remove_all(repo);
    // Some arrangements change the global settings, so they are reset before every case.
    Updater::Network::setAllowUnsigned(false);
    Updater::Network::setTrustedKeyFiles({});
    ASSERT_NO_FATAL_FAILURE(publish(&velorin::test::testSecretKey()));
    c.arrange(*this);
    const auto found = lookUpVersion(kKesmet);
    if (!c.refusal) {
      ASSERT_TRUE(found.version) << found.problem;
      EXPECT_TRUE(found.version->isVerified()) << found.version->describeProblems();
      // The signing key is empty exactly when the index was accepted unsigned by choice.
      EXPECT_EQ(found.version->signingKey.empty(), !c.isSigned);
      EXPECT_EQ(found.version->unsignedByChoice, !c.isSigned);
      continue;
    }
    EXPECT_EQ(found.version, nullptr);
    // reached is true because the server answered: the refusal is about what it served, not about
    // reaching it.
    EXPECT_TRUE(found.reached);
    // Every refusal starts with "index refused: ", contains the case's reason and stays on one
    // line.
    EXPECT_EQ(found.problem.rfind("index refused: ", 0), 0u) << found.problem;
    EXPECT_TRUE(contains(found.problem, c.refusal)) << found.problem;
    EXPECT_EQ(found.problem.find('\n'), std::string::npos) << found.problem;
    // Nothing of a refused index reaches the cache.
    EXPECT_TRUE(repotest::filesBelow(home.cacheFolder(kKesmet)).empty());
  }
}

TEST_F(SignedRepository, AReplayedOlderIndexIsRefused) {
  ASSERT_NO_FATAL_FAILURE(publish(&velorin::test::testSecretKey()));
  const std::string oldIndex = repotest::readText(index());
  const std::string oldSignature = repotest::readText(signature());
  // Two more publishes raise the index to serial 3, which the first lookup accepts and remembers
  // for this server URL and pedal type.
  ASSERT_NO_FATAL_FAILURE(publish(&velorin::test::testSecretKey()));
  ASSERT_NO_FATAL_FAILURE(publish(&velorin::test::testSecretKey()));
  auto found = lookUpVersion(kKesmet);
  ASSERT_TRUE(found.version) << found.problem;
  EXPECT_EQ(found.version->serial, 3u);
  EXPECT_EQ(Updater::Network::rememberedSerial(server.url(), kKesmet), 3u);
  // The same index again is fine.
  ASSERT_TRUE(lookUpVersion(kKesmet).version);
  // The server (or whoever stands in front of it) replays the first one.
  repotest::writeText(index(), oldIndex);
  // The old index and its old signature are restored together. The signature still verifies, so
  // only the serial comparison (1 against the remembered 3) can refuse it.
  repotest::writeText(signature(), oldSignature);
  found = lookUpVersion(kKesmet);
  EXPECT_EQ(found.version, nullptr);
  EXPECT_EQ(found.problem, "index refused: the repository offers an older index than it did before (serial 1 < 3)");
  // Serials are kept per repository: another one starts afresh.
  Updater::Network::setServerPath("file://" + repo.string());
  EXPECT_TRUE(lookUpVersion(kKesmet).version);
}

TEST_F(SignedRepository, KeysRotateWithOneReleaseSignedByTheNewWhileBothAreTrusted) {
  Minisign::PublicKey newPublic;
  const Minisign::SecretKey newKeyPair = newKey(&newPublic);
  // A public key file in this keys folder is trusted alongside test.pub, which the fixture wrote
  // there.
  const fs::path keys = home.data() / "Velorin" / "Updater" / "V2" / "keys";
  repotest::writeText(keys / "new.pub", Minisign::formatPublicKey(newPublic));
  // Both trusted: the old key's index and then the new key's are used.
  ASSERT_NO_FATAL_FAILURE(publish(&velorin::test::testSecretKey()));
  auto found = lookUpVersion(kKesmet);
  ASSERT_TRUE(found.version) << found.problem;
  // signingKey holds the signer's key id as text, the same form that keyIdText gives.
  EXPECT_EQ(found.version->signingKey, velorin::test::testKeyId());
  ASSERT_NO_FATAL_FAILURE(publish(&newKeyPair));
  found = lookUpVersion(kKesmet);
  ASSERT_TRUE(found.version) << found.problem;
  EXPECT_EQ(found.version->signingKey, Minisign::keyIdText(newPublic.keyId));
  // The old key retired: only the new one signs.
  fs::remove(keys / "test.pub");
  // With test.pub gone, the index the new key signed last is still accepted.
  EXPECT_TRUE(lookUpVersion(kKesmet).version);
  // Republishing with the retired key gives a higher serial, so the refusal can come only from
  // trust, not from a replay.
  ASSERT_NO_FATAL_FAILURE(publish(&velorin::test::testSecretKey()));
  found = lookUpVersion(kKesmet);
  EXPECT_EQ(found.version, nullptr);
  EXPECT_TRUE(contains(found.problem, "signed by key " + velorin::test::testKeyId() + ", which is not trusted"))
      << found.problem;
}

TEST_F(SignedRepository, TheOfflineCacheAnswersOnlyWithAnIndexThatStillPasses) {
  ASSERT_NO_FATAL_FAILURE(publish(&velorin::test::testSecretKey()));
  ASSERT_TRUE(lookUpVersion(kKesmet).version);
  const fs::path cache = home.cacheFolder(kKesmet);
  // A successful lookup stores the signature beside the index in the cache, so the cached index
  // can be judged again later.
  EXPECT_TRUE(fs::exists(cache / "idx.ini.minisig"));
  // A loopback address on port 1, where no server is expected to answer, forces the lookup to fall
  // back on the cache.
  Updater::Network::setServerPath("http://127.0.0.1:1");
  // Serials are remembered per repository; the cache is judged as fetched.
  auto found = lookUpVersion(kKesmet);
  ASSERT_TRUE(found.version) << found.problem;
  EXPECT_TRUE(found.version->fromCache);
  EXPECT_TRUE(contains(found.problem, "answered from the cache (an index signed by key " + velorin::test::testKeyId()))
      << found.problem;
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"the cached index altered",
       [&] { repotest::writeText(cache / "idx.ini", repotest::readText(cache / "idx.ini") + "x=1\r\n"); }},
      {"the cached signature gone", [&] { fs::remove(cache / "idx.ini.minisig"); }},
      {"the key no longer trusted", [&] { fs::remove(home.data() / "Velorin/Updater/V2/keys/test.pub"); }},
  };
  // The good cache contents are saved once. Each case restores them and trusts the test key again,
  // so every spoil acts alone and does not depend on an earlier case.
  const std::string index = repotest::readText(cache / "idx.ini");
  const std::string signatureText = repotest::readText(cache / "idx.ini.minisig");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repotest::writeText(cache / "idx.ini", index);
    repotest::writeText(cache / "idx.ini.minisig", signatureText);
    velorin::test::trustTestKey(home.data());
    c.spoil();
    found = lookUpVersion(kKesmet);
    EXPECT_EQ(found.version, nullptr);
    // reached is false because no server answered, yet no version comes back: a cached index that
    // fails is not used at all.
    EXPECT_FALSE(found.reached);
    EXPECT_FALSE(contains(found.problem, "answered from the cache")) << found.problem;
    EXPECT_TRUE(contains(found.problem, "the cached index is not used: ")) << found.problem;
  }
}

TEST_F(SignedRepository, APlainRepositoryIsUsedOnlyWhenAllowedAlsoFromTheCache) {
  // Publishing with no key writes no signature file.
  ASSERT_NO_FATAL_FAILURE(publish(nullptr));
  EXPECT_FALSE(fs::exists(signature()));
  Updater::Network::setAllowUnsigned(true);
  auto found = lookUpVersion(kKesmet);
  ASSERT_TRUE(found.version) << found.problem;
  EXPECT_TRUE(found.version->unsignedByChoice);
  Updater::Network::setServerPath("http://127.0.0.1:1");
  found = lookUpVersion(kKesmet);
  ASSERT_TRUE(found.version) << found.problem;
  EXPECT_TRUE(contains(found.problem, "answered from the cache (an unsigned index, allowed)")) << found.problem;
  // The cached plain index is no more trusted than a fetched one.
  Updater::Network::setAllowUnsigned(false);
  // Turning unsigned indexes off refuses the same cached index that was answered a moment before.
  EXPECT_EQ(lookUpVersion(kKesmet).version, nullptr);
}

// ---- the publisher -------------------------------------------------------------------

TEST_F(SignedRepository, PublishingSignsEachIndexWithARisingSerialAndUnsignedRemovesTheSignature) {
  // The timestamp 1700000000 with 7 valid days gives an expiry of 1700000000 + 7 × 86400 =
  // 1700604800 seconds, written as UTC ISO time both in the index and in the trusted comment.
  ASSERT_NO_FATAL_FAILURE(publish(&velorin::test::testSecretKey(), 1700000000, 7));
  std::string text = repotest::readText(index());
  EXPECT_TRUE(contains(text, "serial=1\r\nexpires=2023-11-21T22:13:20Z\r\n\r\n")) << text;
  Minisign::Signature s;
  std::string why;
  ASSERT_TRUE(Minisign::parseSignature(repotest::readText(signature()), s, why)) << why;
  EXPECT_TRUE(s.prehashed);
  // The trusted comment joins the timestamp, file name, serial and expiry with tabs, and the index
  // is signed prehashed.
  EXPECT_EQ(s.trustedComment, "timestamp:1700000000\tfile:idx.ini\tserial:1\texpires:2023-11-21T22:13:20Z");
  EXPECT_TRUE(Minisign::verify(velorin::test::testPublicKey(), s, text, why)) << why;
  ASSERT_NO_FATAL_FAILURE(publish(&velorin::test::testSecretKey()));
  // storedSerial reads the serial back from the index text: the second publish gives 2.
  EXPECT_EQ(RepoPublisher::storedSerial(index().string()), 2u);
  // Publishing unsigned removes the earlier .minisig and leaves no serial line in the index.
  ASSERT_NO_FATAL_FAILURE(publish(nullptr));
  EXPECT_FALSE(fs::exists(signature()));
  EXPECT_FALSE(contains(repotest::readText(index()), "serial="));
}

}  // namespace
