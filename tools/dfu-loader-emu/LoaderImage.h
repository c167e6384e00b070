#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/DeviceTypes.h"

// The synthetic loader images of a simulated pedal with a DFU loader: a DfuSe file
// with one element at the start of the loader's flash whose first 16 bytes
// say what it is (little-endian):
//   "VLDR"(4) beta(1: 0 or 1) major(1) minor(2) body length(4) CRC-32 of the body(4)
// The emulated loader reads this header back from its flash when a download
// session ends; a header whose CRC matches the body makes the pedal start
// with that loader version.
namespace DfuEmu {

constexpr uint32_t kLoaderImageAddress = 0x08000000;
constexpr uint16_t kLoaderVendor = VX::DeviceTypes::kStmDfuLoader.vendor;
constexpr uint16_t kLoaderProduct = VX::DeviceTypes::kStmDfuLoader.product;
constexpr size_t kLoaderHeader = 16;

struct LoaderVersion {
  int major = 0;
  int minor = 0;
  bool beta = false;
  bool operator==(const LoaderVersion&) const = default;
};

// The whole .dfu file: header and body of `size` bytes in all.
std::vector<uint8_t> loaderImageFile(const LoaderVersion& version, uint32_t size, uint64_t seed);
// The name the repository gives it: stem + "_" + beta marker, major, tens,
// units + "_fwb.dfu" ("Brenno_0125_fwb.dfu").
std::string loaderImageName(const std::string& stem, const LoaderVersion& version);
// The version of a complete image at the start of flash, if there is one.
std::optional<LoaderVersion> readLoaderImage(const std::vector<uint8_t>& flashFromStart);

}  // namespace DfuEmu
