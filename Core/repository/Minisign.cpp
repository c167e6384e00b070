/*
 * Reads and writes minisign public keys, secret keys and detached signatures, and signs and
 * verifies with libsodium's Ed25519 and BLAKE2b. Each parser calls initialize first, splits the
 * text with linesOf, and passes every base64 line through decode for an exact byte count before
 * copying fields from fixed offsets; a refusal fills why with one line. Secret keys go through
 * secretKeyBytes for the shared header checks, then parseSecretKey undoes the scrypt XOR with
 * applyPassword and compares the checksum from secretKeyChecksum. sign and verify build the same
 * two signatures: one over the message or its BLAKE2b-512, and a global one over that signature
 * followed by the trusted comment.
 */
#include "repository/Minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace Updater::Minisign {
namespace {

// Matched with startsWith and stripped with sizeof minus one, which leaves out the terminating NUL
// of these arrays.
constexpr char kUntrusted[] = "untrusted comment: ";
constexpr char kTrusted[] = "trusted comment: ";
// Two-byte tags at the start of decoded data, compared with memcmp, so they carry no NUL.
constexpr uint8_t kAlgEd[2] = {'E', 'd'};
constexpr uint8_t kAlgPrehashed[2] = {'E', 'D'};
constexpr uint8_t kKdfScrypt[2] = {'S', 'c'};
constexpr uint8_t kChecksumBlake2b[2] = {'B', '2'};
// minisign's own limit for the comment lines.
constexpr size_t kMaxCommentBytes = 1024;

// Tag, key id, then key or signature: a public key decodes to 42 bytes and a signature to 74.
constexpr size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr size_t kSignatureBytes = 2 + 8 + 64;
constexpr size_t kSaltBytes = 32;
constexpr size_t kKeynumBytes = 8 + 64 + 32;  // key id, key, checksum: the encrypted part
// Tags for algorithm, kdf and checksum, then salt, ops and mem limits, then keynum:
// 2+2+2+32+8+8+104 = 158 bytes. That puts the salt at 6, ops at 38, mem at 46 and keynum at 54.
constexpr size_t kSecretKeyBytes = 2 + 2 + 2 + kSaltBytes + 8 + 8 + kKeynumBytes;
constexpr size_t kKeynumOffset = kSecretKeyBytes - kKeynumBytes;

// Splits on '\n' and drops one '\r' per line, so CRLF text parses like LF text. The views point
// into text, which must outlive them. Blank lines in the middle are kept, so they break the
// callers' line counts. "a\r\nb\n\n" gives "a" and "b".
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // A last line end, or blank lines after the content, add nothing.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// substr from position 0 never throws, and a text shorter than prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Exactly size bytes of base64 (standard alphabet, with padding).
bool decode(std::string_view line, uint8_t* out, size_t size, const char* what, std::string& why) {
  // Refused when libsodium fails, including decoded data longer than size, when decoding stops
  // before the end of line, or when fewer than size bytes come out. ignore is nullptr, so no
  // spaces are skipped.
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, size, line.data(), line.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) !=
          0 ||
      end != line.data() + line.size() || length != size) {
    why = std::string(what) + " is not " + std::to_string(size) + " bytes of base64";
    return false;
  }
  return true;
}

std::string encode(const uint8_t* bytes, size_t size) {
  // ENCODED_LEN counts the NUL that sodium_bin2base64 writes, and the resize drops it. For
  // example, 42 bytes give 56 characters.
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

// Any '\n', '\r' or NUL fails; an empty text passes.
bool oneLine(std::string_view text) {
  for (const char c : text) {
    if (c == '\n' || c == '\r' || c == '\0') return false;
  }
  return true;
}

// The checksum minisign keeps over the algorithm, key id and key.
void secretKeyChecksum(const SecretKey& key, uint8_t checksum[32]) {
  // An unkeyed 32-byte BLAKE2b over "Ed", the key id and the 64-byte key. The kdf tag, salt and
  // limits are not covered.
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 32);
  crypto_generichash_update(&state, kAlgEd, sizeof kAlgEd);
  crypto_generichash_update(&state, key.keyId.data(), key.keyId.size());
  crypto_generichash_update(&state, key.key.data(), key.key.size());
  crypto_generichash_final(&state, checksum, 32);
}

