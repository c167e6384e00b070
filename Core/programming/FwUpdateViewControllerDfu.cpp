/*
 * Finds the pedal by its ESN while the scanner runs, then pauses the scanner, sends the pedal to
 * its USB DFU loader, resets the bus and downloads the image; every failure goes through fail(),
 * and a thrown error is recorded before it is rethrown.
 */
#include <exception>

#include "discovery/DeviceInfo.h"
#include "programming/FwUpdateViewController.h"
#include "support/Trace.h"

namespace Updater {

bool FwUpdateViewController::doDFUUpdate(std::vector<uint8_t> esn, DFUData& dfu) {
  beginRun(std::move(esn), false);
  scannerResume();
  // esn was moved into beginRun, so the search must use esn_.
  device_ = findDeviceByESN(esn_);
  scannerPause();
  if (!device_) {
    Trace::print("doDFUUpdate: deviceInfo == nullptr \n");
    return fail(Failure(Failure::What::Pedal, "the pedal was not found"));
  }
  // The download's failures are those of the USB loader the pedal became,
  // which the engine names itself.
  commandToDFU(device_, true);
  // Gives the loader time to appear on the bus before the reset.
  sleepMs(kDfuLoaderStartMs);
  resetUSBBus();
  int result;  // downloadDFU: 0 is failure
  try {
    result = downloadDFU(dfu.path);
  } catch (const std::exception& e) {
    // A failure the engine already recorded is kept over the exception's text.
    fail(failure_ ? failure_ : Failure(Failure::What::Download, e.what()));
    throw;
  }
  if (result != 0) return true;
  Trace::print("doDFUUpdate: DFU downloading was failed \n");
  return fail(failure_ ? failure_ : Failure(Failure::What::Download, "the DFU download failed"));
}

int FwUpdateViewController::downloadDFU(std::string fileName) {
  // An empty name records a File failure, which doDFUUpdate then reports.
  if (fileName.empty()) {
    Trace::print("downloadDFU: fileName is empty \n");
    failure_ = Failure(Failure::What::File, "no DFU image was given");
    return 0;
  }
  return FirmwareUpdater::downloadDFU(fileName);
}

}  // namespace Updater
