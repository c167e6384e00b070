/*
 * Emulates a USB device for testing DFU tools: in run-time mode it shows a MIDI interface plus a
 * DFU run-time interface, and in loader mode plain DFU or DfuSe, with a byte-level model of flash
 * built from a memory layout string. control() is the entry point for every setup packet and
 * routes it to standard(), runtimeRequest() or dfuRequest(). A DNLOAD only queues work in
 * pending_, and execute() runs it on the next GETSTATUS, which also reports the emulated busy
 * time. reset() and reenumerate() switch between modes, and config_.faults injects stalls, stuck
 * polls, ignored requests, failed operations and disappearance. counters_ record what the host
 * did.
 */
#include "DfuLoader.h"

#include <openssl/evp.h>

#include <algorithm>

#include "MemorySegments.h"

namespace DfuEmu {
namespace {

constexpr uint8_t kGetStatusStd = 0x00;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kDescDevice = 1, kDescConfig = 2, kDescString = 3;
constexpr uint8_t kMaxPacket0 = 64;
// Reported as bcdDevice in loader mode (kBcdDfuDevice) and run-time mode (kBcdRuntime).
constexpr uint16_t kBcdDfuDevice = 0x2200;
constexpr uint16_t kBcdRuntime = 0x0100;
// String indexes: manufacturer, product, serial, then the interface names.
enum : uint8_t { kStrMaker = 1, kStrProduct, kStrSerial, kStrAlt0, kStrAlt1, kStrRuntime };
constexpr uint16_t kRuntimeDetachTimeoutMs = 1000;
constexpr uint16_t kLoaderDetachTimeoutMs = 255;

// Writes a 16-bit field least significant byte first, the byte order USB descriptors use.
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// bLength is 2 plus two bytes per char, and each char becomes one UTF-16LE unit with a zero high
// byte, so only single-byte characters encode correctly. For example, "ab" becomes 6, 3, 'a', 0,
// 'b', 0.
std::vector<uint8_t> stringDescriptor(const std::string& text) {
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), kDescString};
  for (char c : text) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

// Appends the 9-byte DFU functional descriptor. descriptors() always appends it last, and
// standard() depends on that to serve it on its own.
void functional(std::vector<uint8_t>& v, uint16_t detachTimeout, uint16_t transferSize, uint16_t bcdDfu) {
  // bLength type bmAttributes(download, upload, will detach) wDetachTimeOut wTransferSize bcdDFUVersion
  v.insert(v.end(), {9, USB_DT_DFU, USB_DFU_CAN_DOWNLOAD | USB_DFU_CAN_UPLOAD | USB_DFU_WILL_DETACH});
  put16(v, detachTimeout);
  put16(v, transferSize);
  put16(v, bcdDfu);
}

// Bytes a flash holds before anything was erased: the old firmware, never 0xFF.
uint8_t oldFirmware(size_t offset) { return static_cast<uint8_t>(offset % 251); }

// Rounds msPerUnit * amount / unit up, with a floor of 1 ms. A zero rate turns the delay off. For
// example, eraseMsPer16KiB 300 with a 1024-byte page gives ceil(307200 / 16384) = 19 ms.
unsigned scaled(unsigned msPerUnit, uint64_t amount, uint64_t unit) {
  if (msPerUnit == 0) return 0;
  return static_cast<unsigned>(std::max<uint64_t>(1, (msPerUnit * amount + unit - 1) / unit));
}

}  // namespace

const char* modeName(Mode mode) {
  switch (mode) {
    case Mode::Runtime: return "runtime";
    case Mode::Dfu: return "dfu";
    case Mode::Gone: return "gone";
  }
  // Only reached when mode holds a value outside the three enumerators.
  return "?";
}

