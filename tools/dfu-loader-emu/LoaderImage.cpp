/*
 * Produces and recognises the synthetic loader image. loaderImageFile fills a body with
 * pseudo-random bytes from a seed, puts the 16-byte header in front and wraps the result as a
 * one-target DfuSe file with a suffix carrying the loader's IDs. loaderImageName derives the file
 * name from the version. readLoaderImage checks the header and CRC of bytes read back from flash
 * and returns the version they carry.
 */
#include "LoaderImage.h"

#include <cstring>

#include "DfuFile.h"
#include "DfuSeWriter.h"

namespace DfuEmu {

std::vector<uint8_t> loaderImageFile(const LoaderVersion& version, uint32_t size, uint64_t seed) {
  // A size below the header is raised to it, which leaves an empty body.
  if (size < kLoaderHeader) size = kLoaderHeader;
  std::vector<uint8_t> body(size - kLoaderHeader);
  // Xorshift state: the same seed always gives the same body, and seed 0 starts from 1.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint8_t& b : body) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  const uint32_t length = static_cast<uint32_t>(body.size());
  const uint32_t crc = ~crc32_bytes(0xFFFFFFFFu, body.data(), body.size());
  // The minor version is stored low byte first in two bytes; beta and major take one byte each.
  std::vector<uint8_t> element{'V', 'L', 'D', 'R', static_cast<uint8_t>(version.beta ? 1 : 0),
                               static_cast<uint8_t>(version.major), static_cast<uint8_t>(version.minor),
                               static_cast<uint8_t>(version.minor >> 8)};
  for (uint32_t v : {length, crc})
    for (int i = 0; i < 4; ++i) element.push_back(static_cast<uint8_t>(v >> (8 * i)));
  element.insert(element.end(), body.begin(), body.end());

  TargetSpec target;
  target.name = "Loader";
  target.elements = {{kLoaderImageAddress, element}};
  SuffixSpec suffix;
  suffix.idVendor = kLoaderVendor;
  suffix.idProduct = kLoaderProduct;
  return withSuffix(dfuseContainer({target}), suffix);
}

std::string loaderImageName(const std::string& stem, const LoaderVersion& v) {
  char code[8];
  // The version becomes four digits: beta false, major 1, minor 25 gives "0125", and beta true,
  // major 2, minor 7 gives "9207".
  std::snprintf(code, sizeof code, "%c%d%d%d", v.beta ? '9' : '0', v.major % 10, (v.minor / 10) % 10, v.minor % 10);
  return stem + "_" + code + "_fwb.dfu";
}

std::optional<LoaderVersion> readLoaderImage(const std::vector<uint8_t>& flash) {
  if (flash.size() < kLoaderHeader || std::memcmp(flash.data(), "VLDR", 4) != 0) return std::nullopt;
  auto le32 = [&flash](size_t at) {
    return static_cast<uint32_t>(flash[at] | flash[at + 1] << 8 | flash[at + 2] << 16) |
           static_cast<uint32_t>(flash[at + 3]) << 24;
  };
  const uint32_t length = le32(8);
  // flash.size() is at least the header here, so the subtraction cannot wrap, and a length running
  // past the flash is rejected.
  if (length > flash.size() - kLoaderHeader) return std::nullopt;
  // Recomputes the same expression the writer stored at offset 12.
  if (~crc32_bytes(0xFFFFFFFFu, flash.data() + kLoaderHeader, length) != le32(12)) return std::nullopt;
  LoaderVersion v;
  v.beta = flash[4] != 0;
  v.major = flash[5];
  v.minor = flash[6] | flash[7] << 8;
  return v;
}

}  // namespace DfuEmu
