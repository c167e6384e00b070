#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "repository/Minisign.h"
#include "repository/Version.h"

// Builds a static firmware repository that the updater reads, from firmware
// files (.syx, .dfu). For each pedal type among the files:
//   <repo>/<pedal name>.<host key>/idx.ini        the index, CRLF lines
//   <repo>/<pedal name>.<host key>/<latest>/<file>  the files of that version
// where <latest> is the user-code version ("1.30") and the index's base URL
// is <base URL>/<pedal name>.<host key>/<latest> (blanks as %20). Publishing
// a new version rewrites the index; the folders of earlier versions stay, so
// that a download that began before still finds its files. Any static file
// server (nginx, a CDN, `velorin-repo serve`) can serve the folder.
namespace RepoPublisher {

enum class FileKind { UserCode, DspCode, DfuImage };

// One firmware file as the updater reads it.
struct FirmwareFile {
  std::string path;
  std::string name;     // file name, as listed in the index
  FileKind kind = FileKind::UserCode;
  uint32_t fidpid = 0;  // user code of the pedal type
  Updater::Version::Revision revision;
};

// Kind from the name (..._fwu.syx, ..._fwd.syx, ....dfu); the pedal type of
// a .syx from its first message (F0 00 2B 5E <fid> <pid> ...), of a .dfu
// from its name's first part (a catalogue name, "_" for a blank), which must
// be a pedal that takes DFU images; the revision by the updater's rules.
// false, with the reason, for a file the updater could not use.
bool readFirmwareFile(const std::string& path, FirmwareFile& out, std::string& why);

// The index text of one pedal type's latest version; serial 0 leaves out
// the serial= and expires= lines, which only a signed index needs.
std::string indexText(uint32_t fidpid, const std::string& latest, bool beta, const std::string& baseUrl,
                      const std::vector<std::pair<std::string, std::string>>& filesWithSha256, uint64_t serial = 0,
                      const std::string& expires = {});

// How the indexes are signed: with key (none: unsigned), each valid for
// validDays from now, with a serial one above the index it replaces.
struct Signing {
  const Updater::Minisign::SecretKey* key = nullptr;
  int validDays = 90;
  int64_t now = 0;  // seconds since the epoch; 0: the clock
};
constexpr int kMaxValidDays = 3650;

struct Published {
  uint32_t fidpid = 0;
  std::string folder;  // the pedal type's folder in the repository
  std::string latest;  // "1.30"
  bool beta = false;
  std::vector<std::string> files;
  std::string keyId;  // the signing key's id; empty when not signed
  uint64_t serial = 0;
  std::string expires;
};

// Publishes the files into repoDir for baseUrl (http://, https:// or
// file://). Nothing is written unless every file can be read and each pedal
// type has exactly one user-code file and at most one DSP file and one DFU
// image. false with the reason otherwise.
// With signing.key, each index gets serial= and expires= lines and
// idx.ini.minisig beside it; without, an old signature is removed.
bool publish(const std::string& repoDir, const std::string& baseUrl, const std::vector<std::string>& paths,
             std::vector<Published>& done, std::string& why, const Signing& signing = {});

// The serial of the index stored at path; 0 when there is none.
uint64_t storedSerial(const std::string& indexPath);

}  // namespace RepoPublisher
