#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Updater/DeviceInfo.h"
#include "Updater/FwUpdateViewController.h"

// The DFU stage of 'velorin-update install': the pedal type with a USB DFU
// loader (1304) takes a DFU image before its SysEx files.
namespace cli {

constexpr uint16_t kDfuPedal = 0x1304;

bool isDfuPath(const std::string& path);

// Empty when the file is a DFU image the engine would download, else what is
// wrong with it and where.
std::string checkDfuImage(const std::string& path);

// Sends the pedal to its loader, downloads the image (progress through show,
// "Erase" and "Download" phases) and waits for the pedal to come back on
// MIDI. 0, or the install command's exit status with the reason on
// standard error.
int runDfuStage(Updater::FwUpdateViewController& controller, const Updater::DeviceInfo& pedal,
                const std::string& image, int findAttempts,
                const std::function<void(const std::string&, float)>& show,
                const std::function<void(const std::string&)>& note);

// No pedal on MIDI: downloads the image into a pedal that waits in its DFU
// loader, if there is one. 0, or the install command's exit status with the
// reason on standard error.
int recoverInLoader(Updater::FwUpdateViewController& controller, const std::string& image,
                    const std::function<void(const std::string&, float)>& show,
                    const std::function<void(const std::string&)>& note);

}  // namespace cli
