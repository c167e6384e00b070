/*
 * Loads a DFU image file into memory and checks it. dfu_load_file reads every byte, recognises the
 * trailing suffix by its signature and CRC-32, lets probe_prefix note a vendor prefix, and then
 * enforces the caller's suffix and prefix requirements. Each fault throws a dfu_error that names
 * the file. dfuse_parse then walks the payload between prefix and suffix as a DfuSe container,
 * bounds-checking every header and element against the bytes left. The CRC table is built at
 * compile time and shared by crc32_byte and crc32_bytes.
 */
#include "DfuFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "support/Trace.h"

namespace {

// Builds the byte-wise lookup table for the reflected polynomial 0xEDB88320: entry i is i shifted
// right eight times, XORing in the polynomial whenever the bit shifted out was 1.
constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
// A constexpr initializer, so the table is complete before any CRC is taken.
constexpr std::array<uint32_t, 256> kCrcTable = makeTable();

// Largest single read(); Linux transfers at most this much at once.
constexpr size_t kReadPiece = 0x7FFFF000;

// Little-endian readers with no bounds of their own; the callers in this file check the buffer
// length before each call.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

std::string hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// Closes the descriptor whether readWhole returns or throws, so an error thrown mid-read does not
// leak it.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Sizes the file by seeking to its end and back, then fills firmware in pieces of at most
// kReadPiece; total is fixed before reading starts.
void readWhole(dfu_file* file) {
  Fd f{::open(file->name.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw dfu_error(file->name + ": cannot open: " + std::strerror(errno));
  const off_t end = ::lseek(f.fd, 0, SEEK_END);
  if (end < 0 || ::lseek(f.fd, 0, SEEK_SET) != 0)
    throw dfu_error(file->name + ": cannot seek: " + std::strerror(errno));
  file->total = static_cast<size_t>(end);
  file->firmware.assign(file->total, 0);
  size_t done = 0;
  while (done < file->total) {
    const size_t piece = std::min(kReadPiece, file->total - done);
    const ssize_t got = ::read(f.fd, file->firmware.data() + done, piece);
    // A read interrupted by a signal is retried, and done is left unchanged.
    if (got < 0 && errno == EINTR) continue;
    // End of file before total bytes, or a read error, stops the load with the offset reached.
    if (got <= 0)
      throw dfu_error(file->name + ": short read at byte " + std::to_string(done) + " of " +
                      std::to_string(file->total));
    done += static_cast<size_t>(got);
  }
}

}  // namespace

// One table step: the low byte of crc XOR the input byte picks the entry, which is XORed with crc
// shifted right by 8. No start value or final inversion is applied here, so callers pass
// 0xFFFFFFFF.
uint32_t crc32_byte(uint32_t crc, uint8_t byte) { return kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8); }

uint32_t crc32_bytes(uint32_t crc, const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) crc = crc32_byte(crc, data[i]);
  return crc;
}

// Resets the prefix fields, then tests the two known layouts in order. A file under 8 bytes is
// reported too short; otherwise the result is 1 when total is less than prefixLength plus
// suffixLength.
int probe_prefix(dfu_file* file) {
  const uint8_t* p = file->firmware.data();
  file->prefixLength = 0;
  file->prefix = prefix_type::none;
  if (file->total < 8) return 1;
  // TI Stellaris: 01 00 <load address / 1024, 16 bits> <length, 32 bits at 4>.
  if (p[0] == 0x01 && p[1] == 0x00 && file->total >= 12 && le32(p + 4) + 8 == file->total - file->suffixLength) {
    file->prefix = prefix_type::ti_stellaris;
    file->prefixLength = 8;
    // The load address is in 1 KiB units: a value of 4 in bytes 2..3 gives 4096.
    file->tiLoadAddress = 1024u * le16(p + 2);
  } else if ((p[0] & 0x3F) == 0x1A && (p[1] & 0x3F) == 0x3F) {
    // NXP LPC, unencrypted image header.
    file->prefix = prefix_type::nxp_lpc;
    // Only the low six bits of the first two bytes are matched; the prefix is then taken as 16
    // bytes.
    file->prefixLength = 16;
  }
  return file->total < file->prefixLength + file->suffixLength ? 1 : 0;
}