// When the device starts in run-time mode, config_.startState and startStatus are ignored and it
// always begins in appIDLE/OK.
DfuLoader::DfuLoader(LoaderConfig config)
    : config_(std::move(config)),
      mode_(config_.startInRuntime ? Mode::Runtime : Mode::Dfu),
      state_(config_.startInRuntime ? static_cast<uint8_t>(DFU_STATE_appIDLE) : config_.startState),
      status_(config_.startInRuntime ? static_cast<uint8_t>(DFU_STATUS_OK) : config_.startStatus) {
  // Segments are copied out of the parsed list and the list is freed at once, so nothing keeps a
  // pointer into it.
  memsegment* list = parse_memory_layout(config_.layout.c_str());
  uint32_t end = 0;
  for (memsegment* s = list; s; s = s->next) {
    segments_.push_back({s->start, s->end, static_cast<uint32_t>(s->pagesize), s->memtype});
    end = std::max(end, s->end);
  }
  free_segment_list(list);
  if (!segments_.empty()) {
    flashStart_ = segments_.front().start;
    // Segment ends are inclusive, so start 0x08000000 and end 0x0801FFFF give 0x20000 bytes. The
    // flash begins at the first listed segment and runs to the highest end.
    flash_.resize(static_cast<size_t>(end - flashStart_) + 1);
    for (size_t i = 0; i < flash_.size(); ++i) flash_[i] = oldFirmware(i);
  }
}

uint16_t DfuLoader::vendor() const {
  if (mode_ == Mode::Runtime) return config_.runtimeVendor;
  // In loader mode a fault override for the ID wins over the configured one.
  return config_.faults.vendor.value_or(config_.vendor);
}

uint16_t DfuLoader::product() const {
  if (mode_ == Mode::Runtime) return config_.runtimeProduct;
  return config_.faults.product.value_or(config_.product);
}

// Builds the 18-byte device descriptor followed by the full configuration descriptor. standard()
// slices this single buffer for each GET_DESCRIPTOR type.
std::vector<uint8_t> DfuLoader::descriptors() const {
  const bool runtime = mode_ == Mode::Runtime;
  std::vector<uint8_t> d{18, kDescDevice};
  put16(d, 0x0200);
  d.insert(d.end(), {0x00, 0x00, 0x00, kMaxPacket0});
  put16(d, vendor());
  put16(d, product());
  put16(d, runtime ? kBcdRuntime : kBcdDfuDevice);
  d.insert(d.end(), {kStrMaker, kStrProduct, kStrSerial, 1});

  // wTotalLength (bytes 2-3) starts as zero and is patched at the end, once every interface has
  // been appended. 0xC0 and 50 are bmAttributes and bMaxPower.
  std::vector<uint8_t> c{9, kDescConfig, 0, 0, static_cast<uint8_t>(runtime ? 2 : 1), 1, 0, 0xC0, 50};
  if (runtime) {
    // Interface 0: MIDI streaming (audio class, subclass 3); interface 1: DFU run-time.
    c.insert(c.end(), {9, 4, 0, 0, 0, 0x01, 0x03, 0x00, 0});
    c.insert(c.end(), {9, 4, 1, 0, 0, 0xFE, 0x01, 0x01, kStrRuntime});
    functional(c, kRuntimeDetachTimeoutMs, config_.transferSize, config_.dfuse ? 0x011A : 0x0110);
  } else if (!config_.dfuse) {
    c.insert(c.end(), {9, 4, 0, 0, 0, 0xFE, 0x01, 0x02, kStrAlt0});
    functional(c, kLoaderDetachTimeoutMs, config_.transferSize, 0x0110);
  } else {
    // One interface, alternate settings 0 (flash) and 1 (option bytes), DFU mode (protocol 2).
    c.insert(c.end(), {9, 4, 0, 0, 0, 0xFE, 0x01, 0x02, kStrAlt0});
    c.insert(c.end(), {9, 4, 0, 1, 0, 0xFE, 0x01, 0x02, kStrAlt1});
    functional(c, kLoaderDetachTimeoutMs, config_.transferSize, 0x011A);
  }
  // Fills in wTotalLength little-endian from the final size. For example, plain DFU mode gives 9 +
  // 9 + 9 = 27.
  c[2] = static_cast<uint8_t>(c.size());
  c[3] = static_cast<uint8_t>(c.size() >> 8);
  d.insert(d.end(), c.begin(), c.end());
  return d;
}

