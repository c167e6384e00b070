/*
 * Fills shared device records from the scanner's port entries, computes their catalogue key and
 * their gender (a value shared by a device's user and boot code), and treats two records as equal
 * when their ESNs match.
 */
#include "discovery/DeviceInfo.h"

#include <utility>

#include "protocol/PedalProtocol.h"

namespace Updater {

DeviceInfo::DeviceInfo(std::shared_ptr<Connection> conn) : connection(std::move(conn)) {}

int DeviceInfo::getFidPid2Bytes() const { return Protocol::fidpidOf(fid, pid); }

int DeviceInfo::getGender() const {
  // fid * 65536 sets fid above the bits pid can use, so clearing the boot code bit changes only
  // pid.
  return (fid * 65536 + pid) & ~static_cast<int>(VX::DeviceTypes::BootCodeBit);
}

bool operator==(const DeviceInfo& a, const DeviceInfo& b) { return a.esn == b.esn; }

bool initializeDevice(const std::shared_ptr<DeviceInfo>& info, MidiPortData& portData,
                     const std::vector<uint8_t>& esn) {
  if (!info) return false;
  info->esn = esn;
  info->fid = portData.fid;
  info->pid = portData.pid;
  // For a boot code identity, any user version already in the record is left as it was.
  if (!Protocol::isBootCodePid(portData.pid)) {
    info->versionMajor = portData.versionMajor;
    info->versionMinorTens = portData.versionMinorTens;
    info->versionMinorUnits = portData.versionMinorUnits;
    info->isBeta = portData.isBeta;
  }
  // A shared boot code's identity names no type: its owner reply does.
  if (!Protocol::isOwnerAskingBootCode(portData.fid, portData.pid)) info->type = portData.type;
  // Once linked, pruneUnanswered keeps this entry and no longer drops it as unanswered.
  portData.device = info;
  return true;
}

}  // namespace Updater
