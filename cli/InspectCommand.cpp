// velorin-update inspect: what a firmware file holds, without a pedal.
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "CliCommon.h"
#include "Commands.h"
#include "protocol/DeviceTypes.h"
#include "DfuFile.h"
#include "MemorySegments.h"
#include "programming/FileCompatibility.h"
#include "programming/FirmwareFile.h"

namespace {

const char* const kDescription =
    "Shows what firmware files hold. Nothing is sent to any pedal.\n"
    "\n"
    "SysEx files (.syx): the number of messages and their sizes, the kind of code\n"
    "by the file name, the pedal named by bytes 4-6 (family, product, 43), the\n"
    "version the file installs (from its contents, and for family 12 from its\n"
    "name) and, with --type, whether the file is for that pedal.\n"
    "DFU images (.dfu): the DFU suffix (vendor, product, device, DFU version,\n"
    "whether its CRC is right), a vendor prefix, and for DfuSe images the targets\n"
    "(alternate setting, name) and elements (address, size), the loader version\n"
    "in the name (..._BMTU_fwb.dfu) and whether every element lies in writable\n"
    "memory of the loader of pedal 1304.";

const char* const kFooter =
    "Exit status: 0 when every file could be read, 1 when one is malformed or\n"
    "unreadable (the message names what is wrong and where), 64 for bad usage.";

// The memory of the pedal 1304's DFU loader, as it announces it.
constexpr const char* kLoaderLayout = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg";

// An ordered list of fields, printed as "key: value" lines or as JSON.
class Report {
 public:
  // Strings are quoted in JSON by default; the number and boolean overloads pass quoted = false,
  // so their text goes into JSON as a bare literal.
  void add(const std::string& key, const std::string& value, bool quoted = true) {
    fields_.push_back({key, value, quoted, {}});
  }
  void add(const std::string& key, long long value) { add(key, std::to_string(value), false); }
  void addBool(const std::string& key, bool value) { add(key, value ? "true" : "false", false); }
  // For values that are already JSON: json goes in verbatim, and text, when not empty, replaces it
  // in the "key: value" form.
  void addRaw(const std::string& key, const std::string& json, const std::string& text) {
    fields_.push_back({key, json, false, text});
  }

  std::string text() const {
    std::string out;
    // Each field becomes an indented "key: value" line; a raw field's text may hold its own
    // newlines, as the DFU target list does.
    for (const Field& f : fields_) out += "  " + f.key + ": " + (f.text.empty() ? f.value : f.text) + "\n";
    return out;
  }
  std::string json() const {
    std::string out = "{";
    for (size_t i = 0; i < fields_.size(); ++i) {
      const Field& f = fields_[i];
      // Fields keep the order in which they were added.
      out += (i ? "," : "") + quote(f.key) + ":" + (f.quoted ? quote(f.value) : f.value);
    }
    return out + "}";
  }

  static std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (u < 0x20 || u == 0x7F) {
        char e[8];
        std::snprintf(e, sizeof e, "\\u%04X", u);
        out += e;
      } else {
        out += c;
      }
    }
    return out + "\"";
  }

 private:
  // value is the JSON form, quoted or inserted as is depending on quoted; text replaces value only
  // in the plain-text form.
  struct Field {
    std::string key, value;
    bool quoted;
    std::string text;
  };
  std::vector<Field> fields_;
};

// Thrown by the inspect helpers and caught per file in runInspect, so one bad file is reported and
// the rest are still inspected.
struct Failure {
  std::string what;
};

// Lower-case hex padded with zeros to digits places: hex(0x1304, 4) gives "1304" and hex(0xa, 2)
// gives "0a".
std::string hex(unsigned v, int digits) {
  char t[16];
  std::snprintf(t, sizeof t, "%0*x", digits, v);
  return t;
}

// Label for the report's kind field; Unknown breaks out of the switch to the same "unknown" that
// is returned after it.
const char* kindName(Updater::TypeOfCode t) {
  using Updater::TypeOfCode;
  switch (t) {
    case TypeOfCode::Fwu: return "user code (fwu)";
    case TypeOfCode::Fwd: return "DSP code (fwd)";
    case TypeOfCode::X: return "numbered user code (x)";
    case TypeOfCode::Fwb: return "boot code (fwb)";
    case TypeOfCode::Cab: return "cabinet (cab)";
    case TypeOfCode::Rev: return "reverb (rev)";
    case TypeOfCode::Fprst: return "factory presets (fprst)";
    case TypeOfCode::Unknown: break;
  }
  return "unknown";
}

