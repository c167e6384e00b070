/*
 * Test helpers for the DFU tests. TempFolder is a temporary directory that writes named byte files
 * and deletes itself. pattern produces repeatable pseudo-random bytes, and dfuseFile builds a
 * complete DfuSe file with one target. dfuseFile wraps DfuEmu's container in a suffix that carries
 * the given vendor and product IDs.
 */
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "DfuSeWriter.h"

// A folder for the files of one test, removed afterwards.
class TempFolder {
 public:
  // mkdtemp overwrites the XXXXXX in place, which is why the pattern is a writable local array.
  TempFolder() {
    char pattern[] = "/tmp/velorin-dfu-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  // The error_code overload keeps removal failures from throwing out of a destructor.
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }

  // Returns the full path, which the tests pass straight to the loader.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::string path = path_ + "/" + name;
    DfuEmu::writeBytes(path, bytes);
    return path;
  }

 private:
  std::string path_;
};

// Deterministic contents of a given length.
inline std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> v(length);
  // An xorshift32 whose state is a constant mixed with the seed, so a given length and seed give
  // the same bytes in every run; each byte is the low 8 bits of the state.
  uint32_t x = 0x9E3779B9u ^ seed;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

// A DfuSe file for the loader (0483:df11) with one target, alternate setting 0.
inline std::vector<uint8_t> dfuseFile(const std::vector<DfuEmu::ElementSpec>& elements, uint16_t vendor = 0x0483,
                                      uint16_t product = 0xDF11) {
  // Only the element list and the IDs vary; the default IDs are the ones the engine tests' default
  // bed accepts.
  DfuEmu::TargetSpec target;
  target.name = "ST...";
  target.elements = elements;
  DfuEmu::SuffixSpec suffix;
  suffix.idVendor = vendor;
  suffix.idProduct = product;
  return DfuEmu::withSuffix(DfuEmu::dfuseContainer({target}), suffix);
}