// Walks from the highest byte down, so p[0] is the least significant. Bytes 01 00 00 00 00 00 00
// 00 give 1. storeLe64 below is its inverse.
uint64_t loadLe64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

void storeLe64(uint8_t* p, uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// XORs the key id, key and checksum with the scrypt stream of the password.
bool applyPassword(uint8_t* keynum, const std::string& password, const uint8_t* salt, uint64_t opsLimit,
                   uint64_t memLimit, std::string& why) {
  // XOR is its own inverse, so this one call encrypts in formatSecretKey and decrypts in
  // parseSecretKey, given the same salt and limits. The stream is wiped because it would undo the
  // XOR.
  std::vector<uint8_t> stream(kKeynumBytes);
  if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(), password.size(), salt,
                                         static_cast<unsigned long long>(opsLimit), static_cast<size_t>(memLimit)) != 0) {
    why = "the key's password cannot be applied (out of memory, or the key asks for too much)";
    return false;
  }
  for (size_t i = 0; i < kKeynumBytes; ++i) keynum[i] ^= stream[i];
  sodium_memzero(stream.data(), stream.size());
  return true;
}

// The base64 line of a key file: the line after the comment, or the only line.
bool keyLine(std::string_view text, std::string_view& line, const char* what, std::string& why) {
  // Size is checked before splitting. One line that is not an untrusted comment is the bare
  // base64. A lone comment line, three lines, or two lines whose first is no comment are refused.
  if (text.size() > kMaxFileBytes) {
    why = std::string(what) + " is larger than " + std::to_string(kMaxFileBytes) + " bytes";
    return false;
  }
  const std::vector<std::string_view> lines = linesOf(text);
  if (lines.size() == 1 && !startsWith(lines[0], kUntrusted)) {
    line = lines[0];
    return true;
  }
  if (lines.size() != 2 || !startsWith(lines[0], kUntrusted)) {
    why = std::string(what) + " is not two lines (\"untrusted comment: ...\" and the key)";
    return false;
  }
  line = lines[1];
  return true;
}

}  // namespace

// The function-local static runs sodium_init once, even across threads, and caches the result.
// sodium_init returns 1 when already started, which also passes.
bool initialize() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string keyIdText(const KeyId& id) {
  char text[20];
  // The 16 hex digits and the NUL take 17 of the 20 bytes.
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(loadLe64(id.data())));
  return text;
}

bool parsePublicKey(std::string_view text, PublicKey& out, std::string& why) {
  if (!initialize()) {
    why = "libsodium cannot be started";
    return false;
  }
  std::string_view line;
  // The key id sits at offset 2 and the key at 10. out is written only after every check has
  // passed.
  if (!keyLine(text, line, "the public key", why)) return false;
  uint8_t bytes[kPublicKeyBytes];
  if (!decode(line, bytes, sizeof bytes, "the public key", why)) return false;
  if (std::memcmp(bytes, kAlgEd, 2) != 0) {
    why = "the public key is not an Ed25519 key (algorithm \"Ed\")";
    return false;
  }
  std::memcpy(out.keyId.data(), bytes + 2, 8);
  std::memcpy(out.key.data(), bytes + 10, 32);
  return true;
}

std::string formatPublicKey(const PublicKey& key) {
  uint8_t bytes[kPublicKeyBytes];
  std::memcpy(bytes, kAlgEd, 2);
  std::memcpy(bytes + 2, key.keyId.data(), 8);
  std::memcpy(bytes + 10, key.key.data(), 32);
  return std::string(kUntrusted) + "minisign public key " + keyIdText(key.keyId) + "\n" + encode(bytes, sizeof bytes) +
         "\n";
}

