#include "viewmodel/CoreViewModel.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <optional>

#if defined(__linux__)
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "protocol/DeviceTypes.h"
#include "DfuEngine.h"
#include "platform/USBBusManager.h"
#include "discovery/DeviceInfo.h"
#include "discovery/DeviceScanner.h"
#include "programming/FileCompatibility.h"
#include "repository/FirmwareRepository.h"
#include "programming/FwUpdateViewController.h"
#include "history/UpdateHistory.h"
#include "support/Trace.h"

namespace Updater {

namespace {

constexpr float kDfuAnnounce = -1.0f;  // tells the DFU callback that a download begins

// A copy of the record's fields that the scanner cannot change while it is
// read.
DeviceInfo snapshot(const std::shared_ptr<DeviceInfo>& device) {
  return DeviceScanner::Instance()->readDevice(device);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int64_t wallClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The number the trace shows for a thread.
int threadNumber() {
#if defined(__linux__)
  return static_cast<int>(::syscall(SYS_gettid));
#else
  return static_cast<int>(std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0x7FFFFFFF);
#endif
}

void nameThisThread(const char* name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#elif defined(__APPLE__)
  pthread_setname_np(name);
#else
  (void)name;
#endif
}

// The kind of a picked or published file by the last three characters of
// its name, as the flows tell them apart.
bool isSysex(const std::string& name) { return hasEnding(name, "syx"); }
bool isDfu(const std::string& name) { return hasEnding(name, "dfu"); }

bool opensForReading(const std::string& path) {
  if (path.empty()) return false;
  std::ifstream file(path, std::ios::binary);
  return static_cast<bool>(file);
}

std::string fileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why firmware must not be sent to this pedal where it is connected; empty
// when it may. Firmware sent to a chained pedal reaches the pedals beside
// it, and a foreign interface may not pass it on whole.
std::string refusal(const DeviceInfo& device) {
  if (device.isChained) return "other pedals are connected on the same MIDI port (5-pin DIN MIDI)";
  if (device.isConnectionUnsupported) return "the pedal is connected through a MIDI interface, not by direct USB";
  return {};
}

std::string hex4(unsigned code) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", code & 0xFFFF);
  return text;
}

}  // namespace

// ---- shared types -------------------------------------------------------------

UpdaterSetup to_setup(std::string esn) {
  UpdaterSetup setup;
  setup.isStandalone = false;
  setup.esn.assign(esn.begin(), esn.end());
  return setup;
}

// Updated through boot control: a type without command tables.
bool bootControlled(const DeviceInfo& device) {
  const auto* row = VX::DeviceTypes::catalogueRowOfPedal(static_cast<uint32_t>(device.getFidPid2Bytes()));
  return row != nullptr && row->bootControl;
}

uint16_t displayCode(const DeviceInfo& device) {
  // A shared boot code masks to one of its types; the record knows which.
  if (const auto* row = VX::DeviceTypes::catalogueRow(device.type)) return row->fidpid;
  return static_cast<uint16_t>(device.getFidPid2Bytes() & VX::DeviceTypes::BootCodeMask);
}

std::string userVersionText(const DeviceInfo& d) {
  if (!isDigit(d.versionMajor) || !isDigit(d.versionMinorTens) || !isDigit(d.versionMinorUnits)) return "-";
  return std::string{d.versionMajor, '.', d.versionMinorTens, d.versionMinorUnits} + (d.isBeta ? "(beta)" : "");
}

std::string deviceVersionText(const DeviceInfo& d) {
  if (!isDigit(d.versionMajor) || !isDigit(d.versionMinorTens) || !isDigit(d.versionMinorUnits)) return "-";
  const std::string minor{d.versionMinorTens, d.versionMinorUnits};
  const auto& dsp = d.dspVersion;
  const bool noDsp = dsp[1] == 0 && dsp[2] == 0 && dsp[3] == 0;
  // The DSP identity's first byte is the same beta marker character as in
  // the pedal's identity reply, and is read and written as such.
  const bool dspBeta = VX::DeviceTypes::isBetaMarker(dsp[0]);
  const bool same = static_cast<uint8_t>(d.versionMajor) == dsp[1] &&
                    static_cast<uint8_t>(d.versionMinorTens) == dsp[2] &&
                    static_cast<uint8_t>(d.versionMinorUnits) == dsp[3] && dspBeta == d.isBeta;
  if (noDsp || same) return std::string(1, d.versionMajor) + "." + minor + (d.isBeta ? "(beta)" : "");
  std::string text = "U";
  if (d.isBeta) text += "9";
  text += d.versionMajor + minor + "-D";
  if (dspBeta) text += "9";
  for (size_t i = 1; i < dsp.size(); ++i) text += static_cast<char>(dsp[i]);
  return text;
}

int updateStatusOf(const DeviceInfo* device, const Version* latest) {
  if (!device || !latest) return 0;
  const int installed = (device->versionMajor - '0') * 65536 + (device->versionMinorTens - '0') * 10 +
                        (device->versionMinorUnits - '0');
  const int offered = latest->revision.major * 65536 + latest->revision.minor;
  const bool available = (device->isBeta && !latest->revision.beta) || installed < offered;
  return available ? 2 : 3;
}

FinishConditionBase::FinishConditionBase(std::shared_ptr<std::atomic<int>> holders) : holders_(std::move(holders)) {
  holders_->fetch_add(1);
}

FinishConditionBase::~FinishConditionBase() { holders_->fetch_sub(1); }

// ---- the lifeline ----------------------------------------------------------------

// Tasks on the dispatch queue and answers from the repository may come after
// the view model is gone (the queue drops its tasks on its own thread, the
// repository delivers a fetch already running). They hold this instead of
// the view model, and the view model's destructor waits for those inside.
struct CoreViewModel::Lifeline {
  std::mutex mutex;
  std::condition_variable left;
  CoreViewModel* owner = nullptr;  // guarded by mutex; null once the view model goes
  int inside = 0;                  // guarded by mutex

