#include <exception>

#include "DfuEngine.h"
#include "programming/FirmwareUpdater.h"
#include "support/Trace.h"

namespace Updater {

int FirmwareUpdater::downloadDFU(const std::string& path) {
  lastDfuError_.clear();
  if (path.empty()) {
    lastDfuError_ = "no DFU file given";
    return kResultFailed;
  }
  // Cleared once for all attempts: pages erased by a failed attempt stay
  // erased when a later one fails before it reaches the flash.
  dfu_global::memoryWasErased = false;
  for (int attempt = 1; attempt <= kDfuAttempts; ++attempt) {
    int result;
    try {
      result = dfu_main(path.c_str());
    } catch (const std::exception& e) {
      lastDfuError_ = e.what();
      throw;
    }
    if (result == 0) return kResultDone;
    lastDfuError_ = dfu_global::lastError();
    Trace::print("DFU attempt %d of %d failed (%d): %s\n", attempt, kDfuAttempts, result, lastDfuError_.c_str());
  }
  return kResultFailed;
}

}  // namespace Updater
