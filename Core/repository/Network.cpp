/*
 * Looks up the latest firmware version for a pedal type on a file server, and falls back to a
 * cached index when the server cannot be reached. lookUpVersion builds the folder URL from the
 * fid/pid and fetches the index and its optional signature through Infrastructure. judgeIndex
 * accepts or refuses them, the index is parsed into a Version, its listed files are downloaded,
 * and, when all are present, index and signature are stored in the type's cache folder.
 * readCachedVersion applies the same judgement to that stored copy and checks each cached file's
 * SHA-256 before using it. The process-wide server path sits under one mutex and is filled lazily
 * from the configuration on first read.
 */
#include "repository/Network.h"

#include <openssl/crypto.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "protocol/DeviceTypes.h"
#include "repository/IndexTrust.h"
#include "repository/VxHostKeyTools.h"
#include "support/Trace.h"

#ifndef VELORIN_DEFAULT_REPOSITORY_URL
#define VELORIN_DEFAULT_REPOSITORY_URL "https://firmware.velorin.example/updater"
#endif

namespace Updater::Network {
namespace {

// A function-local static, so the mutex exists before its first use whatever the order of static
// initialisation.
std::mutex& serverPathMutex() {
  static std::mutex m;
  return m;
}

// Guarded by serverPathMutex(). Empty until chosen: the first reader then
// takes the configured one, so that whoever chose first (a front end's
// option) is never overwritten by a later default.
std::string& serverPathValue() {
  static std::string path;
  return path;
}

std::string withoutTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Four upper-case hex digits, zero-padded: 0x0A1B gives "0A1B"; wider values print in full.
std::string fidpidText(unsigned fidpid) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X", fidpid);
  return text;
}

// Every white-space character becomes %20, as the server's folder names
// (a pedal name may hold a blank) are sent.
std::string encodeBlanks(const std::string& url) {
  // Tabs and newlines become %20 too; no other character is escaped.
  std::string out;
  for (char c : url) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

void trace(const std::string& line) { Trace::print("[Repository] %s\n", line.c_str()); }

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Gives every listed file the same reason, so each one reads as missing and says why.
void markAll(Version& version, const std::string& problem) {
  for (const auto& entry : version.files) version.fileProblems[entry.first] = problem;
  trace(problem);
}

// Downloads the listed files when the index's base URL may be used.
void fetchFiles(const std::string& indexUrl, const std::filesystem::path& folder, Version& version,
                const std::atomic<bool>* abort) {
  // Nothing listed means nothing to fetch and no problem to record.
  if (version.files.empty()) return;
  if (version.baseURL.empty()) {
    markAll(version, "the index gives no base URL for its files");
    return;
  }
  // An index from the network must not point the updater at local files.
  if (isHttpUrl(indexUrl) && !isHttpUrl(version.baseURL)) {
    markAll(version, "refused base URL \"" + version.baseURL + "\": an index fetched over HTTP names its files over HTTP");
    return;
  }
  // Reached when both URLs are HTTP(S), or when the index came from a non-HTTP URL such as a file
  // URL, whose base URL is not restricted.
  loadVersionFiles(folder, version, abort);
}

// Wall-clock seconds since the Unix epoch, the current time judgeIndex is given.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What the signature check found, carried into the version record.
void markTrust(Version& version, const IndexVerdict& verdict) {
  // An unsigned index leaves signingKey empty; withoutIndex uses that to tell signed and unsigned
  // cached answers apart in its message.
  version.signingKey = verdict.isSigned ? verdict.keyId : std::string();
  version.unsignedByChoice = !verdict.isSigned;
  version.serial = verdict.serial;
}

// Builds the answer when no usable index came from the server. Only an unreachable repository
// clears reached and consults the cache; a missing entry or a refused index yields no version, so
// a server that answers is never overridden by a cached copy.
Lookup withoutIndex(unsigned fidpid, const std::filesystem::path& folder, const Failure& failure) {
  Lookup result;
  switch (failure.what()) {
    case Failure::What::Unreachable: {
      result.reached = false;
      Failure cacheRefused;
      // cacheRefused is set only when a stored index fails judgeIndex; a missing or unparsable
      // cache gives a null version with no extra reason.
      result.version = readCachedVersion(folder, fidpid, &cacheRefused);
      result.problem = "repository unreachable: " + failure.text();
      if (cacheRefused) result.problem += "; the cached index is not used: " + cacheRefused.text();
      // The cached index was judged again as it was when fetched.
      if (result.version)
        result.problem += result.version->signingKey.empty()
                              ? "; answered from the cache (an unsigned index, allowed)"
                              : "; answered from the cache (an index signed by key " + result.version->signingKey +
                                    ", serial " + std::to_string(result.version->serial) + ")";
      break;
    }
    case Failure::What::NotFound:
      result.problem = "no entry for this type: " + failure.text();
      break;
    default:
      result.problem = "index refused: " + failure.text();
      break;
  }
  trace(result.problem);
  return result;
}

// Reads the whole file or nothing: a size error, a file over kMaxIndexBytes, an open failure or a
// short read all give nullopt, so a truncated or oversized cache entry counts as absent.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > kMaxIndexBytes) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text(static_cast<size_t>(size), '\0');
  file.read(text.data(), static_cast<std::streamsize>(size));
  if (static_cast<size_t>(file.gcount()) != size) return std::nullopt;
  return text;
}

}  // namespace

