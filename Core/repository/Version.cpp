#include "repository/Version.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <regex>
#include <vector>

#include "protocol/DeviceTypes.h"
#include "support/Trace.h"

namespace Updater {
namespace {

constexpr const char* kLatestKey = "latest";
constexpr const char* kBetaKey = "beta\\latest";
constexpr const char* kBaseUrlSuffix = "\\baseurl";
constexpr const char* kFilesPart = "\\files\\";
constexpr const char* kSha256Part = "\\sha256\\";

// A listed value names a firmware file when this is found in it.
const std::regex& firmwareNameExpression() {
  static const std::regex expression("(.syx|.dfu)");
  return expression;
}

std::string lowerHex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// A decimal integer at the start of the text; 0 when there is none, so that
// a malformed beta flag reads as "not a beta" instead of ending the parse.
int leadingInteger(const std::string& text) {
  int value = 0;
  const char* first = text.data();
  if (!text.empty() && text[0] == '+') ++first;
  std::from_chars(first, text.data() + text.size(), value);
  return value;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Name code beta marker, major, tens, units ("9125" is 1.25 beta) from the
// first group of expression found in the file name.
Version::Revision revisionFromName(const std::string& path, const std::regex& expression) {
  Version::Revision revision;
  const std::string name = baseName(path);
  std::smatch match;
  if (!std::regex_search(name, match, expression) || match[1].length() != 4) return revision;
  const std::string code = match[1].str();
  revision.major = code[1] - '0';
  revision.minor = 10 * (code[2] - '0') + (code[3] - '0');
  revision.beta = VX::DeviceTypes::isBetaMarker(static_cast<uint8_t>(code[0]));
  return revision;
}

}  // namespace

std::shared_ptr<Version> Version::readFromFile(unsigned fidpid, std::string content) {
  auto version = std::make_shared<Version>();
  version->fidpid = fidpid;
  const std::string header = "[" + lowerHex(fidpid) + "]";
  const bool echo = Trace::enabled();

  bool reading = false;
  bool found = false;
  std::string latest;
  for (std::string& line : splitAt(content, '\n')) {
    if (line.empty() || line == "\r") {
      if (reading) break;
      continue;
    }
    if (echo) Trace::print(">> %s\n", line.c_str());
    if (line[0] == '[' && line.compare(0, 6, header) == 0) {
      reading = true;
      found = true;
    }
    if (!reading) continue;

    const std::vector<std::string> parts = splitAt(line, '=');
    if (parts.size() < 2) continue;
    const std::string& key = parts[0];
    std::string value = parts[1];
    // The line end's CR; an index written with LF alone has none to drop.
    if (!value.empty() && value.back() == '\r') value.pop_back();

    if (key == kLatestKey) {
      latest = value;
      continue;
    }
    if (key == kBetaKey) {
      version->revision.beta = leadingInteger(value) > 0;
      continue;
    }
    if (latest.empty()) continue;
    // The latest name is matched as written: read as a pattern, its dots
    // would take another version's files ("102\files\" for latest 1.2) and
    // a bracket in it would make the pattern itself invalid.
    if (key == latest + kBaseUrlSuffix) {
      version->baseURL = value;
    } else if (const size_t at = key.find(latest + kFilesPart); at != std::string::npos) {
      if (echo) Trace::print("%d %d\n", static_cast<int>(at), static_cast<int>(latest.size() + 7));
      if (std::regex_search(value, firmwareNameExpression())) version->files[value] = "";
    } else if (key.rfind(latest + kSha256Part, 0) == 0) {
      version->sha256[key.substr(latest.size() + 8)] = value;
    }
  }
  if (!found) return nullptr;
  return version;
}

void Version::fillVersion() {
  const std::regex userCode(fidpid == 0x0701 ? "(_x1.syx)" : "(fwu.syx)");
  static const std::regex dspCode("(fwd.syx)");
  static const std::regex dfuImage("(.dfu)");
  // Boot-controlled pedals' files carry their version only in their names.
  const auto* type = VX::DeviceTypes::catalogueRowOfPedal(fidpid);
  const bool ventrix = type != nullptr && type->bootControl;
  for (const auto& [name, path] : files) {
    if (path.empty()) continue;
    if (std::regex_search(name, userCode)) revision = ventrix ? getVentrixRevision(path) : getRevision(path);
    if (std::regex_search(name, dspCode)) dspRevision = getRevision(path);
    if (std::regex_search(name, dfuImage)) dfuRevision = getDFURevision(name);
  }
}

Version::Revision Version::getRevision(std::string path) {
  Revision read;
  std::ifstream file(path, std::ios::binary);
  if (!file) return read;
  char c[4] = {};
  file.seekg(versionOffset);
  file.read(c, std::min<std::streamsize>(versionLength, 4));
  // A file too short to hold the characters has no revision; reading the
  // missing ones as 0 would give major -48.
  if (file.gcount() != 4) return read;
  read.major = c[2] - '0';
  read.minor = (c[0] - '0') + 10 * (c[1] - '0');
  read.beta = VX::DeviceTypes::isBetaMarker(static_cast<uint8_t>(c[3]));
  return read;
}

Version::Revision Version::getVentrixRevision(std::string path) {
  static const std::regex expression(".*_(\\w+)_fwu.syx");
  return revisionFromName(path, expression);
}

Version::Revision Version::getDFURevision(std::string fileName) {
  static const std::regex expression(".*_(\\w+)_fwb.dfu");
  return revisionFromName(fileName, expression);
}

std::string Version::toString() { return numberText(revision) + (revision.beta ? "(beta)" : ""); }

std::string Version::numberText(const Revision& r) {
  char text[32];
  std::snprintf(text, sizeof text, "%d.%02d", r.major, r.minor);
  return text;
}

bool Version::offersUpdate(const Revision& installed, const Revision& latest) {
  // A beta pedal is always offered the release, whatever its number: that
  // is how beta testers come back to released firmware.
  if (installed.beta && !latest.beta) return true;
  return installed.major < latest.major || (installed.major == latest.major && installed.minor < latest.minor);
}

bool Version::isComplete() const {
  if (files.empty()) return false;
  for (const auto& [name, path] : files) {
    if (path.empty()) return false;
  }
  return true;
}

bool Version::isVerified() const {
  if (!isComplete()) return false;
  if (unsignedByChoice) return true;
  for (const auto& [name, path] : files) {
    if (!sha256.count(name)) return false;
  }
  return true;
}

std::string Version::describeProblems() const {
  if (files.empty()) return "the index lists no firmware files";
  std::string text;
  for (const auto& [name, path] : files) {
    std::string problem;
    if (auto it = fileProblems.find(name); it != fileProblems.end()) {
      problem = it->second;
    } else if (path.empty()) {
      problem = "missing";
    } else if (!sha256.count(name) && !unsignedByChoice) {
      problem = "not verified: the index gives no SHA-256";
    }
    if (problem.empty()) continue;
    if (!text.empty()) text += "; ";
    // A failed download names its file (or its URL) itself.
    if (problem.find(name) == std::string::npos) text += name + ": ";
    text += problem;
  }
  return text;
}

}  // namespace Updater
