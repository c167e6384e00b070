/*
 * Flashes a firmware file into a USB DFU device through libusb, for both plain DFU and DfuSe
 * devices. dfu_main clears the recorded failure and calls run. run loads and checks the file,
 * probes the bus into a linked list of DfuInterface records owned by a UsbSession, detaches a
 * run-time device into DFU mode when needed, claims and settles the interface, then hands over to
 * dfuse_do_dnload or dfuload_do_dnload. Failures are kept in a mutex-guarded process-wide Failure
 * that dfu_global::lastFailure copies out; DfuSe and file errors travel as dfu_error exceptions up
 * to dfu_main. Progress goes to Trace and to the shared DFUProgressController callback.
 */
#include "DfuEngine.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "DfuFile.h"
#include "DfuProtocol.h"
#include "MemorySegments.h"
#include "platform/USBBusManager.h"
#include "support/Trace.h"

namespace {

// ---- settings and process-wide state -------------------------------------------------

constexpr int kProbeRetries = 10;          // probes after the first
constexpr int kProbeRetryPauseMs = 100;    // after each bus reset
constexpr int kDetachTimeoutMs = 1000;     // wValue of DFU_DETACH
constexpr int kDetachDelayS = 5;           // for the device to come back in DFU mode
constexpr int kManifestPollS = 1;
constexpr int kStallRetries = 3;           // stalled status requests after a special command
constexpr int kZeroPollLimit = 100;        // dfuDNBUSY answers with no poll time-out
// Rounds of abort / clear status before a download, after which a device that
// still is not idle is given up on (it would otherwise be asked for ever).
constexpr int kIdleRounds = 8;
// One above the largest 16-bit ID, so matches() never accepts it for any vendor or product value.
// detachToDfu uses it to shut run-time interfaces out of the probe after a detach.
constexpr int kMatchNothing = 0x10000;

// Guards gLastFailure, which setLastError writes and dfu_global::lastFailure copies, so a reader
// always gets a whole Failure.
std::mutex gErrorMutex;
Updater::Failure gLastFailure;  // guarded by gErrorMutex

// An empty reason: nothing failed.
void setLastError(const std::string& reason, const std::string& value = {},
                  Updater::Failure::What what = Updater::Failure::What::Download) {
  std::lock_guard<std::mutex> lock(gErrorMutex);
  // dfu_main passes an empty reason at the start of each attempt, so a failure from an earlier
  // attempt is never reported for a new one.
  gLastFailure = reason.empty() ? Updater::Failure() : Updater::Failure(what, reason, value);
}

// Records the reason, prints it and returns the code, so callers can write return fail(...).
// DFU_EX_IOERR is filed as a Connection failure and every other code as a Download failure.
int fail(int code, const std::string& reason) {
  setLastError(reason, {}, code == DFU_EX_IOERR ? Updater::Failure::What::Connection : Updater::Failure::What::Download);
  Trace::print("%s\n", reason.c_str());
  return code;
}

// The page a DfuSe erase last started on, kept across one download so that a
// page is erased once even when several chunks lie in it.
unsigned gLastErasedPage = 1;  // never a page start

// Eight hex digits after 0x, e.g. 0x8000000 gives "0x08000000". The 16-byte buffer holds those 10
// characters and the terminator.
std::string hex32(unsigned v) {
  char t[16];
  std::snprintf(t, sizeof t, "0x%08x", v);
  return t;
}

// Both IDs are masked to 16 bits and printed as four hex digits each, e.g. (0x1234, 0xabcd) gives
// "1234:abcd".
std::string ids(unsigned vendor, unsigned product) {
  char t[16];
  std::snprintf(t, sizeof t, "%04x:%04x", vendor & 0xFFFF, product & 0xFFFF);
  return t;
}

void sleepMs(unsigned ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- interface records ---------------------------------------------------------------

constexpr unsigned kIfaceInDfuMode = 0x0001;  // the interface is in DFU mode
constexpr unsigned kIfaceHasAlternates = 0x0002;  // it has more than one alternate setting

// One DFU-class alternate setting found by probing, with the device's IDs and strings copied in.
// Records form a singly linked list through next, in probe order. Records of one device may share
// dev_handle, and dev holds a libusb reference that freeList drops.
struct DfuInterface {
  dfu_functional_descriptor func_dfu{};
  uint16_t quirks = 0;
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t bcdDevice = 0;
  uint8_t configuration = 0;
  uint8_t interface = 0;
  uint8_t altsetting = 0;
  uint8_t devnum = 0;
  uint8_t busnum = 0;
  // The interface string, or "UNKNOWN" when there is none; on the DfuSe path parse_memory_layout
  // reads the memory map from it.
  std::string alt_name;
  std::string serial_name;
  // kIfaceInDfuMode and kIfaceHasAlternates bits, set in probeConfiguration.
  unsigned flags = 0;
  uint8_t bMaxPacketSize0 = 0;
  libusb_device* dev = nullptr;
  libusb_device_handle* dev_handle = nullptr;
  DfuInterface* next = nullptr;
  // Filled only by dfuse_do_dnload, for every record in the list, and freed in freeList.
  memsegment* mem_layout = nullptr;
};

// What one dfu_main call holds: its libusb context, its interface list and
// the interface it has claimed. Whatever way the call ends, the destructor
// gives all of it back.
class UsbSession {
 public:
  UsbSession() = default;
  UsbSession(const UsbSession&) = delete;
  UsbSession& operator=(const UsbSession&) = delete;
  // The list is freed before libusb_exit, because its handles and device references belong to the
  // context.
  ~UsbSession() {
    freeList();
    if (ctx) libusb_exit(ctx);
  }

  // Only one claimed interface is tracked, so claiming another replaces it for freeList.
  void claimed(DfuInterface* dif) { claimed_ = dif; }
  // Called after an explicit libusb_release_interface, so that freeList does not release the
  // interface a second time.
  void released() { claimed_ = nullptr; }

  // Releases the claimed interface, closes every handle, frees the list.
  void freeList() {
    if (claimed_ && claimed_->dev_handle) libusb_release_interface(claimed_->dev_handle, claimed_->interface);
    claimed_ = nullptr;
    while (root) {
      DfuInterface* next = root->next;
      if (root->dev_handle) libusb_close(root->dev_handle);
      // Records of one device share the handle; close it once.
      for (DfuInterface* other = next; other; other = other->next)
        if (other->dev_handle == root->dev_handle) other->dev_handle = nullptr;
      if (root->dev) libusb_unref_device(root->dev);
      free_segment_list(root->mem_layout);
      delete root;
      root = next;
    }
  }

  // Set by libusb_init in run or dfu_device_present. It is reset to null when init fails, which
  // the destructor checks before libusb_exit.
  libusb_context* ctx = nullptr;
  // Head of the list that probe_devices appends to.
  DfuInterface* root = nullptr;

 private:
  DfuInterface* claimed_ = nullptr;
};

// run and detachToDfu need exactly one record; the count lets their messages tell "none" from
// "several".
int countInterfaces(const DfuInterface* root) {
  int n = 0;
  for (; root; root = root->next) ++n;
  return n;
}

// ---- requests ------------------------------------------------------------------------

int dfu_detach(libusb_device_handle* h, uint16_t iface, uint16_t timeout) {
  // wValue carries the detach time-out in milliseconds and wIndex the interface number.
  return libusb_control_transfer(h, kDfuOut, DFU_DETACH, timeout, iface, nullptr, 0, kDfuTimeoutMs);
}

int dfu_download(libusb_device_handle* h, uint16_t iface, uint16_t length, uint16_t transaction, uint8_t* data) {
  // wValue is the block number: the plain download counts it up from 0, while DfuSe uses 0 for
  // commands and 2 for data.
  return libusb_control_transfer(h, kDfuOut, DFU_DNLOAD, transaction, iface, data, length, kDfuTimeoutMs);
}

// Zeroes *status first, so after a failed or short transfer every field is 0 and only the return
// value shows what happened.
int dfu_get_status(DfuInterface* dif, dfu_status* status) {
  *status = dfu_status{};
  uint8_t buffer[6] = {};
  const int r = libusb_control_transfer(dif->dev_handle, kDfuIn, DFU_GETSTATUS, 0, dif->interface, buffer,
                                        sizeof buffer, kDfuTimeoutMs);
  if (r == 6) {
    status->bStatus = buffer[0];
    // Bytes 1 to 3 form a 24-bit little-endian poll time-out, e.g. 0x10 0x27 0x00 gives 10000 ms.
    status->bwPollTimeout = static_cast<unsigned>(buffer[1] | buffer[2] << 8 | buffer[3] << 16);
    status->bState = buffer[4];
    status->iString = buffer[5];
  }
  return r;
}

int dfu_clear_status(libusb_device_handle* h, uint16_t iface) {
  return libusb_control_transfer(h, kDfuOut, DFU_CLRSTATUS, 0, iface, nullptr, 0, kDfuTimeoutMs);
}

int dfu_abort(libusb_device_handle* h, uint16_t iface) {
  return libusb_control_transfer(h, kDfuOut, DFU_ABORT, 0, iface, nullptr, 0, kDfuTimeoutMs);
}

void logState(const dfu_status& s) {
  Trace::print("DFU state(%u) = %s, status(%u) = %s\n", s.bState, dfu_state_to_string(s.bState), s.bStatus,
               dfu_status_to_string(s.bStatus));
}

// ---- progress ------------------------------------------------------------------------

struct ProgressMemory {
  // -1 never equals a computed cell count, so the first call always draws.
  long long filled = -1;
  std::time_t second = 0;
};
// Shared by every bar in the process. A redraw is skipped only when both the cell count and the
// wall-clock second are unchanged.
ProgressMemory gProgress;

// Draws a 25-cell bar on Trace and forwards the fraction to the progress callback, throttled
// through gProgress. Example: curr 50 and max 200 give 50*25/200 = 6 cells and 25 percent.
void dfu_progress_bar(const char* desc, unsigned long long curr, unsigned long long max) {
  constexpr unsigned long long kCells = 25;
  // A current value past max is drawn as just under full: curr 10 with max 4 makes max 11. For 0
  // and 0, max becomes 1, so nothing divides by zero.
  if (max < curr) max = curr + 1;
  if (max == 0 && curr == 0) max = 1;
  const unsigned long long filled = std::min(kCells, curr * kCells / max);
  const std::time_t now = std::time(nullptr);
  if (static_cast<long long>(filled) == gProgress.filled && now == gProgress.second) return;
  gProgress.filled = static_cast<long long>(filled);
  gProgress.second = now;
  DFUProgressController& progress = DFUProgressController::shared();
  if (progress) progress(static_cast<float>(curr) / static_cast<float>(max));
  std::string bar(kCells, ' ');
  for (unsigned long long i = 0; i < filled; ++i) bar[i] = '=';
  Trace::print("\r%s\t[%s] %3llu%% %12llu bytes", desc, bar.c_str(), curr * 100 / max, curr);
  // Only a full bar ends the line. That is why each phase finishes with a call where curr equals
  // max.
  if (filled == kCells) Trace::print("\n%s done.\n", desc);
}

// ---- probing -------------------------------------------------------------------------

// The DFU functional descriptor among a block of extra descriptors; its
// length, or 0 when there is none.
int findFunctional(const unsigned char* extra, int length, dfu_functional_descriptor* out) {
  int at = 0;
  // Walks the block by each descriptor's length byte. A length under 2, or one running past the
  // block, stops the walk, so a malformed block can neither loop nor overrun. Example: a 5-byte
  // descriptor followed by a 9-byte DFU one moves at from 0 to 5 and returns 9.
  while (at + 2 <= length) {
    const int len = extra[at];
    if (len < 2 || at + len > length) break;
    if (extra[at + 1] == USB_DT_DFU) {
      // Copies at most the struct's size but returns the full length, which probeConfiguration
      // uses to judge the DFU version.
      const int n = std::min(len, static_cast<int>(sizeof(dfu_functional_descriptor)));
      std::memcpy(out, extra + at, static_cast<size_t>(n));
      return len;
    }
    at += len;
  }
  return 0;
}

// Class 0xFE, subclass 0x01 is the USB DFU interface class, used by run-time and DFU-mode
// interfaces alike; the protocol byte tells the two apart.
bool isDfuClass(const libusb_interface_descriptor& alt) {
  return alt.bInterfaceClass == 0xFE && alt.bInterfaceSubClass == 0x01;
}

// Index 0 means the device names no string. That case and a failed read both give "UNKNOWN". The
// length comes from the return value, not from a terminator.
std::string stringDescriptor(libusb_device_handle* h, uint8_t index) {
  if (index == 0) return "UNKNOWN";
  unsigned char text[256] = {};
  const int r = libusb_get_string_descriptor_ascii(h, index, text, sizeof text - 1);
  if (r <= 0) return "UNKNOWN";
  return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(r));
}

// A setting of -1 matches any value.
bool matches(int setting, unsigned value) { return setting == -1 || setting == static_cast<int>(value); }

// Appends a DfuInterface for each DFU-class alternate setting of one configuration that passes the
// match settings. They all share one functional descriptor. It is looked for first in the
// configuration's extra bytes, then in the DFU interfaces' extra bytes, and last by asking the
// device.
void probeConfiguration(libusb_device* dev, const libusb_device_descriptor& desc,
                        const libusb_config_descriptor* cfg, const dfu_match_settings& m, DfuInterface** root) {
  bool hasDfu = false;
  for (int i = 0; i < cfg->bNumInterfaces; ++i)
    for (int a = 0; a < cfg->interface[i].num_altsetting; ++a) hasDfu |= isDfuClass(cfg->interface[i].altsetting[a]);
  // A configuration with no DFU interface is left here, before the device is ever opened for a
  // descriptor.
  if (!hasDfu) return;

  dfu_functional_descriptor func{};
  int funcLength = findFunctional(cfg->extra, cfg->extra_length, &func);
  for (int i = 0; i < cfg->bNumInterfaces && funcLength == 0; ++i) {
    for (int a = 0; a < cfg->interface[i].num_altsetting && funcLength == 0; ++a) {
      const libusb_interface_descriptor& alt = cfg->interface[i].altsetting[a];
      if (isDfuClass(alt)) funcLength = findFunctional(alt.extra, alt.extra_length, &func);
    }
  }
  // Last resort: a GET_DESCRIPTOR for the DFU type straight from the device. The length it reports
  // is capped by the number of bytes actually read.
  if (funcLength == 0) {
    libusb_device_handle* h = nullptr;
    if (libusb_open(dev, &h) == 0) {
      unsigned char buffer[sizeof(dfu_functional_descriptor)] = {};
      const int r = libusb_get_descriptor(h, USB_DT_DFU, 0, buffer, sizeof buffer);
      if (r >= 2) {
        funcLength = std::min(r, static_cast<int>(buffer[0]));
        std::memcpy(&func, buffer, static_cast<size_t>(std::min(r, static_cast<int>(sizeof func))));
      }
      libusb_close(h);
    }
  }
  // With no descriptor anywhere, all fields are zeroed and the length is taken as 7, i.e. DFU 1.0
  // with a transfer size of 0, which run later refuses.
  if (funcLength == 0) {
    Trace::print("Device has DFU interface, but has no DFU functional descriptor\n");
    funcLength = 7;
    std::memset(&func, 0, sizeof func);
  }
  // A 7-byte descriptor has no bcdDFUVersion field, so version 1.0 is set. Other lengths under 9
  // also lose wTransferSize; run then stops with a transfer size of 0.
  if (funcLength == 7) {
    Trace::print("Deducing device DFU version from functional descriptor length\n");
    func.bcdDFUVersion = 0x0100;
  } else if (funcLength < 9) {
    Trace::print("Error obtaining DFU functional descriptor\n");
    Trace::print("Please report this as a bug!\n");
    Trace::print("Warning: Assuming DFU version 1.0\n");
    func.bcdDFUVersion = 0x0100;
    Trace::print("Warning: Transfer size can not be detected\n");
    func.wTransferSize = 0;
  }

  for (int i = 0; i < cfg->bNumInterfaces; ++i) {
    const libusb_interface& uif = cfg->interface[i];
    for (int a = 0; a < uif.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = uif.altsetting[a];
      if (!isDfuClass(alt)) continue;
      // DFU mode means protocol 2, or protocol 0 with a DfuSe-version descriptor, or one of two
      // device-specific cases. Every other DFU-class setting counts as a run-time interface.
      const bool dfuMode = alt.bInterfaceProtocol == 2 || (func.bcdDFUVersion == kDfuSeVersion && alt.bInterfaceProtocol == 0) ||
                           (desc.idVendor == 0x1FC9 && desc.idProduct == 0x000C && alt.bInterfaceProtocol == 1) ||
                           (desc.idVendor == 0x0B0E && alt.bInterfaceProtocol == 0 && cfg->bNumInterfaces == 1);
      if (dfuMode) {
        // DFU-mode settings are matched against the DFU IDs and the alternate index, run-time ones
        // against the run-time IDs. Interface number and device address apply to both.
        if (m.ifaceAltIndex != -1 && alt.bAlternateSetting != m.ifaceAltIndex) continue;
        if (!matches(m.vendorDfu, desc.idVendor) || !matches(m.productDfu, desc.idProduct)) continue;
      } else {
        if (!matches(m.vendor, desc.idVendor) || !matches(m.product, desc.idProduct)) continue;
      }
      if (!matches(m.ifaceIndex, alt.bInterfaceNumber) || !matches(m.devnum, libusb_get_device_address(dev))) continue;

      // The device is opened only to read the strings and is closed again; openFirst opens it anew
      // once a single record is chosen.
      libusb_device_handle* h = nullptr;
      const int r = libusb_open(dev, &h);
      if (r != 0) {
        Trace::print("Cannot open DFU device %04x:%04x found on devnum %i (%s)\n", desc.idVendor, desc.idProduct,
                     libusb_get_device_address(dev), libusb_error_name(r));
        continue;
      }
      auto* dif = new DfuInterface;
      dif->func_dfu = func;
      dif->vendor = desc.idVendor;
      dif->product = desc.idProduct;
      dif->bcdDevice = desc.bcdDevice;
      dif->configuration = cfg->bConfigurationValue;
      dif->interface = alt.bInterfaceNumber;
      dif->altsetting = alt.bAlternateSetting;
      dif->devnum = libusb_get_device_address(dev);
      dif->busnum = libusb_get_bus_number(dev);
      dif->alt_name = stringDescriptor(h, alt.iInterface);
      dif->serial_name = stringDescriptor(h, desc.iSerialNumber);
      libusb_close(h);
      dif->flags = (dfuMode ? kIfaceInDfuMode : 0) | (uif.num_altsetting > 1 ? kIfaceHasAlternates : 0);
      dif->bMaxPacketSize0 = desc.bMaxPacketSize0;
      // The record keeps its own device reference, so the device outlives the device list freed in
      // probe_devices.
      dif->dev = libusb_ref_device(dev);
      // Appending at the tail keeps the list in probe order.
      DfuInterface** tail = root;
      while (*tail) tail = &(*tail)->next;
      *tail = dif;
    }
  }
}

// Probes every configuration that passes configIndex on every device of the context. Devices or
// configurations whose descriptors cannot be read are skipped. Records are appended to *root,
// which may already hold some.
void probe_devices(libusb_context* ctx, const dfu_match_settings& m, DfuInterface** root) {
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  for (ssize_t d = 0; d < n; ++d) {
    libusb_device* dev = list[d];
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(dev, &desc) != 0) continue;
    for (int c = 0; c < desc.bNumConfigurations; ++c) {
      if (m.configIndex != -1 && m.configIndex != c) continue;
      libusb_config_descriptor* cfg = nullptr;
      if (libusb_get_config_descriptor(dev, static_cast<uint8_t>(c), &cfg) != 0) continue;
      probeConfiguration(dev, desc, cfg, m, root);
      libusb_free_config_descriptor(cfg);
    }
  }
  // A negative count is a libusb error with no list to free. The 1 unrefs the devices, which the
  // records still hold through their own references.
  if (n >= 0) libusb_free_device_list(list, 1);
}

