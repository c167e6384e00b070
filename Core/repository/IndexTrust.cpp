/*
 * Decides whether a repository's version index may be used. Trusted minisign public keys are
 * collected from a build-time key, .pub files in the keys folder and files given to
 * setTrustedKeyFiles; the index's signature is checked with the key of the same key id, the signed
 * trusted comment and the index must name the same serial and expiry, and an expired index or one
 * older than the remembered serial for that repository and pedal type is refused. Remembered
 * serials live in a tab-separated file under the application support folder, read and rewritten
 * whole under one process-wide mutex.
 */
#include "repository/IndexTrust.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>

#include "repository/Network.h"
#include "repository/NetworkInfrastructure.h"
#include "support/ApplicationSupport.h"
#include "support/Trace.h"

#ifndef VELORIN_BUILTIN_TRUSTED_KEY
#define VELORIN_BUILTIN_TRUSTED_KEY ""
#endif

namespace Updater::Network {
namespace {

// Read by judgeIndex only when an index has no signature.
std::atomic<bool> allowUnsignedFlag{false};

std::mutex& keyFilesMutex() {
  // Function-local statics are built on first call, so they exist whenever any caller reaches
  // them.
  static std::mutex m;
  return m;
}

// Guarded by keyFilesMutex().
std::vector<std::filesystem::path>& keyFiles() {
  static std::vector<std::filesystem::path> files;
  return files;
}

// Serialises the read-modify-write of the serials file within the process.
std::mutex& serialsMutex() {
  static std::mutex m;
  return m;
}

void trace(const std::string& line) { Trace::print("[Repository] %s\n", line.c_str()); }

std::optional<uint64_t> parseSerial(std::string_view text) {
  uint64_t value = 0;
  // Nineteen decimal digits always fit in uint64_t; from_chars must also consume the whole text,
  // so "12a" is refused.
  if (text.empty() || text.size() > 19) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first value of key= in the index, on a line of its own.
std::optional<std::string> indexValue(const std::string& index, const std::string& key) {
  std::istringstream lines(index);
  std::string line;
  while (std::getline(lines, line)) {
    // Drops the carriage return of a CRLF line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The key must be followed directly by '=': for key "serial" a line "serials=3" is skipped.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
      return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

// The value of name:value among the trusted comment's blank-separated words.
std::optional<std::string> commentValue(const std::string& comment, const std::string& name) {
  std::istringstream words(comment);
  std::string word;
  while (words >> word) {
    // Words are split on any whitespace, tabs included, so the tab-separated comment of
    // trustedCommentFor is read word by word.
    if (word.size() > name.size() && word.compare(0, name.size(), name) == 0 && word[name.size()] == ':')
      return word.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::filesystem::path serialsFile() {
  const std::filesystem::path support = applicationSupportFolder();
  // An empty path tells callers to neither read nor store serials.
  if (support.empty()) return {};
  return support / kCacheFolderName / kSerialsFileName;
}

using SerialKey = std::pair<unsigned, std::string>;

// Lines "<fid/pid hex>\t<serial>\t<repository>".
std::map<SerialKey, uint64_t> readSerials(const std::filesystem::path& file) {
  std::map<SerialKey, uint64_t> serials;
  // A missing file reads as no lines, giving an empty map.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find('\t');
    const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    // A line with fewer than two tabs is skipped.
    if (b == std::string::npos) continue;
    unsigned fidpid = 0;
    const std::string fid = line.substr(0, a);
    // Only the leading hex digits of the first field are read; a field with none skips the line.
    if (std::from_chars(fid.data(), fid.data() + fid.size(), fidpid, 16).ec != std::errc()) continue;
    // The field between the tabs: in "1301\t7\trepo" a is 4, b is 6, and the serial text is "7".
    const auto serial = parseSerial(std::string_view(line).substr(a + 1, b - a - 1));
    if (!serial) continue;
    uint64_t& kept = serials[{fidpid, line.substr(b + 1)}];
    // operator[] starts a new key at 0, so duplicate lines keep the largest serial.
    kept = std::max(kept, *serial);
  }
  return serials;
}

}  // namespace

void setAllowUnsigned(bool allow) { allowUnsignedFlag = allow; }
bool allowUnsigned() { return allowUnsignedFlag; }

void setTrustedKeyFiles(std::vector<std::filesystem::path> files) {
  std::lock_guard<std::mutex> lock(keyFilesMutex());
  keyFiles() = std::move(files);
}

std::filesystem::path keysFolder() {
  const std::filesystem::path support = applicationSupportFolder();
  if (support.empty()) return {};
  return support / kCacheFolderName / kKeysFolderName;
}

bool readPublicKeyFile(const std::filesystem::path& file, Minisign::PublicKey& key, std::string& why) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (error) {
    why = "cannot be read: " + error.message();
    return false;
  }
  // The size is checked before reading, so an oversized file is never loaded; each why text
  // completes the sentence "it ..." that trustedKeys traces.
  if (size > Minisign::kMaxFileBytes) {
    why = "is no public key: larger than " + std::to_string(Minisign::kMaxFileBytes) + " bytes";
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  std::string text(static_cast<size_t>(size), '\0');
  // The buffer is exactly the file's size; a short read fails.
  if (!in.read(text.data(), static_cast<std::streamsize>(size))) {
    why = "cannot be read";
    return false;
  }
  std::string parseWhy;
  if (!Minisign::parsePublicKey(text, key, parseWhy)) {
    why = "is no minisign public key: " + parseWhy;
    return false;
  }
  return true;
}

std::vector<TrustedKey> trustedKeys() {
  std::vector<TrustedKey> keys;
  const std::string builtIn = VELORIN_BUILTIN_TRUSTED_KEY;
  // An empty definition adds no built-in key.
  if (!builtIn.empty()) {
    TrustedKey key{{}, "built in"};
    std::string why;
    if (Minisign::parsePublicKey(builtIn, key.key, why)) {
      keys.push_back(key);
    } else {
      trace("the built-in key is no minisign public key: " + why);
    }
  }
  std::vector<std::filesystem::path> files;
  if (const std::filesystem::path folder = keysFolder(); !folder.empty()) {
    std::error_code error;
    // The error_code form turns a missing or unreadable folder into no files instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      if (entry.path().extension() == ".pub") files.push_back(entry.path());
    }
  }
  {
    std::lock_guard<std::mutex> lock(keyFilesMutex());
    // Copied under the lock, then read without holding it.
    files.insert(files.end(), keyFiles().begin(), keyFiles().end());
  }
  // A key that cannot be read is traced and skipped; it never fails the whole list.
  for (const auto& file : files) {
    TrustedKey key{{}, file.string()};
    std::string why;
    if (readPublicKeyFile(file, key.key, why)) {
      keys.push_back(key);
    } else {
      trace("trusted key " + file.string() + " skipped: it " + why);
    }
  }
  return keys;
}

IndexVerdict judgeIndex(const std::string& repository, unsigned fidpid, const std::string& index,
                        const std::optional<std::string>& signature, int64_t nowSeconds) {
  // Reads the trusted keys again on every call.
  return judgeIndex(repository, fidpid, index, signature, nowSeconds, trustedKeys());
}

IndexVerdict judgeIndex(const std::string& repository, unsigned fidpid, const std::string& index,
                        const std::optional<std::string>& signatureText, int64_t nowSeconds,
                        const std::vector<TrustedKey>& keys) {
  IndexVerdict verdict;
  if (!signatureText) {
    // Accepted with isSigned left false and no serial or expiry recorded.
    if (allowUnsigned()) {
      verdict.accepted = true;
      return verdict;
    }
    verdict.problem =
        "the index is not signed (no idx.ini.minisig beside it); unsigned repositories are used only when "
        "allowed (--allow-unsigned)";
    return verdict;
  }
  Minisign::Signature signature;
  std::string why;
  if (!Minisign::parseSignature(*signatureText, signature, why)) {
    verdict.problem = "the index's signature (idx.ini.minisig) is unreadable: " + why;
    return verdict;
  }
  verdict.keyId = Minisign::keyIdText(signature.keyId);
  const TrustedKey* signer = nullptr;
  for (const TrustedKey& key : keys) {
    // There is no break: with several keys of one id the last wins, so configured files come
    // before folder files, which come before the built-in key.
    if (key.key.keyId == signature.keyId) signer = &key;
  }
  if (!signer) {
    verdict.problem = "the index is signed by key " + verdict.keyId + ", which is not trusted";
    if (keys.empty()) verdict.problem += " (no key is trusted)";
    return verdict;
  }
  if (!Minisign::verify(signer->key, signature, index, why)) {
    verdict.problem = "the index's signature is bad: " + why;
    return verdict;
  }
  // Set before the comment checks, so a verdict can be signed yet not accepted.
  verdict.isSigned = true;
  const auto signedSerial = commentValue(signature.trustedComment, "serial");
  const auto signedExpiry = commentValue(signature.trustedComment, "expires");
  if (!signedSerial || !signedExpiry) {
    verdict.problem = "the signature's trusted comment names no serial and expiry (serial:N expires:TIME)";
    return verdict;
  }
  const auto indexSerial = indexValue(index, "serial");
  const auto indexExpiry = indexValue(index, "expires");
  if (!indexSerial || !indexExpiry) {
    verdict.problem = "the signed index has no serial= and expires= lines";
    return verdict;
  }
  // Compared as text, so serial "05" in the index and "5" in the comment disagree.
  if (*signedSerial != *indexSerial || *signedExpiry != *indexExpiry) {
    verdict.problem = "the index names serial " + *indexSerial + " and expiry " + *indexExpiry +
                      ", its signature serial " + *signedSerial + " and expiry " + *signedExpiry;
    return verdict;
  }
  const auto serial = parseSerial(*indexSerial);
  if (!serial) {
    verdict.problem = "the index's serial is not a number: " + *indexSerial;
    return verdict;
  }
  const auto expires = parseUtcTime(*indexExpiry);
  if (!expires) {
    verdict.problem = "the index's expiry is not a UTC time (2027-01-31T00:00:00Z): " + *indexExpiry;
    return verdict;
  }
  verdict.serial = *serial;
  verdict.expires = *indexExpiry;
  // An expiry equal to the current second already counts as expired.
  if (*expires <= nowSeconds) {
    verdict.problem = "the index expired on " + *indexExpiry;
    return verdict;
  }
  // An equal serial passes; with nothing remembered the floor is 0 and every serial passes.
  if (const uint64_t before = rememberedSerial(repository, fidpid); *serial < before) {
    verdict.problem = "the repository offers an older index than it did before (serial " + std::to_string(*serial) +
                      " < " + std::to_string(before) + ")";
    return verdict;
  }
  verdict.accepted = true;
  return verdict;
}

uint64_t rememberedSerial(const std::string& repository, unsigned fidpid) {
  const std::filesystem::path file = serialsFile();
  if (file.empty()) return 0;
  std::lock_guard<std::mutex> lock(serialsMutex());
  const auto serials = readSerials(file);
  const auto it = serials.find({fidpid, repository});
  // 0 when the file has no line for this pedal type and repository.
  return it == serials.end() ? 0 : it->second;
}

void rememberSerial(const std::string& repository, unsigned fidpid, uint64_t serial) {
  const std::filesystem::path file = serialsFile();
  if (file.empty()) return;
  // A line end in the repository's URL would split the record.
  if (repository.find_first_of("\r\n") != std::string::npos) return;
  std::lock_guard<std::mutex> lock(serialsMutex());
  auto serials = readSerials(file);
  uint64_t& kept = serials[{fidpid, repository}];
  // The stored serial only grows; an equal or smaller one leaves the file untouched.
  if (kept >= serial) return;
  kept = serial;
  std::string text;
  for (const auto& [key, value] : serials) {
    char fid[16];
    // Four upper-case hex digits, as readSerials reads them back in base 16: 0x1301 gives "1301".
    std::snprintf(fid, sizeof fid, "%04X", key.first);
    text += std::string(fid) + "\t" + std::to_string(value) + "\t" + key.second + "\n";
  }
  std::error_code error;
  // A failure here is ignored; writeAtomically then reports it.
  std::filesystem::create_directories(file.parent_path(), error);
  Failure why;
  if (!Infrastructure::writeAtomically(file, text, &why)) trace("index serials not stored: " + why.text());
}

std::optional<int64_t> parseUtcTime(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char zone = 0;
  int used = 0;
  // Four digits plus five two-digit fields, five separators and the zone letter make 20
  // characters; %n checks that all 20 were consumed and the zone is 'Z'.
  if (text.size() != 20 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &year, &month, &day, &hour, &minute, &second, &zone,
                  &used) != 7 ||
      used != 20 || zone != 'Z')
    return std::nullopt;
  // A second of 60 is allowed, and day 31 is allowed in every month; timegm normalises an
  // overflowing day into the next month.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would use the local zone.
  return static_cast<int64_t>(timegm(&tm));
}

// Writes the same 20-character form that parseUtcTime reads.
std::string formatUtcTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string trustedCommentFor(uint64_t serial, const std::string& expires, int64_t nowSeconds) {
  // Tab-separated name:value words, from which commentValue finds serial and expires.
  return "timestamp:" + std::to_string(nowSeconds) + "\tfile:idx.ini\tserial:" + std::to_string(serial) +
         "\texpires:" + expires;
}

}  // namespace Updater::Network
