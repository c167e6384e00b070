/*
 * Keeps the update history as a JSON Lines file. historyLine turns an entry into one line of JSON
 * and parseHistoryLine turns a line back into an entry. appendHistory makes the folder and hands
 * the line, with its newline, to appendLine. readHistory parses each non-empty line and counts the
 * lines that fail rather than stopping at them. When historyFilePath finds no application-support
 * folder, appendHistory fails with a reason and readHistory returns empty contents. fileSha256 and
 * utcTimestamp produce the hash and time strings that an entry carries.
 */
#include "history/UpdateHistory.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
// Selects the flock-based appendLine below; other platforms get the ofstream version, which takes
// no lock and relies on append mode alone.
#define VELORIN_HISTORY_POSIX 1
#endif

#include <nlohmann/json.hpp>

#include "repository/Network.h"
#include "support/ApplicationSupport.h"

namespace Updater {

namespace {

constexpr const char* kHistoryFileName = "history.jsonl";

using Json = nlohmann::ordered_json;

// Returns an empty string when the key is absent or holds a non-string, so a field of the wrong
// type reads as empty instead of throwing from get.
std::string text(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

#ifdef VELORIN_HISTORY_POSIX
// One write of the whole line under an exclusive lock: a reader or another
// writer sees the line whole or not at all.
bool appendLine(const std::filesystem::path& file, const std::string& line, Failure* why) {
  // O_APPEND puts each write at the current end even when another process appended meanwhile;
  // O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (why) *why = Failure(Failure::What::File, "the update history cannot be opened", std::strerror(errno)).within(file.string());
    return false;
  }
  ::flock(fd, LOCK_EX);
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    // An interrupted write is retried; zero bytes or any other error ends the loop with the line
    // partly written, which is reported below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Saved before flock and close, which may overwrite errno; it is only used when the line came up
  // short.
  const int error = errno;
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (written != line.size()) {
    if (why) *why = Failure(Failure::What::File, "the update history cannot be written", std::strerror(error)).within(file.string());
    return false;
  }
  return true;
}
#else
bool appendLine(const std::filesystem::path& file, const std::string& line, Failure* why) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << line;
  out.flush();
  if (!out) {
    if (why) *why = Failure(Failure::What::File, "the update history cannot be written").within(file.string());
    return false;
  }
  return true;
}
#endif

}  // namespace

std::filesystem::path historyFilePath() {
  const std::filesystem::path base = applicationSupportFolder();
  if (base.empty()) return {};
  // An empty base yields an empty path, which both callers treat as there being no place for the
  // history.
  return base / Network::kCacheFolderName / kHistoryFileName;
}

// ordered_json keeps keys in insertion order, so the line lists them in the order built here.
std::string historyLine(const UpdateHistoryEntry& e) {
  Json files = Json::array();
  for (const auto& f : e.files) files.push_back(Json{{"name", f.name}, {"sha256", f.sha256}});
  const Json object{{"time", e.time},
                    {"flow", e.flow},
                    {"pedal", e.pedal},
                    {"fidpid", e.fidpid},
                    {"esn", e.esn},
                    {"from", e.versionBefore},
                    {"to", e.versionAfter},
                    {"files", files},
                    {"dfu", e.dfuStage},
                    {"result", e.result},
                    {"seconds", e.seconds},
                    {"reason", e.reason},
                    {"index", e.index}};
  // File names and reasons may carry bytes that are not UTF-8 (a pedal's
  // reply quoted in a reason): replaced rather than failing the record.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool parseHistoryLine(const std::string& line, UpdateHistoryEntry& e) {
  // With exceptions off, a malformed or cut-short line parses to a discarded value instead of
  // throwing. Only time and result are required; every other field may be missing.
  const Json object = Json::parse(line, nullptr, false);
  if (object.is_discarded() || !object.is_object() || !object.contains("time") || !object.contains("result"))
    return false;
  // Reset first, so fields absent from this line do not keep values from the entry passed in.
  e = UpdateHistoryEntry{};
  e.time = text(object, "time");
  e.flow = text(object, "flow");
  e.pedal = text(object, "pedal");
  e.fidpid = text(object, "fidpid");
  e.esn = text(object, "esn");
  e.versionBefore = text(object, "from");
  e.versionAfter = text(object, "to");
  if (const auto files = object.find("files"); files != object.end() && files->is_array()) {
    for (const Json& f : *files) {
      if (f.is_object()) e.files.push_back({text(f, "name"), text(f, "sha256")});
    }
  }
  if (const auto dfu = object.find("dfu"); dfu != object.end() && dfu->is_boolean()) e.dfuStage = dfu->get<bool>();
  e.result = text(object, "result");
  // Any JSON number is accepted, so "seconds": 12 reads as 12.0.
  if (const auto s = object.find("seconds"); s != object.end() && s->is_number()) e.seconds = s->get<double>();
  e.reason = text(object, "reason");
  e.index = text(object, "index");
  return true;
}

