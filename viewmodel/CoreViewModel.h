#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/DispatchQueue.h"
#include "support/Failure.h"
#include "programming/DFUData.h"
#include "repository/Version.h"

namespace Updater {

class DeviceInfo;
class DeviceScanner;
class FwUpdateViewController;

// What the front end shows. The numbers cross into the front ends unchanged;
// 1 is never produced (a front end treats it like ScanState).
enum ViewState : int32_t {
  ScanState = 0,           // no pedal connected, or the remembered one vanished
  DeviceInfoState = 2,     // a pedal is selected and its versions are shown
  UpdateProcessState = 3,  // an update runs; progress through the update callback
  UpdateResultOk = 4,
  UpdateResultFailed = 5,
  DFUUpdateState = 6,      // a USB DFU download runs; progress through the DFU callback
  ReconnectState = 7,      // the DFU download is done and the pedal is awaited back
  ErrorState = 8,          // the pedal was lost during an update
};

// How the view model is made. The caller keeps it alive as long as the view
// model; the view model neither copies nor frees it.
struct UpdaterSetup {
  bool isStandalone = true;  // every pedal on every port, with a device list
  std::vector<uint8_t> esn;  // embedded: the one pedal to follow (its ESN text)
};

// Embedded mode for the pedal whose ESN text this is.
UpdaterSetup to_setup(std::string esn);

// One row of the device list as the front end sees it, made from one
// consistent reading of the record, so that a front end needs nothing of the
// record itself (nor the rules of shared boot codes).
struct UpdaterDevice {
  uint16_t fidpid = 0;  // the display code (displayCode below)
  std::string name;     // the display code's type name, as the catalogue writes it
  bool isChained = false;                // shares its MIDI input with another device
  bool isConnectionUnsupported = false;  // reached through a foreign interface
};

// The code a pedal is shown, looked up and offered firmware under: its
// user-code fid/pid also while it runs its boot code (product 0x4n shows as
// 0x0n), and 0x1302 for a Dorvik, whose boot code 1341 it shares with the
// Pallamo.
uint16_t displayCode(const DeviceInfo& device);

// The installed version as the device panel shows it: "1.23", "1.23(beta)",
// or, when the DSP code reports another version than the user code,
// "U123-D124" ("U9123-D9124" for betas). "-" when the pedal has reported no
// user-code version (a pedal in boot code without valid user code).
std::string deviceVersionText(const DeviceInfo& device);

// The user code's version alone, as the repository writes it: "1.23" or
// "1.23(beta)"; "-" as above.
std::string userVersionText(const DeviceInfo& device);

// 2 when the latest version is an update for the pedal (a beta pedal is
// always offered a release), 3 when it is up to date, 0 without a pedal or
// a latest version.
int updateStatusOf(const DeviceInfo* device, const Version* latest);

// Marks an update flow as running for as long as it lives. Counted rather
// than a flag, so that a refused second request, which makes and drops one of
// its own, cannot end the mark of the flow that runs.
class FinishConditionBase {
 public:
  explicit FinishConditionBase(std::shared_ptr<std::atomic<int>> holders);
  ~FinishConditionBase();
  FinishConditionBase(const FinishConditionBase&) = delete;
  FinishConditionBase& operator=(const FinishConditionBase&) = delete;