// Four version characters: beta marker, major, tens, units.
// Its user-code files carry their version only in their names.
bool bootControlled(uint8_t fid, uint8_t pid) {
  // Looks the pedal up by fid and pid combined, so fid 0x13 and pid 0x04 give 0x1304; a pedal
  // missing from the catalogue counts as not boot-controlled.
  const auto* type = VX::DeviceTypes::catalogueRowOfPedal(static_cast<uint32_t>(fid) << 8 | pid);
  return type != nullptr && type->bootControl;
}

std::optional<std::string> versionOf(char beta, char major, char tens, char units) {
  // The three number places must be ASCII digits, so '1','2','5' give "1.25" and anything else
  // gives nullopt. The beta place may hold any character and adds "(beta)" only when it is a beta
  // marker.
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(major) || !digit(tens) || !digit(units)) return std::nullopt;
  std::string v{major, '.', tens, units};
  if (VX::DeviceTypes::isBetaMarker(static_cast<uint8_t>(beta))) v += "(beta)";
  return v;
}

// "<stem>_<BMTU>_<suffix>": the version in a repository file name.
std::optional<std::string> versionFromName(const std::string& path, const std::string& suffix) {
  // Keeps what follows the last slash or backslash; with neither, find_last_of returns npos, and
  // npos + 1 wraps to 0, which keeps the whole path.
  const std::string name = path.substr(path.find_last_of("/\\") + 1);
  std::smatch m;
  // The greedy .* makes the group the last underscore-delimited word before the suffix, and that
  // word must be exactly four characters long. For example "pedal_X125_fwu.syx" yields X, 1, 2 and
  // 5: version 1.25, plus (beta) when X is a beta marker.
  if (!std::regex_search(name, m, std::regex(".*_(\\w+)_" + suffix)) || m[1].length() != 4) return std::nullopt;
  const std::string g = m[1];
  return versionOf(g[0], g[1], g[2], g[3]);
}

std::optional<uint16_t> parseType(const std::string& text) {
  // Exactly four hex digits are read in base 16, so "1304" is 0x1304. A four-letter name made only
  // of hex letters is read as a number too.
  if (text.size() == 4 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
    return static_cast<uint16_t>(std::stoul(text, nullptr, 16));
  const VX::DeviceType type = VX::DeviceTypes::createPedalTypeBy(text);
  if (type == VX::NoDeviceType) return std::nullopt;
  const uint32_t fidpid = VX::DeviceTypes::FidPidFromType(type);
  // A type the catalogue knows but that has fid/pid 0 is rejected the same way as an unknown name.
  if (fidpid == 0) return std::nullopt;
  return static_cast<uint16_t>(fidpid);
}

void inspectSyx(const std::string& path, const std::vector<uint8_t>& bytes, const std::optional<uint16_t>& type,
                Report& r) {
  // splitOnStatus cuts the file into messages; sysexProblem's text, if there is one, becomes the
  // file's error.
  const Updater::MidiMessages messages = Updater::splitOnStatus(bytes);
  if (std::string problem = cli::sysexProblem(messages); !problem.empty()) throw Failure{problem};
  // offset sums the message sizes and ends as the total byte count. smallest starts at SIZE_MAX so
  // that the first message always replaces it.
  size_t offset = 0, smallest = SIZE_MAX, largest = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const MidiBytes& m = messages[i];
    smallest = std::min(smallest, m.size());
    largest = std::max(largest, m.size());
    offset += m.size();
  }
  r.add("format", "SysEx");
  r.add("messages", static_cast<long long>(messages.size()));
  r.add("smallest_message", static_cast<long long>(smallest));
  r.add("largest_message", static_cast<long long>(largest));
  r.add("bytes", static_cast<long long>(offset));
  r.add("kind", kindName(Updater::typeFromFilename(path)));
  const MidiBytes& first = messages.front();
  // The target is reported only when byte 6 of the first message is 0x43; bytes 4 and 5 then give
  // it, so 13 04 gives "1304". Otherwise the target is empty.
  if (first.size() >= 7 && first[6] == 0x43) {
    r.add("target", hex(first[4], 2) + hex(first[5], 2));
  } else {
    r.add("target", "");
  }
  std::optional<std::string> contents;
  // The version is read from bytes 11 to 14 of the whole file, in reverse: byte 14 is the beta
  // place, 13 the major digit, 12 the tens and 11 the units. A file shorter than 15 bytes gets an
  // empty version.
  if (bytes.size() >= 15)
    contents = versionOf(static_cast<char>(bytes[14]), static_cast<char>(bytes[13]), static_cast<char>(bytes[12]),
                         static_cast<char>(bytes[11]));
  r.add("version", contents.value_or(""));
  // Only a pedal whose catalogue row has bootControl gets a version from a file name ending in
  // fwu.syx.
  if (first.size() >= 6 && bootControlled(first[4], first[5])) r.add("version_from_name", versionFromName(path, "fwu.syx").value_or(""));
  if (type) {
    // --type is split into its high byte and low byte, so 0x1304 becomes 0x13 and 0x04. The
    // verdict's three cases map to yes, no and unknown.
    const auto verdict = Updater::checkFileCompatibility(path, static_cast<uint8_t>(*type >> 8),
                                                         static_cast<uint8_t>(*type & 0xFF));
    const char* fits = verdict == Updater::FileVerdict::Matches    ? "yes"
                       : verdict == Updater::FileVerdict::Mismatch ? "no: made for another pedal"
                                                                   : "unknown: the file names no pedal";
    r.add("fits_" + hex(*type, 4), fits);
  }
}