  template <class F>
  void enter(F&& body) {
    CoreViewModel* vm = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!owner) return;
      vm = owner;
      ++inside;
    }
    struct Leave {
      Lifeline& l;
      ~Leave() {
        std::lock_guard<std::mutex> lock(l.mutex);
        --l.inside;
        l.left.notify_all();
      }
    } leave{*this};
    body(*vm);
  }

  void cut() {
    std::unique_lock<std::mutex> lock(mutex);
    owner = nullptr;
    left.wait(lock, [this] { return inside == 0; });
  }
};

// One update as its task carries it.
struct CoreViewModel::UpdateTask {
  bool latestFlow = false;
  std::vector<uint8_t> esn;
  std::vector<std::string> sysexFiles;
  DFUData dfu;
  bool notDfuFamily = true;  // latest flow: the pedal has no DFU loader
  std::shared_ptr<FinishConditionBase> finish;
  // For the history.
  std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  std::string pedal;
  std::string fidpid;
  std::string versionBefore;
  std::string versionTarget;  // latest flow: the version the pedal should report after it
  std::string index;          // latest flow: how the index was trusted, for the history
};

// ---- construction ------------------------------------------------------------------

CoreViewModel::CoreViewModel(UpdaterSetup* setup)
    : setup_(setup ? setup : new UpdaterSetup()),
      ownedSetup_(setup ? nullptr : setup_),
      isStandalone_(setup_->isStandalone),
      scanner_(DeviceScanner::Instance()),
      life_(std::make_shared<Lifeline>()) {
  life_->owner = this;
  if (isStandalone_) {
    Trace::print("Updater view model started: sandalone\n");
    setState(ScanState);
  } else {
    setState(ScanState);
    Trace::print("Updater view model started: embeded\n");
  }
  startScanner();
  controller_ = std::make_shared<FwUpdateViewController>();
  controller_->setScanner(scanner_);
  scanner_->startDemon();
}

CoreViewModel::CoreViewModel(std::string esn) : CoreViewModel(new UpdaterSetup(to_setup(std::move(esn)))) {
  ownedSetup_.reset(setup_);
}

CoreViewModel::~CoreViewModel() {
  closing_.store(true);
  // A running update ends at its next cancellation point; a DFU download
  // runs to its end. Nothing of this object is touched after cut().
  cancelRequested_.store(true);
  if (controller_) controller_->cancel();
  killScanner();
  queue_.stop();
  life_->cut();
  scanner_->killDemon();
  FirmwareRepository::Instance()->cancel();
}

void CoreViewModel::close() {
  killScanner();
  scanner_->killDemon();
}

void CoreViewModel::reopen() {
  scanner_->startDemon();
  startScanner();
}

// ---- callbacks and state -------------------------------------------------------------

void CoreViewModel::registerStateCallback(StateCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  stateCallback_ = std::move(callback);
}
void CoreViewModel::registerModelCallback(ModelCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  modelCallback_ = std::move(callback);
}
void CoreViewModel::registerListCallback(ListCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  listCallback_ = std::move(callback);
}
void CoreViewModel::registerUpdateCallback(UpdateCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  updateCallback_ = std::move(callback);
}
void CoreViewModel::registerDfuUpdateCallback(DfuUpdateCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  dfuUpdateCallback_ = std::move(callback);
}

void CoreViewModel::setState(ViewState state) {
  state_.store(state);
  StateCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = stateCallback_;
  }
  if (callback) callback(state);
}

ViewState CoreViewModel::getState() const { return state_.load(); }

void CoreViewModel::notifyModel(const std::shared_ptr<DeviceInfo>& device) {
  ModelCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = modelCallback_;
  }
  if (callback) callback(device);
}

void CoreViewModel::notifyUpdate(const std::string& text, float progress) {
  UpdateCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = updateCallback_;
  }
  if (callback) callback(text, progress);
}

std::shared_ptr<DeviceInfo> CoreViewModel::selected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return selectedDevice_;
}

// ---- selection -------------------------------------------------------------------------

