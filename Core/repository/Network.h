#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "repository/NetworkInfrastructure.h"
#include "repository/Version.h"

// The firmware repository as the updater reads it: a plain file server with
// one folder per pedal type,
//   <server path>/<pedal name>.<host key>/idx.ini     the index (repository/Version.h)
//   <base URL of the latest version>/<file name>       each file it lists
// (blanks in URLs sent as %20). The files and the index that named them are
// kept in the pedal type's cache folder, so that a pedal can be reinstalled
// when the repository cannot be reached.
namespace Updater::Network {

constexpr const char* kCacheFolderName = "Velorin/Updater/V2";
constexpr int kCacheGroup = 3;
constexpr const char* kIndexFileName = "idx.ini";

// The firmware server's base URL (no trailing "/"), one for the process.
// Until one is set, the configured one. Nothing in the core sets it: only
// the front ends (through chooseServerPath) and tests do.
void setServerPath(std::string path);
std::string serverPath();
// The base URL the updater starts with: $VELORIN_REPOSITORY when set, else
// the one built in (CMake option VELORIN_REPOSITORY_URL).
std::string configuredServerPath();
// Every front end's one decision: given (a command-line option) when not
// empty, else the configured one. Sets it and returns it.
std::string chooseServerPath(const std::string& given);

// "<pedal name>.<host key>", the pedal type's folder in the repository;
// empty for an unknown fid/pid.
std::string repositoryFolderName(unsigned fidpid);

// What one look-up found: the version (possibly incomplete, see
// Version::isComplete), or why there is none.
struct Lookup {
  std::shared_ptr<Version> version;
  // False when the repository could not be reached (no connection, time-out,
  // server error); the version, if any, then comes from the cache.
  bool reached = true;
  // Why there is no version, or that it was answered from the cache; empty
  // when the repository answered with a version.
  std::string problem;
};

// Fetches and parses the pedal type's index, downloads the files it lists
// into the cache folder and reads their revisions. Blocks for all of it.
Lookup lookUpVersion(unsigned fidpid, const std::atomic<bool>* abort = nullptr);

// lookUpVersion's version: empty for an unknown pedal type, an index that
// cannot be had (and nothing cached) or one without the pedal's section.
std::shared_ptr<Version> getVersion(unsigned fidpid);

// Downloads every listed file into folder; a file that fails keeps its empty
// local path and its reason in version.fileProblems. Always true.
bool loadVersionFiles(const std::filesystem::path& folder, Version& version,
                      const std::atomic<bool>* abort = nullptr);

// The version the stored index of the cache folder describes, with the files
// that are there and still match their SHA-256; empty when no index is stored,
// it has no section for fidpid, or it fails the checks of a fetched index
// (repository/IndexTrust.h), whose reason then goes to refused.
std::shared_ptr<Version> readCachedVersion(const std::filesystem::path& folder, unsigned fidpid,
                                           Failure* refused = nullptr);

}  // namespace Updater::Network
