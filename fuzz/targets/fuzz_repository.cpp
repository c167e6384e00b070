// The firmware repository as read from the network or the cache: the host
// key that names a pedal type's folder, the index idx.ini with its sections,
// file lists and digests, the stored index read back with the files beside
// it, and the revisions read from those files and their names. The same text
// goes to the readers of the index's signature and of keys, and is judged as
// the signature of a fixed index: a repository may serve anything there.
//
// Input: <fid> <pid> <name length> <pedal name>, then the index text.
#include <algorithm>
#include <cstdlib>

#include "FuzzSupport.h"
#include "repository/IndexTrust.h"
#include "repository/Minisign.h"
#include "repository/Network.h"
#include "repository/NetworkInfrastructure.h"
#include "repository/Version.h"
#include "repository/VxHostKeyTools.h"

namespace {

using Updater::Version;

// The cache folder of one pedal type: the stored index and one firmware
// file, both the input's bytes.
const char* const kCachedFile = "Kesmet_9125_fwu.syx";

fuzz::MemoryFile& cache() {
  static fuzz::MemoryFile f({Updater::Network::kIndexFileName, kCachedFile});
  return f;
}

void checkHostKey(const std::string& name, unsigned value) {
  const std::string key = VxHostKeyTools::createHostKey(name, value);
  FUZZ_CHECK(key.size() == VxHostKeyTools::kKeyLength);
  for (char c : key) {
    FUZZ_CHECK(std::find(VxHostKeyTools::s3GoodChars.begin(), VxHostKeyTools::s3GoodChars.end(), c) !=
               VxHostKeyTools::s3GoodChars.end());
  }
  // The same name and value always name the same folder.
  FUZZ_CHECK(VxHostKeyTools::createHostKey(name, value) == key);
  // Only the first word of the name counts.
  if (const size_t blank = name.find(' '); blank != std::string::npos) {
    FUZZ_CHECK(VxHostKeyTools::createHostKey(name.substr(0, blank), value) == key);
  }
}

bool sameRecord(const Version& a, const Version& b) {
  return a.files == b.files && a.baseURL == b.baseURL && a.sha256 == b.sha256 && a.revision.beta == b.revision.beta;
}

void checkIndex(unsigned fidpid, const std::string& index) {
  const std::shared_ptr<Version> version = Version::readFromFile(fidpid, index);
  char header[16];
  std::snprintf(header, sizeof header, "[%x]", fidpid);
  // No section, no record; a record only from a section of this type.
  if (!version) return;
  FUZZ_CHECK(index.find(header) != std::string::npos);
  FUZZ_CHECK(version->fidpid == fidpid);
  for (const auto& [name, path] : version->files) {
    FUZZ_CHECK(path.empty());
    FUZZ_CHECK(name.size() >= 4);
    const Version::Revision user = version->getVentrixRevision(name);
    const Version::Revision dfu = version->getDFURevision(name);
    (void)Version::numberText(user);
    (void)Version::numberText(dfu);
    (void)Version::offersUpdate(user, dfu);
    Updater::Failure why;
    if (!Updater::Network::isPlainFileName(name, &why)) FUZZ_CHECK(!why.text().empty());
  }
  FUZZ_CHECK(!version->isComplete());
  FUZZ_CHECK(!version->describeProblems().empty());
  (void)version->toString();

  // An index written with LF alone reads as the same index in CR LF. (Not
  // for headers of fewer than four digits: those, with a CR after them,
  // are never read as headers.)
  if (fidpid >= 0x1000 && index.find('\r') == std::string::npos) {
    std::string crlf;
    for (char c : index) {
      if (c == '\n') crlf.push_back('\r');
      crlf.push_back(c);
    }
    const std::shared_ptr<Version> again = Version::readFromFile(fidpid, crlf);
    FUZZ_CHECK(again && sameRecord(*version, *again));
  }
}

// A fixed key pair and a good signature of a fixed index.
struct Signed {
  Updater::Minisign::PublicKey publicKey;
  Updater::Minisign::SecretKey secretKey;
  std::string index = "[1303]\r\nlatest=1.30\r\nserial=5\r\nexpires=2999-01-01T00:00:00Z\r\n\r\n";
  std::string signature;
  std::vector<Updater::Network::TrustedKey> keys;
  Signed() {
    Updater::Minisign::generate(publicKey, secretKey);
    signature = Updater::Minisign::formatSignature(
        Updater::Minisign::sign(secretKey, index, "serial:5\texpires:2999-01-01T00:00:00Z"));
    keys.push_back({publicKey, "fuzz"});
  }
};

Signed& fixed() {
  static Signed s;
  return s;
}

void checkSignatureAndKeys(const std::string& text) {
  namespace Minisign = Updater::Minisign;
  std::string why;
  Minisign::Signature signature;
  if (Minisign::parseSignature(text, signature, why)) {
    FUZZ_CHECK(text.size() <= Minisign::kMaxFileBytes);
    // What was read is written back the same way and reads the same.
    Minisign::Signature again;
    FUZZ_CHECK(Minisign::parseSignature(Minisign::formatSignature(signature), again, why));
    FUZZ_CHECK(again.signature == signature.signature && again.trustedComment == signature.trustedComment);
    // Only the fixed key's own signature verifies the fixed index.
    if (Minisign::verify(fixed().publicKey, signature, fixed().index, why)) {
      FUZZ_CHECK(signature.keyId == fixed().publicKey.keyId);
    }
  } else {
    FUZZ_CHECK(!why.empty() && why.find('\n') == std::string::npos);
  }
  Minisign::PublicKey key;
  if (!Minisign::parsePublicKey(text, key, why)) FUZZ_CHECK(!why.empty());
  // Secret keys with a password would run scrypt with the limits the input
  // names; those without are read whole.
  bool needsPassword = true;
  Minisign::SecretKey secret;
  if (Minisign::secretKeyNeedsPassword(text, needsPassword, why) && !needsPassword)
    (void)Minisign::parseSecretKey(text, "", secret, why);
  // Served as idx.ini.minisig beside the fixed index: used only when it is
  // the fixed key's valid signature with the same serial and expiry.
  const auto verdict = Updater::Network::judgeIndex("fuzz://", 0x1303, fixed().index, text, 0, fixed().keys);
  if (verdict.accepted) {
    FUZZ_CHECK(verdict.isSigned && verdict.serial == 5);
  } else {
    FUZZ_CHECK(!verdict.problem.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietTrace();
  cache();
  fixed();
  // The stored index is read as a plain one, so that its sections and
  // files are reached; signatures are fuzzed on their own above.
  Updater::Network::setAllowUnsigned(true);
  // The serials a good signature is compared with come from nowhere real.
  setenv("XDG_DATA_HOME", "/nonexistent/velorin-fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const unsigned fidpid = static_cast<unsigned>(data[0]) << 8 | data[1];
  const size_t nameLength = std::min<size_t>(data[2] % 32, size - 3);
  const std::string name(reinterpret_cast<const char*>(data + 3), nameLength);
  const std::string index(reinterpret_cast<const char*>(data + 3 + nameLength), size - 3 - nameLength);

  checkHostKey(name, (fidpid & 0xFF00u) << 8 | (fidpid & 0xFFu));
  const std::string folder = Updater::Network::repositoryFolderName(fidpid);
  if (!folder.empty()) FUZZ_CHECK(folder.size() > VxHostKeyTools::kKeyLength + 1);

  checkIndex(fidpid, index);
  checkSignatureAndKeys(index);

  // The index stored in the cache folder, read back with the file beside it.
  cache().write(data + 3 + nameLength, size - 3 - nameLength);
  const std::filesystem::path stored = std::filesystem::path(cache().path(kCachedFile)).parent_path();
  if (auto version = Updater::Network::readCachedVersion(stored, fidpid)) {
    FUZZ_CHECK(version->fromCache);
    for (const auto& [file, path] : version->files) {
      // Only a plain name in the folder is ever taken from the cache.
      if (!path.empty()) FUZZ_CHECK(file == kCachedFile);
    }
  }
  return 0;
}
