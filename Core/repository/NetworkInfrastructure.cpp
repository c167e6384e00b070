/*
 * Runs the blocking transfers behind the repository logic through libcurl and writes their results
 * into the cache folder without exposing partial files. perform runs one GET into a Sink, which
 * either collects text or streams to a file while feeding a SHA-256, and enforces a byte limit and
 * an abort flag; its failures are sorted into Unreachable, NotFound and Refused. get and
 * downloadFile set up the Sink for an index or a firmware file. downloadFile and writeAtomically
 * write through a TemporaryFile and publish it by rename only after every check has passed. The
 * name, digest-text and URL-scheme checks used by Network.cpp live here too.
 */
#include "repository/NetworkInfrastructure.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "support/ApplicationSupport.h"

namespace Updater::Network {
namespace {

constexpr const char* kUserAgent = "velorin-update";
constexpr long kMaxRedirects = 10;

void initialiseCurl() {
  static std::once_flag once;
  // curl_global_init runs once per process, even when several threads start transfers together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Two lower-case hex digits per byte, high nibble first: {0x0A, 0xFF} gives "0aff".
std::string hexOf(const unsigned char* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An incremental SHA-256.
class Sha256 {
 public:
  // A failed allocation leaves ctx_ null; update then does nothing and hex returns an empty
  // string.
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_) EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size) {
    if (ctx_) EVP_DigestUpdate(ctx_, data, size);
  }
  // Finalises the context, so call it once, after the last update.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_, digest, &size) != 1) return {};
    return hexOf(digest, size);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Where one transfer's body goes, and what was seen on the way.
struct Sink {
  // Byte cap for the whole body; received counts the bytes accepted so far.
  size_t limit = 0;
  const std::atomic<bool>* abort = nullptr;
  std::string* text = nullptr;  // either text...
  std::FILE* file = nullptr;    // ...or a file, whose bytes are also hashed
  Sha256* sha = nullptr;
  size_t received = 0;
  bool overLimit = false;
  bool writeFailed = false;
};

// Called by libcurl for each chunk. Going over limit sets overLimit and returns 0, which libcurl
// treats as a write error and ends the transfer. For example, with 1048000 bytes received and a
// limit of 1048576, a chunk of 1000 is refused. A short fwrite ends it the same way through
// writeFailed. Hashing follows the write, so the digest covers only bytes that reached the file.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t bytes = size * count;
  if (sink->received + bytes > sink->limit) {
    sink->overLimit = true;
    return 0;  // anything but bytes ends the transfer
  }
  sink->received += bytes;
  if (sink->text) {
    sink->text->append(data, bytes);
  } else if (sink->file) {
    if (std::fwrite(data, 1, bytes, sink->file) != bytes) {
      sink->writeFailed = true;
      return 0;
    }
    if (sink->sha) sink->sha->update(data, bytes);
  }
  return bytes;
}

// Returning 1 stops libcurl with CURLE_ABORTED_BY_CALLBACK, which perform reports as cancelled and
// Unreachable; a null abort never cancels.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* sink = static_cast<const Sink*>(user);
  return sink->abort && sink->abort->load() ? 1 : 0;
}

// Always false, so callers can return its result directly.
bool fail(Failure* failure, Failure::What kind, std::string reason) {
  if (failure) *failure = Failure(kind, std::move(reason));
  return false;
}

// A file URL naming a missing file counts as NotFound, like HTTP 4xx. Bad or disallowed URLs,
// oversized bodies and redirect loops are Refused. Every other code (name lookup, connection, TLS,
// time-out) is Unreachable, which lets callers fall back to the cache.
Failure::What kindOfCurlError(CURLcode code) {
  switch (code) {
    case CURLE_FILE_COULDNT_READ_FILE:
      return Failure::What::NotFound;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_TOO_MANY_REDIRECTS:
      return Failure::What::Refused;
    default:
      return Failure::What::Unreachable;
  }
}

// One GET into sink. True when the whole body arrived with a 2xx status
// (any status for file URLs, which have none).
bool perform(const std::string& url, Sink& sink, Failure* failure) {
  initialiseCurl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(failure, Failure::What::Refused, "libcurl could not start a transfer");
  CURL* c = curl.get();
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only these schemes are accepted for the first URL; any other fails with
  // CURLE_UNSUPPORTED_PROTOCOL, a Refused failure.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,file");
  // A redirect may never lead to a local file.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // libcurl ends the transfer once it averages under one byte per second for kStallSeconds
  // seconds.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // Lets libcurl refuse a body whose announced length already exceeds the limit; onBody still
  // enforces the limit when no length is announced.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  // Signals would be delivered to whichever thread; time-outs work without.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  // libcurl calls the transfer-info callback only with progress enabled, so without this abort
  // would never be seen.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(c);
  // Checked before the CURLcode because onBody's zero return surfaces as a generic write error.
  if (sink.overLimit || code == CURLE_FILESIZE_EXCEEDED)
    return fail(failure, Failure::What::Refused,
                url + ": larger than the limit of " + std::to_string(sink.limit) + " bytes");
  if (sink.writeFailed) return fail(failure, Failure::What::Refused, url + ": the body could not be written to disk");
  if (code == CURLE_ABORTED_BY_CALLBACK) return fail(failure, Failure::What::Unreachable, url + ": cancelled");
  if (code != CURLE_OK) {
    // libcurl's own words: the detailed ones when it has them.
    const std::string words = detail[0] != '\0' ? detail : curl_easy_strerror(code);
    return fail(failure, kindOfCurlError(code), url + ": " + words);
  }

  // The status is taken for the URL after redirects; a file URL has no HTTP status and passes this
  // check.
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  const std::string finalUrl = effective ? effective : url;
  if (isHttpUrl(finalUrl)) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      // A 5xx counts as Unreachable so the cache may answer; any other non-2xx, such as 404 or a
      // 3xx left unfollowed, is NotFound.
      const auto kind = status >= 500 ? Failure::What::Unreachable : Failure::What::NotFound;
      return fail(failure, kind, finalUrl + ": the server answered HTTP " + std::to_string(status));
    }
  }
  // -1 means no length was announced; otherwise a body of any other length than announced is
  // reported as cut short, Unreachable.
  curl_off_t announced = -1;
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced >= 0 && static_cast<curl_off_t>(sink.received) != announced)
    return fail(failure, Failure::What::Unreachable,
                finalUrl + ": cut short after " + std::to_string(sink.received) + " of " +
                    std::to_string(announced) + " bytes");
  return true;
}

