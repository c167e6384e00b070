#pragma once

#include <QMetaType>
#include <QString>
#include <cstdint>

namespace Updater {
class DeviceInfo;
}

// The desktop side's copy of one row of the device list: what the views need
// of a pedal, in the toolkit's types, so that no view touches a core record.
class UpdaterDeviceWrapper {
 public:
  QString name;            // display name of the pedal type
  uint16_t fidpid = 0;     // picks the pedal's picture
  bool isChained = false;  // shares its MIDI input with another device
  bool isConnectionUnsupported = false;  // reached through a foreign port

  static UpdaterDeviceWrapper makeWithName(const QString& name, uint16_t fidpid);
  // Name from the catalogue for the record's fid/pid, the fid/pid as it is.
  static UpdaterDeviceWrapper makeWithDeviceInfo(const Updater::DeviceInfo& device);

  bool operator==(const UpdaterDeviceWrapper&) const = default;
};

Q_DECLARE_METATYPE(UpdaterDeviceWrapper)