bool parseSignature(std::string_view text, Signature& out, std::string& why) {
  if (!initialize()) {
    why = "libsodium cannot be started";
    return false;
  }
  // The limit is applied before splitting, as in keyLine. Comment lengths are measured after their
  // prefixes are stripped.
  if (text.size() > kMaxFileBytes) {
    why = "the signature file is larger than " + std::to_string(kMaxFileBytes) + " bytes";
    return false;
  }
  const std::vector<std::string_view> lines = linesOf(text);
  if (lines.size() != 4 || !startsWith(lines[0], kUntrusted) || !startsWith(lines[2], kTrusted)) {
    why =
        "the signature file is not four lines (\"untrusted comment: ...\", the signature, "
        "\"trusted comment: ...\", the global signature)";
    return false;
  }
  // sizeof minus one skips the prefix but not its NUL. The untrusted comment is kept but never
  // signed or verified.
  const std::string_view untrusted = lines[0].substr(sizeof kUntrusted - 1);
  const std::string_view trusted = lines[2].substr(sizeof kTrusted - 1);
  if (untrusted.size() > kMaxCommentBytes || trusted.size() > kMaxCommentBytes) {
    why = "a comment of the signature file is longer than " + std::to_string(kMaxCommentBytes) + " bytes";
    return false;
  }
  uint8_t bytes[kSignatureBytes];
  if (!decode(lines[1], bytes, sizeof bytes, "the signature", why)) return false;
  // Either tag is accepted. prehashed records which one, so verify knows whether to hash the
  // message first.
  if (std::memcmp(bytes, kAlgPrehashed, 2) == 0) {
    out.prehashed = true;
  } else if (std::memcmp(bytes, kAlgEd, 2) == 0) {
    out.prehashed = false;
  } else {
    why = "the signature's algorithm is neither \"Ed\" nor \"ED\"";
    return false;
  }
  std::memcpy(out.keyId.data(), bytes + 2, 8);
  std::memcpy(out.signature.data(), bytes + 10, 64);
  // On this failure out already holds the tag, key id and signature, so out means something only
  // after a true return.
  if (!decode(lines[3], out.globalSignature.data(), out.globalSignature.size(), "the global signature", why))
    return false;
  out.untrustedComment = std::string(untrusted);
  out.trustedComment = std::string(trusted);
  return true;
}

// Writes the four lines in the order parseSignature expects, each ending in '\n', so parsing the
// text gives back the same fields.
std::string formatSignature(const Signature& signature) {
  uint8_t bytes[kSignatureBytes];
  std::memcpy(bytes, signature.prehashed ? kAlgPrehashed : kAlgEd, 2);
  std::memcpy(bytes + 2, signature.keyId.data(), 8);
  std::memcpy(bytes + 10, signature.signature.data(), 64);
  return std::string(kUntrusted) + signature.untrustedComment + "\n" + encode(bytes, sizeof bytes) + "\n" + kTrusted +
         signature.trustedComment + "\n" +
         encode(signature.globalSignature.data(), signature.globalSignature.size()) + "\n";
}

namespace {

// Checks shared by both secret-key entry points: exactly 158 decoded bytes, "Ed" at 0, "B2" at 4,
// and at 2 either "Sc" or two zero bytes.
bool secretKeyBytes(std::string_view text, std::vector<uint8_t>& bytes, std::string& why) {
  if (!initialize()) {
    why = "libsodium cannot be started";
    return false;
  }
  std::string_view line;
  if (!keyLine(text, line, "the secret key", why)) return false;
  bytes.assign(kSecretKeyBytes, 0);
  if (!decode(line, bytes.data(), bytes.size(), "the secret key", why)) return false;
  if (std::memcmp(bytes.data(), kAlgEd, 2) != 0 || std::memcmp(bytes.data() + 4, kChecksumBlake2b, 2) != 0) {
    why = "the secret key is not an Ed25519 key with a BLAKE2b checksum (\"Ed\", \"B2\")";
    return false;
  }
  const bool scrypt = std::memcmp(bytes.data() + 2, kKdfScrypt, 2) == 0;
  // Any other nonzero kdf is refused. Afterwards a nonzero bytes[2] alone means scrypt, as both
  // callers assume.
  if (!scrypt && (bytes[2] != 0 || bytes[3] != 0)) {
    why = "the secret key's password scheme is neither scrypt (\"Sc\") nor none";
    return false;
  }
  return true;
}

}  // namespace