// A file of our own in folder with a name no index can give (plain names
// never start with "."), opened for writing.
struct TemporaryFile {
  std::filesystem::path path;
  std::FILE* file = nullptr;

  bool open(const std::filesystem::path& folder, const std::string& stem) {
    // mkstemp replaces the six X's and creates the file exclusively; for stem "fw.bin" it yields
    // something like ".fw.bin.a1B2c3" in folder.
    std::string pattern = (folder / ("." + stem + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    // mkstemp makes it private; a cached firmware file is nobody's secret.
    ::fchmod(fd, 0644);
    path = name.data();
    file = ::fdopen(fd, "wb");
    // The descriptor is closed here, and because file is still null, discard only removes the
    // created file.
    if (!file) {
      ::close(fd);
      discard();
    }
    return file != nullptr;
  }
  // Flushes the data to the disk so that the rename publishes whole bytes.
  bool close() {
    if (!file) return false;
    // ok turns false if flush, fsync or fclose fails, but fclose always runs, so the handle is
    // released either way.
    bool ok = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
    ok = std::fclose(file) == 0 && ok;
    file = nullptr;
    return ok;
  }
  // Closes without syncing and deletes the file unless publish has cleared path; the destructor
  // calls it, so every early return leaves no temporary behind.
  void discard() {
    if (file) std::fclose(file);
    file = nullptr;
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove(path, ignored);
    path.clear();
  }
  ~TemporaryFile() { discard(); }
};

// The file must be closed before the rename. If the rename fails, the temporary keeps its path and
// its owner's destructor removes it; on success path is cleared so the destination is not deleted.
bool publish(TemporaryFile& temporary, const std::filesystem::path& destination, Failure* why) {
  if (!temporary.close()) {
    if (why) *why = Failure(Failure::What::Refused, "cannot write " + temporary.path.string());
    return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary.path, destination, error);
  if (error) {
    if (why)
      *why = Failure(Failure::What::Refused, "cannot rename " + temporary.path.string() + " to " + destination.string(),
                     error.message());
    return false;
  }
  temporary.path.clear();
  return true;
}

}  // namespace

// The leading-"." rule would also catch "." and ".."; testing them first gives them their own
// reason.
bool isPlainFileName(const std::string& name, Failure* why) {
  auto refuse = [why](const char* reason) {
    if (why) *why = Failure(Failure::What::Refused, reason);
    return false;
  };
  if (name.empty()) return refuse("the name is empty");
  if (name == "." || name == "..") return refuse("the name is a folder reference");
  if (name[0] == '.') return refuse("the name starts with \".\"");
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') return refuse("the name contains a path separator");
    // Bytes of 0x80 and above pass, so UTF-8 names are allowed.
    if (u < 0x20 || u == 0x7F) return refuse("the name contains a control character");
  }
  return true;
}