// Trailing slashes are removed before locking; an empty or all-slash path clears the choice, and
// the next serverPath() takes the configured one.
void setServerPath(std::string path) {
  path = withoutTrailingSlashes(std::move(path));
  std::lock_guard<std::mutex> lock(serverPathMutex());
  serverPathValue() = std::move(path);
}

std::string serverPath() {
  std::lock_guard<std::mutex> lock(serverPathMutex());
  std::string& path = serverPathValue();
  // The configured path is stored here on first read, so every later read returns that value until
  // setServerPath replaces it.
  if (path.empty()) path = withoutTrailingSlashes(configuredServerPath());
  return path;
}

std::string chooseServerPath(const std::string& given) {
  // The returned value is the normalised one, without trailing slashes.
  setServerPath(given.empty() ? configuredServerPath() : given);
  return serverPath();
}

std::string configuredServerPath() {
  const char* fromEnvironment = std::getenv("VELORIN_REPOSITORY");
  // An unset or empty variable falls through to the built-in default.
  if (fromEnvironment && *fromEnvironment) return fromEnvironment;
  return VELORIN_DEFAULT_REPOSITORY_URL;
}

std::string repositoryFolderName(unsigned fidpid) {
  const VX::DeviceType type = VX::DeviceTypes::DeviceTypeFromFidpid(fidpid);
  // An unknown fid/pid gives an empty name, which lookUpVersion reports as no entry for the type.
  if (type == VX::NoDeviceType) return {};
  const std::string name = VX::DeviceTypes::getName(type, false);
  // The fid moves to bits 16-23, the pid stays in bits 0-7.
  const unsigned keyValue = ((fidpid & 0xFF00u) << 8) | (fidpid & 0x00FFu);
  return name + "." + VxHostKeyTools::createHostKey(name, keyValue);
}

Lookup lookUpVersion(unsigned fidpid, const std::atomic<bool>* abort) {
  // OpenSSL keeps per-thread state for the digests and TLS. The repository's
  // worker lives to the end of the program, when OpenSSL's clean-up no
  // longer reaches it; so each look-up returns it.
  struct ReleaseThreadState {
    // The destructor runs on every return path below, the early ones included.
    ~ReleaseThreadState() { OPENSSL_thread_stop(); }
  } releaseThreadState;
  const std::string folderName = repositoryFolderName(fidpid);
  if (folderName.empty()) {
    Lookup result;
    result.problem = "no entry for this type: " + fidpidText(fidpid) + " is no known pedal type";
    trace(result.problem);
    return result;
  }
  // Read once, so the index URL, the judgement and the serial record all use the same repository
  // even if setServerPath runs meanwhile.
  const std::string repository = serverPath();
  const std::string url = encodeBlanks(repository + "/" + folderName + "/" + kIndexFileName);
  Failure failure;
  const std::optional<std::string> body = Infrastructure::get(url, &failure, abort);
  // Resolved before the index result is checked because withoutIndex reads the cache from it; an
  // empty folder means neither the cache nor file downloads can work.
  const std::filesystem::path folder = Infrastructure::getFolder(kCacheGroup, static_cast<int>(fidpid), kCacheFolderName);
  if (folder.empty()) trace("no cache folder for " + fidpidText(fidpid) + ": firmware files cannot be stored");
  if (!body) return withoutIndex(fidpid, folder, failure);

  // The signature beside the index: absent only when the server says it
  // has no such file; any other failure is no answer at all.
  Failure signatureFailure;
  const std::optional<std::string> signature = Infrastructure::get(url + kSignatureSuffix, &signatureFailure, abort);
  // An unreachable server on the signature falls back to the cache, just as an unreachable index
  // does.
  if (!signature && signatureFailure.what() == Failure::What::Unreachable)
    return withoutIndex(fidpid, folder, signatureFailure);
  // NotFound leaves signature empty, and judgeIndex decides whether an unsigned index is
  // acceptable; any other failure, such as a Refused size, refuses the index without consulting
  // the cache.
  if (!signature && signatureFailure.what() != Failure::What::NotFound) {
    Lookup refused;
    refused.problem = "index refused: the index's signature cannot be had: " + signatureFailure.text();
    trace(refused.problem);
    return refused;
  }
  const IndexVerdict verdict = judgeIndex(repository, fidpid, *body, signature, nowSeconds());
  if (!verdict.accepted) {
    Lookup refused;
    refused.problem = "index refused: " + verdict.problem;
    trace(refused.problem);
    return refused;
  }
  if (verdict.isSigned) {
    rememberSerial(repository, fidpid, verdict.serial);
    trace("index signed by key " + verdict.keyId + ", serial " + std::to_string(verdict.serial) + ", expires " +
          verdict.expires);
  } else {
    trace("index not signed: used because unsigned repositories are allowed");
  }

  Lookup result;
  result.version = Version::readFromFile(fidpid, *body);
  if (!result.version) {
    char header[16];
    // The header is looked for in lower-case, unpadded hex: 0x0A1B gives "[a1b]".
    std::snprintf(header, sizeof header, "[%x]", fidpid);
    result.problem = "no entry for this type: the index at " + url + " has no section " + header;
    trace(result.problem);
    return result;
  }
  markTrust(*result.version, verdict);
  // Download failures are recorded per file in fileProblems and do not end the look-up.
  fetchFiles(url, folder, *result.version, abort);
  result.version->fillVersion();
  // Only an index whose files are all here is kept for offline use, so the
  // cache never names a version it cannot install; its signature goes with
  // it, and the cache is judged again as a fetch is when it is read.
  if (result.version->isComplete()) {
    Failure why;
    const std::filesystem::path storedSignature = folder / (std::string(kIndexFileName) + kSignatureSuffix);
    std::error_code error;
    // Removed before the new index is written, so an unsigned index never sits in the cache beside
    // an older index's signature; a missing file is not an error.
    std::filesystem::remove(storedSignature, error);
    // A failure to store is only traced; the fetched version is still returned.
    if (!Infrastructure::writeAtomically(folder / kIndexFileName, *body, &why) ||
        (signature && !Infrastructure::writeAtomically(storedSignature, *signature, &why)))
      trace("index not stored: " + why.text());
  }
  return result;
}