// Every field is cleared first, so a dfu_file reused after a failed load keeps nothing from
// before.
void dfu_load_file(dfu_file* file, suffix_req suffix, prefix_req prefix) {
  file->prefixLength = 0;
  file->suffixLength = 0;
  file->prefix = prefix_type::none;
  file->tiLoadAddress = 0;
  file->dwCRC = 0;
  file->bcdDFU = 0;
  file->idVendor = file->idProduct = file->bcdDevice = kNoId;
  file->firmware.clear();
  file->total = 0;

  readWhole(file);

  bool hasSuffix = false;
  std::string missing = "the file is shorter than a DFU suffix (16 bytes)";
  if (file->total >= kSuffixLength) {
    const uint8_t* s = file->firmware.data() + file->total - kSuffixLength;
    // The CRC covers everything but the trailing four-byte dwCRC field, whatever bLength says.
    const uint32_t crc = crc32_bytes(0xFFFFFFFFu, file->firmware.data(), file->total - 4);
    // The signature sits at suffix offsets 8..10. A missing signature or a bad CRC is only kept as
    // text here and is thrown later, only if the caller needs a suffix.
    if (s[8] != 'U' || s[9] != 'F' || s[10] != 'D') {
      missing = "no DFU suffix signature \"UFD\"";
    } else if (le32(s + 12) != crc) {
      missing = "suffix CRC " + hex32(le32(s + 12)) + " does not match the file's CRC " + hex32(crc);
    } else {
      hasSuffix = true;
      file->dwCRC = crc;
      file->bcdDevice = le16(s);
      file->idProduct = le16(s + 2);
      file->idVendor = le16(s + 4);
      file->bcdDFU = le16(s + 6);
      // bLength may exceed 16; it is then the number of bytes taken off the end of the payload.
      const size_t length = s[11];
      if (length < kSuffixLength || length > file->total)
        throw dfu_error(file->name + ": suffix length " + std::to_string(length) + " is not between 16 and the file size");
      file->suffixLength = length;
    }
  }
  // MAYBE_SUFFIX acts like NEEDS_SUFFIX here: only NO_SUFFIX lets a file without a valid suffix
  // through.
  if (!hasSuffix && suffix != NO_SUFFIX) throw dfu_error(file->name + ": " + missing);
  if (hasSuffix && suffix == NO_SUFFIX) throw dfu_error(file->name + ": has a DFU suffix where none is allowed");

  // Runs after the suffix is read, because both the Stellaris length test and the too-short test
  // use suffixLength.
  const bool tooShort = probe_prefix(file) != 0;
  if (prefix == NEEDS_PREFIX && (file->prefix == prefix_type::none || tooShort))
    throw dfu_error(file->name + ": no valid prefix");
  if (prefix == NO_PREFIX && file->prefix != prefix_type::none)
    throw dfu_error(file->name + ": has a prefix where none is allowed");
  // A too-short file with no prefix is refused only when NEEDS_PREFIX was asked for.
  if (tooShort && file->prefix != prefix_type::none)
    throw dfu_error(file->name + ": too short for its prefix and suffix");
}

// Reads the payload in order: the 11-byte file prefix, then for each of bTargets targets a
// 274-byte target prefix followed by its dwNbElements elements. at is the offset of the next
// unread byte and never exceeds size.
dfuse_image dfuse_parse(const dfu_file& file) {
  const uint8_t* data = file.payload();
  const size_t size = file.payloadSize();
  size_t at = 0;
  // Compares n with the bytes left rather than at + n with size, so a huge n cannot overflow the
  // sum.
  auto need = [&](size_t n, const char* what) {
    if (n > size - at)
      throw dfu_error(file.name + ": DfuSe " + what + " at payload offset " + std::to_string(at) + " needs " +
                      std::to_string(n) + " bytes, " + std::to_string(size - at) + " left");
  };

  // 293 is 11 + 274 + 8, room for one target prefix and one element header.
  if (size < kDfuSePrefix + kDfuSeTargetPrefix + kDfuSeElementHeader)
    throw dfu_error(file.name + ": DfuSe payload of " + std::to_string(size) + " bytes is shorter than 293");
  if (std::memcmp(data, "DfuSe", 5) != 0) throw dfu_error(file.name + ": no DfuSe signature at the start of the payload");
  dfuse_image image;
  image.version = data[5];
  if (image.version != 1)
    throw dfu_error(file.name + ": DfuSe version " + std::to_string(image.version) + " (only 1 is known)");
  image.imageSize = le32(data + 6);
  const unsigned targets = data[10];
  at = kDfuSePrefix;

  for (unsigned t = 0; t < targets; ++t) {
    need(kDfuSeTargetPrefix, "target prefix");
    const uint8_t* p = data + at;
    if (std::memcmp(p, "Target", 6) != 0)
      throw dfu_error(file.name + ": no \"Target\" signature at payload offset " + std::to_string(at));
    dfuse_target target;
    target.alternateSetting = p[6];
    target.named = p[7] != 0;
    // The name field need not be terminated: never read past its 255 bytes.
    const char* name = reinterpret_cast<const char*>(p + 11);
    target.name.assign(name, strnlen(name, 255));
    // Field offsets in the target prefix: the name is at 11 (6 + 1 + 4), dwTargetSize at 266 (11 +
    // 255) and dwNbElements at 270.
    target.targetSize = le32(p + 266);
    const uint32_t elements = le32(p + 270);
    at += kDfuSeTargetPrefix;
    for (uint32_t e = 0; e < elements; ++e) {
      need(kDfuSeElementHeader, "element header");
      dfuse_element element;
      element.address = le32(data + at);
      element.size = le32(data + at + 4);
      at += kDfuSeElementHeader;
      // The element size is checked against the remaining bytes before at advances, so offset
      // through offset + size lies inside the payload.
      if (element.size > size - at)
        throw dfu_error(file.name + ": element " + std::to_string(e + 1) + " at " + hex32(element.address) + " claims " +
                        std::to_string(element.size) + " bytes, " + std::to_string(size - at) + " are left");
      element.offset = at;
      at += element.size;
      target.elements.push_back(element);
    }
    image.targets.push_back(std::move(target));
  }
  // Bytes after the last target are counted here and not refused.
  image.leftover = size - at;
  return image;
}
