#include <exception>

#include "DfuEngine.h"
#include "programming/FirmwareUpdater.h"
#include "support/Trace.h"

namespace Updater {

int FirmwareUpdater::downloadDFU(const std::string& path) {
  failure_.clear();
  if (path.empty()) {
    failure_ = Failure(Failure::What::File, "no DFU image was given");
    return kResultFailed;
  }
  // Cleared once for all attempts: pages erased by a failed attempt stay
  // erased when a later one fails before it reaches the flash.
  dfu_global::memoryWasErased = false;
  for (int attempt = 1; attempt <= kDfuAttempts; ++attempt) {
    int result;  // dfu_main: 0 is success
    try {
      result = dfu_main(path.c_str());
    } catch (const std::exception& e) {
      failure_ = Failure(Failure::What::Download, e.what());
      throw;
    }
    if (result == 0) return kResultDone;
    failure_ = dfu_global::lastFailure();
    if (!failure_) failure_ = Failure(Failure::What::Download, "the DFU download failed");
    Trace::print("DFU attempt %d of %d failed (%d): %s\n", attempt, kDfuAttempts, result, failure_.text().c_str());
  }
  return kResultFailed;
}

}  // namespace Updater
