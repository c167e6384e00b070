#pragma once

#include <cstdint>

// USB DFU 1.1 with ST's DfuSe extension, as both sides of the wire see it.
// Every DFU request is a class request to the interface (wIndex = interface
// number).

constexpr uint8_t kDfuOut = 0x21;  // host to device, class, interface
constexpr uint8_t kDfuIn = 0xA1;   // device to host, class, interface
constexpr unsigned kDfuTimeoutMs = 5000;  // every control transfer

enum dfu_request : uint8_t {
  DFU_DETACH = 0,     // wValue: time-out in ms
  DFU_DNLOAD = 1,     // wValue: block number, data
  DFU_UPLOAD = 2,
  DFU_GETSTATUS = 3,  // 6 bytes back
  DFU_CLRSTATUS = 4,
  DFU_GETSTATE = 5,   // 1 byte back
  DFU_ABORT = 6,
};

enum dfu_state : uint8_t {
  DFU_STATE_appIDLE = 0,
  DFU_STATE_appDETACH = 1,
  DFU_STATE_dfuIDLE = 2,
  DFU_STATE_dfuDNLOAD_SYNC = 3,
  DFU_STATE_dfuDNBUSY = 4,
  DFU_STATE_dfuDNLOAD_IDLE = 5,
  DFU_STATE_dfuMANIFEST_SYNC = 6,
  DFU_STATE_dfuMANIFEST = 7,
  DFU_STATE_dfuMANIFEST_WAIT_RST = 8,
  DFU_STATE_dfuUPLOAD_IDLE = 9,
  DFU_STATE_dfuERROR = 10,
};

enum dfu_status_code : uint8_t {
  DFU_STATUS_OK = 0x00,
  DFU_STATUS_errTARGET = 0x01,
  DFU_STATUS_errFILE = 0x02,
  DFU_STATUS_errWRITE = 0x03,
  DFU_STATUS_errERASE = 0x04,
  DFU_STATUS_errCHECK_ERASED = 0x05,
  DFU_STATUS_errPROG = 0x06,
  DFU_STATUS_errVERIFY = 0x07,
  DFU_STATUS_errADDRESS = 0x08,
  DFU_STATUS_errNOTDONE = 0x09,
  DFU_STATUS_errFIRMWARE = 0x0A,
  DFU_STATUS_errVENDOR = 0x0B,
  DFU_STATUS_errUSBR = 0x0C,
  DFU_STATUS_errPOR = 0x0D,
  DFU_STATUS_errUNKNOWN = 0x0E,
  DFU_STATUS_errSTALLEDPKT = 0x0F,
};

// DFU_GETSTATUS answer: bStatus(1) bwPollTimeout(3, ms, little-endian)
// bState(1) iString(1). Preset before each request to what a device that did
// not answer would leave.
struct dfu_status {
  uint8_t bStatus = DFU_STATUS_errUNKNOWN;
  unsigned bwPollTimeout = 0;
  uint8_t bState = DFU_STATE_dfuERROR;
  uint8_t iString = 0;
};

// DFU functional descriptor, type 0x21, 9 bytes (7 in DFU 1.0).
constexpr uint8_t USB_DT_DFU = 0x21;
constexpr uint8_t USB_DFU_CAN_DOWNLOAD = 0x01;
constexpr uint8_t USB_DFU_CAN_UPLOAD = 0x02;
constexpr uint8_t USB_DFU_MANIFEST_TOL = 0x04;
constexpr uint8_t USB_DFU_WILL_DETACH = 0x08;

#pragma pack(push, 1)
struct dfu_functional_descriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bmAttributes;
  uint16_t wDetachTimeOut;
  uint16_t wTransferSize;
  uint16_t bcdDFUVersion;
};
#pragma pack(pop)
static_assert(sizeof(dfu_functional_descriptor) == 9);

// DfuSe commands, sent as DFU_DNLOAD block 0: the command byte, then the
// 32-bit address little-endian (5 bytes). Data blocks are numbered from 2.
constexpr uint8_t DFUSE_SET_ADDRESS = 0x21;
constexpr uint8_t DFUSE_ERASE_PAGE = 0x41;

// "dfuDNLOAD-IDLE", ...; "unknown state" out of range.
const char* dfu_state_to_string(int state);
// The status table's texts ("No error condition is present"); "INVALID" for 16 and more.
const char* dfu_status_to_string(int status);
// The status codes' names ("OK", "errERASE"); "INVALID" for 16 and more.
const char* dfu_status_name(int status);