bool secretKeyNeedsPassword(std::string_view text, bool& needsPassword, std::string& why) {
  std::vector<uint8_t> bytes;
  if (!secretKeyBytes(text, bytes, why)) return false;
  // bytes[2] decides by itself because secretKeyBytes allowed only "Sc" or zeros there.
  needsPassword = bytes[2] != 0;
  return true;
}

bool parseSecretKey(std::string_view text, const std::string& password, SecretKey& out, std::string& why) {
  std::vector<uint8_t> bytes;
  if (!secretKeyBytes(text, bytes, why)) return false;
  // keynum points into bytes, so the password is applied in place.
  uint8_t* keynum = bytes.data() + kKeynumOffset;
  const bool withPassword = bytes[2] != 0;
  if (withPassword) {
    const uint8_t* salt = bytes.data() + 6;
    const uint64_t opsLimit = loadLe64(bytes.data() + 6 + kSaltBytes);
    // Both limits are read little-endian, from offsets 38 and 46.
    const uint64_t memLimit = loadLe64(bytes.data() + 6 + kSaltBytes + 8);
    // Limits beyond minisign's own are no key of its making, and would let
    // a file ask for any amount of memory.
    if (opsLimit > kSensitiveOpsLimit || memLimit > kSensitiveMemLimit) {
      why = "the secret key asks for more scrypt work than minisign ever writes";
      return false;
    }
    if (!applyPassword(keynum, password, salt, opsLimit, memLimit, why)) return false;
  }
  // Copied before the check because secretKeyChecksum reads the key id and key from out.
  std::memcpy(out.keyId.data(), keynum, 8);
  std::memcpy(out.key.data(), keynum + 8, 64);
  uint8_t checksum[32];
  secretKeyChecksum(out, checksum);
  bool good = sodium_memcmp(checksum, keynum + 72, 32) == 0;
  // minisign stores a key without password with no checksum (zeros); its
  // public half, derived again from the seed, shows whether it is whole.
  const uint8_t zeros[32] = {};
  // Tried only when the check failed, there is no password and the stored checksum is all zeros.
  // The key pair derived from the seed must equal all 64 stored bytes, seed and public half alike.
  if (!good && !withPassword && sodium_memcmp(keynum + 72, zeros, 32) == 0) {
    uint8_t seed[crypto_sign_SEEDBYTES];
    uint8_t publicKey[crypto_sign_PUBLICKEYBYTES];
    uint8_t secretKey[crypto_sign_SECRETKEYBYTES];
    crypto_sign_ed25519_sk_to_seed(seed, out.key.data());
    crypto_sign_seed_keypair(publicKey, secretKey, seed);
    good = sodium_memcmp(secretKey, out.key.data(), sizeof secretKey) == 0;
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(secretKey, sizeof secretKey);
  }
  // bytes held the decrypted keynum; it is wiped on both the success and the failure path.
  sodium_memzero(bytes.data(), bytes.size());
  if (!good) {
    // Only the key bytes are wiped; out.keyId keeps the decoded id.
    sodium_memzero(out.key.data(), out.key.size());
    why = withPassword ? "wrong password, or the key is damaged" : "the key is damaged: its checksum does not match";
    return false;
  }
  return true;
}

