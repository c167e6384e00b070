/*
 * Gives each test process one minisign key pair, made on first use, and hands it out in three
 * ways: as a trusted public key in a data home's keys folder, as key files for the repository
 * tool, and as the signer of hand-written index files. Every accessor returns parts of the same
 * pair.
 */
#include "TestSigning.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "repository/IndexTrust.h"
#include "repository/Network.h"

namespace velorin::test {
namespace {

struct KeyPair {
  Updater::Minisign::PublicKey publicKey;
  Updater::Minisign::SecretKey secretKey;
  KeyPair() {
    // If generation fails, the throw leaves the static in keyPair() unbuilt, so the next call
    // tries again.
    if (!Updater::Minisign::generate(publicKey, secretKey)) throw std::runtime_error("no test signing key");
  }
};

const KeyPair& keyPair() {
  // A function-local static is built once, even with callers on several threads, so the secret and
  // public keys always belong together.
  static const KeyPair pair;
  return pair;
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  // Missing parent folders are created first; write errors are not reported.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

const Updater::Minisign::SecretKey& testSecretKey() { return keyPair().secretKey; }
const Updater::Minisign::PublicKey& testPublicKey() { return keyPair().publicKey; }
std::string testKeyId() { return Updater::Minisign::keyIdText(testPublicKey().keyId); }

void trustTestKey(const std::filesystem::path& dataHome, const std::string& name) {
  writeText(dataHome / Updater::Network::kCacheFolderName / Updater::Network::kKeysFolderName / (name + ".pub"),
            Updater::Minisign::formatPublicKey(testPublicKey()));
}

void writeTestSecretKey(const std::filesystem::path& path) {
  writeText(path, Updater::Minisign::formatSecretKey(testSecretKey(), ""));
  ::chmod(path.c_str(), 0600);
}

void writeTestPublicKey(const std::filesystem::path& path) {
  writeText(path, Updater::Minisign::formatPublicKey(testPublicKey()));
}

void signIndexFile(const std::filesystem::path& index, uint64_t serial, std::chrono::system_clock::duration validFor,
                   const Updater::Minisign::SecretKey* key) {
  std::ifstream in(index, std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  std::string text = read.str();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string expires = Updater::Network::formatUtcTime(
      now + std::chrono::duration_cast<std::chrono::seconds>(validFor).count());
  std::string comment = Updater::Network::trustedCommentFor(serial, expires, now);
  // With no serial= anywhere, the two lines are appended in CRLF form before signing, so the
  // signature covers them.
  if (text.find("serial=") == std::string::npos) {
    text += "serial=" + std::to_string(serial) + "\r\nexpires=" + expires + "\r\n";
    writeText(index, text);
  } else {
    // The index names its own: the comment repeats them.
    auto value = [&](const std::string& name) {
      const size_t at = text.find("\n" + name + "=");
      if (at == std::string::npos) return std::string();
      // at points at the '\n'; skipping it and the '=' adds 2. Example: "\nserial=5\r\n" with at =
      // 0 gives from = 8 and v = "5" once the '\r' is dropped.
      const size_t from = at + name.size() + 2;
      std::string v = text.substr(from, text.find('\n', from) - from);
      if (!v.empty() && v.back() == '\r') v.pop_back();
      return v;
    };
    // The trusted comment is rebuilt from the index's own values, tab-separated, instead of the
    // one made from the arguments.
    comment = "serial:" + value("serial") + "\texpires:" + value("expires");
  }
  const auto signature = Updater::Minisign::sign(key ? *key : testSecretKey(), text, comment);
  writeText(index.string() + Updater::Network::kSignatureSuffix, Updater::Minisign::formatSignature(signature));
}

}  // namespace velorin::test