// ---- DfuSe ---------------------------------------------------------------------------

void requireSuccess(int r, const std::string& what) {
  // Turns a negative libusb result into a dfu_error naming the failed step.
  if (r < 0) throw dfu_error(what + ": " + libusb_error_name(r));
}

// A DfuSe command (SET_ADDRESS 0x21 or ERASE_PAGE 0x41, then the address,
// little-endian) sent as DFU_DNLOAD block 0, and the status polls until the
// device has carried it out.
class DeviceStuck : public dfu_error {
 public:
  using dfu_error::dfu_error;
};

// Before an erase, checks that the address lies in an erasable segment and records its page start,
// e.g. 0x08000500 with page size 0x400 records 0x08000400. Throws dfu_error on failure, or
// DeviceStuck when the device keeps answering busy with no poll time-out.
void dfuse_special_command(DfuInterface* dif, unsigned address, uint8_t command) {
  const bool erase = command == DFUSE_ERASE_PAGE;
  const char* what = erase ? "erase" : "set address";
  if (erase) {
    memsegment* segment = find_segment(dif->mem_layout, address);
    if (!segment || !(segment->memtype & DFUSE_ERASABLE))
      throw dfu_error("erase failed at " + hex32(address) + ": the page is not in erasable memory");
    gLastErasedPage = address & ~static_cast<unsigned>(segment->pagesize - 1);
  }
  // The command byte, then the address low byte first: 0x08000400 goes out as 00 04 00 08.
  uint8_t buffer[5] = {command, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                       static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)};
  requireSuccess(dfu_download(dif->dev_handle, dif->interface, sizeof buffer, 0, buffer),
                 std::string(what) + " failed at " + hex32(address));

  dfu_status status;
  unsigned lastPoll = 0;
  int stalls = 0;
  int zeroPolls = 0;
  bool first = true;
  do {
    const int r = dfu_get_status(dif, &status);
    // Up to kStallRetries stalled status requests are taken as "still busy" with the previous poll
    // time-out; the next stall after that throws.
    if (r == LIBUSB_ERROR_PIPE && stalls < kStallRetries) {
      ++stalls;
      Trace::print("* Device stalled USB pipe, reusing last poll timeout\n");
      status.bStatus = DFU_STATUS_OK;
      status.bState = DFU_STATE_dfuDNBUSY;
      status.bwPollTimeout = lastPoll;
    } else if (r < 0) {
      throw dfu_error(std::string(what) + " failed at " + hex32(address) + ": status request: " + libusb_error_name(r));
    }
    // The first answer has to be dfuDNBUSY; any other state means the device did not take the
    // command on.
    if (first && status.bState != DFU_STATE_dfuDNBUSY) {
      logState(status);
      throw dfu_error(std::string(what) + " failed at " + hex32(address) + ": device in state " +
                      dfu_state_to_string(status.bState) + ", status " + dfu_status_name(status.bStatus) +
                      " instead of dfuDNBUSY");
    }
    // The device has taken the erase on and is busy with the page.
    if (first && erase) dfu_global::memoryWasErased = true;
    first = false;
    lastPoll = status.bwPollTimeout;
    sleepMs(status.bwPollTimeout);
    // Counts consecutive busy answers that carry a zero poll time-out. Any non-zero time-out
    // resets the count, so only 100 zero polls in a row give up.
    zeroPolls = status.bwPollTimeout == 0 ? zeroPolls + 1 : 0;
    if (zeroPolls >= kZeroPollLimit && status.bState == DFU_STATE_dfuDNBUSY)
      throw DeviceStuck("Device stuck after special command request (" + std::string(what) + " at " + hex32(address) + ")");
  } while (status.bState == DFU_STATE_dfuDNBUSY);
  if (status.bStatus != DFU_STATUS_OK)
    throw dfu_error(std::string(what) + " failed at " + hex32(address) + ": device status " + dfu_status_name(status.bStatus));
}

