#include "programming/FwUpdateViewController.h"

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>

#include "discovery/DeviceInfo.h"
#include "protocol/DeviceInterface.h"
#include "protocol/DeviceTypes.h"
#include "discovery/DeviceScanner.h"
#include "programming/FirmwareFile.h"
#include "programming/VxBootControl.h"
#include "protocol/VxMidiTrigger.h"
#include "support/Trace.h"

namespace Updater {

namespace {

// Bit 6 of byte 5 of a file's first message: the file is programmed from boot
// code (the product byte of a boot code has 0x40 set).
constexpr size_t kBootBitByte = 5;
constexpr uint8_t kBootBit = VX::DeviceTypes::BootCodeBit;
constexpr size_t kMinFirstMessage = 6;

// More steps than any run takes; a handler that did not move on must not
// keep the loop spinning.
constexpr int kMaxSteps = 32;

// Boot control's own commands; a file may carry them but they are never sent
// from it (the procedure enters and leaves boot code itself).
const MidiBytes kNeverSentEnableRecovery{0xF0, 0x00, 0x2B, 0x5E, 0x42, 0x11, 0xF7};
const MidiBytes kNeverSentExitBoot{0xF0, 0x00, 0x2B, 0x5E, 0x42, 0x01, 0xF7};

// Boot code version: F0 00 2B 5E ff pp 32 <beta> <major> <minor hi> <minor lo> F7,
// beta is the beta marker '9' for a beta.
constexpr const char* kBootVersionRequest = "F0 00 2B 5E vv vv 32 F7";
constexpr const char* kBootVersionPattern = "F0 00 2B 5E .. .. 32 .. .. .. .. F7";

using State = FwUpdateViewController::State;
using What = Failure::What;

const char* const kPedalNotFound = "the pedal was not found";
const char* const kPedalNotBack = "the pedal did not come back after its restart";

}  // namespace

bool hasEnding(const std::string& text, const std::string& ending) {
  if (text.size() < ending.size()) return false;
  return text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

bool vectorCompare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) { return a == b; }

// ---- the scanner, as used here ------------------------------------------------

DeviceScanner& FwUpdateViewController::scanner() { return scanner_ ? *scanner_ : *DeviceScanner::Instance(); }

std::shared_ptr<DeviceInfo> FwUpdateViewController::findDeviceByESN(const std::vector<uint8_t>& esn) {
  if (findAttempts_ > 0) return scanner().findDeviceByESN(esn, findAttempts_);
  return scanner().findDeviceByESN(esn);
}
void FwUpdateViewController::scannerReset() { scanner().reset(); }
// While the pedal is looked for, the scanner runs: the pause of whoever runs
// this update (the view model holds one while the pedal is programmed) is
// lifted for the look and put back after it. Pauses of others stay.
void FwUpdateViewController::scannerResume() {
  if (!liftedPause_) liftedPause_ = scanner().resume();
}
void FwUpdateViewController::scannerPause() {
  if (!liftedPause_) return;
  liftedPause_ = false;
  scanner().pause();
}

// ---- runs -----------------------------------------------------------------------

void FwUpdateViewController::cancel() {
  cancelFlag_.store(true);
  FirmwareUpdater::cancel();
}

Failure FwUpdateViewController::programmingFailure() {
  if (programmingFailure_) return programmingFailure_;
  const Failure& reason = programmer().lastFailure();
  return reason ? reason : Failure(What::Refused, "programming failed");
}

bool FwUpdateViewController::fail(Failure failure) {
  // A cancel is the user's own doing, not something of this pedal's.
  failure_ = failure.what() == What::Cancelled ? std::move(failure) : std::move(failure).within(pedal_);
  if (failure_) Trace::print("Update failed: %s\n", failure_.text().c_str());
  return false;
}

void FwUpdateViewController::stepFailed(const std::string& diagnostic, Failure failure) {
  Trace::print("%s\n", diagnostic.c_str());
  failure_ = std::move(failure);
}

void FwUpdateViewController::notePedal() {
  if (device_) pedal_ = VX::DeviceTypes::getName(device_->type, false);
}

void FwUpdateViewController::beginRun(std::vector<uint8_t> esn, bool local) {
  state_ = static_cast<int32_t>(State::Init);
  localUpdate_ = local;
  esn_ = std::move(esn);
  // A failure left by an earlier procedure must not end this run.
  failure_.clear();
  programmingFailure_.clear();
  pedal_.clear();
  programmingFailed_ = false;
  switchedToBoot_ = false;
  takeRestartLeftMs();
}

bool FwUpdateViewController::doLocalUpdate(std::vector<uint8_t> esn, std::vector<std::string> files,
                                           DFUData& /*dfu*/) {
  beginRun(std::move(esn), true);
  localSrcFiles_.clear();
  for (const std::string& path : files) {
    if (hasEnding(path, "fwu.syx"))
      localSrcFiles_.insert(localSrcFiles_.begin(), path);
    else
      localSrcFiles_.push_back(path);
  }
  cancelFlag_.store(false);
  device_ = findDeviceByESN(esn_);
  if (!device_) return fail(Failure(What::Pedal, kPedalNotFound));
  notePedal();
  // The pedal settles after each restart before it is looked for; the
  // scanner is reset meanwhile and runs while it looks.
  return runStates({State::CompleteLocalUpdate, State::LocalUpdate_GotoBoot, State::LocalUpdate_GotoUser,
                    true, "CompleteLocalUpdate: deviceInfo == nullptr "});
}

bool FwUpdateViewController::doServerUpdate(std::vector<uint8_t> esn, std::vector<std::string> files,
                                            DFUData& /*dfu*/) {
  beginRun(std::move(esn), false);
  repositoryFiles_ = std::move(files);
  cancelFlag_.store(false);
  resetUSBBus();
  scannerResume();
  device_ = findDeviceByESN(esn_);
  scannerPause();
  if (!device_) return fail(Failure(What::Pedal, kPedalNotFound));
  notePedal();

  // After each restart the scanner is reset once the pedal's restart is
  // over, and runs while it looks.
  return runStates({State::UpdateToLatestVersion_Complete, State::UpdateToLatestVersion_GoToBoot,
                    State::UpdateToLatestVersion_GotoUser, false,
                    "UpdateToLatestVersion_Complete: deviceInfo == nullptr "});
}

// One line where the time of an update changes hands, so that a log with
// arrival times shows what each part of an update took.
void FwUpdateViewController::tracePhase(State state, const Flow& flow) {
  if (state == flow.gotoBoot)
    Trace::print("Phase: switch\n");
  else if (state == flow.gotoUser)
    Trace::print("Phase: restart\n");
  else if (state == State::BeginLocalUpdate || state == State::UpdateToLatestVersion_ProgramFirmware)
    Trace::print("Phase: program\n");
}

bool FwUpdateViewController::runStates(const Flow& flow) {
  for (int step = 0; state_ != static_cast<int32_t>(flow.complete); ++step) {
    if (step == kMaxSteps) return fail(Failure(What::Other, "the update did not finish"));
    const auto previous = static_cast<State>(state_);
    tracePhase(previous, flow);
    performState(device_);
    if (failure_) return fail(failure_);
    if (previous == flow.gotoBoot || previous == flow.gotoUser) {
      // The scanner starts a cycle as soon as it runs again. Reset while the
      // pedal is still away, that cycle misses it and the pedal waits for
      // the next one (a whole round of the other ports and a pause): its
      // restart is over first.
      Trace::print("Phase: refind\n");
      const int restartLeft = takeRestartLeftMs();
      if (!flow.settle) sleepMs(restartLeft);
      scannerReset();
      resetUSBBus();
      if (flow.settle) sleepMs(kRefindSettleMs);
      scannerResume();
      device_ = findDeviceByESN(esn_);
      scannerPause();
      // The terminal state's handler is not run, so nobody else would notice
      // a pedal that did not come back from its final restart.
      if (previous == flow.gotoUser && !device_) {
        Trace::print("%s\n", flow.notBack);
        return fail(Failure(What::Pedal, kPedalNotBack));
      }
    }
  }
  if (programmingFailed_)
    return fail(cancelFlag_.load() ? Failure(What::Cancelled, "cancelled") : programmingFailure());
  return true;
}

// ---- the state machine ------------------------------------------------------------

void FwUpdateViewController::performState(std::shared_ptr<DeviceInfo> deviceInfo) {
  switch (static_cast<State>(state_)) {
    case State::Init: InitState(deviceInfo); break;
    case State::StartLocalUpdate: StartLocalUpdate(deviceInfo); break;
    case State::LocalUpdate_GotoBoot: LocalUpdate_GotoBoot(deviceInfo); break;
    case State::BeginLocalUpdate: BeginLocalUpdate(deviceInfo); break;
    case State::LocalUpdate_GotoUser: LocalUpdate_GotoUser(deviceInfo); break;
    case State::CompleteLocalUpdate: CompleteLocalUpdate(deviceInfo); break;
    case State::UpdateToLatestVersion_Start: UpdateToLatestVersion_Start(deviceInfo); break;
    case State::UpdateToLatestVersion_GoToBoot: UpdateToLatestVersion_GoToBoot(deviceInfo); break;
    case State::UpdateToLatestVersion_ProgramFirmware:
      UpdateToLatestVersion_ProgramFirmware(deviceInfo);
      break;
    case State::UpdateToLatestVersion_GotoUser: UpdateToLatestVersion_GotoUser(deviceInfo); break;
    case State::UpdateToLatestVersion_Complete: UpdateToLatestVersion_Complete(deviceInfo); break;
  }
}

bool FwUpdateViewController::requireDevice(const std::shared_ptr<DeviceInfo>& deviceInfo,
                                           const char* prefix) {
  if (!deviceInfo) {
    // Past the first step the pedal was there, so it was lost in a restart.
    const bool first = static_cast<State>(state_) == State::StartLocalUpdate ||
                       static_cast<State>(state_) == State::UpdateToLatestVersion_Start;
    stepFailed(std::string(prefix) + ": deviceInfo == nullptr ",
               Failure(What::Pedal, first ? kPedalNotFound : kPedalNotBack));
    return false;
  }
  // A pedal without a command table (family 0x12) cannot go through here.
  if (!deviceInfo->deviceInterface) {
    stepFailed(std::string(prefix) + ": deviceInterface == nullptr ",
               Failure(What::Pedal, "this pedal cannot be updated from SysEx files"));
    return false;
  }
  return true;
}

void FwUpdateViewController::InitState(std::shared_ptr<DeviceInfo> /*deviceInfo*/) {
  state_ = static_cast<int32_t>(localUpdate_ ? State::StartLocalUpdate
                                             : State::UpdateToLatestVersion_Start);
}

void FwUpdateViewController::StartLocalUpdate(std::shared_ptr<DeviceInfo> deviceInfo) {
  if (!requireDevice(deviceInfo, "StartLocalUpdate")) return;
  if (localSrcFiles_.empty()) {
    stepFailed("StartLocalUpdate: _localSrcFiles.size() == 0 ", Failure(What::File, "no firmware file was given"));
    return;
  }
  if (localSrcFiles_[0].empty()) {
    stepFailed("StartLocalUpdate: _localSrcFiles[0].size() == 0",
               Failure(What::File, "the first firmware file has no name"));
    return;
  }
  const std::string firstName = std::filesystem::path(localSrcFiles_[0]).filename().string();
  const MidiMessages firstFileData = loadMidiFile(localSrcFiles_[0]);
  if (firstFileData.empty()) {
    stepFailed("StartLocalUpdate: firstFileData.size() == 0",
               Failure(What::File, "the firmware file is empty or holds no SysEx messages").within(firstName));
    return;
  }
  if (firstFileData[0].size() < kMinFirstMessage) {
    stepFailed("StartLocalUpdate: firstFileData[0].size() < 6",
               Failure(What::File, "the first message of the firmware file is too short",
                       std::to_string(firstFileData[0].size()) + " bytes")
                   .within(firstName));
    return;
  }
  const bool fromBootCode = (firstFileData[0][kBootBitByte] & kBootBit) != 0;
  if (std::filesystem::path(localSrcFiles_[0]).extension() == ".dfu") {
    stepFailed("StartLocalUpdate: extension == .dfu",
               Failure(What::File, "a DFU image cannot be installed as a SysEx firmware file").within(firstName));
    return;
  }
  const DeviceInterface& table = *deviceInfo->deviceInterface;
  if (fromBootCode) {
    state_ = static_cast<int32_t>(table.hasBootcode() ? State::LocalUpdate_GotoBoot
                                                      : State::BeginLocalUpdate);
  } else if (table.isBootcode()) {
    stepFailed("StartLocalUpdate: This update requires the device to be in UserCode",
               Failure(What::Pedal, "this firmware file needs the pedal running its normal firmware, not its boot code")
                   .within(firstName));
  } else {
    state_ = static_cast<int32_t>(State::BeginLocalUpdate);
  }
}

void FwUpdateViewController::LocalUpdate_GotoBoot(std::shared_ptr<DeviceInfo> deviceInfo) {
  if (!requireDevice(deviceInfo, "LocalUpdate_GotoBoot")) return;
  if (!deviceInfo->deviceInterface->isBootcode()) {
    switchedToBoot_ = true;
    commandToBootcode(deviceInfo, true);
  }
  state_ = static_cast<int32_t>(State::BeginLocalUpdate);
}

void FwUpdateViewController::BeginLocalUpdate(std::shared_ptr<DeviceInfo> deviceInfo) {
  if (cancelFlag_.load()) {
    // Nothing is programmed, but a pedal already sent to its boot code is
    // still returned to its user code; the run fails.
    programmingFailed_ = true;
    state_ = static_cast<int32_t>(State::LocalUpdate_GotoUser);
    return;
  }
  if (!requireDevice(deviceInfo, "BeginLocalUpdate")) return;
  if (localSrcFiles_.empty()) {
    stepFailed("BeginLocalUpdate: _localSrcFiles.size() == 0 ", Failure(What::File, "no firmware file was given"));
    return;
  }
  if (localSrcFiles_[0].empty()) {
    stepFailed("BeginLocalUpdate: _localSrcFiles[0].size() == 0",
               Failure(What::File, "the first firmware file has no name"));
    return;
  }
  // A pedal that ignored the loader selection came back in its user code,
  // where it would take the messages without acknowledging any of them.
  if (switchedToBoot_ && !deviceInfo->deviceInterface->isBootcode()) {
    stepFailed("BeginLocalUpdate: device did not enter boot code ",
               Failure(What::Pedal, "the pedal did not enter its boot code"));
    return;
  }
  programLocalFile(deviceInfo, localSrcFiles_, false);
  state_ = static_cast<int32_t>(State::LocalUpdate_GotoUser);
}

void FwUpdateViewController::finishing() {
  if (statusCallback()) statusCallback()("Finishing", 1.0f);
}

void FwUpdateViewController::LocalUpdate_GotoUser(std::shared_ptr<DeviceInfo> deviceInfo) {
  if (!requireDevice(deviceInfo, "LocalUpdate_GotoUser")) return;
  finishing();
  if (deviceInfo->deviceInterface->isBootcode()) commandToUsercode(deviceInfo, true);
  state_ = static_cast<int32_t>(State::CompleteLocalUpdate);
}

void FwUpdateViewController::CompleteLocalUpdate(std::shared_ptr<DeviceInfo> /*deviceInfo*/) {
  state_ = static_cast<int32_t>(State::Init);
}

void FwUpdateViewController::UpdateToLatestVersion_Start(std::shared_ptr<DeviceInfo> deviceInfo) {
  if (!requireDevice(deviceInfo, "UpdateToLatestVersion_Start")) return;
  if (repositoryFiles_.empty()) {
    stepFailed("UpdateToLatestVersion_Start: _localSrcFiles.size() == 0 ",
               Failure(What::File, "the latest version has no firmware files"));
    return;
  }
  if (repositoryFiles_[0].empty()) {
    stepFailed("UpdateToLatestVersion_Start: _localSrcFiles[0].size() == 0",
               Failure(What::File, "the first firmware file of the latest version has no name"));
    return;
  }
  const DeviceInterface& table = *deviceInfo->deviceInterface;
  state_ = static_cast<int32_t>(table.hasBootcode() && !table.isBootcode()
                                    ? State::UpdateToLatestVersion_GoToBoot
                                    : State::UpdateToLatestVersion_ProgramFirmware);
}

void FwUpdateViewController::UpdateToLatestVersion_GoToBoot(std::shared_ptr<DeviceInfo> deviceInfo) {
  if (!requireDevice(deviceInfo, "UpdateToLatestVersion_GoToBoot")) return;
  switchedToBoot_ = true;
  commandToBootcode(deviceInfo, true);
  state_ = static_cast<int32_t>(State::UpdateToLatestVersion_ProgramFirmware);
}

void FwUpdateViewController::UpdateToLatestVersion_ProgramFirmware(
    std::shared_ptr<DeviceInfo> deviceInfo) {
  if (!requireDevice(deviceInfo, "UpdateToLatestVersion_ProgramFirmware")) return;
  if (switchedToBoot_ && !deviceInfo->deviceInterface->isBootcode()) {
    stepFailed("UpdateToLatestVersion_ProgramFirmware: device did not enter boot code ",
               Failure(What::Pedal, "the pedal did not enter its boot code"));
    return;
  }
  if (cancelFlag_.load())
    programmingFailed_ = true;
  else
    updateDeviceFirmware(deviceInfo, repositoryFiles_, false);
  state_ = static_cast<int32_t>(State::UpdateToLatestVersion_GotoUser);
}

void FwUpdateViewController::UpdateToLatestVersion_GotoUser(std::shared_ptr<DeviceInfo> deviceInfo) {
  if (!requireDevice(deviceInfo, "UpdateToLatestVersion_GotoUser")) return;
  finishing();
  if (deviceInfo->deviceInterface->hasBootcode()) commandToUsercode(deviceInfo, true);
  state_ = static_cast<int32_t>(State::UpdateToLatestVersion_Complete);
}

void FwUpdateViewController::UpdateToLatestVersion_Complete(std::shared_ptr<DeviceInfo> /*deviceInfo*/) {
  state_ = static_cast<int32_t>(State::Init);
}

void FwUpdateViewController::recordProgramming(int result) {
  // The programmer never started: it has no reason of its own to give.
  if (result == kResultNotPossible)
    programmingFailure_ = Failure(What::Connection, "the pedal's MIDI port is not open");
  // A cancel that came while the programmer was being set up is seen here.
  if (result != kResultDone || cancelFlag_.load()) programmingFailed_ = true;
}

void FwUpdateViewController::programLocalFile(std::shared_ptr<DeviceInfo> deviceInfo,
                                              const std::vector<std::string>& files, bool flag) {
  if (!deviceInfo || !deviceInfo->deviceInterface) {
    stepFailed("programLocalFile: deviceInfo == nullptr ", Failure(What::Pedal, "no pedal to program"));
    return;
  }
  deviceInfo->deviceInterface->setUserCtxBool("localupdate", true);
  programmer().setLocalFile(true);
  recordProgramming(updateFirmware(deviceInfo, files, flag));
}

void FwUpdateViewController::updateDeviceFirmware(std::shared_ptr<DeviceInfo> deviceInfo,
                                                  const std::vector<std::string>& files, bool flag) {
  if (!deviceInfo || !deviceInfo->deviceInterface) {
    stepFailed("updateDeviceFirmware: deviceInfo == nullptr ", Failure(What::Pedal, "no pedal to program"));
    return;
  }
  deviceInfo->deviceInterface->setUserCtxBool("localupdate", false);
  programmer().setLocalFile(false);
  recordProgramming(updateFirmware(deviceInfo, files, flag));
}

// ---- family 0x12 ----------------------------------------------------------------------

bool FwUpdateViewController::doVentrixUpdate(std::string path, std::vector<uint8_t> esn,
                                             VentrixProgress progress) {
  beginRun(std::move(esn), false);
  cancelFlag_.store(false);
  auto report = [&progress](float fraction, const std::string& text, bool flag) {
    if (progress) progress(fraction, text, flag);
  };

  const MidiMessages loaded = loadMidiFile(path);
  if (loaded.empty()) return fail(Failure(What::File, "the file holds no SysEx messages"));
  std::vector<VxMidiData> messages;
  for (const MidiBytes& m : loaded) {
    if (vectorCompare(m, kNeverSentEnableRecovery) || vectorCompare(m, kNeverSentExitBoot)) continue;
    messages.emplace_back(m);
  }
  // Checked before the pedal is touched: with nothing to write, entering
  // boot code would only risk the pedal for an empty update.
  if (messages.empty()) return fail(Failure(What::File, "the file holds no firmware messages"));

  scannerReset();
  scannerResume();
  device_.reset();
  for (int i = 0; i < kVentrixFindTries && !device_; ++i) device_ = findDeviceByESN(esn_);
  if (!device_) {
    scannerPause();
    return fail(Failure(What::Pedal, kPedalNotFound));
  }
  notePedal();
  const std::shared_ptr<Connection> connection = device_->connection;
  if (!connection) {
    scannerPause();
    return fail(Failure(What::Connection, "the pedal has no connection"));
  }
  connection->setExclusive(true);
  scannerPause();

  VxIdentityInfo identity;
  identity.fid = device_->fid;
  identity.pid = device_->pid;
  VxBootControl control(connection, identity);

  // A pedal that an interrupted update left in its boot code reports its
  // product with the boot-code bit; the file and the boot code's product
  // read name the user code's product, so that is the one compared.
  const int pid = device_->getGender() & 0xFF;

  // The first message names the pedal the file is for: 00 2B 5E <fid> <pid>.
  VxMidiData header;
  header.setData("00 2B 5E vv vv", device_->fid, pid);
  if (!std::regex_search(messages.front().toString(' '), std::regex(header.toString(' '))))
    return fail(Failure(What::File, "the file is not for this pedal"));
  messages.erase(messages.begin());
  if (messages.empty()) return fail(Failure(What::File, "the file holds no firmware messages"));

  report(0.0f, "Enabling update mode", true);
  if (!control.enableBootcode()) return fail(Failure(What::Pedal, "the pedal did not enter its boot code"));

  if (!control.checkPid(((pid & 0xF0) << 4) | (pid & 0x0F))) {
    control.exitBoot();
    return fail(Failure(What::Pedal, "the boot code belongs to another product"));
  }

  report(0.0f, "Programming", false);
  const auto total = static_cast<float>(messages.size());
  float done = 0;
  bool allWritten = true;
  bool cancelled = false;
  for (VxMidiData& message : messages) {
    // Between messages: what was written stays, boot code is left.
    if (cancelFlag_.load()) {
      cancelled = true;
      allWritten = false;
      break;
    }
    bool written = false;
    for (int attempt = 0; attempt < kVentrixWriteAttempts && !written; ++attempt) {
      written = control.writeFirmwareUpdateMsg(message, kVentrixWriteTimeoutMs);
      if (!written) {
        control.setMidiOutSafeMode();
        (void)control.isBlindMode();
      }
    }
    if (!written) {
      control.exitBoot();
      allWritten = false;
      break;
    }
    done += 1;
    const int percent = static_cast<int>(std::roundf(done * 100 / total));
    report(done / total, "Programming " + std::to_string(percent) + "%", false);
  }

  const bool left = control.exitBoot();
  if (allWritten && !left) {
    report(0.0f, "Failed to exit boot code", false);
    return fail(Failure(What::Pedal, "Failed to exit boot code"));
  }
  if (cancelled) return fail(Failure(What::Cancelled, "cancelled"));
  if (!allWritten) return fail(Failure(What::Refused, "programming failed"));
  return true;
}

bool FwUpdateViewController::checkIsBootUpdateNeed(std::shared_ptr<DeviceInfo> device,
                                                   Version::Revision latest) {
  if (!device || !device->connection) return false;
  VxMidiData request;
  request.setData(kBootVersionRequest, device->fid, device->pid);
  auto trigger = std::make_shared<VxMidiTrigger>(kBootVersionPattern);
  if (!device->connection->sendAndWait(request.bytes(), trigger, kBootVersionTimeoutMs, false))
    return false;
  VxMidiData reply;
  // The trigger takes a shorter message that agrees with its first bytes.
  if (!trigger->dequeue(reply) || reply.length() < 12) return false;
  const bool beta = VX::DeviceTypes::isBetaMarker(reply[7]);
  const int major = reply[8];
  const int minor = reply[9] * 256 + reply[10];
  if (beta != latest.beta) return true;
  // Newer means a greater (major, minor) pair; an image older than the boot
  // code is not an update.
  return latest.major > major || (latest.major == major && latest.minor > minor);
}

}  // namespace Updater
