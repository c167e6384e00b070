#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "SimHost.h"
#include "UsbLoaderBed.h"

// The DFU loader of one simulated pedal (type 0x1304): while the pedal runs
// its loader (loader selection 01, then a reset) it is off MIDI and its
// loader is on the emulated USB bus. When a download session ends with a
// complete loader image in flash (see LoaderImage.h), the pedal restarts with
// that image's loader version, back on MIDI, and the loader leaves the bus.
// An incomplete or corrupt image keeps the pedal in its loader.
namespace DfuEmu {

class PedalDfuLink {
 public:
  PedalDfuLink(PedalSim::SimHost& host, int pedal, LoaderConfig config = {});
  ~PedalDfuLink();
  PedalDfuLink(const PedalDfuLink&) = delete;
  PedalDfuLink& operator=(const PedalDfuLink&) = delete;

  // For UMOCKDEV_DIR of the program that downloads.
  const std::string& umockdevDir() const { return bed_.root(); }
  UsbLoaderBed& bed() { return bed_; }
  // Loader images taken and started.
  int imagesStarted() const { return started_.load(); }

 private:
  void watch(std::stop_token stop);

  static constexpr int kWatchMs = 20;     // how often the pedal's mode is looked at
  static constexpr int kRestartMs = 200;  // from the end of the session to the pedal leaving the loader

  PedalSim::SimHost& host_;
  const int pedal_;
  UsbLoaderBed bed_;
  std::atomic<bool> sessionEnded_{false};
  std::atomic<int> started_{0};
  std::jthread watcher_;
};

}  // namespace DfuEmu