bool isSha256Text(const std::string& text) {
  // Both cases pass; callers lower-case before comparing digests.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool isHttpUrl(const std::string& url) {
  const std::string start = lower(url.substr(0, 8));
  return start.rfind("http://", 0) == 0 || start.rfind("https://", 0) == 0;
}

std::optional<std::string> Infrastructure::get(std::string url, Failure* failure, const std::atomic<bool>* abort) {
  std::string text;
  Sink sink;
  // Index bodies are held in memory, capped at kMaxIndexBytes.
  sink.limit = kMaxIndexBytes;
  sink.abort = abort;
  sink.text = &text;
  if (!perform(url, sink, failure)) return std::nullopt;
  return text;
}

bool Infrastructure::downloadFile(std::string url, const std::filesystem::path& folder, std::string fileName,
                                  std::string& localPath, const std::string& sha256, Failure* failure,
                                  const std::atomic<bool>* abort) {
  // Cleared first so that every failure leaves localPath empty.
  localPath.clear();
  Failure why;
  // All argument checks run before the temporary file exists, so a refused request writes nothing.
  if (!isPlainFileName(fileName, &why))
    return fail(failure, Failure::What::Refused, "refused file name \"" + fileName + "\": " + why.text());
  if (folder.empty()) return fail(failure, Failure::What::Refused, "no cache folder to store " + fileName);
  if (!sha256.empty() && !isSha256Text(sha256))
    return fail(failure, Failure::What::Refused, fileName + ": the index's SHA-256 is not 64 hexadecimal digits");

  TemporaryFile temporary;
  if (!temporary.open(folder, fileName))
    return fail(failure, Failure::What::Refused, "cannot create a file in " + folder.string());
  Sha256 digest;
  Sink sink;
  sink.limit = kMaxFirmwareBytes;
  sink.abort = abort;
  sink.file = temporary.file;
  sink.sha = &digest;
  // On any failure from here on, the temporary's destructor removes the partial file and the
  // existing destination stays as it was.
  if (!perform(url, sink, failure)) return false;
  // A zero-length body is refused even when no digest is given.
  if (sink.received == 0) return fail(failure, Failure::What::Refused, url + ": the body is empty");
  const std::string actual = digest.hex();
  // Compared in lower case, so an upper-case digest in the index still matches.
  if (!sha256.empty() && actual != lower(sha256))
    return fail(failure, Failure::What::Refused,
                fileName + ": SHA-256 mismatch (the index gives " + lower(sha256) + ", the download has " + actual + ")");
  const std::filesystem::path destination = folder / fileName;
  if (!publish(temporary, destination, &why)) return fail(failure, Failure::What::Refused, why.text());
  localPath = destination.string();
  return true;
}

// Example: group 3, fidpid 0x1234 and folderName "A/B" give <support>/A/B/r_3/1234; "%2X" pads
// only to two characters, so 0x5 gives " 5".
std::filesystem::path Infrastructure::getFolder(int group, int fidpid, std::string folderName) {
  const std::filesystem::path support = applicationSupportFolder();
  if (support.empty()) return {};
  char groupName[24], code[16];
  std::snprintf(groupName, sizeof groupName, "r_%d", group);
  std::snprintf(code, sizeof code, "%2X", static_cast<unsigned>(fidpid));
  const std::filesystem::path folder = support / folderName / groupName / code;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // An existing folder is fine; a creation error or a path that is not a directory gives an empty
  // path, which callers treat as no cache.
  if (error || !std::filesystem::is_directory(folder, error)) return {};
  return folder;
}

// The temporary sits beside path, so the rename stays within one file system.
bool Infrastructure::writeAtomically(const std::filesystem::path& path, std::string_view bytes, Failure* why) {
  TemporaryFile temporary;
  if (!temporary.open(path.parent_path(), path.filename().string())) {
    if (why) *why = Failure(Failure::What::Refused, "cannot create a file in " + path.parent_path().string());
    return false;
  }
  // A short write returns here; the destructor removes the temporary and path is left unchanged.
  if (std::fwrite(bytes.data(), 1, bytes.size(), temporary.file) != bytes.size()) {
    if (why) *why = Failure(Failure::What::Refused, "cannot write " + temporary.path.string());
    return false;
  }
  return publish(temporary, path, why);
}

std::string Infrastructure::fileSha256(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  Sha256 digest;
  std::vector<char> chunk(1 << 16);
  // Reads in 64 KiB chunks; the last, partial read sets failbit, but its gcount bytes are hashed
  // before the loop ends.
  while (file) {
    file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (file.gcount() > 0) digest.update(chunk.data(), static_cast<size_t>(file.gcount()));
  }
  // bad() marks a read error, as opposed to the normal end of file, and yields an empty string.
  if (file.bad()) return {};
  return digest.hex();
}

}  // namespace Updater::Network