// Sends one chunk as block 2, then polls until the device is idle for the next block, in error, or
// manifesting. dfuse_dnload_element sends a SET_ADDRESS before every chunk, so block 2 always
// lands at that address. Here a stalled status request throws at once.
void dfuse_dnload_chunk(DfuInterface* dif, uint8_t* data, int size, unsigned address) {
  requireSuccess(dfu_download(dif->dev_handle, dif->interface, static_cast<uint16_t>(size), 2, data),
                 "download failed at " + hex32(address));
  dfu_status status;
  do {
    const int r = dfu_get_status(dif, &status);
    requireSuccess(r, "download failed at " + hex32(address) + ": status request");
    sleepMs(status.bwPollTimeout);
  } while (status.bState != DFU_STATE_dfuDNLOAD_IDLE && status.bState != DFU_STATE_dfuERROR &&
           status.bState != DFU_STATE_dfuMANIFEST);
  if (status.bState == DFU_STATE_dfuMANIFEST) Trace::print("Transitioning to dfuMANIFEST state\n");
  // Polling also stops on dfuERROR; the device's status then carries the reason.
  if (status.bStatus != DFU_STATUS_OK) {
    Trace::print(" failed!\n");
    logState(status);
    throw dfu_error("download failed at " + hex32(address) + ": device status " + dfu_status_name(status.bStatus));
  }
}