 private:
  std::shared_ptr<std::atomic<int>> holders_;
};

// How the last update flow ended, beside its result state: for front ends
// that say why, and for the history.
struct UpdateOutcome {
  ViewState result = ScanState;  // UpdateResultOk, UpdateResultFailed or ErrorState
  bool latestFlow = false;       // to the latest version (else from picked files)
  bool dfuStage = false;         // a DFU download was made
  bool dfuFailed = false;
  bool memoryErased = false;     // the DFU download failed after erasing the loader's flash
  bool cancelled = false;
  bool pedalLost = false;        // not back after the DFU stage
  Failure failure;               // nothing failed after a success
  std::string versionBefore;
  std::string versionAfter;      // empty when the pedal was not read again
  double seconds = 0;
};

// The one object through which a front end runs the updater: it follows the
// pedals (a thread of its own polls the device scanner), selects one, asks the
// firmware repository for its latest version, and carries out updates, DFU
// stage included, on its dispatch queue. Everything it has to say arrives
// through five callbacks, on the view model's threads.
//
// Threads: the caller's (queries, selection, the update requests, cancel);
// the view-model scanner thread (owned here: startScanner starts it,
// killScanner/pauseScanner stop and join it); the dispatch-queue worker
// (version requests, update flows); the repository's worker (version
// answers). Callbacks are called with no lock of the view model held; a
// callback must not destroy the view model.
class CoreViewModel {
 public:
  using StateCallback = std::function<void(ViewState)>;
  using ModelCallback = std::function<void(std::shared_ptr<DeviceInfo>)>;
  using ListCallback = std::function<void(std::vector<UpdaterDevice>, std::vector<std::shared_ptr<DeviceInfo>>)>;
  using UpdateCallback = std::function<void(std::string, float)>;
  using DfuUpdateCallback = std::function<void(float)>;

  static constexpr int kScanWaitMs = 80;          // between scanner passes
  static constexpr int kScanSleepMs = 5;          // after the wait
  static constexpr int64_t kVersionRefreshMs = 2000;
  static constexpr int kResultRepeatMs = 200;     // the result is announced, then again after this
  static constexpr int kResultHoldMs = 3000;      // and held this long
  static constexpr int kReturnPasses = 20;        // looks for a pedal back from its DFU loader,
  static constexpr int kReturnPassMs = 1000;      // this far apart
  static constexpr int kReadBackLooks = 20;       // looks for the new version after an update,
  static constexpr int kReadBackLookMs = 500;     // this far apart
  // The scanner thread's name, as tools that list threads show it.
  static constexpr const char* kScannerThreadName = "velorin-vm-scan";

  // Starts the scanner thread and the device scanner's daemon.
  explicit CoreViewModel(UpdaterSetup* setup);
  // Embedded mode for the pedal with this ESN text.
  explicit CoreViewModel(std::string esn);
  // Stops the scanner thread, waits for a running update (cancelled first)
  // and stops the daemon.
  ~CoreViewModel();
  CoreViewModel(const CoreViewModel&) = delete;
  CoreViewModel& operator=(const CoreViewModel&) = delete;

  // The window closes: the scanner thread and the daemon stop.
  void close();

  // Each replaces the previous one; an empty one is skipped.
  void registerStateCallback(StateCallback callback);
  void registerModelCallback(ModelCallback callback);
  void registerListCallback(ListCallback callback);
  void registerUpdateCallback(UpdateCallback callback);
  void registerDfuUpdateCallback(DfuUpdateCallback callback);

  // Stores the state and tells the state callback, also when it is unchanged.
  void setState(ViewState state);
  ViewState getState() const;

  // Selects the pedal at index of the list (in ScanState and DeviceInfoState
  // only). A chained pedal, or one behind a foreign interface, is not
  // selected: the front end explains why instead.
  void connectToDevice(int index);
  std::vector<std::shared_ptr<DeviceInfo>> getDevices() const;
  bool isDeviceChained(int index) const;
  bool isConnectionUnsupported(int index) const;
  bool isRightPanelAvailable() const;
  void viewBecameVisible();

