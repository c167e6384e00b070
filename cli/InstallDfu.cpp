/*
 * Provides the pieces the install command uses for DFU images. DfuPhaseText turns the engine's
 * progress fractions into "Erase"/"Download" percentages, and isDfuPath checks the path suffix.
 * checkDfuImage loads the file, also parsing DfuSe images, and returns any exception text as the
 * problem. recoverInLoader downloads the image through the view controller, routing engine
 * progress through one DfuPhaseText. It clears the shared progress callback whenever it returns.
 */
#include "InstallDfu.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>

#include "Commands.h"
#include "DfuEngine.h"
#include "DfuFile.h"

namespace cli {

std::string DfuPhaseText::operator()(float value) {
  // The first call always starts in erase, and each later fall to 0 after a positive value flips
  // the phase: 0, 0.4, 1, 0 gives Erase 0%, Erase 40%, Erase 100%, Download 0%.
  if (value == 0.0f && (last_ > 0.0f || !started_)) {
    erase_ = !started_ || !erase_;
    started_ = true;
  }
  last_ = value;
  // Rounds to the nearest percent, with halves away from zero: 0.405 shows as 41%.
  const int percent = static_cast<int>(std::lround(value * 100));
  return std::string(erase_ ? "Erase" : "Download") + " " + std::to_string(percent) + "%";
}

bool isDfuPath(const std::string& path) { return path.size() >= 4 && path.compare(path.size() - 4, 4, ".dfu") == 0; }

std::string checkDfuImage(const std::string& path) {
  try {
    dfu_file file;
    file.name = path;
    dfu_load_file(&file, MAYBE_SUFFIX, MAYBE_PREFIX);
    // The parse result is discarded; it runs only so that a bad DfuSe element layout throws and is
    // reported.
    if (file.bcdDFU == kDfuSeVersion) (void)dfuse_parse(file);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

int recoverInLoader(Updater::FwUpdateViewController& controller, const std::string& image,
                    const std::function<void(const std::string&, float)>& show,
                    const std::function<void(const std::string&)>& note, const char* command) {
  auto text = std::make_shared<DfuPhaseText>();
  DFUProgressController::shared() = [text, show](float v) {
    // Negative values are dropped, so only fractions reach the phase text.
    if (v >= 0) show((*text)(v), v);
  };
  // The destructor resets the shared callback on every exit, including a thrown exception, so no
  // later DFU run calls into this text object.
  struct ClearProgress {
    ~ClearProgress() { DFUProgressController::shared() = nullptr; }
  } clearProgress;
  note("The pedal is not on MIDI; looking for it in its DFU loader...");
  std::string why;
  bool ok = false;
  try {
    // A nonzero result counts as a download; the failure text is read either way but only printed
    // when nothing was downloaded.
    ok = controller.downloadDFU(image) != 0;
    why = controller.lastFailure().text();
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!ok) {
    std::fprintf(stderr, "velorin-update %s: no pedal on MIDI, and no DFU download to a loader: %s\n", command,
                 why.c_str());
    return ExitFailure;
  }
  note("DFU image downloaded into the pedal's loader");
  return 0;
}

}  // namespace cli