// Writes one element in two passes. The first erases every page the element touches; the second
// sends the data in chunks of xfer_size bytes, the last one shorter, each after its own
// SET_ADDRESS.
void dfuse_dnload_element(DfuInterface* dif, unsigned address, unsigned size, uint8_t* data, int xfer_size) {
  const unsigned last = address + size - 1;
  // The end address is checked before anything is erased. For size 0 the start is looked up
  // instead, since address + 0 - 1 is the byte before the element.
  memsegment* segment = find_segment(dif->mem_layout, size ? last : address);
  if (!segment || !(segment->memtype & DFUSE_WRITEABLE))
    throw dfu_error("element " + hex32(address) + "..." + hex32(last) + " ends outside writable memory");

  const unsigned step = static_cast<unsigned>(xfer_size);
  dfu_progress_bar("Erase   ", 0, 1);
  for (unsigned p = 0; p < size; p += step) {
    const unsigned chunk = std::min(step, size - p);
    const unsigned at = address + p;
    segment = find_segment(dif->mem_layout, at);
    if (!segment || !(segment->memtype & DFUSE_WRITEABLE))
      throw dfu_error("element " + hex32(address) + ": " + hex32(at) + " is not in writable memory");
    // Pages are erased from the chunk start in page-size steps, and the chunk's last byte is
    // checked too, because the steps can jump past the final page. Example: page 0x400, at
    // 0x08000300, chunk 0x200. e erases page 0x08000000, the next step 0x08000700 lies past the
    // end, and the end byte 0x080004FF erases page 0x08000400. gLastErasedPage skips the page the
    // previous erase started on.
    if (segment->memtype & DFUSE_ERASABLE) {
      const unsigned mask = ~static_cast<unsigned>(segment->pagesize - 1);
      for (unsigned long long e = at; e < static_cast<unsigned long long>(at) + chunk; e += static_cast<unsigned>(segment->pagesize)) {
        if ((static_cast<unsigned>(e) & mask) != gLastErasedPage) dfuse_special_command(dif, static_cast<unsigned>(e), DFUSE_ERASE_PAGE);
      }
      const unsigned end = at + chunk - 1;
      if ((end & mask) != gLastErasedPage) dfuse_special_command(dif, end, DFUSE_ERASE_PAGE);
    }
    dfu_progress_bar("Erase   ", p + chunk, size);
  }
  dfu_progress_bar("Erase   ", size, size);

  dfu_progress_bar("Download", 0, 1);
  for (unsigned p = 0; p < size; p += step) {
    const unsigned chunk = std::min(step, size - p);
    const unsigned at = address + p;
    dfuse_special_command(dif, at, DFUSE_SET_ADDRESS);
    dfuse_dnload_chunk(dif, data + p, static_cast<int>(chunk), at);
    dfu_progress_bar("Download", p + chunk, size);
  }
  dfu_progress_bar("Download", size, size);
}