  // The selected pedal.
  std::string getName() const;          // "Not connected" without one
  uint16_t getDeviceType() const;       // display code, 0xFFFF without one
  std::string getDeviceVersion() const; // "..." without one
  // "..." until the repository answered, then the latest version ("1.30",
  // "1.30(beta)") or "-" when it has none.
  std::string getLatestVersion() const;
  int isUpdateAvailable() const;        // the stored update status
  bool isLocalUpdateAvailable() const;
  int checkUpdateAvailability() const;
  // Beside the above, for front ends that say more: the selected record, the
  // repository's answer (0 none yet, 1 a version, 2 none), the version it
  // gave, why there is none or that it came from the cache, and whether the
  // repository was reached at all.
  std::shared_ptr<DeviceInfo> getSelectedDevice() const;
  int getVersionState() const;
  std::shared_ptr<Version> getLatestVersionRecord() const;
  std::string getLatestVersionProblem() const;
  bool isRepositoryReached() const;

  void startScanner();
  void killScanner();
  void pauseScanner();
  void resumeScanner();
  bool isScannerRunning() const { return scannerRunning_.load(); }
  // Starts again what close() stopped: the device scanner and this view
  // model's thread.
  void reopen();

  // The device scanner, owned for the front end by this view model (which
  // starts and stops it and hands it to its update controller): the command
  // line and the desktop bridge reach it here, nowhere else.
  DeviceScanner& scanner() const { return *scanner_; }

  // Asks the repository again for the selected pedal's latest version.
  void updateLatestVersion(bool keepVersionState);

  // Update flows. Both check on the calling thread and post one task.
  // performUpdateToLatestVersion declines (false, the reason in
  // lastFailure()) without a selected pedal, for a chained pedal or one
  // behind a foreign interface, during another update, without a latest
  // version, and when the latest version's files are not all present and
  // verified; the state then returns to what it was. performUpdateToFile
  // declines the same pedals.
  bool performUpdateToLatestVersion();
  void performUpdateToFile(std::vector<std::string> paths);
  bool isCompatibleToCurrentDevice(std::vector<std::string> paths) const;
  // Asks the running update to stop. A DFU download is not interrupted; the
  // SysEx stage after it is then not started.
  void cancelUpdate();
  // After ErrorState or to offer the update anew: the scanner starts over
  // and the pedal is selected again when it is found.
  void reinstall();

  // An update flow holds the view model (from the request to the end of its
  // task).
  bool isUpdateRunning() const { return updateRunning_->load() > 0; }
  // Why the last update request was declined; nothing failed when it was
  // taken. How a taken update ended is in lastOutcome().failure.
  Failure lastFailure() const;
  // Why performUpdateToLatestVersion would decline now (its lastFailure()
  // text), without trying; empty when it would go ahead. Front ends disable
  // their install action and say why.
  std::string updateRefusal() const;
  // The last update flow that ran to its end.
  UpdateOutcome lastOutcome() const;
  // The controller the updates run through, for settings a front end has
  // (how long a pedal is looked for after a restart).
  std::shared_ptr<FwUpdateViewController> updateController() const { return controller_; }

 private:
  struct Lifeline;
  struct UpdateTask;
  enum class DfuPhase { Done, Failed, Lost };

  void scannerLoop(const std::stop_token& stop);
  void scanPass(int64_t& lastRefresh);
  bool listChanged(const std::vector<std::shared_ptr<DeviceInfo>>& scanned) const;
  void publishList(const std::vector<std::shared_ptr<DeviceInfo>>& scanned);
  void followRemembered(const std::vector<std::shared_ptr<DeviceInfo>>& scanned);
  void dropRefusedSelection();
  // Ends the scanner thread; callers hold scannerControl_.
  void stopScannerThread();

  void requestLatestVersion(uint16_t code, bool keepVersionState);
  void versionArrived(uint16_t code, const std::shared_ptr<DeviceInfo>& device,
                      const std::shared_ptr<Version>& version, const std::string& problem, bool reached);
  std::function<void()> askRepository(uint16_t code, std::shared_ptr<DeviceInfo> device);

