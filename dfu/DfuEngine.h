#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "support/Failure.h"

// The USB DFU 1.1 / DfuSe download engine over libusb-1.0. dfu_main works
// like a one-shot command with fixed settings: download the file to the one
// DFU-capable USB interface present. It blocks the calling thread for the
// whole download (the 5-second detach delay and every bwPollTimeout the
// device asks for included). One download at a time per process.

// Results of dfu_main besides 0 (success), in the style of sysexits.h.
constexpr int DFU_EX_USAGE = 64;     // no transfer size known
constexpr int DFU_EX_IOERR = 74;     // no device, cannot open or claim, a request failed
constexpr int DFU_EX_PROTOCOL = 76;  // stays in run-time mode or keeps a bad status

// Downloads the DFU file at path. 0 on success, otherwise one of the codes
// above (the reason is in dfu_global::lastFailure). Faults of the file and
// several device faults are thrown as dfu_error (see DfuFile.h) with a text
// that names what failed and where. Every way out releases the interface,
// closes the device and ends the libusb context.
int dfu_main(const char* path);

// Whether a device with a DFU interface is on the bus now: one look, no
// retries, nothing opened.
bool dfu_device_present();

// The process-wide progress function: called with the fraction done (0..1)
// of the current phase (erase, download). Safe to set from any thread while
// a download runs.
class DFUProgressController {
 public:
  static DFUProgressController& shared();

  DFUProgressController& operator=(std::function<void(float)> fn);
  void operator()(float value) const;
  explicit operator bool() const;

 private:
  DFUProgressController() = default;
  mutable std::mutex mutex_;
  std::function<void(float)> fn_;  // guarded by mutex_
};

namespace dfu_global {
// True from the moment a device began erasing a page during the current
// download (FirmwareUpdater::downloadDFU clears it before its first attempt):
// a download that fails afterwards has left the pedal without whole firmware.
extern std::atomic<bool> memoryWasErased;

// Why the last dfu_main call did not return 0; nothing failed after a success.
Updater::Failure lastFailure();
}  // namespace dfu_global

// Device matching that outlives a dfu_main call; -1 means any. After a
// run-time device was detached, vendor and product become 0x10000 (matching
// no run-time interface), so that later calls accept DFU-mode interfaces only.
struct dfu_match_settings {
  int vendor = -1;
  int product = -1;
  int vendorDfu = -1;
  int productDfu = -1;
  int configIndex = -1;
  int ifaceIndex = -1;
  int ifaceAltIndex = -1;
  int devnum = -1;
};
dfu_match_settings& dfu_settings();