// First element that is not wholly in writable memory of the layout, or none.
std::optional<std::string> outsideLayout(const dfuse_image& image) {
  // parse_memory_layout builds the segment list that free_segment_list releases below; problem is
  // returned only after that.
  memsegment* layout = parse_memory_layout(kLoaderLayout);
  std::optional<std::string> problem;
  for (const dfuse_target& t : image.targets) {
    for (const dfuse_element& e : t.elements) {
      // The end is computed in 64 bits, so an element near the top of the 32-bit address space
      // cannot wrap to a small end.
      const unsigned long long end = static_cast<unsigned long long>(e.address) + e.size;
      // Walks the element one segment at a time. A writable segment moves a to the byte after its
      // end, so a segment ending at 0x08003FFF moves it to 0x08004000. The first address with no
      // segment, or with a segment that is not writable, sets problem. That stops this loop and
      // every later one, so only the first such address is reported.
      for (unsigned long long a = e.address; a < end && !problem;) {
        memsegment* s = find_segment(layout, static_cast<unsigned>(a));
        if (!s || !(s->memtype & DFUSE_WRITEABLE)) {
          problem = "element at 0x" + hex(e.address, 8) + ": 0x" + hex(static_cast<unsigned>(a), 8) +
                    " is not in the loader's writable flash";
        } else {
          a = static_cast<unsigned long long>(s->end) + 1;
        }
      }
    }
  }
  free_segment_list(layout);
  return problem;
}

void inspectDfu(const std::string& path, const std::vector<uint8_t>& b, Report& r) {
  r.add("format", "DFU");
  // Apart from the flags, dfu_load_file gets only this dfu_file, so its name is set before the
  // call.
  dfu_file file;
  file.name = path;
  {
    // The suffix as it stands, also when its CRC is wrong.
    if (b.size() >= kSuffixLength && std::memcmp(&b[b.size() - 8], "UFD", 3) == 0) {
      // The fields are read straight from the bytes, little-endian: device at 0, product at 2,
      // vendor at 4, DFU version at 6 and the stored CRC at 12 to 15. They are reported even if
      // loading rejects the file later.
      const uint8_t* s = &b[b.size() - kSuffixLength];
      auto le16 = [](const uint8_t* p) { return static_cast<unsigned>(p[0] | p[1] << 8); };
      const uint32_t stored = static_cast<uint32_t>(s[12] | s[13] << 8 | s[14] << 16) | static_cast<uint32_t>(s[15]) << 24;
      r.add("vendor", hex(le16(s + 4), 4));
      r.add("product", hex(le16(s + 2), 4));
      r.add("device", hex(le16(s), 4));
      r.add("dfu_version", hex(le16(s + 6), 4));
      // The CRC is recomputed from 0xFFFFFFFF over every byte but the last four; a mismatch is
      // only reported as bad.
      r.add("crc", crc32_bytes(0xFFFFFFFFu, b.data(), b.size() - 4) == stored ? "good" : "bad");
    }
  }
  try {
    // A dfu_error from loading, or from the DfuSe parse below, becomes the file's Failure, which
    // keeps the suffix fields already added.
    dfu_load_file(&file, MAYBE_SUFFIX, MAYBE_PREFIX);
  } catch (const dfu_error& e) {
    throw Failure{e.what()};
  }
  r.add("prefix", file.prefix == prefix_type::ti_stellaris ? "TI Stellaris"
                  : file.prefix == prefix_type::nxp_lpc     ? "NXP LPC"
                                                            : "none");
  // Only DfuSe images, whose bcdDFU equals kDfuSeVersion, have targets and elements. Any other
  // image reports its payload size and returns without the loader check.
  if (file.bcdDFU != kDfuSeVersion) {
    r.add("payload_bytes", static_cast<long long>(file.payloadSize()));
    return;
  }
  dfuse_image image;
  try {
    image = dfuse_parse(file);
  } catch (const dfu_error& e) {
    throw Failure{e.what()};
  }
  // json and text are built side by side so both output forms list the same targets; json.size() >
  // 1 means an object already follows the opening bracket.
  std::string json = "[", text;
  for (const dfuse_target& t : image.targets) {
    json += (json.size() > 1 ? "," : "") + std::string("{\"alternate_setting\":") + std::to_string(t.alternateSetting) +
            ",\"name\":" + Report::quote(t.named ? t.name : "") + ",\"elements\":[";
    text += "\n    alternate setting " + std::to_string(t.alternateSetting) + (t.named ? " \"" + t.name + "\"" : "");
    for (size_t i = 0; i < t.elements.size(); ++i) {
      const dfuse_element& e = t.elements[i];
      json += (i ? "," : "") + std::string("{\"address\":\"0x") + hex(e.address, 8) + "\",\"size\":" + std::to_string(e.size) + "}";
      text += "\n      element 0x" + hex(e.address, 8) + ", " + std::to_string(e.size) + " bytes";
    }
    json += "]}";
  }
  r.addRaw("targets", json + "]", text);
  r.add("version_from_name", versionFromName(path, "fwb.dfu").value_or(""));
  const auto problem = outsideLayout(image);
  // Either "yes", or "no: " followed by the first address outside the writable memory.
  r.add("fits_1304_loader", problem ? "no: " + *problem : "yes");
}

}  // namespace