  std::string refusalOfLatest(const std::shared_ptr<DeviceInfo>& device,
                              const std::shared_ptr<Version>& latest) const;
  bool acceptUpdate();
  void installProgressFunctions();
  void post(std::shared_ptr<UpdateTask> task);
  void runTask(UpdateTask& task);
  bool dfuPhaseWanted(const UpdateTask& task, const std::shared_ptr<DeviceInfo>& device);
  DfuPhase runDfuPhase(UpdateTask& task, UpdateOutcome& outcome);
  bool runSysexPhase(UpdateTask& task, UpdateOutcome& outcome);
  void announceResult(ViewState result);
  void reselect();
  void askRepositoryAfterUpdate();
  void endLost(UpdateTask& task, UpdateOutcome& outcome);
  std::string versionReported(const UpdateTask& task);
  void finishTask(UpdateTask& task, UpdateOutcome& outcome);
  void reportProgress(const std::string& text, float progress);

  void notifyModel(const std::shared_ptr<DeviceInfo>& device);
  void notifyUpdate(const std::string& text, float progress);
  std::shared_ptr<DeviceInfo> selected() const;

  UpdaterSetup* setup_;
  std::unique_ptr<UpdaterSetup> ownedSetup_;  // when made from an ESN text
  const bool isStandalone_;
  std::atomic<ViewState> state_{ScanState};

  // The model: the list, the selection and the repository's answer.
  mutable std::mutex mutex_;
  std::vector<UpdaterDevice> updaterDevices_;         // guarded by mutex_
  std::vector<std::shared_ptr<DeviceInfo>> devices_;  // guarded by mutex_
  std::shared_ptr<DeviceInfo> selectedDevice_;        // guarded by mutex_
  int32_t selectedIndex_ = -1;                        // guarded by mutex_
  std::vector<uint8_t> rememberedEsn_;                // guarded by mutex_
  std::shared_ptr<Version> latestVersion_;            // guarded by mutex_
  std::string latestProblem_;                         // guarded by mutex_
  bool latestReached_ = true;                         // guarded by mutex_
  std::function<void()> cancelVersionRequest_;        // guarded by mutex_
  Failure decline_;                                   // guarded by mutex_
  UpdateOutcome outcome_;                             // guarded by mutex_
  std::atomic<int32_t> updateStatus_{0};
  std::atomic<int32_t> versionState_{0};

  mutable std::mutex callbackMutex_;
  StateCallback stateCallback_;          // guarded by callbackMutex_
  ModelCallback modelCallback_;          // guarded by callbackMutex_
  ListCallback listCallback_;            // guarded by callbackMutex_
  UpdateCallback updateCallback_;        // guarded by callbackMutex_
  DfuUpdateCallback dfuUpdateCallback_;  // guarded by callbackMutex_

  // Serialises the version text with the scanner's writes seen through it.
  mutable std::mutex versionLock_;

  // Start and stop of the scanner thread come from the caller's thread and
  // from the update task; one at a time.
  std::mutex scannerControl_;
  std::jthread scannerThread_;  // guarded by scannerControl_
  std::atomic<bool> scannerRunning_{false};
  std::atomic<bool> closing_{false};  // no scanner thread starts any more
  std::mutex waitMutex_;
  std::condition_variable_any wake_;

  DeviceScanner* const scanner_;
  std::shared_ptr<FwUpdateViewController> controller_;
  std::shared_ptr<std::atomic<int>> updateRunning_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> updateInProgress_{false};
  std::atomic<bool> cancelRequested_{false};
  std::mutex progressMutex_;
  float lastProgress_ = 0.0f;                 // guarded by progressMutex_
  std::string lastStatus_ = "Programming 0%";  // guarded by progressMutex_

  // Tasks and repository answers reach the view model through this; it
  // outlives the view model and is cut when the view model goes.
  std::shared_ptr<Lifeline> life_;
  DispatchQueue queue_;
};

}  // namespace Updater

namespace Mappers {
// The device list row of a pedal.
Updater::UpdaterDevice updaterDevice(const Updater::DeviceInfo& device);
}  // namespace Mappers
