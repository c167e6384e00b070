/*
 * Builds the view-side copies of device-list rows. makeWithRow converts the row's name and code
 * through makeWithName, then copies the two connection flags unchanged.
 */
#include "Bridge/UpdaterDeviceWrapper.h"

#include "Bridge/StringConverter.h"
#include "viewmodel/CoreViewModel.h"

UpdaterDeviceWrapper UpdaterDeviceWrapper::makeWithName(const QString& name, uint16_t fidpid) {
  UpdaterDeviceWrapper wrapper;
  wrapper.name = name;
  wrapper.fidpid = fidpid;
  return wrapper;
}

UpdaterDeviceWrapper UpdaterDeviceWrapper::makeWithRow(const Updater::UpdaterDevice& row) {
  UpdaterDeviceWrapper wrapper = makeWithName(StringConverter::fromCPPString(row.name), row.fidpid);
  wrapper.isChained = row.isChained;
  wrapper.isConnectionUnsupported = row.isConnectionUnsupported;
  return wrapper;
}
