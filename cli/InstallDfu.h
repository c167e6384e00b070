#pragma once

#include <functional>
#include <string>
#include <vector>

#include "discovery/DeviceInfo.h"
#include "programming/FwUpdateViewController.h"

// What 'velorin-update install' adds for DFU images: a pedal whose type has
// a USB DFU loader takes one before its SysEx files (the view model runs that
// stage; these are the checks and texts around it).
namespace cli {

// The type a DFU loader on the bus is taken to belong to when no pedal is on
// MIDI to say which; 0 when no type has a loader.
constexpr uint16_t kDfuPedal = VX::DeviceTypes::firstDfuLoaderPedal();

bool isDfuPath(const std::string& path);

// Empty when the file is a DFU image the engine would download, else what is
// wrong with it and where.
std::string checkDfuImage(const std::string& path);

// The DFU engine reports the fraction of each phase, erase then download,
// for every element in turn; this names the phase: "Erase 40%",
// "Download 100%". Calls come from one thread at a time.
class DfuPhaseText {
 public:
  std::string operator()(float value);

 private:
  bool started_ = false;
  bool erase_ = true;
  float last_ = 0.0f;
};

// No pedal on MIDI: downloads the image into a pedal that waits in its DFU
// loader, if there is one. 0, or the command's exit status with the reason on
// standard error (the line names the command: "install", "update").
int recoverInLoader(Updater::FwUpdateViewController& controller, const std::string& image,
                    const std::function<void(const std::string&, float)>& show,
                    const std::function<void(const std::string&)>& note, const char* command = "install");

}  // namespace cli