// Walks the parsed DfuSe targets. For each it selects the record with the same alternate setting
// and downloads its elements; a target without such a record only has its elements printed.
// Element offsets count from the payload start, past the file prefix.
void dfuse_do_dfuse_dnload(DfuInterface* root, dfu_file& file, int xfer_size) {
  const dfuse_image image = dfuse_parse(file);
  uint8_t* payload = file.firmware.data() + file.prefixLength;
  Trace::print("File contains %i DFU images\n", static_cast<int>(image.targets.size()));
  int index = 0;
  for (const dfuse_target& target : image.targets) {
    Trace::print("Parsing DFU image %i\n", ++index);
    if (target.named)
      Trace::print("Target name: %s\n", target.name.c_str());
    else
      Trace::print("No target name\n");
    DfuInterface* adif = root;
    while (adif && adif->altsetting != target.alternateSetting) adif = adif->next;
    if (adif) {
      // The selected alternate setting decides which memory the device writes, and that record's
      // mem_layout is the map the elements are checked against.
      requireSuccess(libusb_set_interface_alt_setting(adif->dev_handle, adif->interface, adif->altsetting),
                     "cannot select alternate setting " + std::to_string(target.alternateSetting));
    } else {
      Trace::print("No alternate setting %d (skipping elements)\n", target.alternateSetting);
    }
    Trace::print("Image for alternate setting %i, ", target.alternateSetting);
    Trace::print("(%i elements, ", static_cast<int>(target.elements.size()));
    Trace::print("total size = %i)\n", static_cast<int>(target.targetSize));
    int e = 0;
    for (const dfuse_element& element : target.elements) {
      Trace::print("Parsing element %i, ", ++e);
      Trace::print("address = 0x%08x, ", element.address);
      Trace::print("size = %i\n", static_cast<int>(element.size));
      if (!adif) continue;
      dfuse_dnload_element(adif, element.address, element.size, payload + element.offset, xfer_size);
    }
  }
  if (image.leftover) Trace::print("%d bytes leftover\n", static_cast<int>(image.leftover));
  Trace::print("Done parsing DfuSe file\n");
}

// Reads every record's memory layout from its interface string before anything is sent, so a
// layout that cannot be read fails with the device untouched. Only a DfuSe file passes the version
// check.
void dfuse_do_dnload(DfuInterface* root, DfuInterface* dif, int xfer_size, dfu_file& file) {
  for (DfuInterface* d = root; d; d = d->next) {
    d->mem_layout = parse_memory_layout(d->alt_name.c_str());
    if (!d->mem_layout)
      throw dfu_error("cannot read the memory layout of alternate setting " + std::to_string(d->altsetting) + ": \"" +
                      d->alt_name + "\"");
  }
  if (file.bcdDFU != kDfuSeVersion)
    throw dfu_error(file.name + ": a DfuSe device needs a DfuSe file (bcdDFU 0x011a), this one has " + ids(0, file.bcdDFU).substr(5));
  dfuse_do_dfuse_dnload(root, file, xfer_size);

  // Back to dfuIDLE, so that the device is left in a state it can start from.
  requireSuccess(dfu_abort(dif->dev_handle, dif->interface), "abort after the download");
  dfu_status status;
  requireSuccess(dfu_get_status(dif, &status), "status after the download");
  if (status.bState != DFU_STATE_dfuIDLE)
    throw dfu_error(std::string("device did not return to dfuIDLE after the download (state ") +
                    dfu_state_to_string(status.bState) + ", status " + dfu_status_name(status.bStatus) + ")");
  sleepMs(status.bwPollTimeout);
}

// ---- plain DFU -----------------------------------------------------------------------

