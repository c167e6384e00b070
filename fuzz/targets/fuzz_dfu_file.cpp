// DFU image files: the suffix with its CRC, the vendor prefixes, and the walk
// through a DfuSe container's targets and elements.
//
// Input: <options> then the file. Options bit 0: write the right CRC into
// the last four bytes (so that the walk behind the CRC check is reached);
// bits 1-2: suffix rule (0 none, 1 needed, 2 optional); bits 3-4: prefix rule.
#include "DfuFile.h"
#include "FuzzSupport.h"

namespace {

fuzz::MemoryFile& file() {
  static fuzz::MemoryFile f({"image.dfu"});
  return f;
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void checkLoaded(const dfu_file& f, const std::vector<uint8_t>& bytes) {
  FUZZ_CHECK(f.total == bytes.size());
  FUZZ_CHECK(f.firmware == bytes);
  FUZZ_CHECK(f.prefixLength + f.suffixLength <= f.total);
  FUZZ_CHECK(f.payloadSize() == f.total - f.prefixLength - f.suffixLength);
  if (f.suffixLength > 0) {
    FUZZ_CHECK(f.suffixLength >= kSuffixLength);
    const uint8_t* s = bytes.data() + bytes.size() - kSuffixLength;
    FUZZ_CHECK(s[8] == 'U' && s[9] == 'F' && s[10] == 'D');
    FUZZ_CHECK(le32(s + 12) == crc32_bytes(0xFFFFFFFFu, bytes.data(), bytes.size() - 4));
    FUZZ_CHECK(f.dwCRC == le32(s + 12));
  }
}

void checkImage(const dfu_file& f, const dfuse_image& image) {
  FUZZ_CHECK(image.version == 1);
  // Elements follow each other inside the payload, in order, and the
  // leftover is what comes after the last one.
  size_t end = kDfuSePrefix;
  for (const dfuse_target& target : image.targets) {
    FUZZ_CHECK(target.name.size() <= 255);
    end += kDfuSeTargetPrefix;
    for (const dfuse_element& element : target.elements) {
      FUZZ_CHECK(element.offset == end + kDfuSeElementHeader);
      FUZZ_CHECK(element.offset + element.size <= f.payloadSize());
      end = element.offset + element.size;
    }
  }
  FUZZ_CHECK(end + image.leftover == f.payloadSize());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietTrace();
  file();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  std::vector<uint8_t> bytes(data + 1, data + size);
  if ((options & 1) && bytes.size() >= kSuffixLength) {
    const uint32_t crc = crc32_bytes(0xFFFFFFFFu, bytes.data(), bytes.size() - 4);
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
  file().write(bytes.data(), bytes.size());

  dfu_file f;
  f.name = file().path("image.dfu");
  const auto suffix = static_cast<suffix_req>((options >> 1) % 3);
  const auto prefix = static_cast<prefix_req>((options >> 3) % 3);
  try {
    dfu_load_file(&f, suffix, prefix);
  } catch (const dfu_error& e) {
    FUZZ_CHECK(std::string(e.what()).find(f.name) == 0);
    return 0;
  }
  checkLoaded(f, bytes);
  if (suffix == NEEDS_SUFFIX) FUZZ_CHECK(f.suffixLength > 0);
  if (suffix == NO_SUFFIX) FUZZ_CHECK(f.suffixLength == 0);
  if (prefix == NO_PREFIX) FUZZ_CHECK(f.prefix == prefix_type::none);

  try {
    checkImage(f, dfuse_parse(f));
  } catch (const dfu_error& e) {
    FUZZ_CHECK(std::string(e.what()).find(f.name) == 0);
  }
  return 0;
}