void CoreViewModel::connectToDevice(int index) {
  const ViewState now = state_.load();
  if (now != ScanState && static_cast<int32_t>(now) != 1 && now != DeviceInfoState) return;
  std::shared_ptr<DeviceInfo> chosen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || static_cast<size_t>(index) >= devices_.size()) return;
    selectedIndex_ = index;
    const DeviceInfo seen = snapshot(devices_[static_cast<size_t>(index)]);
    if (seen.isChained || seen.isConnectionUnsupported) return;
    chosen = devices_[static_cast<size_t>(index)];
    // The repository's answer belongs to the pedal type it was asked for;
    // another type starts without one, so that nobody reads the old type's
    // version as this pedal's before the new answer is in.
    const bool sameType = selectedDevice_ && displayCode(snapshot(selectedDevice_)) == displayCode(seen);
    if (!sameType) {
      latestVersion_.reset();
      latestProblem_.clear();
      latestReached_ = true;
      versionState_.store(0);
    }
    selectedDevice_ = chosen;
    const int status = updateStatusOf(&seen, latestVersion_.get());
    updateStatus_.store(status > 1 ? status - 2 : status);
    rememberedEsn_ = seen.esn;
  }
  notifyModel(chosen);
  setState(DeviceInfoState);
  updateLatestVersion(false);
}

std::vector<std::shared_ptr<DeviceInfo>> CoreViewModel::getDevices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

bool CoreViewModel::isDeviceChained(int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < 0 || static_cast<size_t>(index) >= devices_.size()) return false;
  return snapshot(devices_[static_cast<size_t>(index)]).isChained;
}

bool CoreViewModel::isConnectionUnsupported(int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < 0 || static_cast<size_t>(index) >= devices_.size()) return false;
  return snapshot(devices_[static_cast<size_t>(index)]).isConnectionUnsupported;
}

bool CoreViewModel::isRightPanelAvailable() const { return isStandalone_; }

void CoreViewModel::viewBecameVisible() {}

// ---- queries ---------------------------------------------------------------------------

std::string CoreViewModel::getName() const {
  const auto device = selected();
  if (!device) return "Not connected";
  const std::string name = VX::DeviceTypes::getName(VX::DeviceTypes::DeviceTypeFromFidpid(displayCode(snapshot(device))), false);
  return name.empty() ? "Unknown" : name;
}

uint16_t CoreViewModel::getDeviceType() const {
  const auto device = selected();
  return device ? displayCode(snapshot(device)) : 0xFFFF;
}

std::string CoreViewModel::getDeviceVersion() const {
  std::lock_guard<std::mutex> lock(versionLock_);
  const auto device = selected();
  if (!device) return "...";
  return deviceVersionText(snapshot(device));
}

std::string CoreViewModel::getLatestVersion() const {
  switch (versionState_.load()) {
    case 1: {
      std::lock_guard<std::mutex> lock(mutex_);
      return latestVersion_ ? latestVersion_->toString() : "-";
    }
    case 2: return "-";
    default: return "...";
  }
}

int CoreViewModel::isUpdateAvailable() const { return updateStatus_.load(); }

bool CoreViewModel::isLocalUpdateAvailable() const {
  const auto device = selected();
  if (!device || isUpdateRunning()) return false;
  const DeviceInfo seen = snapshot(device);
  return seen.deviceInterface || bootControlled(seen);
}

int CoreViewModel::checkUpdateAvailability() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!selectedDevice_ || !latestVersion_) return 0;
  const DeviceInfo seen = snapshot(selectedDevice_);
  return updateStatusOf(&seen, latestVersion_.get());
}

std::shared_ptr<DeviceInfo> CoreViewModel::getSelectedDevice() const { return selected(); }

int CoreViewModel::getVersionState() const { return versionState_.load(); }

std::shared_ptr<Version> CoreViewModel::getLatestVersionRecord() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latestVersion_;
}

std::string CoreViewModel::getLatestVersionProblem() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latestProblem_;
}

bool CoreViewModel::isRepositoryReached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latestReached_;
}

std::string CoreViewModel::refusalOfLatest(const std::shared_ptr<DeviceInfo>& device,
                                           const std::shared_ptr<Version>& latest) const {
  if (!device) return "no pedal is selected";
  if (std::string refused = refusal(snapshot(device)); !refused.empty()) return refused;
  if (!latest) {
    if (versionState_.load() == 0) return "the repository has not answered yet";
    std::lock_guard<std::mutex> lock(mutex_);
    if (!latestReached_) return "the repository cannot be reached: " + latestProblem_;
    // A refused index says why (unsigned, bad signature, rolled back...).
    if (!latestProblem_.empty()) return "the repository has no firmware for this pedal type: " + latestProblem_;
    return "the repository has no firmware for this pedal type";
  }
  // Only files that are all there and match the index's digests are
  // flashed; anything less could leave the pedal half updated.
  if (!latest->isVerified())
    return "the latest version's files are not all present and verified: " + latest->describeProblems();
  return {};
}

std::string CoreViewModel::updateRefusal() const {
  if (updateInProgress_.load()) return "another update is running";
  std::shared_ptr<DeviceInfo> device;
  std::shared_ptr<Version> latest;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    device = selectedDevice_;
    latest = latestVersion_;
  }
  return refusalOfLatest(device, latest);
}

Failure CoreViewModel::lastFailure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return decline_;
}

UpdateOutcome CoreViewModel::lastOutcome() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outcome_;
}

