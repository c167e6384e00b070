#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Failure.h"

// The record of every firmware update this user ran, from any front end: one
// JSON object per line in history.jsonl beside the firmware cache
// ("Velorin/Updater/V2" under the application-support folder). Lines are only
// ever appended, each with one write under an exclusive file lock, so that
// two programs updating at once never mix their lines; a line cut short by a
// crash is skipped by the reader and does not hide the others.
namespace Updater {

struct UpdateHistoryEntry {
  struct File {
    std::string name;    // file name, without its folder
    std::string sha256;  // lower-case hex; empty when the file could not be read
  };

  std::string time;    // start of the update, UTC: "2024-05-01T12:00:03Z"
  std::string flow;    // "latest" (the repository's latest version) or "files"
  std::string pedal;   // the pedal type's name
  std::string fidpid;  // its display code, four hex digits
  std::string esn;
  std::string versionBefore;  // as the device panel shows it; empty when unknown
  std::string versionAfter;   // empty when the pedal was not read again
  std::vector<File> files;
  bool dfuStage = false;  // a DFU image was downloaded (or tried)
  std::string result;     // "ok", "failed", "cancelled", "lost"
  double seconds = 0;
  std::string reason;     // why it did not succeed; empty after a success
  // Latest flow: how the repository's index was trusted, "signed by key
  // <id>" or "unsigned" (a plain repository the user allowed); empty for
  // files the user picked.
  std::string index;
};

// <application support>/Velorin/Updater/V2/history.jsonl; empty when the
// environment names no application-support folder.
std::filesystem::path historyFilePath();

// The entry as one line of JSON (no line end). Keys in this order: time,
// flow, pedal, fidpid, esn, from, to, files ([{name, sha256}]), dfu, result,
// seconds, reason, index.
std::string historyLine(const UpdateHistoryEntry& entry);
// False for a line that is not such an object.
bool parseHistoryLine(const std::string& line, UpdateHistoryEntry& entry);

// Appends one line to the history file, making its folder when needed.
// False, with the reason, when it could not be written.
bool appendHistory(const UpdateHistoryEntry& entry, Failure* why = nullptr);
bool appendHistory(const std::filesystem::path& file, const UpdateHistoryEntry& entry, Failure* why = nullptr);

struct HistoryContents {
  std::vector<UpdateHistoryEntry> entries;  // oldest first
  size_t unreadableLines = 0;               // skipped: not JSON, or cut short
  std::string problem;                      // the file exists but cannot be read, or not to its end
};
// A missing file is an empty history.
HistoryContents readHistory();
HistoryContents readHistory(const std::filesystem::path& file);

// SHA-256 of a file's contents, lower-case hex; empty when it cannot be read.
std::string fileSha256(const std::string& path);

// "2024-05-01T12:00:03Z".
std::string utcTimestamp(std::chrono::system_clock::time_point when);

}  // namespace Updater