// Keeps only the version, dropping the reason and the reached flag.
std::shared_ptr<Version> getVersion(unsigned fidpid) { return lookUpVersion(fidpid).version; }

// Each file is fetched from baseURL joined with its name and checked against the index's SHA-256
// when one is listed; an empty string skips the check. A failure records its reason and leaves
// that file's localPath untouched; a success sets localPath and clears any earlier problem for the
// name.
bool loadVersionFiles(const std::filesystem::path& folder, Version& version, const std::atomic<bool>* abort) {
  for (auto& [name, localPath] : version.files) {
    const std::string url = encodeBlanks(version.baseURL + "/" + name);
    const auto sha = version.sha256.find(name);
    std::string path;
    Failure failure;
    if (!Infrastructure::downloadFile(url, folder, name, path,
                                      sha == version.sha256.end() ? std::string() : sha->second, &failure, abort)) {
      Trace::print("Unable to load version files\n");
      trace(failure.text());
      version.fileProblems[name] = failure.text();
      continue;
    }
    if (!path.empty()) {
      localPath = path;
      version.fileProblems.erase(name);
    }
  }
  return true;
}

std::shared_ptr<Version> readCachedVersion(const std::filesystem::path& folder, unsigned fidpid,
                                           Failure* refused) {
  // Without a cache folder there is nothing to read and no reason to report.
  if (folder.empty()) return nullptr;
  const std::optional<std::string> index = readSmallFile(folder / kIndexFileName);
  if (!index) return nullptr;
  const std::filesystem::path signatureFile = folder / (std::string(kIndexFileName) + kSignatureSuffix);
  std::error_code error;
  std::optional<std::string> signature;
  // No signature file means an unsigned index, which judgeIndex treats differently from an
  // unreadable one.
  if (std::filesystem::exists(signatureFile, error)) {
    signature = readSmallFile(signatureFile);
    if (!signature) signature = std::string();  // unreadable: judged as a malformed signature
  }
  // The current server path is used, so the stored index is judged against the repository now
  // chosen.
  const IndexVerdict verdict = judgeIndex(serverPath(), fidpid, *index, signature, nowSeconds());
  if (!verdict.accepted) {
    trace("cached index not used: " + verdict.problem);
    if (refused) *refused = Failure(Failure::What::Refused, verdict.problem);
    return nullptr;
  }
  std::shared_ptr<Version> version = Version::readFromFile(fidpid, *index);
  if (!version) return nullptr;
  markTrust(*version, verdict);
  // A name that is not plain, a file absent from the folder, or a copy whose digest differs from
  // the index's (compared in lower case) gets a problem and no local path from this loop. Only
  // files passing all three checks get folder/name; with no SHA-256 listed, being present is
  // enough.
  for (auto& [name, localPath] : version->files) {
    Failure why;
    // Checked before any path is built from the name, so a name like "../x" never leads outside
    // folder.
    if (!isPlainFileName(name, &why)) {
      version->fileProblems[name] = "refused file name: " + why.text();
      continue;
    }
    const std::filesystem::path path = folder / name;
    if (!std::filesystem::is_regular_file(path, error)) {
      version->fileProblems[name] = "not in the cache";
      continue;
    }
    const auto sha = version->sha256.find(name);
    if (sha != version->sha256.end() && Infrastructure::fileSha256(path) != lower(sha->second)) {
      version->fileProblems[name] = "the cached copy does not match its SHA-256";
      continue;
    }
    localPath = path.string();
  }
  version->fillVersion();
  version->fromCache = true;
  return version;
}

}  // namespace Updater::Network
