#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Keys and detached signatures in minisign's file formats, so that a maker
// may sign an index with velorin-repo or with the minisign tool itself:
//
//   public key   "untrusted comment: ..." / base64("Ed" key id[8] key[32])
//   secret key   "untrusted comment: ..." / base64("Ed" kdf[2] "B2" salt[32]
//                ops[8] mem[8] {key id[8] key[64] BLAKE2b-256 checksum[32]}),
//                the braces XORed with scrypt(password) when kdf is "Sc"
//   signature    "untrusted comment: ..." / base64(alg[2] key id[8] sig[64])
//                "trusted comment: ..." / base64(global sig[64])
//
// where alg "Ed" signs the file itself and "ED" its BLAKE2b-512, and the
// global signature covers sig[64] followed by the trusted comment. All the
// cryptography is libsodium's. Parsers never throw; they say why they
// refused in one line.
namespace Updater::Minisign {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId keyId{};
  std::array<uint8_t, 32> key{};
};

struct SecretKey {
  KeyId keyId{};
  std::array<uint8_t, 64> key{};  // libsodium's Ed25519 secret key (seed + public key)
};

struct Signature {
  bool prehashed = true;  // "ED": the signature is over the BLAKE2b-512 of the file
  KeyId keyId{};
  std::array<uint8_t, 64> signature{};
  std::string untrustedComment;
  std::string trustedComment;
  std::array<uint8_t, 64> globalSignature{};
};

// Files larger than this are no key and no signature; they are refused
// before being parsed.
constexpr size_t kMaxFileBytes = 4096;
// scrypt limits minisign writes for password-protected keys.
constexpr uint64_t kSensitiveOpsLimit = 33554432;
constexpr uint64_t kSensitiveMemLimit = 1073741824;

// False when libsodium cannot be started (no randomness source).
bool initialize();

// The key id as minisign shows it: 16 upper-case hex digits of the eight
// bytes read as a little-endian number.
std::string keyIdText(const KeyId& id);

// A public key file's text, or its base64 line alone.
bool parsePublicKey(std::string_view text, PublicKey& out, std::string& why);
std::string formatPublicKey(const PublicKey& key);

bool parseSignature(std::string_view text, Signature& out, std::string& why);
std::string formatSignature(const Signature& signature);

// Whether the secret key file's text asks for a password (and is a secret
// key at all; why says otherwise).
bool secretKeyNeedsPassword(std::string_view text, bool& needsPassword, std::string& why);
// Reads a secret key; password is ignored for a key stored without one. A
// wrong password shows as a checksum mismatch, as in minisign.
bool parseSecretKey(std::string_view text, const std::string& password, SecretKey& out, std::string& why);
// An empty password stores the key unprotected (minisign -W).
std::string formatSecretKey(const SecretKey& key, const std::string& password, uint64_t opsLimit = kSensitiveOpsLimit,
                            uint64_t memLimit = kSensitiveMemLimit);

// A new key pair with a random key id.
bool generate(PublicKey& publicKey, SecretKey& secretKey);

// Signs message (prehashed "ED", as minisign does by default) with the
// trusted comment, which must be one line.
Signature sign(const SecretKey& key, std::string_view message, const std::string& trustedComment,
               const std::string& untrustedComment = "signature from velorin-repo secret key", bool prehashed = true);

// Whether signature is key's over message, both the file signature and the
// global signature over the trusted comment. why names the part that failed.
bool verify(const PublicKey& key, const Signature& signature, std::string_view message, std::string& why);

}  // namespace Updater::Minisign
