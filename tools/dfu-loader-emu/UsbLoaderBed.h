#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "DfuLoader.h"

// An emulated DfuSe loader on an emulated USB bus: a umockdev test bed with
// the device's sysfs entry (attributes and descriptors) and usbfs node, and a
// handler that answers the usbfs ioctls libusb issues on that node (claim and
// release, alternate settings, reset, control transfers submitted as URBs
// and reaped) from the DfuLoader model.
//
// A program sees the device through the real libusb when it runs with the
// umockdev preload library (LD_PRELOAD=libumockdev-preload.so.0) and
// UMOCKDEV_DIR set to root(). In the process that owns the bed the device's
// arrival and departure are also announced as uevents, so a running libusb
// notices a re-enumeration (a detach); other processes see the device as it
// was when their libusb started.
//
// One GLib thread, owned here, runs the test bed and the handler; every call
// below may come from any other thread.
namespace DfuEmu {

class UsbLoaderBed {
 public:
  // Makes the bed and, unless plugged is false, puts the device on the bus.
  explicit UsbLoaderBed(LoaderConfig config, bool plugged = true);
  ~UsbLoaderBed();
  UsbLoaderBed(const UsbLoaderBed&) = delete;
  UsbLoaderBed& operator=(const UsbLoaderBed&) = delete;

  // The bed's folder, for UMOCKDEV_DIR.
  const std::string& root() const { return root_; }

  // Puts the device (in the mode its model is in) on the bus, or takes it off.
  void plug();
  void unplug();
  bool plugged();

  // Runs fn on the model with the handler held off.
  void with(const std::function<void(DfuLoader&)>& fn);

  // Called on the bed's thread when a download session ended (the host
  // released the interface of an idle device after writing).
  void onSessionEnd(std::function<void()> fn);

  Millis now() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string root_;
};

}  // namespace DfuEmu