// ---- the scanner thread ---------------------------------------------------------------------

void CoreViewModel::startScanner() {
  std::lock_guard<std::mutex> control(scannerControl_);
  if (scannerRunning_.load() || closing_.load()) return;
  // A thread that was asked to stop from inside its own pass is joined here.
  if (scannerThread_.joinable()) scannerThread_.join();
  scannerRunning_.store(true);
  scannerThread_ = std::jthread([this](std::stop_token stop) { scannerLoop(stop); });
}

void CoreViewModel::stopScannerThread() {
  scannerRunning_.store(false);
  // The thread's wait ends on the stop request itself.
  scannerThread_.request_stop();
  // A callback on the scanner thread that stops it cannot wait for itself:
  // the thread ends after this pass and is joined by the next start or stop.
  if (scannerThread_.joinable() && scannerThread_.get_id() != std::this_thread::get_id()) {
    Trace::print(" -> wait\n");
    scannerThread_.join();
  }
}

void CoreViewModel::killScanner() {
  Trace::print("Destroy scanner:\n");
  std::lock_guard<std::mutex> control(scannerControl_);
  stopScannerThread();
  Trace::print(" -> Success\n");
}

void CoreViewModel::pauseScanner() {
  Trace::print("Scanner paused\n");
  std::lock_guard<std::mutex> control(scannerControl_);
  stopScannerThread();
}

void CoreViewModel::resumeScanner() {
  Trace::print("Resume scaner: ");
  startScanner();
  Trace::print("Success\n");
}

void CoreViewModel::scannerLoop(const std::stop_token& stop) {
  nameThisThread(kScannerThreadName);
  const int id = threadNumber();
  Trace::print("Scanner thread started: %d\n", id);
  int64_t lastRefresh = 0;
  while (!stop.stop_requested()) {
    scanPass(lastRefresh);
    {
      std::unique_lock<std::mutex> lock(waitMutex_);
      wake_.wait_for(lock, stop, std::chrono::milliseconds(kScanWaitMs), [] { return false; });
    }
    if (stop.stop_requested()) break;
    sleepMs(kScanSleepMs);
  }
  Trace::print("Scanner thread finished: %d res:0\n", id);
}

void CoreViewModel::scanPass(int64_t& lastRefresh) {
  DeviceScanner& scanner = *scanner_;
  std::vector<std::shared_ptr<DeviceInfo>> scanned;
  if (isStandalone_) {
    scanned = scanner.doScan(1);
  } else {
    // One look per pass: the pass repeats anyway, and a pedal that stays
    // away must not hold the thread (and whoever stops it) for half a minute.
    scanned.push_back(scanner.findDeviceByESN(setup_->esn, 1));
  }

  if (listChanged(scanned)) {
    publishList(scanned);
  } else {
    std::shared_ptr<DeviceInfo> device = selected();
    bool haveModelCallback = false;
    {
      std::lock_guard<std::mutex> lock(callbackMutex_);
      haveModelCallback = static_cast<bool>(modelCallback_);
    }
    if (device && haveModelCallback) {
      const int64_t now = wallClockMs();
      if (now - lastRefresh > kVersionRefreshMs) {
        lastRefresh = now;
        updateLatestVersion(true);
        Trace::print("_Update version\n");
      }
      notifyModel(device);
    }
  }
  dropRefusedSelection();
  followRemembered(scanned);
}

// A pedal is known to be chained only once a second device has answered on
// its port, which may be a cycle after it was listed and selected. It is then
// let go as if it had been refused when it was chosen.
void CoreViewModel::dropRefusedSelection() {
  const ViewState now = state_.load();
  if (now != ScanState && now != DeviceInfoState) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!selectedDevice_ || refusal(snapshot(selectedDevice_)).empty()) return;
    selectedDevice_.reset();
    rememberedEsn_.clear();
    latestVersion_.reset();
    latestProblem_.clear();
    versionState_.store(0);
    updateStatus_.store(0);
  }
  notifyModel(nullptr);
  setState(ScanState);
}

// Changed: another length, an empty entry, another pedal at some place, or
// the scanner's new record of the same pedal (after a reset the old record
// has lost its connection and must not be used any more).
bool CoreViewModel::listChanged(const std::vector<std::shared_ptr<DeviceInfo>>& scanned) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (scanned.size() != devices_.size()) return true;
  for (size_t i = 0; i < scanned.size(); ++i) {
    if (!scanned[i] || scanned[i] != devices_[i]) return true;
  }
  return false;
}

void CoreViewModel::publishList(const std::vector<std::shared_ptr<DeviceInfo>>& scanned) {
  std::vector<UpdaterDevice> shown;
  std::vector<std::shared_ptr<DeviceInfo>> records;
  for (const auto& entry : scanned) {
    if (!entry) continue;
    shown.push_back(Mappers::updaterDevice(snapshot(entry)));
    records.push_back(entry);
  }
  bool selectFirst = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    updaterDevices_ = shown;
    devices_ = records;
    // The selection follows its pedal to the scanner's new record.
    if (selectedDevice_) {
      const std::vector<uint8_t> esn = snapshot(selectedDevice_).esn;
      for (const auto& record : records) {
        if (snapshot(record).esn == esn) selectedDevice_ = record;
      }
    }
    selectFirst = !selectedDevice_ && !devices_.empty();
  }
  ListCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = listCallback_;
  }
  if (callback) callback(shown, records);
  if (selectFirst) connectToDevice(0);
}

