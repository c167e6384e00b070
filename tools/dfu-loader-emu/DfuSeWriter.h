#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes DFU image files: a DfuSe container (layout in dfu/DfuFile.h)
// and the DFU suffix with its CRC. For tests, the simulator's firmware tool
// and the benchmark.
namespace DfuEmu {

struct ElementSpec {
  uint32_t address = 0;
  std::vector<uint8_t> data;
};

struct TargetSpec {
  uint8_t alternateSetting = 0;
  std::string name;  // empty: no name
  std::vector<ElementSpec> elements;
};

// The container (file prefix, targets, elements); version is bVersion.
std::vector<uint8_t> dfuseContainer(const std::vector<TargetSpec>& targets, uint8_t version = 1);

struct SuffixSpec {
  uint16_t bcdDevice = 0xFFFF;
  uint16_t idProduct = 0xFFFF;
  uint16_t idVendor = 0xFFFF;
  uint16_t bcdDFU = 0x011A;
  uint8_t bLength = 16;  // > 16: the extra bytes go before the standard sixteen
  bool goodCrc = true;
};

// payload followed by the suffix.
std::vector<uint8_t> withSuffix(std::vector<uint8_t> payload, const SuffixSpec& suffix);

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace DfuEmu
