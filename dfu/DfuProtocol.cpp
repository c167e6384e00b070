/*
 * Turns DFU state and status numbers into text for messages. Each table is indexed by the code
 * itself, so entry order must match the dfu_state and dfu_status_code values in DfuProtocol.h. A
 * number outside a table yields a fixed fallback string instead of an entry.
 */
#include "DfuProtocol.h"

namespace {

// Eleven names, index 0 (appIDLE) to 10 (dfuERROR), in dfu_state order.
constexpr const char* kStates[] = {
    "appIDLE",          "appDETACH",   "dfuIDLE",           "dfuDNLOAD-SYNC",
    "dfuDNBUSY",        "dfuDNLOAD-IDLE", "dfuMANIFEST-SYNC", "dfuMANIFEST",
    "dfuMANIFEST-WAIT-RESET", "dfuUPLOAD-IDLE", "dfuERROR",
};

struct StatusRow {
  const char* name;
  const char* text;
};

// Sixteen rows for codes 0x00 to 0x0F; each row keeps the short name and the long text together,
// so both lookups use the same index.
constexpr StatusRow kStatuses[] = {
    {"OK", "No error condition is present"},
    {"errTARGET", "File is not targeted for use by this device"},
    {"errFILE", "File is for this device but fails some vendor-specific test"},
    {"errWRITE", "Device is unable to write memory"},
    {"errERASE", "Memory erase function failed"},
    {"errCHECK_ERASED", "Memory erase check failed"},
    {"errPROG", "Program memory function failed"},
    {"errVERIFY", "Programmed memory failed verification"},
    {"errADDRESS", "Cannot program memory due to received address that is out of range"},
    {"errNOTDONE", "Received DFU_DNLOAD with wLength = 0, but device does not think that it has all data yet"},
    {"errFIRMWARE", "Device's firmware is corrupt. It cannot return to run-time (non-DFU) operations"},
    {"errVENDOR", "iString indicates a vendor specific error"},
    {"errUSBR", "Device detected unexpected USB reset signalling"},
    {"errPOR", "Device detected unexpected power on reset"},
    {"errUNKNOWN", "Something went wrong, but the device does not know what it was"},
    {"errSTALLEDPKT", "Device stalled an unexpected request"},
};

}  // namespace

const char* dfu_state_to_string(int state) {
  // The bound comes from the array's own size, so adding a state widens the accepted range with no
  // other change; negative numbers are refused too.
  if (state < 0 || state >= static_cast<int>(sizeof kStates / sizeof kStates[0])) return "unknown state";
  return kStates[state];
}

const char* dfu_status_to_string(int status) {
  // Bounds are the same as in dfu_status_name: negative numbers or 16 and above give "INVALID".
  if (status < 0 || status >= static_cast<int>(sizeof kStatuses / sizeof kStatuses[0])) return "INVALID";
  return kStatuses[status].text;
}

const char* dfu_status_name(int status) {
  if (status < 0 || status >= static_cast<int>(sizeof kStatuses / sizeof kStatuses[0])) return "INVALID";
  return kStatuses[status].name;
}