void CoreViewModel::followRemembered(const std::vector<std::shared_ptr<DeviceInfo>>& scanned) {
  std::vector<uint8_t> remembered;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    remembered = rememberedEsn_;
  }
  const ViewState now = state_.load();
  if (remembered.empty() || now == UpdateProcessState || now == UpdateResultOk || now == UpdateResultFailed) return;
  for (size_t i = 0; i < scanned.size(); ++i) {
    if (!scanned[i] || snapshot(scanned[i]).esn != remembered) continue;
    if (now == ScanState) connectToDevice(static_cast<int>(i));
    return;
  }
  setState(ScanState);
}

// ---- latest version -------------------------------------------------------------------------

void CoreViewModel::updateLatestVersion(bool keepVersionState) {
  const auto device = selected();
  if (!device) return;
  const uint16_t code = displayCode(snapshot(device));
  queue_.async([life = life_, code, keepVersionState] {
    life->enter([&](CoreViewModel& vm) { vm.requestLatestVersion(code, keepVersionState); });
  });
}

void CoreViewModel::requestLatestVersion(uint16_t code, bool keepVersionState) {
  const std::shared_ptr<DeviceInfo> device = selected();
  if (!device) return;
  if (!keepVersionState) versionState_.store(0);
  if (displayCode(snapshot(device)) != code) return;
  std::function<void()> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(cancelVersionRequest_);
    cancelVersionRequest_ = nullptr;
  }
  if (previous) previous();
  std::function<void()> cancel = askRepository(code, device);
  std::lock_guard<std::mutex> lock(mutex_);
  cancelVersionRequest_ = std::move(cancel);
}

std::function<void()> CoreViewModel::askRepository(uint16_t code, std::shared_ptr<DeviceInfo> device) {
  auto ignore = std::make_shared<std::atomic<bool>>(false);
  FirmwareRepository::Instance()->getAnswer(
      code, [life = life_, ignore, code, device](const FirmwareRepository::CacheEntry& entry) {
        if (ignore->load()) return;
        life->enter([&](CoreViewModel& vm) { vm.versionArrived(code, device, entry.version, entry.problem, entry.reached); });
      });
  return [ignore] { ignore->store(true); };
}

void CoreViewModel::versionArrived(uint16_t code, const std::shared_ptr<DeviceInfo>& device,
                                   const std::shared_ptr<Version>& version, const std::string& problem,
                                   bool reached) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An answer for a pedal type no longer shown is not this pedal's.
    if (!selectedDevice_ || displayCode(snapshot(selectedDevice_)) != code) return;
    latestVersion_ = version;
    latestProblem_ = problem;
    latestReached_ = reached;
  }
  updateStatus_.store(checkUpdateAvailability());
  versionState_.store(version ? 1 : 2);
  notifyModel(device);
}

// ---- update flows ---------------------------------------------------------------------------

bool CoreViewModel::acceptUpdate() {
  bool idle = false;
  return updateInProgress_.compare_exchange_strong(idle, true);
}

void CoreViewModel::reportProgress(const std::string& text, float progress) {
  {
    std::lock_guard<std::mutex> lock(progressMutex_);
    lastStatus_ = text;
    lastProgress_ = progress;
  }
  // A cancel that reached the controller before its run began was cleared
  // by the run's start; every report gives it another chance.
  if (cancelRequested_.load()) controller_->cancel();
  notifyUpdate(text, progress);
}

void CoreViewModel::installProgressFunctions() {
  std::weak_ptr<Lifeline> weak = life_;
  controller_->setProgrammerStatusCallback([this](std::string text, float progress) { reportProgress(text, progress); });
  // The controller's own cancel notice is not shown once cancelUpdate has
  // said "Canceling...".
  controller_->setCancelCallback([this](std::string text) {
    if (cancelRequested_.load()) return;
    float progress = 0.0f;
    {
      std::lock_guard<std::mutex> lock(progressMutex_);
      progress = lastProgress_;
    }
    notifyUpdate(text, progress);
  });
  DFUProgressController::shared() = [weak](float value) {
    if (auto life = weak.lock()) {
      life->enter([value](CoreViewModel& vm) {
        DfuUpdateCallback callback;
        {
          std::lock_guard<std::mutex> lock(vm.callbackMutex_);
          callback = vm.dfuUpdateCallback_;
        }
        if (callback) callback(value);
      });
    }
  };
}

