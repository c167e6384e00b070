#pragma once

#include <QMetaType>
#include <QString>
#include <cstdint>

namespace Updater {
struct UpdaterDevice;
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
  // The view model's row as it is.
  static UpdaterDeviceWrapper makeWithRow(const Updater::UpdaterDevice& row);

  bool operator==(const UpdaterDeviceWrapper&) const = default;
};

Q_DECLARE_METATYPE(UpdaterDeviceWrapper)