// Without a password the kdf bytes stay zero, but salt and limits are still written. The checksum
// is taken before the XOR, which is why parseSecretKey compares it after undoing the XOR. Limits
// above kSensitiveOpsLimit or kSensitiveMemLimit give a protected file that parseSecretKey
// refuses. An empty string means scrypt failed.
std::string formatSecretKey(const SecretKey& key, const std::string& password, uint64_t opsLimit, uint64_t memLimit) {
  std::vector<uint8_t> bytes(kSecretKeyBytes, 0);
  std::memcpy(bytes.data(), kAlgEd, 2);
  if (!password.empty()) std::memcpy(bytes.data() + 2, kKdfScrypt, 2);
  std::memcpy(bytes.data() + 4, kChecksumBlake2b, 2);
  randombytes_buf(bytes.data() + 6, kSaltBytes);
  storeLe64(bytes.data() + 6 + kSaltBytes, opsLimit);
  storeLe64(bytes.data() + 6 + kSaltBytes + 8, memLimit);
  uint8_t* keynum = bytes.data() + kKeynumOffset;
  std::memcpy(keynum, key.keyId.data(), 8);
  std::memcpy(keynum + 8, key.key.data(), 64);
  secretKeyChecksum(key, keynum + 72);
  std::string why;
  if (!password.empty() && !applyPassword(keynum, password, bytes.data() + 6, opsLimit, memLimit, why)) return {};
  const std::string comment = password.empty() ? "minisign secret key" : "minisign encrypted secret key";
  std::string text = std::string(kUntrusted) + comment + "\n" + encode(bytes.data(), bytes.size()) + "\n";
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

// The key id is random, not derived from the key. Both halves share it, which lets verify match a
// signature to its public key.
bool generate(PublicKey& publicKey, SecretKey& secretKey) {
  if (!initialize()) return false;
  randombytes_buf(publicKey.keyId.data(), publicKey.keyId.size());
  secretKey.keyId = publicKey.keyId;
  return crypto_sign_keypair(publicKey.key.data(), secretKey.key.data()) == 0;
}

// With prehashed, the signed data is the 64-byte BLAKE2b-512 of message, not message itself. The
// global signature covers the 64 signature bytes followed directly by the comment's bytes, with no
// separator. A trusted comment with a line end is signed here but refused by verify.
Signature sign(const SecretKey& key, std::string_view message, const std::string& trustedComment,
               const std::string& untrustedComment, bool prehashed) {
  initialize();
  Signature out;
  out.prehashed = prehashed;
  out.keyId = key.keyId;
  out.untrustedComment = untrustedComment;
  out.trustedComment = trustedComment;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  if (prehashed) {
    uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, data, message.size(), nullptr, 0);
    crypto_sign_detached(out.signature.data(), nullptr, hash, sizeof hash, key.key.data());
  } else {
    crypto_sign_detached(out.signature.data(), nullptr, data, message.size(), key.key.data());
  }
  std::vector<uint8_t> global(out.signature.begin(), out.signature.end());
  global.insert(global.end(), trustedComment.begin(), trustedComment.end());
  crypto_sign_detached(out.globalSignature.data(), nullptr, global.data(), global.size(), key.key.data());
  return out;
}

bool verify(const PublicKey& key, const Signature& signature, std::string_view message, std::string& why) {
  if (!initialize()) {
    why = "libsodium cannot be started";
    return false;
  }
  // The key id is compared before any cryptography, so a signature by another key fails with a why
  // naming both ids.
  if (signature.keyId != key.keyId) {
    why = "the signature is by key " + keyIdText(signature.keyId) + ", not " + keyIdText(key.keyId);
    return false;
  }
  if (!oneLine(signature.trustedComment)) {
    why = "the trusted comment is not one line";
    return false;
  }
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  int result;
  if (signature.prehashed) {
    uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, data, message.size(), nullptr, 0);
    result = crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash, key.key.data());
  } else {
    result = crypto_sign_verify_detached(signature.signature.data(), data, message.size(), key.key.data());
  }
  // The global signature is tried only after the file signature matches, so why names the first
  // part that fails.
  if (result != 0) {
    why = "the signature does not match the file (key " + keyIdText(key.keyId) + ")";
    return false;
  }
  // The same buffer that sign builds: the 64 signature bytes, then the trusted comment.
  std::vector<uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trustedComment.begin(), signature.trustedComment.end());
  if (crypto_sign_verify_detached(signature.globalSignature.data(), global.data(), global.size(), key.key.data()) != 0) {
    why = "the trusted comment's signature does not match (key " + keyIdText(key.keyId) + ")";
    return false;
  }
  return true;
}

}  // namespace Updater::Minisign
