#include "InstallDfu.h"

#include <cmath>
#include <cstdio>
#include <exception>

#include "Commands.h"
#include "DfuEngine.h"
#include "DfuFile.h"
#include "USBBusManager.h"
#include "Updater/DFUData.h"
#include "Updater/DeviceScanner.h"

namespace cli {
namespace {


// The engine reports the fraction of each phase, erase then download, for
// every element in turn; a new phase starts at 0.
class PhaseProgress {
 public:
  explicit PhaseProgress(std::function<void(const std::string&, float)> show) : show_(std::move(show)) {}
  void operator()(float value) {
    if (value < 0) return;
    if (value == 0.0f && (last_ > 0.0f || !started_)) {
      erase_ = !started_ || !erase_;
      started_ = true;
    }
    last_ = value;
    const int percent = static_cast<int>(std::lround(value * 100));
    show_(std::string(erase_ ? "Erase" : "Download") + " " + std::to_string(percent) + "%", value);
  }

 private:
  std::function<void(const std::string&, float)> show_;
  bool started_ = false;
  bool erase_ = true;
  float last_ = 0.0f;
};

}  // namespace

bool isDfuPath(const std::string& path) { return path.size() >= 4 && path.compare(path.size() - 4, 4, ".dfu") == 0; }

std::string checkDfuImage(const std::string& path) {
  try {
    dfu_file file;
    file.name = path;
    dfu_load_file(&file, MAYBE_SUFFIX, MAYBE_PREFIX);
    if (file.bcdDFU == kDfuSeVersion) (void)dfuse_parse(file);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

int runDfuStage(Updater::FwUpdateViewController& controller, const Updater::DeviceInfo& pedal,
                const std::string& image, int findAttempts, const std::function<void(const std::string&, float)>& show,
                const std::function<void(const std::string&)>& note) {
  auto progress = std::make_shared<PhaseProgress>(show);
  DFUProgressController::shared() = [progress](float v) { (*progress)(v); };
  struct ClearProgress {
    ~ClearProgress() { DFUProgressController::shared() = nullptr; }
  } clearProgress;

  note("Sending the pedal to its DFU loader...");
  Updater::DFUData dfu;
  dfu.path = image;
  bool ok = false;
  std::string why;
  try {
    ok = controller.doDFUUpdate(pedal.esn, dfu);
    why = controller.lastError();
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!ok) {
    std::fprintf(stderr, "velorin-update install: the DFU download failed: %s\n", why.c_str());
    if (dfu_global::memoryWasErased)
      std::fprintf(stderr,
                   "velorin-update install: the pedal's loader memory was already erased: the pedal needs recovery; "
                   "it waits in its DFU loader, where the same install can reach it again\n");
    return ExitFailure;
  }
  note("DFU image downloaded; waiting for the pedal to come back...");
  Updater::DeviceScanner& scanner = *Updater::DeviceScanner::Instance();
  scanner.reset();
  USBBusManager::Shared()->resetUSBBus();
  scanner.resume();
  const auto back = scanner.findDeviceByESN(pedal.esn, findAttempts);
  scanner.pause();
  if (!back) {
    std::fprintf(stderr, "velorin-update install: the pedal did not come back after the DFU download\n");
    return ExitNotBack;
  }
  return 0;
}

int recoverInLoader(Updater::FwUpdateViewController& controller, const std::string& image,
                    const std::function<void(const std::string&, float)>& show,
                    const std::function<void(const std::string&)>& note) {
  auto progress = std::make_shared<PhaseProgress>(show);
  DFUProgressController::shared() = [progress](float v) { (*progress)(v); };
  struct ClearProgress {
    ~ClearProgress() { DFUProgressController::shared() = nullptr; }
  } clearProgress;
  note("The pedal is not on MIDI; looking for it in its DFU loader...");
  std::string why;
  bool ok = false;
  try {
    ok = controller.downloadDFU(image) != 0;
    why = controller.lastDfuError();
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!ok) {
    std::fprintf(stderr, "velorin-update install: no pedal on MIDI, and no DFU download to a loader: %s\n", why.c_str());
    return ExitFailure;
  }
  note("DFU image downloaded into the pedal's loader");
  return 0;
}

}  // namespace cli