bool appendHistory(const UpdateHistoryEntry& entry, Failure* why) {
  const std::filesystem::path file = historyFilePath();
  if (file.empty()) {
    if (why) *why = Failure(Failure::What::File, "there is no folder for the update history", "HOME is not set");
    return false;
  }
  return appendHistory(file, entry, why);
}

bool appendHistory(const std::filesystem::path& file, const UpdateHistoryEntry& entry, Failure* why) {
  std::error_code error;
  // Succeeds without error when the folder already exists.
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) {
    if (why)
      *why = Failure(Failure::What::File, "the folder of the update history cannot be made", error.message())
                 .within(file.parent_path().string());
    return false;
  }
  // The newline is added here so that the terminator goes out in the same single locked write as
  // the line.
  return appendLine(file, historyLine(entry) + "\n", why);
}

HistoryContents readHistory() {
  const std::filesystem::path file = historyFilePath();
  if (file.empty()) return {};
  return readHistory(file);
}

HistoryContents readHistory(const std::filesystem::path& file) {
  HistoryContents contents;
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  // Tested before error, so a missing file gives empty contents with no problem set.
  if (status.type() == std::filesystem::file_type::not_found) return contents;
  // A folder in its place, or one that cannot be looked at, holds no history
  // but is not an empty one either.
  if (error || !std::filesystem::is_regular_file(status)) {
    contents.problem = file.string() + ": " + (error ? "cannot be read: " + error.message() : "not a regular file");
    return contents;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    contents.problem = file.string() + ": cannot be read";
    return contents;
  }
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines are skipped without counting as unreadable.
    if (line.empty()) continue;
    UpdateHistoryEntry entry;
    if (parseHistoryLine(line, entry))
      contents.entries.push_back(std::move(entry));
    else
      ++contents.unreadableLines;
  }
  // getline stops at a read error as at the end: what was read is kept,
  // but the rest is lost and must not pass for the end of the history.
  if (in.bad()) contents.problem = file.string() + ": cannot be read to its end";
  return contents;
}

std::string fileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  char buffer[64 * 1024];
  // The last read is usually short and sets eof, but gcount still reports its bytes. A 100 KiB
  // file hashes one full 64 KiB block and then a 36 KiB block.
  while (in) {
    in.read(buffer, sizeof buffer);
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(in.gcount()));
  }
  // A read error part-way through returns empty instead of a hash of only part of the file.
  if (in.bad()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return {};
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    // High nibble first, then low: byte 0xA7 becomes "a7", so a 32-byte digest gives 64
    // characters.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  return out;
}

std::string utcTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &t);
#else
  gmtime_r(&t, &utc);
#endif
  char out[32];
  // The format gives 20 characters for a four-digit year, so 32 bytes holds it with its
  // terminator.
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return out;
}

}  // namespace Updater
