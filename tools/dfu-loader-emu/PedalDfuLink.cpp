/*
 * Couples one simulated pedal to its emulated USB loader. A watcher thread polls the pedal's mode
 * and plugs or unplugs the bed to match. The bed reports a session end through an atomic flag. The
 * watcher then reads the flash and, if it holds a valid image, restarts the pedal with that
 * image's version.
 */
#include "PedalDfuLink.h"

#include <chrono>

#include "LoaderImage.h"

namespace DfuEmu {

PedalDfuLink::PedalDfuLink(PedalSim::SimHost& host, int pedal, LoaderConfig config)
    : host_(host), pedal_(pedal), bed_(std::move(config), false) {
  bed_.onSessionEnd([this] { sessionEnded_ = true; });
  watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

PedalDfuLink::~PedalDfuLink() {
  // The watcher is stopped and joined here, before bed_ and the other members it uses are
  // destroyed.
  watcher_.request_stop();
  watcher_.join();
}

void PedalDfuLink::watch(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kWatchMs));
    bool inLoader = false;
    host_.withPedal(pedal_, [&inLoader](PedalSim::PedalEngine& e) { inLoader = e.mode() == PedalSim::Mode::Dfu; });
    const bool onBus = bed_.plugged();
    if (inLoader && !onBus) bed_.plug();
    if (!inLoader && onBus) bed_.unplug();
    // The flag is consumed on every tick, so a session end seen while the pedal is out of its
    // loader is dropped.
    if (!sessionEnded_.exchange(false) || !inLoader) continue;

    std::optional<LoaderVersion> image;
    bed_.with([&image](DfuLoader& l) { image = readLoaderImage(l.read(kLoaderImageAddress, l.flash().size())); });
    if (!image) continue;  // stays in its loader: nothing it could start
    std::this_thread::sleep_for(std::chrono::milliseconds(kRestartMs));
    // The loader leaves the bus before the pedal leaves DFU, so the next tick finds both in step.
    bed_.unplug();
    host_.withPedal(pedal_, [this, &image](PedalSim::PedalEngine& e) {
      e.setBootVersion(PedalSim::Version{image->major, image->minor, image->beta});
      e.leaveDfu(host_.now());
    });
    // Wakes the host so the restarted pedal's new mode takes effect without waiting.
    host_.wake();
    ++started_;
  }
}

}  // namespace DfuEmu
