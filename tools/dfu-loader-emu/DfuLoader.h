#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DfuProtocol.h"
#include "protocol/DeviceTypes.h"

// The USB side of an STM32-class DfuSe loader, without any USB transport:
// descriptors, the DFU state machine (DFU 1.1 with ST's DfuSe commands), and
// a flash model. Control requests go in with the current time; answers come
// out. Not thread-safe: its owner serialises the calls.
namespace DfuEmu {

using Millis = int64_t;

// Misbehaviour a test asks for.
struct LoaderFaults {
  // The first n DFU_GETSTATUS requests after each DfuSe command are stalled.
  int stallStatusAfterCommand = 0;
  // An erase or a write that touches this address ends in dfuERROR with
  // errorStatus (errERASE, errWRITE, errVERIFY, ...).
  std::optional<uint32_t> errorAt;
  uint8_t errorStatus = DFU_STATUS_errERASE;
  // After the first DfuSe command the device answers dfuDNBUSY with a poll
  // time-out of 0 this many times before it carries the command out.
  int stuckBusyPolls = 0;
  // DFU_ABORT is accepted but the state stays as it is.
  bool ignoreAbort = false;
  // DFU_CLRSTATUS is accepted but dfuERROR stays.
  bool ignoreClearStatus = false;
  // Detached from run-time mode, the device never comes back.
  bool noReturnAfterDetach = false;
  // After this many data blocks are written the device is gone, as if pulled
  // off the bus: every request after it stalls. (Taking it off the emulated
  // bus would leave a program in another process waiting for answers that
  // never come, where a real host would be told the device has gone.)
  // reenumerate() brings it back in DFU mode, as plugging it in again would.
  std::optional<uint64_t> goneAfterWrites;
  // Enumerate with these IDs in DFU mode instead of the loader's.
  std::optional<uint16_t> vendor;
  std::optional<uint16_t> product;
};

struct LoaderConfig {
  uint16_t vendor = VX::DeviceTypes::kStmDfuLoader.vendor;  // DFU-mode (loader) IDs
  uint16_t product = VX::DeviceTypes::kStmDfuLoader.product;
  uint16_t runtimeVendor = 0x0483;   // the pedal's application, when it offers DFU
  uint16_t runtimeProduct = 0x5740;
  std::string serial = "3276355E3034";
  std::string layout = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg";
  std::string optionLayout = "@Option Bytes  /0x1FFFC000/01*016 e";  // second alternate setting
  uint16_t transferSize = 2048;      // wTransferSize of the functional descriptor
  bool startInRuntime = false;       // enumerate first as the application with a run-time DFU interface
  // false: a plain DFU 1.1 loader (bcdDFU 0x0110) that writes the blocks one
  // after the other from the start of its flash, erasing each page as the
  // first block reaches it, and needs a USB reset after manifestation.
  bool dfuse = true;
  unsigned manifestMs = 0;           // bwPollTimeout in dfuMANIFEST
  uint8_t startState = DFU_STATE_dfuIDLE;
  uint8_t startStatus = DFU_STATUS_OK;
  // Busy times announced as bwPollTimeout, in milliseconds.
  unsigned eraseMsPer16KiB = 0;      // a page erase, in proportion to the page size
  unsigned writeMsPer2KiB = 0;       // a data block, in proportion to its length (at least 1 ms when not 0)
  unsigned commandMs = 0;            // SET_ADDRESS
  Millis detachMs = 300;             // from DFU_DETACH to the DFU-mode device on the bus
  LoaderFaults faults;
};

// One control request: the 8-byte setup packet and, for OUT requests, its data.
struct Setup {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
};

struct ControlAnswer {
  bool stall = false;
  std::vector<uint8_t> data;  // IN requests: what goes back
};

enum class Mode { Runtime, Dfu, Gone };

// What the loader has done, for tests and figures.
struct LoaderCounters {
  uint64_t controlRequests = 0;
  uint64_t statusRequests = 0;
  uint64_t stalls = 0;
  uint64_t earlyPolls = 0;       // status requests before the announced poll time-out ran out
  uint64_t erases = 0;
  uint64_t writes = 0;
  uint64_t bytesWritten = 0;
  uint64_t busyMs = 0;           // sum of the busy times announced
  uint64_t detaches = 0;
  uint64_t manifests = 0;
  uint64_t claims = 0;
  uint64_t releases = 0;
  std::vector<uint32_t> erasedPages;
  std::vector<uint32_t> setAddresses;
};

class DfuLoader {
 public:
  explicit DfuLoader(LoaderConfig config);

