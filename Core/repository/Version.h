#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Updater {

// What the updater knows about the latest firmware of one pedal type: the
// files of that firmware as the repository index "idx.ini" lists them, where
// they lie after download, and the revisions those files carry. An empty
// std::shared_ptr<Version> means that no version is known.
//
// Index layout (lines end in CR LF; LF alone is read the same way):
//   [1201]                              fid/pid, lower-case hex, no leading zeros
//   latest=1.23                         prefix of the keys below
//   beta\latest=1                       > 0: the user code is a beta
//   1.23\baseurl=http://host/path       where the files lie
//   1.23\files\1=Arbelo_0123_fwu.syx    one key per file (".syx" or ".dfu")
//   1.23\sha256\Arbelo_0123_fwu.syx=<64 hex digits>   optional, per file
//   <empty line ends the section>
class Version {
 public:
  // A version as major, minor (written with two digits: 1.05) and beta.
  struct Revision {
    int32_t major = 0;
    int32_t minor = 0;
    bool beta = false;
  };

  // The four version characters of a user-code or DSP .syx file lie here.
  int32_t versionOffset = 11;
  int32_t versionLength = 4;

  Revision revision;     // user code (…fwu.syx); its beta flag first comes from the index
  Revision dspRevision;  // DSP code (…fwd.syx)
  Revision dfuRevision;  // DFU image (…_fwb.dfu)

  // File name as listed in the index -> local path of the downloaded file,
  // empty until it was downloaded and checked.
  std::map<std::string, std::string> files;
  std::string baseURL;
  uint32_t fidpid = 0;

  // File name -> SHA-256 the index gives for it (lower-case hex as written
  // there; checked for form only when the file is fetched).
  std::map<std::string, std::string> sha256;
  // File name -> why it has no local path (refused name, failed download,
  // digest mismatch). Filled by whoever fetches the files.
  std::map<std::string, std::string> fileProblems;
  // The repository could not be reached: this record was read from the index
  // stored beside the cached files, and lists only files that still verify.
  bool fromCache = false;
  // The id of the trusted key that signed the index (repository/IndexTrust.h);
  // empty for an unsigned index, which is only ever read when the user asked
  // for unsigned repositories (then unsignedByChoice is set).
  std::string signingKey;
  bool unsignedByChoice = false;
  uint64_t serial = 0;  // the signed index's serial

  // Parses the index text; empty when the section of fidpid is absent.
  static std::shared_ptr<Version> readFromFile(unsigned fidpid, std::string content);

  // Reads the three revisions from the downloaded files.
  void fillVersion();

  // Revision from a .syx file's contents (characters at byte 11: units,
  // tens, major, beta marker '9'). The default revision for a file that
  // cannot be opened or is too short.
  Revision getRevision(std::string path);
  // Revision from a user-code file name ending in _BMTU_fwu.syx (beta
  // marker, major, tens, units).
  Revision getVentrixRevision(std::string path);
  // The same rule for a DFU image name ending in _BMTU_fwb.dfu.
  Revision getDFURevision(std::string fileName);

  // The user-code revision: "1.05", "2.10(beta)".
  std::string toString();

  // Every listed file has a local path: nothing is missing, nothing failed
  // its check. False when the index lists no file at all.
  bool isComplete() const;
  // Complete, and every file matched a SHA-256 given by the index; for an
  // unsigned index the user chose, complete is enough.
  bool isVerified() const;
  // Why the record is not verified, in one line ("Kesmet_0130_fwu.syx:
  // SHA-256 mismatch"); empty when it is.
  std::string describeProblems() const;

  // "1.25" without the beta mark (that is carried beside it).
  static std::string numberText(const Revision& revision);
  // Whether a pedal running installed is offered an update to latest: a
  // beta pedal whenever latest is a release, otherwise only for a higher
  // number.
  static bool offersUpdate(const Revision& installed, const Revision& latest);
};

}  // namespace Updater
