#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "repository/Minisign.h"

// Whether a repository index may be used to flash a pedal. An index is used
// when idx.ini.minisig beside it is a good minisign signature by a trusted
// key, its trusted comment names the same serial and expiry as the index's
// own serial= and expires= keys, it has not expired, and its serial is not
// lower than the highest one this user accepted before from that repository
// for that pedal type. An index without a signature is used only when the
// user asked for plain repositories (setAllowUnsigned); a bad signature, an
// unknown key, a rolled-back or an expired index never.
//
// Trusted keys: the one built in (CMake option VELORIN_TRUSTED_KEY), every
// *.pub file in the keys folder, and the files given by setTrustedKeyFiles
// (--trusted-key). Any of them may sign, so a maker can rotate keys with
// one release in which both are trusted.
namespace Updater::Network {

constexpr const char* kSignatureSuffix = ".minisig";
constexpr const char* kKeysFolderName = "keys";
constexpr const char* kSerialsFileName = "index-serials.txt";

// The user's choice to use plain repositories (no signature); off by default.
void setAllowUnsigned(bool allow);
bool allowUnsigned();

// Public key files trusted beside the built-in key and the keys folder.
void setTrustedKeyFiles(std::vector<std::filesystem::path> files);

// <application support>/Velorin/Updater/V2/keys; empty when there is no
// application-support folder.
std::filesystem::path keysFolder();

// Reads a public key file: false with one line saying why (too large, not a
// key, unreadable).
bool readPublicKeyFile(const std::filesystem::path& file, Minisign::PublicKey& key, std::string& why);

struct TrustedKey {
  Minisign::PublicKey key;
  std::string origin;  // "built in", or the file it came from
};
// Every trusted key now; files that are no key are skipped and traced.
std::vector<TrustedKey> trustedKeys();

struct IndexVerdict {
  bool accepted = false;
  bool isSigned = false;
  std::string keyId;   // the signing key's id when signed
  uint64_t serial = 0;
  std::string expires;
  std::string problem;  // why it was refused
};

// Judges an index fetched from repository (the server path) for fidpid.
// signature is the text of idx.ini.minisig, nothing when there is none.
// nowSeconds: seconds since the epoch, UTC.
IndexVerdict judgeIndex(const std::string& repository, unsigned fidpid, const std::string& index,
                        const std::optional<std::string>& signature, int64_t nowSeconds);
IndexVerdict judgeIndex(const std::string& repository, unsigned fidpid, const std::string& index,
                        const std::optional<std::string>& signature, int64_t nowSeconds,
                        const std::vector<TrustedKey>& keys);

// The highest serial accepted from repository for fidpid (0: none yet), and
// recording a new one (kept when higher). The record lies beside the cache.
uint64_t rememberedSerial(const std::string& repository, unsigned fidpid);
void rememberSerial(const std::string& repository, unsigned fidpid, uint64_t serial);

// "2027-01-31T00:00:00Z" as seconds since the epoch; nothing when malformed.
std::optional<int64_t> parseUtcTime(const std::string& text);
std::string formatUtcTime(int64_t seconds);

// The trusted comment velorin-repo writes and the index keys it checks:
// "timestamp:<s>\tfile:idx.ini\tserial:<n>\texpires:<time>".
std::string trustedCommentFor(uint64_t serial, const std::string& expires, int64_t nowSeconds);

}  // namespace Updater::Network