  Mode mode() const { return mode_; }
  uint16_t vendor() const;
  uint16_t product() const;
  // The bytes of the sysfs "descriptors" attribute: device descriptor, then
  // the configuration descriptor with its interfaces.
  std::vector<uint8_t> descriptors() const;

  ControlAnswer control(const Setup& setup, const uint8_t* data, Millis now);
  bool claim(int interface);
  bool release(int interface);
  bool setInterface(int interface, int alt);
  // A USB reset of the device. True when the device leaves the bus (and is
  // to enumerate anew after reenumerateAfter()).
  bool reset(Millis now);

  // Re-enumeration the device has asked for (a detach): when it is due, and
  // whether it comes back at all.
  std::optional<Millis> reenumerateAt() const { return reenumerateAt_; }
  void reenumerate();

  uint8_t state() const { return state_; }
  uint8_t status() const { return status_; }
  const LoaderCounters& counters() const { return counters_; }
  LoaderFaults& faults() { return config_.faults; }
  const LoaderConfig& config() const { return config_; }

  // The flash from flashStart() on. Bytes nobody wrote hold the old firmware's
  // pattern; erased bytes are 0xFF.
  uint32_t flashStart() const { return flashStart_; }
  const std::vector<uint8_t>& flash() const { return flash_; }
  std::vector<uint8_t> read(uint32_t address, size_t length) const;
  std::string flashSha256() const;
  // Set when a host released the DFU interface with the device idle after
  // writing: the end of a download session.
  bool sessionEnded() const { return sessionEnded_; }
  void clearSessionEnded() { sessionEnded_ = false; sessionWrites_ = 0; }

 private:
  struct Pending {
    enum Kind { None, SetAddress, Erase, Write } kind = None;
    uint32_t address = 0;
    std::vector<uint8_t> data;
  };
  struct Segment {
    uint32_t start, end;
    uint32_t page;
    int type;
  };

  ControlAnswer standard(const Setup& s);
  ControlAnswer runtimeRequest(const Setup& s, Millis now);
  ControlAnswer dfuRequest(const Setup& s, const uint8_t* data, Millis now);
  ControlAnswer getStatus(Millis now);
  ControlAnswer download(const Setup& s, const uint8_t* data);
  ControlAnswer stallInto(uint8_t status);
  // Carries the pending operation out; returns the status and its busy time.
  uint8_t execute(unsigned& busyMs);
  const Segment* segmentAt(uint32_t address) const;
  bool touchesFault(uint32_t address, size_t length) const;
  std::vector<uint8_t> statusBytes(unsigned pollMs) const;

  LoaderConfig config_;
  Mode mode_;
  uint8_t state_;
  uint8_t status_;
  int alt_ = 0;
  uint32_t pointer_ = 0;
  Pending pending_;
  Mode next_ = Mode::Dfu;       // what a re-enumeration brings up
  std::vector<bool> erased_;    // plain DFU: pages already erased in this download
  uint8_t opResult_ = DFU_STATUS_OK;
  Millis busyUntil_ = 0;
  int stuckPolls_ = 0;
  bool stuckUsed_ = false;
  int stallsLeft_ = 0;
  std::optional<Millis> reenumerateAt_;
  bool sessionEnded_ = false;
  uint64_t sessionWrites_ = 0;
  std::vector<Segment> segments_;
  uint32_t flashStart_ = 0;
  std::vector<uint8_t> flash_;
  LoaderCounters counters_;
};

const char* modeName(Mode mode);

}  // namespace DfuEmu