int dfuload_do_dnload(DfuInterface* dif, int xfer_size, dfu_file& file) {
  // Sends the payload in blocks of xfer_size bytes numbered from 0 and polls after each block
  // until dfuDNLOAD_IDLE or dfuERROR. Example: 2500 bytes with size 1024 go as blocks 0, 1 and 2
  // of 1024, 1024 and 452 bytes, then the empty block 3. A failure returns a negative value after
  // setLastError has recorded it, which run detects through lastFailure.
  const unsigned total = static_cast<unsigned>(file.payloadSize());
  uint8_t* data = file.firmware.data() + file.prefixLength;
  Trace::print("Copying data from PC to DFU device\n");
  dfu_progress_bar("Download", 0, 1);
  uint16_t transaction = 0;
  dfu_status status;
  for (unsigned done = 0; done < total;) {
    const unsigned chunk = std::min(static_cast<unsigned>(xfer_size), total - done);
    const int r = dfu_download(dif->dev_handle, dif->interface, static_cast<uint16_t>(chunk), transaction++, data + done);
    if (r < 0) {
      Trace::print("Error during download (%s)\n", libusb_error_name(r));
      setLastError("the download failed at byte " + std::to_string(done), libusb_error_name(r));
      return r;
    }
    do {
      const int s = dfu_get_status(dif, &status);
      if (s < 0) {
        Trace::print("Error during download get_status (%s)\n", libusb_error_name(s));
        setLastError("the device did not report its status at byte " + std::to_string(done), libusb_error_name(s));
        return s;
      }
      sleepMs(status.bwPollTimeout);
    } while (status.bState != DFU_STATE_dfuDNLOAD_IDLE && status.bState != DFU_STATE_dfuERROR);
    // A device that reports a bad status is filed as Refused rather than as a connection failure.
    if (status.bStatus != DFU_STATUS_OK) {
      Trace::print(" failed!\n");
      logState(status);
      setLastError("the device refused the download at byte " + std::to_string(done),
                   std::string("status ") + dfu_status_name(status.bStatus), Updater::Failure::What::Refused);
      return -1;
    }
    done += chunk;
    dfu_progress_bar("Download", done, total);
  }
  dfu_progress_bar("Download", total, total);

  // The zero-length block ends the download; the device then manifests.
  int r = dfu_download(dif->dev_handle, dif->interface, 0, transaction, nullptr);
  if (r < 0) {
    Trace::print("Error sending completion packet (%s)\n", libusb_error_name(r));
    setLastError("the device did not take the end of the download", libusb_error_name(r));
    return r;
  }
  for (;;) {
    r = dfu_get_status(dif, &status);
    if (r < 0) {
      Trace::print("unable to read DFU status after completion (%s)\n", libusb_error_name(r));
      setLastError("the device did not report its status after the download", libusb_error_name(r));
      return r;
    }
    logState(status);
    // Manifestation is polled once a second until the device leaves both manifest states.
    if (status.bState == DFU_STATE_dfuMANIFEST_SYNC || status.bState == DFU_STATE_dfuMANIFEST) {
      std::this_thread::sleep_for(std::chrono::seconds(kManifestPollS));
      continue;
    }
    break;
  }
  // In this state the device waits for a bus reset before running the new firmware. libusb reports
  // NOT_FOUND when the device re-enumerates or has gone, so that result is not printed as an
  // error.
  if (status.bState == DFU_STATE_dfuMANIFEST_WAIT_RST) {
    Trace::print("Resetting USB to switch back to runtime mode\n");
    r = libusb_reset_device(dif->dev_handle);
    if (r < 0 && r != LIBUSB_ERROR_NOT_FOUND) Trace::print("error resetting after download (%s)\n", libusb_error_name(r));
  }
  Trace::print("Done!\n");
  return 0;
}

// ---- the download --------------------------------------------------------------------

// Opens the single interface of the list; 0 or a result code.
int openFirst(UsbSession& s) {
  DfuInterface* dif = s.root;
  // Callers call this only with a non-empty list. The handle is stored in the record, so freeList
  // closes it however the attempt ends.
  const int r = libusb_open(dif->dev, &dif->dev_handle);
  if (r != 0 || !dif->dev_handle) {
    dif->dev_handle = nullptr;
    return fail(DFU_EX_IOERR, std::string("Cannot open device ") + ids(dif->vendor, dif->product) + ": " + libusb_error_name(r));
  }
  return 0;
}

// Probes until an interface is there, resetting the bus between tries.
bool probeWithRetries(UsbSession& s) {
  // Makes kProbeRetries + 1 probes in all, 11 with the settings above. Each failed probe, the last
  // included, is followed by a bus reset and a pause.
  for (int retries = kProbeRetries;; --retries) {
    // A probe that finds nothing leaves s.root empty, so each new probe starts from an empty list.
    probe_devices(s.ctx, dfu_settings(), &s.root);
    if (s.root) return true;
    USBBusManager::Shared()->resetUSBBus();
    sleepMs(kProbeRetryPauseMs);
    if (retries == 0) {
      Trace::print("No DFU capable USB device available\n");
      return false;
    }
    Trace::print("No DFU capable USB device available\nRetry\n");
  }
}

