/*
 * Checks firmware files and publishes them into a static repository folder laid out for the
 * updater. readFirmwareFile works out each file's kind, pedal type and revision from its name or
 * its first SysEx bytes. publish groups the files by pedal type, and checkGroup makes sure each
 * group has one user-code file. Only then does publishType copy the files into a folder named
 * after the user-code version, hash the copies and write the index, optionally signed with a
 * serial one above the stored index's. All files are read and checked before anything is written.
 */
#include "Publisher.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "protocol/DeviceTypes.h"
#include "repository/IndexTrust.h"
#include "repository/Network.h"

namespace RepoPublisher {
namespace {

namespace fs = std::filesystem;
using Updater::Version;

// F0 00 2B 5E <fid> <pid>: the maker's SysEx header and the pedal it names.
constexpr uint8_t kHeader[] = {0xF0, 0x00, 0x2B, 0x5E};
// The family byte follows the four header bytes at offset 4, and the product byte follows it at
// offset 5.
constexpr size_t kFidOffset = 4;

// One name pattern and the kind it marks; kindOf tries the rules in order and keeps the first
// match.
struct KindRule {
  const char* expression;
  FileKind kind;
};
// The updater's own rules for telling the files of a version apart.
const KindRule kKindRules[] = {
    {"(fwu.syx)", FileKind::UserCode},
    {"(fwd.syx)", FileKind::DspCode},
    {"(.dfu)", FileKind::DfuImage},
};

// The cast to unsigned char keeps tolower defined for bytes above 0x7F.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Searches anywhere in the name, not only at its end; the first matching rule sets kind.
bool kindOf(const std::string& name, FileKind& kind) {
  for (const KindRule& rule : kKindRules) {
    if (std::regex_search(name, std::regex(rule.expression))) {
      kind = rule.kind;
      return true;
    }
  }
  return false;
}

// Reads only the first six bytes: the header and the fid and pid bytes. Any shorter file fails the
// read.
bool typeOfSysex(const std::string& path, uint32_t& fidpid, std::string& why) {
  std::ifstream file(path, std::ios::binary);
  uint8_t bytes[kFidOffset + 2] = {};
  if (!file.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    why = "too short for a SysEx firmware file";
    return false;
  }
  if (!std::equal(std::begin(kHeader), std::end(kHeader), bytes)) {
    why = "does not start with F0 00 2B 5E";
    return false;
  }
  // A file programmed from boot code names product | 0x40.
  fidpid = (static_cast<uint32_t>(bytes[kFidOffset]) << 8) | (bytes[kFidOffset + 1] & 0x0Fu);
  // Keeping the low four bits of the product byte maps a boot-code byte such as 0x42 back to 0x02,
  // so the file names the type's user-code fid/pid.
  if (VX::DeviceTypes::DeviceTypeFromFidpid(fidpid) == VX::NoDeviceType) {
    char text[64];
    std::snprintf(text, sizeof text, "names %02X%02X, which is no known pedal type", bytes[kFidOffset],
                  bytes[kFidOffset + 1]);
    why = text;
    return false;
  }
  return true;
}

// Matches the lower-cased name against each catalogue name, also lower-cased and with "_" for
// blanks, followed by "_". For example, "ros_mund_..." matches "Ros Mund". The first part of the
// name, up to the first "_", is used only in the error text.
bool typeOfDfu(const std::string& name, uint32_t& fidpid, std::string& why) {
  const std::string stem = lower(name.substr(0, name.find('_')));
  for (const auto& [code, type] : VX::DeviceTypes::fidpidToTypeTable()) {
    std::string typeName = lower(VX::DeviceTypes::getName(type, false));
    std::replace(typeName.begin(), typeName.end(), ' ', '_');
    // The length check keeps the name longer than the type name; the rfind at position 0 works as
    // a starts-with test.
    if (name.size() > typeName.size() && lower(name).rfind(typeName + "_", 0) == 0) {
      if (!VX::DeviceTypes::takesDfuImage(code)) {
        why = VX::DeviceTypes::getName(type, false) + " takes no DFU images";
        return false;
      }
      fidpid = code;
      return true;
    }
  }
  why = "the name does not start with a pedal name (\"" + stem + "\")";
  return false;
}

// Its user-code files carry their version only in their names.
bool bootControlled(uint32_t fidpid) {
  // A fid/pid with no catalogue row counts as not boot-controlled.
  const auto* row = VX::DeviceTypes::catalogueRowOfPedal(fidpid);
  return row != nullptr && row->bootControl;
}

// Major 0-9 and minor 0-99, the range the version characters can express.
bool plausible(const Version::Revision& r) { return r.major >= 0 && r.major <= 9 && r.minor >= 0 && r.minor <= 99; }

// %20 for blanks, as the updater sends them.
std::string urlPart(const std::string& text) {
  // Only blanks are encoded; every other character passes through unchanged.
  std::string out;
  for (char c : text) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

// The core's writer, its reason in the publisher's words.
bool writeAtomically(const fs::path& path, std::string_view bytes, std::string& why) {
  Updater::Failure failure;
  if (Updater::Network::Infrastructure::writeAtomically(path, bytes, &failure)) return true;
  why = failure.text();
  return false;
}

// Reads the whole source into memory and writes it atomically. Any stream error other than end of
// file counts as unreadable.
bool copyInto(const std::string& from, const fs::path& to, std::string& why) {
  std::ifstream in(from, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    why = "cannot read " + from;
    return false;
  }
  return writeAtomically(to, bytes, why);
}

// userCode points into files, so files must not change after checkGroup sets it.
struct TypeFiles {
  std::vector<FirmwareFile> files;
  const FirmwareFile* userCode = nullptr;
};

// Exactly one user-code file, at most one of each other kind.
bool checkGroup(uint32_t fidpid, TypeFiles& group, std::string& why) {
  // Counts each kind and remembers the user-code entry; the name is looked up only for the error
  // texts.
  std::map<FileKind, int> count;
  for (const FirmwareFile& f : group.files) {
    ++count[f.kind];
    if (f.kind == FileKind::UserCode) group.userCode = &f;
  }
  const std::string name = VX::DeviceTypes::getName(VX::DeviceTypes::DeviceTypeFromFidpid(fidpid), false);
  if (count[FileKind::UserCode] != 1) {
    why = name + ": give exactly one user-code file (..._fwu.syx); its version names the release";
    return false;
  }
  if (count[FileKind::DspCode] > 1 || count[FileKind::DfuImage] > 1) {
    why = name + ": give at most one DSP file and one DFU image";
    return false;
  }
  return true;
}

// Copies every file of the group into <repo>/<folder>/<latest>, hashes the copy on disk rather
// than the source, and lists the files in their given order. It then writes the index, either
// unsigned or signed. Returns false at the first failure, and files already copied stay where they
// are.
bool publishType(const fs::path& repo, const std::string& baseUrl, uint32_t fidpid, const TypeFiles& group,
                 const Signing& signing, Published& out, std::string& why) {
  out.fidpid = fidpid;
  out.folder = Updater::Network::repositoryFolderName(fidpid);
  out.latest = Version::numberText(group.userCode->revision);
  out.beta = group.userCode->revision.beta;
  const fs::path versionFolder = repo / out.folder / out.latest;
  std::error_code error;
  // Reusing an existing version folder is allowed, and files with the same names are replaced.
  fs::create_directories(versionFolder, error);
  if (error) {
    why = "cannot make " + versionFolder.string() + ": " + error.message();
    return false;
  }
  std::vector<std::pair<std::string, std::string>> listed;
  for (const FirmwareFile& f : group.files) {
    if (!copyInto(f.path, versionFolder / f.name, why)) return false;
    // An empty hash means the copy could not be read back, and it is reported as a failure.
    const std::string sha = Updater::Network::Infrastructure::fileSha256(versionFolder / f.name);
    if (sha.empty()) {
      why = "cannot read back " + (versionFolder / f.name).string();
      return false;
    }
    listed.emplace_back(f.name, sha);
    out.files.push_back(f.name);
  }
  // The base URL names the version folder, with blanks of the folder name as %20.
  const std::string base = baseUrl + "/" + urlPart(out.folder) + "/" + out.latest;
  const fs::path indexPath = repo / out.folder / Updater::Network::kIndexFileName;
  const fs::path signaturePath = indexPath.string() + Updater::Network::kSignatureSuffix;
  if (!signing.key) {
    // A signature left from before would not match the new index.
    fs::remove(signaturePath, error);
    const std::string index = indexText(fidpid, out.latest, out.beta, base, listed);
    return writeAtomically(indexPath, index, why);
  }
  // A nonzero signing.now fixes the time, so the same inputs yield the same index; otherwise the
  // system clock in seconds is used.
  const int64_t now = signing.now != 0 ? signing.now
                                       : std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count();
  // No stored index, or none with a readable serial, gives serial 1.
  out.serial = storedSerial(indexPath.string()) + 1;
  // With validDays 90 the expiry is now + 90 × 86400 = 7,776,000 seconds.
  out.expires = Updater::Network::formatUtcTime(now + int64_t{signing.validDays} * 86400);
  out.keyId = Updater::Minisign::keyIdText(signing.key->keyId);
  const std::string index = indexText(fidpid, out.latest, out.beta, base, listed, out.serial, out.expires);
  const Updater::Minisign::Signature signature = Updater::Minisign::sign(
      *signing.key, index, Updater::Network::trustedCommentFor(out.serial, out.expires, now));
  // The index first: a reader between the two writes sees a signature that
  // does not match and tries again later, never an unsigned index.
  return writeAtomically(indexPath, index, why) &&
         writeAtomically(signaturePath, Updater::Minisign::formatSignature(signature), why);
}

}  // namespace

// out is reset first, so no field is left from an earlier call. The name is checked before the
// file exists and the kind before the type, so the first problem found is the one reported.
bool readFirmwareFile(const std::string& path, FirmwareFile& out, std::string& why) {
  out = FirmwareFile{};
  out.path = path;
  out.name = fs::path(path).filename().string();
  Updater::Failure nameWhy;
  if (!Updater::Network::isPlainFileName(out.name, &nameWhy)) {
    why = nameWhy.text();
    return false;
  }
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    why = "not a readable file";
    return false;
  }
  if (!kindOf(out.name, out.kind)) {
    why = "not named like a firmware file (..._fwu.syx, ..._fwd.syx, ..._fwb.dfu)";
    return false;
  }
  Version reader;
  if (out.kind == FileKind::DfuImage) {
    if (!typeOfDfu(out.name, out.fidpid, why)) return false;
    // A DFU image carries its version only in its name.
    out.revision = reader.getDFURevision(out.name);
  } else {
    if (!typeOfSysex(path, out.fidpid, why)) return false;
    // User code of a boot-controlled type reads its version from the name; any other SysEx file
    // reads it from the version characters in its contents.
    const bool byName = out.kind == FileKind::UserCode && bootControlled(out.fidpid);
    out.revision = byName ? reader.getVentrixRevision(path) : reader.getRevision(path);
  }
  // 0.0 counts as no version. The message names the place a version was looked for, which is the
  // name for DFU images and boot-controlled types.
  if (!plausible(out.revision) || (out.revision.major == 0 && out.revision.minor == 0)) {
    why = out.kind == FileKind::DfuImage || bootControlled(out.fidpid)
              ? "the name carries no version (..._BMTU_...)"
              : "no version characters at byte 11";
    return false;
  }
  return true;
}

// Builds one INI section with CRLF lines. For 0x1702, version "1.30" and one file a_fwu.syx, it
// gives "[1702]", "latest=1.30", "beta\latest=0", "1.30\baseurl=…", "1.30\files\1=a_fwu.syx" and
// "1.30\sha256\a_fwu.syx=…". The file numbers start at 1.
std::string indexText(uint32_t fidpid, const std::string& latest, bool beta, const std::string& baseUrl,
                      const std::vector<std::pair<std::string, std::string>>& filesWithSha256, uint64_t serial,
                      const std::string& expires) {
  char header[16];
  // The header is lowercase hex without padding, so 0x1A02 gives "[1a02]".
  std::snprintf(header, sizeof header, "[%x]", fidpid);
  std::string text = std::string(header) + "\r\n";
  text += "latest=" + latest + "\r\n";
  text += std::string("beta\\latest=") + (beta ? "1" : "0") + "\r\n";
  text += latest + "\\baseurl=" + baseUrl + "\r\n";
  for (size_t i = 0; i < filesWithSha256.size(); ++i)
    text += latest + "\\files\\" + std::to_string(i + 1) + "=" + filesWithSha256[i].first + "\r\n";
  for (const auto& [name, sha] : filesWithSha256) text += latest + "\\sha256\\" + name + "=" + sha + "\r\n";
  // serial 0 leaves out both lines, even when expires is given.
  if (serial != 0) text += "serial=" + std::to_string(serial) + "\r\nexpires=" + expires + "\r\n";
  // An empty line ends the section.
  return text + "\r\n";
}

// A missing or unreadable file gives no lines and returns 0.
uint64_t storedSerial(const std::string& indexPath) {
  std::ifstream in(indexPath, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only lines starting with "serial=" count; the 7 skipped below is the length of that prefix.
    if (line.rfind("serial=", 0) != 0) continue;
    uint64_t serial = 0;
    const char* first = line.data() + 7;
    const char* last = line.data() + line.size();
    // The whole rest of the line must be digits; a serial that does not parse is skipped, and the
    // search goes on to later lines.
    if (std::from_chars(first, last, serial).ptr == last) return serial;
  }
  return 0;
}

// Checks the URL, the file list and the validity days, reads and groups every file, and checks
// every group before any write. Types are then published in ascending fidpid order, as the
// std::map orders them. A write failure in a later type returns false after earlier types are
// already published and added to done.
bool publish(const std::string& repoDir, const std::string& baseUrlIn, const std::vector<std::string>& paths,
             std::vector<Published>& done, std::string& why, const Signing& signing) {
  std::string baseUrl = baseUrlIn;
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.pop_back();
  if (!Updater::Network::isHttpUrl(baseUrl) && baseUrl.rfind("file://", 0) != 0) {
    why = "the base URL must start with http://, https:// or file://";
    return false;
  }
  if (paths.empty()) {
    why = "no firmware files given";
    return false;
  }
  // The days are checked only when signing, since an unsigned index has no expiry.
  if (signing.key && (signing.validDays < 1 || signing.validDays > kMaxValidDays)) {
    why = "an index is valid for 1 to " + std::to_string(kMaxValidDays) + " days";
    return false;
  }
  // Files of the same pedal type, whether named from user or boot code, fall into one group.
  std::map<uint32_t, TypeFiles> byType;
  for (const std::string& path : paths) {
    FirmwareFile file;
    std::string fileWhy;
    if (!readFirmwareFile(path, file, fileWhy)) {
      why = path + ": " + fileWhy;
      return false;
    }
    byType[file.fidpid].files.push_back(file);
  }
  // Every group is checked before the first is published, so one bad group prevents all writes.
  for (auto& [fidpid, group] : byType) {
    if (!checkGroup(fidpid, group, why)) return false;
  }
  for (const auto& [fidpid, group] : byType) {
    Published published;
    if (!publishType(repoDir, baseUrl, fidpid, group, signing, published, why)) return false;
    done.push_back(published);
  }
  return true;
}

}  // namespace RepoPublisher
