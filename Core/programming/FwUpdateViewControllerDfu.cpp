#include <exception>

#include "discovery/DeviceInfo.h"
#include "programming/FwUpdateViewController.h"

namespace Updater {

bool FwUpdateViewController::doDFUUpdate(std::vector<uint8_t> esn, DFUData& dfu) {
  beginRun(std::move(esn), false);
  scannerResume();
  device_ = findDeviceByESN(esn_);
  scannerPause();
  if (!device_) {
    errorText_ = "doDFUUpdate: deviceInfo == nullptr ";
    return fail(errorText_);
  }
  commandToDFU(device_, true);
  sleepMs(kDfuLoaderStartMs);
  resetUSBBus();
  int result;
  try {
    result = downloadDFU(dfu.path);
  } catch (const std::exception& e) {
    errorText_ = std::string("doDFUUpdate: ") + e.what();
    fail(errorText_);
    throw;
  }
  if (result != 0) return true;
  const std::string why = !errorText_.empty() ? errorText_ : lastDfuError();
  errorText_ = "doDFUUpdate: DFU downloading was failed ";
  return fail(why.empty() ? errorText_ : errorText_ + "(" + why + ")");
}

int FwUpdateViewController::downloadDFU(std::string fileName) {
  if (fileName.empty()) {
    errorText_ = "downloadDFU: fileName is empty ";
    return 0;
  }
  return FirmwareUpdater::downloadDFU(fileName);
}

}  // namespace Updater