int runInspect(const std::vector<std::string>& args) {
  CLI::App app(kDescription, "velorin-update inspect");
  bool json = false;
  std::optional<uint16_t> type;
  std::vector<std::string> files;
  app.add_flag("--json", json, "one JSON array, an object per file");
  // --type is parsed as CLI11 reads it; throwing ValidationError turns a bad value into a usage
  // error before any file is read.
  app.add_option_function<std::string>(
         "--type",
         [&type](const std::string& text) {
           type = parseType(text);
           if (!type) throw CLI::ValidationError("--type", "needs a fid/pid (1304) or a pedal name, not '" + text + "'");
         },
         "the pedal to check .syx files against: fid/pid (1304) or name")
      ->type_name("TYPE");
  // required() makes a run without files a usage error.
  app.add_option("FILE", files, "the files to show")->required();
  cli::TraceOptions trace;
  cli::addTraceOptions(app, trace);
  app.footer(kFooter);
  if (const auto exit = cli::parseArguments(app, args)) return *exit;
  if (!cli::applyTrace(trace)) return ExitUsage;

  int status = ExitOk;
  // Output is collected for every file and written once at the end; with --json it forms a single
  // array.
  std::string out = json ? "[" : "";
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i];
    Report r;
    r.add("file", path);
    std::string error;
    try {
      std::vector<uint8_t> bytes;
      if (std::string problem = cli::readUserFile(path, bytes); !problem.empty()) throw Failure{problem};
      // The format depends only on a lower-case .dfu ending; every other file is inspected as
      // SysEx.
      const bool dfu = path.size() >= 4 && path.compare(path.size() - 4, 4, ".dfu") == 0;
      if (dfu)
        inspectDfu(path, bytes, r);
      else
        inspectSyx(path, bytes, type, r);
    } catch (const Failure& f) {
      error = f.what;
      // The file's name is said once.
      if (error.rfind(path + ": ", 0) == 0) error.erase(0, path.size() + 2);
    }
    // A failed file is still printed, with the fields gathered before the failure plus an error
    // field. The status becomes 1, and the loop goes on.
    if (!error.empty()) {
      std::fprintf(stderr, "velorin-update inspect: %s: %s\n", cli::shownPath(path).c_str(), error.c_str());
      r.add("error", error);
      status = ExitFailure;
    }
    // JSON objects after the first are preceded by ",\n "; the text form puts each report under
    // its path, as in "x.syx\n  file: x.syx\n  format: SysEx".
    out += json ? (i ? ",\n " : "\n ") + r.json() : path + "\n" + r.text();
  }
  if (json) out += "\n]\n";
  std::fputs(out.c_str(), stdout);
  return status;
}
