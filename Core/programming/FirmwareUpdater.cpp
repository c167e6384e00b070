/*
 * Sends a pedal's command-table messages to switch it between its user code, its boot code and its
 * DFU loader, and hands programming runs to its Programmer. Each switch waits kBeforeSwitchMs,
 * checks the connection, then sends a loader selection and a reset through writeCommand, pausing
 * between steps through sleepMs so tests can replace every pause. writeReset records in
 * restartLeftMs_ how much of the pedal's requested restart delay outlasts the pause after the
 * reset, and takeRestartLeftMs hands that value out once. Cancelling sets this class's flag and
 * forwards to the programmer.
 */
#include "programming/FirmwareUpdater.h"

#include <algorithm>
#include <any>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/USBBusManager.h"
#include "midi/Connection.h"
#include "discovery/DeviceInfo.h"
#include "protocol/DeviceInterface.h"
#include "support/Trace.h"

namespace Updater {

namespace {

constexpr size_t kResetCommandSize = 10;
constexpr size_t kResetCommandByte = 6;
constexpr uint8_t kResetCommand = 0x1B;

// Open only when there is a record, it has a connection and that connection reports itself opened.
bool isOpen(const std::shared_ptr<DeviceInfo>& device) {
  return device && device->connection && device->connection->isConnectionOpened();
}

}  // namespace

void FirmwareUpdater::resetUSBBus() { USBBusManager::Shared()->resetUSBBus(); }

// A zero or negative pause does nothing; an injected sleeper takes the place of the real thread
// sleep.
void FirmwareUpdater::sleepMs(int ms) {
  if (ms <= 0) return;
  if (sleep_)
    sleep_(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The sleeper is copied into this class before it is moved into the programmer, so both use the
// same function.
void FirmwareUpdater::setSleepFunction(std::function<void(int)> sleeper) {
  sleep_ = sleeper;
  programmer_.setSleepFunction(std::move(sleeper));
}

void FirmwareUpdater::setProgrammerStatusCallback(std::function<void(std::string, float)> callback) {
  status_ = callback;
  programmer_.setProgrammerStatusCallback(std::move(callback));
}

void FirmwareUpdater::setCancelCallback(std::function<void(std::string)> callback) {
  programmer_.setCancelCallback(std::move(callback));
}

void FirmwareUpdater::cancel() {
  updaterCancel_.store(true);
  programmer_.cancel();
}

int FirmwareUpdater::updateFirmware(const std::shared_ptr<DeviceInfo>& device,
                                    const std::vector<std::string>& files, bool flag) {
  if (!device || files.empty() || !isOpen(device)) return kResultNotPossible;
  return programDevice(device, files, flag) ? kResultDone : kResultFailed;
}

bool FirmwareUpdater::programDevice(const std::shared_ptr<DeviceInfo>& device,
                                    const std::vector<std::string>& files, bool /*flag*/) {
  // Cleared at the start of every run so that a cancel from an earlier run does not stop this one.
  updaterCancel_.store(false);
  if (!device) return false;
  const bool ok = programmer_.programDevice(device, files);
  sleepMs(kAfterProgrammingMs);
  return ok;
}

// The pause comes once, before the checks; the connection is then tested up to checks times, and
// the command's own bool result is not reported.
int FirmwareUpdater::commandWhenOpen(
    const std::shared_ptr<DeviceInfo>& device, int checks,
    bool (FirmwareUpdater::*command)(const std::shared_ptr<DeviceInfo>&)) {
  sleepMs(kBeforeSwitchMs);
  for (int i = 0; i < checks; ++i) {
    if (isOpen(device)) {
      (this->*command)(device);
      return kResultDone;
    }
  }
  return kResultFailed;
}

int FirmwareUpdater::commandToDFU(const std::shared_ptr<DeviceInfo>& device, bool /*flag*/) {
  if (!device) return kResultNotPossible;
  return commandWhenOpen(device, kOpenChecks, &FirmwareUpdater::commandDeviceToDFU);
}

int FirmwareUpdater::commandToBootcode(const std::shared_ptr<DeviceInfo>& device, bool /*flag*/) {
  // Unlike the other two switches, this one also needs a connection on the record.
  if (!device || !device->connection) return kResultNotPossible;
  return commandWhenOpen(device, kOpenChecks, &FirmwareUpdater::commandDeviceToBootcode);
}

int FirmwareUpdater::commandToUsercode(const std::shared_ptr<DeviceInfo>& device, bool /*flag*/) {
  if (!device) return kResultNotPossible;
  return commandWhenOpen(device, kOpenChecksUser, &FirmwareUpdater::commandDeviceToUsercode);
}

bool FirmwareUpdater::commandDeviceToDFU(const std::shared_ptr<DeviceInfo>& device) {
  return device && selectDFUAndReset(device);
}

bool FirmwareUpdater::commandDeviceToBootcode(const std::shared_ptr<DeviceInfo>& device) {
  if (!device || !device->deviceInterface || device->deviceInterface->isBootcode()) return false;
  return selectBootCodeAndReset(device);
}

bool FirmwareUpdater::commandDeviceToUsercode(const std::shared_ptr<DeviceInfo>& device) {
  if (!device || !device->deviceInterface || !device->deviceInterface->isBootcode()) return false;
  return selectUserCodeAndReset(device);
}

// Only the boot-code switch also asks the system to look at the USB bus again afterwards.
bool FirmwareUpdater::selectDFUAndReset(const std::shared_ptr<DeviceInfo>& device) {
  sleepMs(kSelectSettleMs);
  if (!writeCommand("loader.set.dfu", device)) return false;
  sleepMs(kSelectSettleMs);
  if (!writeReset(device)) return false;
  sleepMs(kResetSettleMs);
  if (device->connection) device->connection->deactivate();
  return true;
}

bool FirmwareUpdater::selectBootCodeAndReset(const std::shared_ptr<DeviceInfo>& device) {
  sleepMs(kSelectSettleMs);
  if (!writeCommand("loader.set.boot", device)) return false;
  sleepMs(kSelectSettleMs);
  if (!writeReset(device)) return false;
  sleepMs(kResetSettleMs);
  if (device->connection) device->connection->deactivate();
  resetUSBBus();
  return true;
}

// Unlike the other two, there is no pause before the selection, and the connection is deactivated
// before the final pause rather than after it.
bool FirmwareUpdater::selectUserCodeAndReset(const std::shared_ptr<DeviceInfo>& device) {
  if (!writeCommand("loader.set.user", device)) return false;
  sleepMs(kSelectSettleMs);
  if (!writeReset(device)) return false;
  if (device->connection) device->connection->deactivate();
  sleepMs(kResetSettleMs);
  return true;
}

bool FirmwareUpdater::writeReset(const std::shared_ptr<DeviceInfo>& device) {
  // Cleared first, so a reset that could not be sent leaves no restart time behind.
  restartLeftMs_ = 0;
  if (!writeCommand("reset", device)) return false;
  // writeCommand already found "reset" as a string, so this cast yields a usable pointer.
  const std::any value = device->deviceInterface->lookup("reset");
  const MidiBytes bytes = convertFromStringToArray(*std::any_cast<std::string>(&value));
  // F0 00 2B 5E ff pp 1B hh ll F7: the pedal restarts hh * 128 + ll ms later.
  if (bytes.size() == kResetCommandSize && bytes[kResetCommandByte] == kResetCommand) {
    // Example: hh = 0x0F and ll = 0x50 give 15 * 128 + 80 = 2000 ms; after the 1000 ms
    // kResetSettleMs pause, 1000 ms remain. A delay under 1000 ms leaves 0.
    const int delay = bytes[kResetCommandByte + 1] * 128 + bytes[kResetCommandByte + 2];
    restartLeftMs_ = std::max(0, delay - kResetSettleMs);
  }
  return true;
}

// Returns the noted time and sets it to 0, so a second call without a new reset gives 0.
int FirmwareUpdater::takeRestartLeftMs() { return std::exchange(restartLeftMs_, 0); }

bool FirmwareUpdater::writeCommand(const std::string& key,
                                   const std::shared_ptr<DeviceInfo>& device) {
  if (!isOpen(device) || !device->deviceInterface) return false;
  // The table answers with a std::any; only a string value counts as a command, anything else is
  // treated as a missing key.
  const std::any value = device->deviceInterface->lookup(key);
  const auto* text = std::any_cast<std::string>(&value);
  if (!text) {
    Trace::print("No command '%s' for this pedal\n", key.c_str());
    return false;
  }
  return device->connection->sendWithoutResponse(convertFromStringToArray(*text));
}

}  // namespace Updater