bool CoreViewModel::performUpdateToLatestVersion() {
  auto finish = std::make_shared<FinishConditionBase>(updateRunning_);
  // The screen of a running update stays with it.
  if (!acceptUpdate()) {
    std::lock_guard<std::mutex> lock(mutex_);
    decline_ = Failure(Failure::What::Busy, "another update is running");
    return false;
  }
  const ViewState before = state_.load();
  setState(UpdateProcessState);

  auto task = std::make_shared<UpdateTask>();
  task->latestFlow = true;
  std::shared_ptr<DeviceInfo> device;
  std::shared_ptr<Version> latest;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    device = selectedDevice_;
    latest = latestVersion_;
  }
  std::string why = refusalOfLatest(device, latest);
  if (why.empty()) {
    const DeviceInfo seen = snapshot(device);
    task->esn = seen.esn;
    const int fidpid = seen.getFidPid2Bytes();
    task->notDfuFamily = !VX::DeviceTypes::takesDfuImage(static_cast<uint32_t>(fidpid));
    for (const auto& [name, path] : latest->files) {
      if (isSysex(name)) {
        task->sysexFiles.push_back(path);
      } else if (isDfu(name)) {
        task->dfu.revision = latest->dfuRevision;
        task->dfu.path = path;
      }
    }
    if (task->sysexFiles.empty()) why = "the latest version has no SysEx firmware file";
    task->pedal = VX::DeviceTypes::getName(VX::DeviceTypes::DeviceTypeFromFidpid(displayCode(seen)), false);
    task->fidpid = hex4(displayCode(seen));
    task->versionBefore = deviceVersionText(seen);
    task->versionTarget = latest->toString();
    task->index = latest->signingKey.empty() ? "unsigned" : "signed by key " + latest->signingKey;
  }
  if (!why.empty()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      decline_ = Failure(Failure::What::Declined, why);
    }
    Trace::print("Update declined: %s\n", why.c_str());
    updateInProgress_.store(false);
    setState((before == DeviceInfoState || device) ? DeviceInfoState : before);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    decline_.clear();
  }
  task->finish = std::move(finish);
  cancelRequested_.store(false);
  installProgressFunctions();
  reportProgress("Preparing", 0.0f);
  post(task);
  return true;
}

void CoreViewModel::performUpdateToFile(std::vector<std::string> paths) {
  auto finish = std::make_shared<FinishConditionBase>(updateRunning_);
  const std::shared_ptr<DeviceInfo> device = selected();
  if (!device) {
    std::lock_guard<std::mutex> lock(mutex_);
    decline_ = Failure(Failure::What::Pedal, "no pedal is selected");
    return;
  }
  const DeviceInfo seen = snapshot(device);
  if (const std::string refused = refusal(seen); !refused.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    decline_ = Failure(Failure::What::Declined, refused);
    return;
  }
  if (!acceptUpdate()) {
    std::lock_guard<std::mutex> lock(mutex_);
    decline_ = Failure(Failure::What::Busy, "another update is running");
    return;
  }
  auto task = std::make_shared<UpdateTask>();
  task->esn = seen.esn;
  for (const std::string& path : paths) {
    if (isSysex(path)) {
      task->sysexFiles.push_back(path);
    } else if (isDfu(path)) {
      task->dfu.revision = {255, 255, true};
      task->dfu.path = path;
    }
  }
  if (task->sysexFiles.empty() && task->dfu.path.empty()) {
    updateInProgress_.store(false);
    std::lock_guard<std::mutex> lock(mutex_);
    decline_ = Failure(Failure::What::File, "no .syx or .dfu file among the files");
    return;
  }
  task->pedal = VX::DeviceTypes::getName(VX::DeviceTypes::DeviceTypeFromFidpid(displayCode(seen)), false);
  task->fidpid = hex4(displayCode(seen));
  task->versionBefore = deviceVersionText(seen);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    decline_.clear();
  }
  task->finish = std::move(finish);
  cancelRequested_.store(false);
  setState(UpdateProcessState);
  installProgressFunctions();
  reportProgress("Preparing", 0.0f);
  post(task);
}

void CoreViewModel::post(std::shared_ptr<UpdateTask> task) {
  const bool queued = queue_.async([life = life_, task] {
    life->enter([&](CoreViewModel& vm) { vm.runTask(*task); });
    // Whatever happened, the flow no longer holds the view model.
    task->finish.reset();
  });
  if (!queued) {
    updateInProgress_.store(false);
    task->finish.reset();
  }
}

bool CoreViewModel::isCompatibleToCurrentDevice(std::vector<std::string> paths) const {
  const auto device = selected();
  if (!device) return true;
  // Judged against the pedal's own code: a pedal in a shared boot code (1341
  // serves the Pallamo and the Dorvik) takes the files of its type.
  auto probe = std::make_shared<DeviceInfo>(snapshot(device));
  const uint16_t code = displayCode(*probe);
  probe->fid = static_cast<uint8_t>(code >> 8);
  probe->pid = static_cast<uint8_t>(code & 0xFF);
  return Updater::isCompatibleToCurrentDevice(probe, paths);
}

void CoreViewModel::cancelUpdate() {
  bool haveCallback = false;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    haveCallback = static_cast<bool>(updateCallback_);
  }
  cancelRequested_.store(true);
  if (haveCallback) {
    float progress = 0.0f;
    {
      std::lock_guard<std::mutex> lock(progressMutex_);
      lastStatus_ = "Canceling...";
      progress = lastProgress_;
    }
    notifyUpdate("Canceling...", progress);
  }
  controller_->cancel();
}

