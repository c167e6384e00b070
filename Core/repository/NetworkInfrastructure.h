#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The thin layer between the repository logic (repository/Network.h) and the
// platform: blocking GET of a text body, blocking download of one file into
// the cache, the cache folder of one pedal type. HTTP, HTTPS and file URLs
// go through libcurl on the calling thread.
#include "support/Failure.h"

namespace Updater::Network {

constexpr size_t kMaxIndexBytes = size_t{1} << 20;     // an index, fetched with get()
constexpr size_t kMaxFirmwareBytes = size_t{64} << 20;  // one firmware file
constexpr long kConnectTimeoutMs = 10000;
// A transfer slower than 1 byte/s for this long has stalled and ends.
constexpr long kStallSeconds = 30;

// Why a transfer gave no result: Unreachable (no connection, time-out, cut
// short, server error 5xx), NotFound (the server answered but has no such
// resource: 4xx, no such file) or Refused (refused here: size, name, digest,
// URL, or the file could not be written).
using Failure = Updater::Failure;

class Infrastructure {
 public:
  // The body as text, or nothing. A status other than 2xx after redirects
  // is a failure, never a body; so is a body over kMaxIndexBytes. abort,
  // when given and set, ends a running transfer early.
  static std::optional<std::string> get(std::string url, Failure* failure = nullptr,
                                        const std::atomic<bool>* abort = nullptr);

  // Downloads url into folder/fileName. The body goes to a temporary name in
  // the folder and is renamed over the destination only when complete, not
  // empty, within kMaxFirmwareBytes and, when sha256 (64 hex digits) is
  // given, equal to it; so a good file is never replaced by a broken one.
  // fileName must be a plain file name (isPlainFileName), or nothing is
  // written. localPath receives the stored file's path, or "" on failure.
  static bool downloadFile(std::string url, const std::filesystem::path& folder, std::string fileName,
                           std::string& localPath, const std::string& sha256 = {}, Failure* failure = nullptr,
                           const std::atomic<bool>* abort = nullptr);

  // <application support>/<folderName>/r_<group>/<fid/pid as "%2X">, made
  // when missing; an empty path when it cannot be.
  static std::filesystem::path getFolder(int group, int fidpid, std::string folderName);

  // Writes bytes to path through a temporary name in the same folder and a
  // rename, so readers see the old file or the whole new one.
  static bool writeAtomically(const std::filesystem::path& path, std::string_view bytes, Failure* why = nullptr);

  // SHA-256 of a file's contents in lower-case hex; empty when it cannot be read.
  static std::string fileSha256(const std::filesystem::path& path);
};

// A name that can only mean a file directly inside a folder: not empty, not
// "." or "..", no "/" or "\\", no control character, not starting with ".".
// why receives the reason when it is not.
bool isPlainFileName(const std::string& name, Failure* why = nullptr);

// Exactly 64 hexadecimal digits (either case).
bool isSha256Text(const std::string& text);

// "http" or "https" (lower case) when the URL starts with that scheme.
bool isHttpUrl(const std::string& url);

}  // namespace Updater::Network