// A run-time interface: ask the device to detach into its DFU loader and find
// it again. 0 when the DFU-mode interface is open in s.root.
int detachToDfu(UsbSession& s, int& runtimeVendor, int& runtimeProduct) {
  // The run-time IDs are handed back so run can still accept a file made for them. Precondition:
  // s.root is the single, open run-time record.
  DfuInterface* dif = s.root;
  runtimeVendor = dif->vendor;
  runtimeProduct = dif->product;
  Trace::print("Claiming USB DFU (Run-Time) Interface...\n");
  int r = libusb_claim_interface(dif->dev_handle, dif->interface);
  if (r < 0) return fail(DFU_EX_IOERR, std::string("Cannot claim the run-time interface: ") + libusb_error_name(r));
  s.claimed(dif);
  // Alternate setting zero is selected when the interface has alternates or is not interface 0.
  if ((dif->flags & kIfaceHasAlternates) || dif->interface != 0) {
    Trace::print("Setting Alternate Interface zero...\n");
    r = libusb_set_interface_alt_setting(dif->dev_handle, dif->interface, 0);
    if (r < 0) return fail(DFU_EX_IOERR, std::string("Cannot set alternate interface zero: ") + libusb_error_name(r));
  }
  Trace::print("Determining device status...\n");
  dfu_status status;
  r = dfu_get_status(dif, &status);
  // A stalled status request is taken as appIDLE, so the detach still goes ahead.
  if (r == LIBUSB_ERROR_PIPE) {
    Trace::print("Device does not implement get_status, assuming appIDLE\n");
    status.bStatus = DFU_STATUS_OK;
    status.bwPollTimeout = 0;
    status.bState = DFU_STATE_appIDLE;
    status.iString = 0;
  } else if (r < 0) {
    return fail(DFU_EX_IOERR, std::string("error get_status: ") + libusb_error_name(r));
  } else {
    logState(status);
  }
  sleepMs(status.bwPollTimeout);

  // Any state other than appIDLE or appDETACH means the interface already speaks DFU. An error
  // state is cleared, the interface is released, and the same record goes back to run unchanged.
  if (status.bState != DFU_STATE_appIDLE && status.bState != DFU_STATE_appDETACH) {
    if (status.bState == DFU_STATE_dfuERROR) {
      Trace::print("dfuERROR, clearing status\n");
      if (dfu_clear_status(dif->dev_handle, dif->interface) < 0)
        return fail(DFU_EX_IOERR, "error clear_status");
    }
    Trace::print("WARNING: Device already in DFU mode? (bState=%d %s)\n", status.bState, dfu_state_to_string(status.bState));
    libusb_release_interface(dif->dev_handle, dif->interface);
    s.released();
    return 0;
  }

  Trace::print("Device really in Run-Time Mode, send DFU detach request...\n");
  if (dfu_detach(dif->dev_handle, dif->interface, kDetachTimeoutMs) < 0) Trace::print("error detaching\n");
  // A device that announces it detaches by itself is left to do so; any other device is reset so
  // that it re-enumerates.
  if (dif->func_dfu.bmAttributes & USB_DFU_WILL_DETACH) {
    Trace::print("Device will detach and reattach...\n");
  } else {
    Trace::print("Resetting USB...\n");
    r = libusb_reset_device(dif->dev_handle);
    if (r < 0 && r != LIBUSB_ERROR_NOT_FOUND) Trace::print("error resetting after detach\n");
  }
  // The records and handles belong to the run-time device, which leaves the bus. They are freed
  // before the five-second wait for it to come back.
  s.freeList();
  std::this_thread::sleep_for(std::chrono::seconds(kDetachDelayS));

  // kMatchNothing keeps every run-time interface out of this probe, so only DFU-mode interfaces
  // are counted.
  dfu_settings().vendor = kMatchNothing;
  dfu_settings().product = kMatchNothing;
  probe_devices(s.ctx, dfu_settings(), &s.root);
  const int found = countInterfaces(s.root);
  // Exactly one DFU-mode interface has to come back; none and several both fail.
  if (found != 1)
    return fail(DFU_EX_IOERR, found == 0 ? "Lost device after RESET?" : "More than one DFU capable USB device found after the detach");
  Trace::print("Opening DFU USB Device...\n");
  return openFirst(s);
}

// Brings the claimed DFU-mode interface to an idle state with a good status;
// 0 or a result code.
int settleStatus(DfuInterface* dif) {
  // Reads the status at most kIdleRounds times. An abort from an upload or download idle state, or
  // a clear from dfuERROR, uses up one round before the next read. Any other DFU state ends the
  // loop, and a run-time state fails at once.
  dfu_status status;
  for (int round = 0;; ++round) {
    if (round == kIdleRounds)
      return fail(DFU_EX_PROTOCOL, std::string("device does not become idle (state ") + dfu_state_to_string(status.bState) + ")");
    Trace::print("Determining device status...\n");
    const int r = dfu_get_status(dif, &status);
    if (r < 0) return fail(DFU_EX_IOERR, std::string("error get_status: ") + libusb_error_name(r));
    logState(status);
    sleepMs(status.bwPollTimeout);
    if (status.bState == DFU_STATE_appIDLE || status.bState == DFU_STATE_appDETACH)
      return fail(DFU_EX_PROTOCOL, "Device still in Run-Time Mode!");
    if (status.bState == DFU_STATE_dfuDNLOAD_IDLE || status.bState == DFU_STATE_dfuUPLOAD_IDLE) {
      Trace::print("Aborting previous incomplete transfer\n");
      if (dfu_abort(dif->dev_handle, dif->interface) < 0) return fail(DFU_EX_IOERR, "can't send DFU_ABORT");
      continue;
    }
    if (status.bState == DFU_STATE_dfuERROR) {
      Trace::print("Clearing status\n");
      if (dfu_clear_status(dif->dev_handle, dif->interface) < 0) return fail(DFU_EX_IOERR, "error clear_status");
      continue;
    }
    break;
  }
  // A bad status in an otherwise usable state gets one clear and one more read; if it stays bad,
  // the call fails.
  if (status.bStatus != DFU_STATUS_OK) {
    Trace::print("WARNING: DFU Status: '%s'\n", dfu_status_to_string(status.bStatus));
    if (dfu_clear_status(dif->dev_handle, dif->interface) < 0) return fail(DFU_EX_IOERR, "error clear_status");
    const int r = dfu_get_status(dif, &status);
    if (r < 0) return fail(DFU_EX_IOERR, std::string("error get_status: ") + libusb_error_name(r));
    if (status.bStatus != DFU_STATUS_OK)
      return fail(DFU_EX_PROTOCOL, std::string("device keeps status ") + dfu_status_name(status.bStatus));
    sleepMs(status.bwPollTimeout);
  }
  return 0;
}