// Every attempt is counted, even one that fails.
bool DfuLoader::claim(int interface) {
  if (mode_ == Mode::Gone) return false;
  ++counters_.claims;
  // In run-time mode interfaces 0 and 1 can be claimed; in loader mode only interface 0.
  return interface == (mode_ == Mode::Runtime ? 1 : 0) || (mode_ == Mode::Runtime && interface == 0);
}

bool DfuLoader::release(int interface) {
  if (mode_ == Mode::Gone) return false;
  ++counters_.releases;
  // Marks the end of a download session only when the host lets go of the DFU interface while idle
  // after at least one successful write.
  if (mode_ == Mode::Dfu && interface == 0 && state_ == DFU_STATE_dfuIDLE && sessionWrites_ > 0) sessionEnded_ = true;
  return true;
}

bool DfuLoader::setInterface(int interface, int alt) {
  if (mode_ == Mode::Gone) return false;
  // Run-time mode accepts only alt 0 on either interface and changes nothing. Loader mode stores
  // alt 0 (flash) or 1 (option bytes) for execute().
  if (mode_ == Mode::Runtime) return (interface == 0 || interface == 1) && alt == 0;
  if (interface != 0 || alt < 0 || alt > 1) return false;
  alt_ = alt;
  return true;
}

// Returns false, with no effect, unless the device is waiting for a reset to detach or to leave
// manifestation. Otherwise it schedules re-enumeration immediately.
bool DfuLoader::reset(Millis now) {
  if (mode_ == Mode::Runtime && state_ == DFU_STATE_appDETACH) {
    reenumerateAt_ = now;
    return true;
  }
  if (mode_ == Mode::Dfu && state_ == DFU_STATE_dfuMANIFEST_WAIT_RST) {
    // Manifested: the device leaves the bus and the new application starts.
    next_ = Mode::Runtime;
    reenumerateAt_ = now;
    return true;
  }
  return false;
}

// Switches to whatever mode the last reset or detach chose. next_ falls back to Dfu so that a
// later detach brings the loader back.
void DfuLoader::reenumerate() {
  reenumerateAt_.reset();
  if (next_ == Mode::Runtime) {
    mode_ = Mode::Runtime;
    state_ = DFU_STATE_appIDLE;
    status_ = DFU_STATUS_OK;
    next_ = Mode::Dfu;
    return;
  }
  if (config_.faults.noReturnAfterDetach) {
    mode_ = Mode::Gone;
    return;
  }
  mode_ = Mode::Dfu;
  state_ = DFU_STATE_dfuIDLE;
  status_ = DFU_STATUS_OK;
  alt_ = 0;
}