void CoreViewModel::reinstall() {
  scanner_->reset();
  setState(ScanState);
  // After a lost pedal the scanner thread was left stopped; without it the
  // pedal would never be found again.
  startScanner();
}

// ---- the task ---------------------------------------------------------------------------------

void CoreViewModel::runTask(UpdateTask& task) {
  UpdateOutcome outcome;
  outcome.latestFlow = task.latestFlow;
  outcome.versionBefore = task.versionBefore;

  pauseScanner();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    updaterDevices_.clear();
    devices_.clear();
  }
  // No probe reaches the pedal while it is programmed; the controller lifts
  // this pause only while it looks for the pedal after a restart.
  std::optional<DeviceScanner::PauseGuard> programming;
  programming.emplace(*scanner_);

  bool sysexStage = true;
  Trace::print("Phase: dfu-check\n");
  if (dfuPhaseWanted(task, selected())) {
    switch (runDfuPhase(task, outcome)) {
      case DfuPhase::Lost:
        endLost(task, outcome);
        return;
      case DfuPhase::Failed:
        // The SysEx firmware may need the new loader: a failed download ends
        // the update as failed instead of going on as if it had worked.
        sysexStage = false;
        break;
      case DfuPhase::Done:
        break;
    }
  }

  bool ok = false;
  if (sysexStage && cancelRequested_.load()) {
    outcome.cancelled = true;
    outcome.failure = Failure(Failure::What::Cancelled, "cancelled");
  } else if (sysexStage) {
    Trace::print("Phase: find\n");
    ok = runSysexPhase(task, outcome);
  }

  programming.reset();
  outcome.result = ok ? UpdateResultOk : UpdateResultFailed;
  Trace::print("Phase: result\n");
  announceResult(outcome.result);
  reselect();
  // Read back while the result is still on the screen: once the pedal's
  // panel shows again, a new request must be accepted, not refused as
  // "another update is running".
  Trace::print("Phase: read-back\n");
  if (ok) outcome.versionAfter = versionReported(task);
  const int status = task.latestFlow && ok ? 3 : checkUpdateAvailability();
  updateStatus_.store(status);
  finishTask(task, outcome);
  notifyModel(selected());
  setState(DeviceInfoState);
  askRepositoryAfterUpdate();
  resumeScanner();
}

bool CoreViewModel::dfuPhaseWanted(const UpdateTask& task, const std::shared_ptr<DeviceInfo>& device) {
  if (!opensForReading(task.dfu.path)) return false;
  if (!task.latestFlow) return true;
  return !task.notDfuFamily && controller_->checkIsBootUpdateNeed(device, task.dfu.revision);
}

CoreViewModel::DfuPhase CoreViewModel::runDfuPhase(UpdateTask& task, UpdateOutcome& outcome) {
  outcome.dfuStage = true;
  {
    DfuUpdateCallback callback;
    {
      std::lock_guard<std::mutex> lock(callbackMutex_);
      callback = dfuUpdateCallback_;
    }
    if (callback) callback(kDfuAnnounce);
  }
  setState(DFUUpdateState);
  Trace::print("Phase: dfu\n");
  bool downloaded = false;
  try {
    downloaded = controller_->doDFUUpdate(task.esn, task.dfu);
  } catch (const std::exception& e) {
    outcome.dfuFailed = true;
    outcome.memoryErased = dfu_global::memoryWasErased.load();
    // The controller recorded the reason before it let the fault through.
    outcome.failure = controller_->lastFailure() ? controller_->lastFailure()
                                                 : Failure(Failure::What::Download, e.what());
    return DfuPhase::Lost;
  }
  if (downloaded) {
    setState(ReconnectState);
  } else {
    outcome.dfuFailed = true;
    outcome.memoryErased = dfu_global::memoryWasErased.load();
    outcome.failure = controller_->lastFailure();
    setState(outcome.memoryErased ? ErrorState : UpdateResultFailed);
  }

  Trace::print("Phase: dfu-return\n");
  DeviceScanner& scanner = *scanner_;
  scanner.reset();
  USBBusManager::Shared()->resetUSBBus();
  // The pause this update holds is lifted while the pedal is looked for.
  DeviceScanner::LiftGuard looking(scanner);
  const std::vector<uint8_t> esn = task.esn;
  for (int pass = 0; pass < kReturnPasses; ++pass) {
    for (const auto& entry : scanner.doScan(1)) {
      if (snapshot(entry).esn != esn) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      selectedDevice_ = entry;
      if (!downloaded) return DfuPhase::Failed;
      setState(UpdateProcessState);
      return DfuPhase::Done;
    }
    sleepMs(kReturnPassMs);
  }
  if (!outcome.failure)
    outcome.failure = Failure(Failure::What::Pedal, "the pedal did not come back after the DFU download").within(task.pedal);
  return DfuPhase::Lost;
}

