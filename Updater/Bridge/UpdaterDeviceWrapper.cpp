/*
 * Builds device-list rows from a given name and fid/pid, or from a core device record whose name
 * is looked up in the catalogue.
 */
#include "Bridge/UpdaterDeviceWrapper.h"

#include "Bridge/StringConverter.h"
#include "DataManager/DeviceTypes.h"
#include "Updater/DeviceInfo.h"

UpdaterDeviceWrapper UpdaterDeviceWrapper::makeWithName(const QString& name, uint16_t fidpid) {
  UpdaterDeviceWrapper wrapper;
  wrapper.name = name;
  wrapper.fidpid = fidpid;
  return wrapper;
}

UpdaterDeviceWrapper UpdaterDeviceWrapper::makeWithDeviceInfo(const Updater::DeviceInfo& device) {
  const auto code = static_cast<uint32_t>(device.getFidPid2Bytes());
  const VX::DeviceType type = VX::DeviceTypes::DeviceTypeFromFidpid(code);
  // The full code picks the catalogue row; the row keeps only its low 16 bits.
  return makeWithName(StringConverter::fromCPPString(VX::DeviceTypes::getName(type, false)),
                      static_cast<uint16_t>(code));
}