std::vector<uint8_t> DfuLoader::read(uint32_t address, size_t length) const {
  // An address exactly one past the end passes this check and yields an empty result, because n
  // becomes 0.
  if (address < flashStart_ || address - flashStart_ > flash_.size()) return {};
  const size_t from = address - flashStart_;
  // Clips the read to the end of flash. For example, 32 bytes requested at offset size-16 return
  // 16 bytes.
  const size_t n = std::min(length, flash_.size() - from);
  return std::vector<uint8_t>(flash_.begin() + static_cast<std::ptrdiff_t>(from),
                              flash_.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Returns the SHA-256 of the entire modelled flash as 64 lowercase hex characters, or an empty
// string if OpenSSL fails.
std::string DfuLoader::flashSha256() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(flash_.data(), flash_.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

ControlAnswer DfuLoader::control(const Setup& s, const uint8_t* data, Millis now) {
  ++counters_.controlRequests;
  ControlAnswer answer;
  if (mode_ == Mode::Gone) {
    answer.stall = true;
  } else if ((s.bmRequestType & 0x60) == 0x00) {
    answer = standard(s);
  } else if (s.bmRequestType == kDfuOut || s.bmRequestType == kDfuIn) {
    answer = mode_ == Mode::Runtime ? runtimeRequest(s, now) : dfuRequest(s, data, now);
  } else {
    answer.stall = true;
  }
  if (answer.stall) ++counters_.stalls;
  // The host asked for at most wLength bytes. For example, a device descriptor request with
  // wLength 8 gets only the first 8 bytes.
  if (answer.data.size() > s.wLength) answer.data.resize(s.wLength);
  return answer;
}

ControlAnswer DfuLoader::standard(const Setup& s) {
  ControlAnswer a;
  // Only device-recipient IN requests are answered. GET_STATUS reports two zero bytes.
  if (s.bmRequestType == 0x80 && s.bRequest == kGetStatusStd) {
    a.data = {0, 0};
    return a;
  }
  if (s.bmRequestType != 0x80 || s.bRequest != kGetDescriptor) {
    a.stall = true;
    return a;
  }
  const uint8_t type = static_cast<uint8_t>(s.wValue >> 8);
  const uint8_t index = static_cast<uint8_t>(s.wValue);
  const std::vector<uint8_t> all = descriptors();
  if (type == kDescDevice) {
    a.data.assign(all.begin(), all.begin() + 18);
  } else if (type == kDescConfig && index == 0) {
    // Index 0 is the only configuration, and it spans everything after the 18 device bytes.
    a.data.assign(all.begin() + 18, all.end());
  } else if (type == USB_DT_DFU) {
    a.data.assign(all.end() - 9, all.end());
  } else if (type == kDescString) {
    const bool runtime = mode_ == Mode::Runtime;
    switch (index) {
      // Language ID list with a single entry, 0x0409 (US English).
      case 0: a.data = {4, kDescString, 0x09, 0x04}; break;
      case kStrMaker: a.data = stringDescriptor("Velorin"); break;
      case kStrProduct: a.data = stringDescriptor(runtime ? "Velorin pedal" : "Velorin DFU loader"); break;
      case kStrSerial: a.data = stringDescriptor(config_.serial); break;
      // The alternate setting names are the layout strings themselves, so a DfuSe host can read
      // the memory map from them.
      case kStrAlt0: a.data = stringDescriptor(config_.layout); break;
      case kStrAlt1: a.data = stringDescriptor(config_.optionLayout); break;
      case kStrRuntime: a.data = stringDescriptor("Velorin DFU run-time"); break;
      default: a.stall = true;
    }
  } else {
    a.stall = true;
  }
  return a;
}

// Six-byte GETSTATUS reply: bStatus, a 24-bit little-endian bwPollTimeout, bState and iString 0.
// For example, 300 ms = 0x12C is sent as 2C 01 00.
std::vector<uint8_t> DfuLoader::statusBytes(unsigned pollMs) const {
  return {status_, static_cast<uint8_t>(pollMs), static_cast<uint8_t>(pollMs >> 8), static_cast<uint8_t>(pollMs >> 16),
          state_, 0};
}

ControlAnswer DfuLoader::runtimeRequest(const Setup& s, Millis now) {
  ControlAnswer a;
  // Run-time DFU requests must target interface 1. Unknown requests stall, but unlike loader mode
  // they do not move the state into an error.
  if (s.wIndex != 1) {
    a.stall = true;
  } else if (s.bmRequestType == kDfuIn && s.bRequest == DFU_GETSTATUS) {
    ++counters_.statusRequests;
    a.data = statusBytes(0);
  } else if (s.bmRequestType == kDfuIn && s.bRequest == DFU_GETSTATE) {
    a.data = {state_};
  } else if (s.bmRequestType == kDfuOut && s.bRequest == DFU_DETACH) {
    // bitWillDetach: the device leaves the bus by itself and comes back as
    // the loader.
    ++counters_.detaches;
    state_ = DFU_STATE_appDETACH;
    // The device leaves and re-enumerates detachMs later without the host sending a bus reset.
    reenumerateAt_ = now + config_.detachMs;
  } else {
    a.stall = true;
  }
  return a;
}

// Any request the loader rejects puts it in dfuERROR with the given status, which only CLRSTATUS
// clears.
ControlAnswer DfuLoader::stallInto(uint8_t status) {
  state_ = DFU_STATE_dfuERROR;
  status_ = status;
  ControlAnswer a;
  a.stall = true;
  return a;
}

ControlAnswer DfuLoader::dfuRequest(const Setup& s, const uint8_t* data, Millis now) {
  if (s.wIndex != 0) return stallInto(DFU_STATUS_errSTALLEDPKT);
  if (s.bmRequestType == kDfuIn && s.bRequest == DFU_GETSTATUS) return getStatus(now);
  if (s.bmRequestType == kDfuIn && s.bRequest == DFU_GETSTATE) {
    ControlAnswer a;
    a.data = {state_};
    return a;
  }
  if (s.bmRequestType == kDfuOut && s.bRequest == DFU_DNLOAD) return download(s, data);
  if (s.bmRequestType == kDfuOut && s.bRequest == DFU_CLRSTATUS) {
    // CLRSTATUS outside dfuERROR is itself an error. With ignoreClearStatus the request is
    // acknowledged but the device stays in error.
    if (state_ != DFU_STATE_dfuERROR) return stallInto(DFU_STATUS_errSTALLEDPKT);
    if (!config_.faults.ignoreClearStatus) {
      state_ = DFU_STATE_dfuIDLE;
      status_ = DFU_STATUS_OK;
    }
    return {};
  }
  if (s.bmRequestType == kDfuOut && s.bRequest == DFU_ABORT) {
    // ABORT is accepted only from these states and discards any queued command. In busy, manifest,
    // error and other states it stalls into error.
    switch (state_) {
      case DFU_STATE_dfuIDLE:
      case DFU_STATE_dfuDNLOAD_SYNC:
      case DFU_STATE_dfuDNLOAD_IDLE:
      case DFU_STATE_dfuMANIFEST_SYNC:
      case DFU_STATE_dfuUPLOAD_IDLE:
        if (!config_.faults.ignoreAbort) {
          state_ = DFU_STATE_dfuIDLE;
          pending_ = {};
        }
        return {};
      default:
        return stallInto(DFU_STATUS_errSTALLEDPKT);
    }
  }
  return stallInto(DFU_STATUS_errSTALLEDPKT);
}

ControlAnswer DfuLoader::download(const Setup& s, const uint8_t* data) {
  if (state_ != DFU_STATE_dfuIDLE && state_ != DFU_STATE_dfuDNLOAD_IDLE) return stallInto(DFU_STATUS_errSTALLEDPKT);
  // A block larger than the advertised wTransferSize stalls. data must hold wLength bytes.
  if (s.wLength > config_.transferSize) return stallInto(DFU_STATUS_errSTALLEDPKT);
  pending_ = {};
  if (s.wLength == 0) {
    // End of the download ("leave"): only after something was sent.
    if (state_ != DFU_STATE_dfuDNLOAD_IDLE) return stallInto(DFU_STATUS_errNOTDONE);
    state_ = DFU_STATE_dfuMANIFEST_SYNC;
    return {};
  }
  if (!config_.dfuse) {
    // Plain DFU: block n lies n transfer sizes from the start of the flash.
    if (state_ == DFU_STATE_dfuIDLE) erased_.clear();
    pending_.kind = Pending::Write;
    // For example, with transferSize 1024, block 3 lands at flashStart_ + 3072.
    pending_.address = flashStart_ + static_cast<uint32_t>(s.wValue) * config_.transferSize;
    pending_.data.assign(data, data + s.wLength);
    state_ = DFU_STATE_dfuDNLOAD_SYNC;
    return {};
  }
  if (s.wValue == 0) {
    // DfuSe command: 21 <address> set the address pointer, 41 <address> erase the page.
    if (s.wLength == 5 && (data[0] == DFUSE_SET_ADDRESS || data[0] == DFUSE_ERASE_PAGE)) {
      pending_.kind = data[0] == DFUSE_SET_ADDRESS ? Pending::SetAddress : Pending::Erase;
      // The address follows the command byte as 32 bits, least significant byte first.
      pending_.address = static_cast<uint32_t>(data[1] | data[2] << 8 | data[3] << 16) | static_cast<uint32_t>(data[4]) << 24;
    } else {
      return stallInto(DFU_STATUS_errSTALLEDPKT);
    }
    // Arms the faults that make the following GETSTATUS requests stall. The stuck-busy fault fires
    // only once, because stuckUsed_ stays set.
    stallsLeft_ = config_.faults.stallStatusAfterCommand;
    if (config_.faults.stuckBusyPolls > 0 && !stuckUsed_) {
      stuckUsed_ = true;
      stuckPolls_ = config_.faults.stuckBusyPolls;
    }
  } else if (s.wValue == 1) {
    return stallInto(DFU_STATUS_errSTALLEDPKT);
  } else {
    pending_.kind = Pending::Write;
    // Blocks 2 and up are counted from the address pointer. For example, with pointer 0x08004000,
    // block 3 and transferSize 2048 give 0x08004800.
    pending_.address = pointer_ + static_cast<uint32_t>(s.wValue - 2) * config_.transferSize;
    pending_.data.assign(data, data + s.wLength);
  }
  state_ = DFU_STATE_dfuDNLOAD_SYNC;
  return {};
}

ControlAnswer DfuLoader::getStatus(Millis now) {
  ++counters_.statusRequests;
  ControlAnswer a;
  // A stalled GETSTATUS leaves both state and pending work untouched.
  if (stallsLeft_ > 0) {
    --stallsLeft_;
    a.stall = true;
    return a;
  }
  unsigned poll = 0;
  switch (state_) {
    case DFU_STATE_dfuDNLOAD_SYNC:
      // While stuck, the command is not executed. The device reports dnBUSY with poll 0 and keeps
      // pending_ for later.
      if (stuckPolls_ > 0) {
        --stuckPolls_;
        state_ = DFU_STATE_dfuDNBUSY;
        break;
      }
      opResult_ = execute(poll);
      // The reply carries the operation's busy time, and a later poll before busyUntil_ is still
      // answered as busy.
      busyUntil_ = now + poll;
      counters_.busyMs += poll;
      state_ = DFU_STATE_dfuDNBUSY;
      break;
    case DFU_STATE_dfuDNBUSY:
      if (stuckPolls_ > 0) {
        --stuckPolls_;
        break;
      }
      if (pending_.kind != Pending::None) {
        // The command held up by the stuck fault.
        opResult_ = execute(poll);
        busyUntil_ = now + poll;
        counters_.busyMs += poll;
        // A command that finally runs here and takes time stays busy for this poll.
        if (poll > 0) break;
      }
      if (now < busyUntil_) {
        ++counters_.earlyPolls;
        // Reports only the remaining busy time. For example, a poll 30 ms into a 50 ms erase asks
        // for 20 ms more.
        poll = static_cast<unsigned>(busyUntil_ - now);
        break;
      }
      if (opResult_ == DFU_STATUS_OK) {
        state_ = DFU_STATE_dfuDNLOAD_IDLE;
      } else {
        state_ = DFU_STATE_dfuERROR;
        status_ = opResult_;
      }
      break;
    case DFU_STATE_dfuMANIFEST_SYNC:
      // Manifestation: the loader checks and activates what it received.
      ++counters_.manifests;
      state_ = DFU_STATE_dfuMANIFEST;
      poll = config_.manifestMs;
      break;
    case DFU_STATE_dfuMANIFEST:
      // Not manifestation tolerant: it waits for a USB reset.
      state_ = DFU_STATE_dfuMANIFEST_WAIT_RST;
      break;
    default:
      break;
  }
  a.data = statusBytes(poll);
  return a;
}

const DfuLoader::Segment* DfuLoader::segmentAt(uint32_t address) const {
  for (const Segment& s : segments_)
    if (s.start <= address && address <= s.end) return &s;
  return nullptr;
}

bool DfuLoader::touchesFault(uint32_t address, size_t length) const {
  const auto& at = config_.faults.errorAt;
  // Tests whether errorAt lies in [address, address + length) without computing address + length,
  // which could overflow. For example, address 0x1000, length 0x800 and errorAt 0x17FF gives 0x7FF
  // < 0x800, so true.
  return at && *at >= address && *at - address < length;
}

uint8_t DfuLoader::execute(unsigned& busyMs) {
  busyMs = 0;
  // Taking pending_ out and clearing it makes each queued command run at most once.
  const Pending p = std::move(pending_);
  pending_ = {};
  if (alt_ != 0) return DFU_STATUS_errTARGET;  // only the flash is modelled
  switch (p.kind) {
    case Pending::SetAddress:
      // The command delay is charged even if the address is rejected.
      busyMs = config_.commandMs;
      if (!segmentAt(p.address)) return DFU_STATUS_errTARGET;
      pointer_ = p.address;
      counters_.setAddresses.push_back(p.address);
      return DFU_STATUS_OK;
    case Pending::Erase: {
      const Segment* s = segmentAt(p.address);
      if (!s || !(s->type & DFUSE_ERASABLE)) return DFU_STATUS_errTARGET;
      // Rounds down to the start of the page, which assumes a power-of-two page size. For example,
      // 0x08004321 with 0x400 pages gives 0x08004000.
      const uint32_t page = p.address & ~(s->page - 1);
      busyMs = scaled(config_.eraseMsPer16KiB, s->page, 16 * 1024);
      ++counters_.erases;
      counters_.erasedPages.push_back(page);
      const auto from = flash_.begin() + static_cast<std::ptrdiff_t>(page - flashStart_);
      if (touchesFault(page, s->page)) {
        // Interrupted: half the page erased.
        std::fill(from, from + static_cast<std::ptrdiff_t>(s->page / 2), 0xFF);
        return config_.faults.errorStatus;
      }
      std::fill(from, from + static_cast<std::ptrdiff_t>(s->page), 0xFF);
      return DFU_STATUS_OK;
    }
    case Pending::Write: {
      busyMs = scaled(config_.writeMsPer2KiB, p.data.size(), 2048);
      ++counters_.writes;
      const uint32_t last = p.address + static_cast<uint32_t>(p.data.size()) - 1;
      for (uint32_t a : {p.address, last}) {
        const Segment* s = segmentAt(a);
        // Only the first and last byte of the block are checked against the segments.
        if (!s || !(s->type & DFUSE_WRITEABLE)) return DFU_STATUS_errADDRESS;
      }
      // A faulted write fails before any byte changes.
      if (touchesFault(p.address, p.data.size())) return config_.faults.errorStatus;
      if (!config_.dfuse) {
        // A plain loader erases each page the first time a block reaches it.
        for (uint32_t a = p.address; a <= last;) {
          const Segment* s = segmentAt(a);
          const uint32_t page = a & ~(s->page - 1);
          // Erased pages are tracked per 1 KiB of offset from the start of flash.
          const size_t key = static_cast<size_t>(page - flashStart_) / 1024;
          if (key >= erased_.size()) erased_.resize(key + 1, false);
          if (!erased_[key]) {
            erased_[key] = true;
            std::fill_n(flash_.begin() + static_cast<std::ptrdiff_t>(page - flashStart_), s->page, 0xFF);
            busyMs += scaled(config_.eraseMsPer16KiB, s->page, 16 * 1024);
            ++counters_.erases;
            counters_.erasedPages.push_back(page);
          }
          // Steps to the next page. The zero check stops the loop if the address wraps past
          // 0xFFFFFFFF.
          a = page + s->page;
          if (a == 0) break;
        }
      }
      uint8_t* target = flash_.data() + (p.address - flashStart_);
      for (size_t i = 0; i < p.data.size(); ++i) {
        // Flash bits only go from 1 to 0 by programming: a byte must be erased first.
        if (target[i] != 0xFF) return DFU_STATUS_errWRITE;
        target[i] = p.data[i];
      }
      counters_.bytesWritten += p.data.size();
      ++sessionWrites_;
      // Once the write count reaches goneAfterWrites, the device drops off and control() stalls
      // every later request.
      if (config_.faults.goneAfterWrites && counters_.writes >= *config_.faults.goneAfterWrites) mode_ = Mode::Gone;
      return DFU_STATUS_OK;
    }
    case Pending::None:
      break;
  }
  return DFU_STATUS_errUNKNOWN;
}

}  // namespace DfuEmu