bool CoreViewModel::runSysexPhase(UpdateTask& task, UpdateOutcome& outcome) {
  reportProgress("Preparing", 0.0f);
  const DeviceInfo seen = snapshot(selected());
  bool ok = false;
  if (bootControlled(seen)) {
    ok = controller_->doVentrixUpdate(task.sysexFiles.empty() ? std::string() : task.sysexFiles.front(), task.esn,
                                      [this](float progress, std::string text, bool) { reportProgress(text, progress); });
  } else if (task.latestFlow) {
    ok = controller_->doServerUpdate(task.esn, task.sysexFiles, task.dfu);
  } else {
    // A DFU image alone is a whole update.
    ok = task.sysexFiles.empty() || controller_->doLocalUpdate(task.esn, task.sysexFiles, task.dfu);
  }
  if (!ok) {
    outcome.cancelled = cancelRequested_.load() || controller_->isCancelled();
    outcome.failure = outcome.cancelled ? Failure(Failure::What::Cancelled, "cancelled") : controller_->lastFailure();
    if (!outcome.failure) outcome.failure = Failure(Failure::What::Other, "the update failed").within(task.pedal);
  }
  return ok;
}

void CoreViewModel::announceResult(ViewState result) {
  setState(result);
  sleepMs(kResultRepeatMs);
  scanner_->reset();
  USBBusManager::Shared()->resetUSBBus();
  setState(result);
  sleepMs(kResultHoldMs);
}

void CoreViewModel::reselect() {
  const auto scanned = scanner_->doScan(1);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!selectedDevice_) return;
  const std::vector<uint8_t> esn = snapshot(selectedDevice_).esn;
  for (size_t i = 0; i < scanned.size(); ++i) {
    if (snapshot(scanned[i]).esn != esn) continue;
    selectedDevice_ = scanned[i];
    selectedIndex_ = static_cast<int32_t>(i);
  }
}

void CoreViewModel::askRepositoryAfterUpdate() {
  const auto device = selected();
  if (!device) return;
  const uint16_t code = displayCode(snapshot(device));
  std::function<void()> cancel = askRepository(code, device);
  std::lock_guard<std::mutex> lock(mutex_);
  cancelVersionRequest_ = std::move(cancel);
}

void CoreViewModel::endLost(UpdateTask& task, UpdateOutcome& outcome) {
  outcome.result = ErrorState;
  outcome.pedalLost = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    selectedDevice_.reset();
  }
  setState(ErrorState);
  // The scanner thread stays stopped: reinstall() starts over.
  finishTask(task, outcome);
}

// A pedal that is programmed while its user code runs may be identified
// after its update before it has restarted into the new code, and then
// reports the old version for a while. The latest flow knows what to expect
// and looks again for a bounded time; whatever the pedal reports at the end
// is what is recorded.
// The firmware's own number is what the update changes; a pedal with a DSP
// of another version shows both in its version text, and that text never
// equals the target.
std::string CoreViewModel::versionReported(const UpdateTask& task) {
  const auto device = selected();
  std::optional<DeviceInfo> seen;
  if (device) seen = snapshot(device);
  const auto reached = [&task](const DeviceInfo& d) { return userVersionText(d) == task.versionTarget; };
  for (int look = 0; !task.versionTarget.empty() && !(seen && reached(*seen)) && look < kReadBackLooks; ++look) {
    sleepMs(kReadBackLookMs);
    if (const auto found = scanner_->findDeviceByESN(task.esn, 1)) {
      seen = snapshot(found);
      std::lock_guard<std::mutex> lock(mutex_);
      if (selectedDevice_) selectedDevice_ = found;
    }
  }
  return seen ? deviceVersionText(*seen) : std::string();
}

void CoreViewModel::finishTask(UpdateTask& task, UpdateOutcome& outcome) {
  outcome.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - task.clock).count();
  UpdateHistoryEntry entry;
  entry.time = utcTimestamp(task.started);
  entry.flow = task.latestFlow ? "latest" : "files";
  entry.pedal = task.pedal;
  entry.fidpid = task.fidpid;
  entry.esn.assign(task.esn.begin(), task.esn.end());
  entry.versionBefore = outcome.versionBefore;
  entry.versionAfter = outcome.versionAfter;
  std::vector<std::string> files = task.sysexFiles;
  if (!task.dfu.path.empty()) files.push_back(task.dfu.path);
  for (const std::string& path : files) entry.files.push_back({fileNameOf(path), fileSha256(path)});
  entry.dfuStage = outcome.dfuStage;
  entry.result = outcome.result == UpdateResultOk ? "ok"
                 : outcome.pedalLost              ? "lost"
                 : outcome.cancelled              ? "cancelled"
                                                  : "failed";
  entry.seconds = outcome.seconds;
  entry.reason = outcome.failure.text();
  entry.index = task.index;
  Failure why;
  if (!appendHistory(entry, &why)) Trace::print("Update history not written: %s\n", why.text().c_str());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_ = outcome;
  }
  updateInProgress_.store(false);
}

}  // namespace Updater

namespace Mappers {

Updater::UpdaterDevice updaterDevice(const Updater::DeviceInfo& device) {
  Updater::UpdaterDevice row;
  row.fidpid = Updater::displayCode(device);
  row.name = VX::DeviceTypes::getName(VX::DeviceTypes::DeviceTypeFromFidpid(row.fidpid), false);
  row.isChained = device.isChained;
  row.isConnectionUnsupported = device.isConnectionUnsupported;
  return row;
}

}  // namespace Mappers
