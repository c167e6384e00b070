#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// USB DFU 1.1 image files: the 16-byte (or longer) suffix at the end, the
// optional vendor prefixes at the start, and ST's DfuSe container that a file
// with bcdDFU 0x011A carries between them.
//
// Suffix, the last bLength bytes of the file, little-endian, in file order:
//   bcdDevice(2) idProduct(2) idVendor(2) bcdDFU(2) "UFD"(3) bLength(1) dwCRC(4)
// dwCRC is the CRC-32 (reflected 0xEDB88320, start 0xFFFFFFFF, no final
// inversion) of every byte of the file but the last four.

// What went wrong with a file or a download, in words that name the place
// and the value ("erase failed at 0x08010000: device status errERASE").
class dfu_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 0: the part must be absent, 1: it is needed, 2: it may be there.
enum suffix_req { NO_SUFFIX = 0, NEEDS_SUFFIX = 1, MAYBE_SUFFIX = 2 };
enum prefix_req { NO_PREFIX = 0, NEEDS_PREFIX = 1, MAYBE_PREFIX = 2 };

enum class prefix_type { none, ti_stellaris, nxp_lpc };

constexpr uint16_t kDfuSeVersion = 0x011A;   // bcdDFU of a DfuSe file and device
constexpr uint16_t kNoId = 0xFFFF;           // suffix field "any"
constexpr size_t kSuffixLength = 16;

struct dfu_file {
  std::string name;                 // path
  std::vector<uint8_t> firmware;    // the whole file
  size_t total = 0;                 // file size
  size_t prefixLength = 0;
  size_t suffixLength = 0;
  prefix_type prefix = prefix_type::none;
  uint32_t tiLoadAddress = 0;        // TI Stellaris prefix: load address

  uint32_t dwCRC = 0;
  uint16_t bcdDFU = 0;
  uint16_t idVendor = kNoId;
  uint16_t idProduct = kNoId;
  uint16_t bcdDevice = kNoId;

  // The bytes between prefix and suffix.
  const uint8_t* payload() const { return firmware.data() + prefixLength; }
  size_t payloadSize() const { return total - prefixLength - suffixLength; }
};

uint32_t crc32_byte(uint32_t crc, uint8_t byte);
uint32_t crc32_bytes(uint32_t crc, const uint8_t* data, size_t length);

// Reads and checks the file; throws dfu_error naming the file and the fault.
// In this program a suffix is needed whenever one may be there (MAYBE_SUFFIX):
// a file without a valid suffix is never downloaded.
void dfu_load_file(dfu_file* file, suffix_req suffix, prefix_req prefix);

// Notes a prefix in the file; non-zero when the file is too short for its
// prefix and suffix.
int probe_prefix(dfu_file* file);

// The DfuSe container, as read from a loaded file's payload (little-endian):
//   file prefix   "DfuSe"(5) bVersion(1, must be 1) DFUImageSize(4) bTargets(1)   11 bytes
//   target prefix "Target"(6) bAlternateSetting(1) bTargetNamed(4)
//                 szTargetName(255) dwTargetSize(4) dwNbElements(4)               274 bytes
//   element       dwElementAddress(4) dwElementSize(4) data(dwElementSize)
struct dfuse_element {
  uint32_t address = 0;
  uint32_t size = 0;
  size_t offset = 0;  // of the data, from the start of the payload
};

struct dfuse_target {
  uint8_t alternateSetting = 0;
  bool named = false;
  std::string name;
  uint32_t targetSize = 0;
  std::vector<dfuse_element> elements;
};

struct dfuse_image {
  uint8_t version = 0;
  uint32_t imageSize = 0;
  std::vector<dfuse_target> targets;
  size_t leftover = 0;  // bytes after the last target
};

constexpr size_t kDfuSePrefix = 11;
constexpr size_t kDfuSeTargetPrefix = 274;
constexpr size_t kDfuSeElementHeader = 8;

// Reads the whole container; throws dfu_error at the first fault, naming it
// and its offset in the payload.
dfuse_image dfuse_parse(const dfu_file& file);
