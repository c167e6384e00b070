/*
 * Builds DfuSe image bytes, appends a DFU suffix and writes byte buffers to files. dfuseContainer
 * lays out the file prefix, then, for each target, a target prefix followed by its elements, all
 * little-endian. It patches the image size only after the whole buffer exists. withSuffix takes
 * that buffer, or any payload, and appends the suffix fields and a CRC computed over everything
 * before the CRC.
 */
#include "DfuSeWriter.h"

#include <fstream>

#include "DfuFile.h"

namespace DfuEmu {
namespace {

// Appends x low byte first, so 0x11223344 becomes 44 33 22 11.
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> dfuseContainer(const std::vector<TargetSpec>& targets, uint8_t version) {
  std::vector<uint8_t> out{'D', 'f', 'u', 'S', 'e', version};
  // The size counts the whole container, this prefix included, and is written into bytes 6 to 9
  // once the buffer is complete.
  put32(out, 0);  // image size, filled in below
  out.push_back(static_cast<uint8_t>(targets.size()));
  for (const TargetSpec& t : targets) {
    const char* sig = "Target";
    out.insert(out.end(), sig, sig + 6);
    out.push_back(t.alternateSetting);
    // The flag is 1 when the target has a name and 0 otherwise; the name field below is always 255
    // bytes, zero-padded, with longer names cut off.
    put32(out, t.name.empty() ? 0 : 1);
    std::vector<uint8_t> name(255, 0);
    for (size_t i = 0; i < t.name.size() && i < name.size(); ++i) name[i] = static_cast<uint8_t>(t.name[i]);
    out.insert(out.end(), name.begin(), name.end());
    uint32_t size = 0;
    // Each element counts its 8-byte address and size header plus its data, so elements of 100 and
    // 28 bytes give 144.
    for (const ElementSpec& e : t.elements) size += 8 + static_cast<uint32_t>(e.data.size());
    put32(out, size);
    put32(out, static_cast<uint32_t>(t.elements.size()));
    for (const ElementSpec& e : t.elements) {
      put32(out, e.address);
      put32(out, static_cast<uint32_t>(e.data.size()));
      out.insert(out.end(), e.data.begin(), e.data.end());
    }
  }
  const uint32_t total = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[6 + static_cast<size_t>(i)] = static_cast<uint8_t>(total >> (8 * i));
  return out;
}

std::vector<uint8_t> withSuffix(std::vector<uint8_t> out, const SuffixSpec& s) {
  // With bLength 20, four zero bytes come before the standard sixteen.
  for (int i = 16; i < s.bLength; ++i) out.push_back(0);
  auto put16 = [&out](uint16_t x) {
    out.push_back(static_cast<uint8_t>(x));
    out.push_back(static_cast<uint8_t>(x >> 8));
  };
  put16(s.bcdDevice);
  put16(s.idProduct);
  put16(s.idVendor);
  put16(s.bcdDFU);
  out.insert(out.end(), {'U', 'F', 'D', s.bLength});
  // The CRC covers the payload and every suffix byte written so far.
  uint32_t crc = crc32_bytes(0xFFFFFFFFu, out.data(), out.size());
  // The fixed mask makes the CRC mismatch, for tests of rejected files.
  if (!s.goodCrc) crc ^= 0x5A5A5A5Au;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return out;
}

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

}  // namespace DfuEmu