int run(const char* path, UsbSession& s) {
  // Only alternate setting 0 of DFU-mode interfaces is probed, so one device yields one record;
  // dfuse_do_dfuse_dnload switches alternate settings itself later.
  dfu_settings().ifaceAltIndex = 0;
  // A page erased by an earlier download is not erased for this one.
  gLastErasedPage = 1;

  dfu_file file;
  file.name = path ? path : "";
  dfu_load_file(&file, MAYBE_SUFFIX, MAYBE_PREFIX);
  // Whole-container check before any device is touched: a malformed file
  // must not be found out after pages were erased.
  if (file.bcdDFU == kDfuSeVersion) (void)dfuse_parse(file);
  dfu_match_settings& m = dfu_settings();
  // IDs from the file fill only match settings still at -1, so IDs set explicitly take precedence.
  if (m.vendor == -1 && file.idVendor != kNoId) {
    m.vendor = file.idVendor;
    Trace::print("Match vendor ID from file: %04x\n", file.idVendor);
  }
  if (m.product == -1 && file.idProduct != kNoId) {
    m.product = file.idProduct;
    Trace::print("Match product ID from file: %04x\n", file.idProduct);
  }

  int r = libusb_init(&s.ctx);
  if (r != 0) {
    s.ctx = nullptr;
    return fail(DFU_EX_IOERR, std::string("unable to initialize libusb: ") + libusb_error_name(r));
  }
  if (!probeWithRetries(s)) return fail(DFU_EX_IOERR, "no DFU capable USB device found in " + std::to_string(kProbeRetries + 1) + " probes");
  // Several matching interfaces are refused rather than one being picked.
  if (countInterfaces(s.root) > 1) return fail(DFU_EX_IOERR, "More than one DFU capable USB device found");

  Trace::print("Opening DFU capable USB device...\n");
  if ((r = openFirst(s)) != 0) return r;
  DfuInterface* dif = s.root;
  Trace::print("Device ID %04x:%04x\n", dif->vendor, dif->product);
  Trace::print("%s DFU version %04x\n", (dif->flags & kIfaceInDfuMode) ? "Device" : "Run-Time device", dif->func_dfu.bcdDFUVersion);

  // The IDs a file may name besides the DFU-mode device's own: those of the
  // run-time device it was detached from.
  int runtimeVendor = dif->vendor, runtimeProduct = dif->product;
  // A run-time interface is detached first; afterwards s.root is a new record, so dif is reloaded
  // from it.
  if (!(dif->flags & kIfaceInDfuMode)) {
    if ((r = detachToDfu(s, runtimeVendor, runtimeProduct)) != 0) return r;
    dif = s.root;
  }

  Trace::print("Claiming USB DFU Interface...\n");
  r = libusb_claim_interface(dif->dev_handle, dif->interface);
  if (r < 0) return fail(DFU_EX_IOERR, std::string("Cannot claim interface: ") + libusb_error_name(r));
  s.claimed(dif);
  if (dif->flags & kIfaceHasAlternates) {
    Trace::print("Setting Alternate Interface #%d ...\n", dif->altsetting);
    r = libusb_set_interface_alt_setting(dif->dev_handle, dif->interface, dif->altsetting);
    if (r < 0) return fail(DFU_EX_IOERR, std::string("Cannot set alternate interface: ") + libusb_error_name(r));
  }
  if ((r = settleStatus(dif)) != 0) return r;

  Trace::print("DFU mode device DFU version %04x\n", dif->func_dfu.bcdDFUVersion);
  const bool dfuse = dif->func_dfu.bcdDFUVersion == kDfuSeVersion;
  int transferSize = dif->func_dfu.wTransferSize;
  Trace::print("Device returned transfer size %i\n", transferSize);
  // A transfer size of 0 is refused. A size below the control endpoint's packet size is raised to
  // it, e.g. 32 with bMaxPacketSize0 64 becomes 64.
  if (transferSize == 0) return fail(DFU_EX_USAGE, "The device reports a transfer size of 0");
  if (transferSize < dif->bMaxPacketSize0) {
    transferSize = dif->bMaxPacketSize0;
    Trace::print("Adjusted transfer size to %i\n", transferSize);
  }

  // A file ID counts as foreign only when it is set and equals neither the run-time device's ID
  // nor the DFU-mode device's; kNoId matches any device.
  const bool vendorForeign = file.idVendor != kNoId && file.idVendor != runtimeVendor && file.idVendor != dif->vendor;
  const bool productForeign = file.idProduct != kNoId && file.idProduct != runtimeProduct && file.idProduct != dif->product;
  if (vendorForeign || productForeign)
    throw dfu_error(file.name + ": the file is for device " + ids(file.idVendor, file.idProduct) + ", the device is " +
                    ids(dif->vendor, dif->product));

  int result = 0;
  // The DfuSe path runs when either the device or the file reports the DfuSe version.
  if (dfuse || file.bcdDFU == kDfuSeVersion) {
    dfuse_do_dnload(s.root, dif, transferSize, file);
  } else {
    result = dfuload_do_dnload(dif, transferSize, file);
  }
  if (result < 0) {
    // The plain download recorded its own reason.
    if (dfu_global::lastFailure()) return DFU_EX_IOERR;
    return fail(DFU_EX_IOERR, "the download failed");
  }
  return 0;
}

}  // namespace

// ---- public ----------------------------------------------------------------------------

namespace dfu_global {
// Set when a device first answers busy to a page erase. dfu_main does not clear it.
std::atomic<bool> memoryWasErased{false};

// Returns a copy taken under the lock.
Updater::Failure lastFailure() {
  std::lock_guard<std::mutex> lock(gErrorMutex);
  return gLastFailure;
}
}  // namespace dfu_global

// One set of match settings for the whole process: run and detachToDfu write to it, and
// probeWithRetries and detachToDfu probe with it.
dfu_match_settings& dfu_settings() {
  static dfu_match_settings settings;
  return settings;
}

DFUProgressController& DFUProgressController::shared() {
  // Created once and never deleted, so it stays usable while other statics are being destroyed.
  static DFUProgressController* const instance = new DFUProgressController();
  return *instance;
}

DFUProgressController& DFUProgressController::operator=(std::function<void(float)> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  fn_ = std::move(fn);
  return *this;
}

// The callback is copied under the lock and called outside it, so it can reassign the controller
// without deadlocking.
void DFUProgressController::operator()(float value) const {
  std::function<void(float)> fn;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fn = fn_;
  }
  if (fn) fn(value);
}

DFUProgressController::operator bool() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(fn_);
}

// Probes with default-constructed match settings rather than the shared ones; the session's
// destructor frees the list and the context on return.
bool dfu_device_present() {
  UsbSession s;
  if (libusb_init(&s.ctx) != 0) {
    s.ctx = nullptr;
    return false;
  }
  probe_devices(s.ctx, dfu_match_settings{}, &s.root);
  return s.root != nullptr;
}

// Clears the recorded failure and runs one attempt; the session gives back every USB resource
// whether run returns or throws.
int dfu_main(const char* path) {
  setLastError({});
  UsbSession session;
  // The DeviceStuck handler must stay ahead of the dfu_error one, which would otherwise catch it
  // as well, since DeviceStuck derives from dfu_error.
  try {
    return run(path, session);
  } catch (const DeviceStuck& stuck) {
    // The device may still come round; the attempt fails, the program goes on.
    return fail(DFU_EX_IOERR, stuck.what());
  } catch (const dfu_error& error) {
    // Any other dfu_error is recorded as a Download failure, printed, and rethrown to the caller.
    setLastError(error.what());
    Trace::print("%s\n", error.what());
    throw;
  }
}
