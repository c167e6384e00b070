/*
 * Default behaviour of the command table base class. A table is assumed to have boot code and no
 * final programming message. Both port names fall back to productPortName() and rawFidpid() to
 * fidpid(). The user context is a per-object map of flags.
 */
#include "protocol/DeviceInterface.h"

namespace Updater {

bool DeviceInterface::hasBootcode() const { return true; }

// Derived from the concrete table's lookup(), so a subclass only needs to know the key "id.dsp1".
bool DeviceInterface::hasDSP() const { return lookup("id.dsp1").has_value(); }

MidiBytes DeviceInterface::lastProgrammingMsg() const { return {}; }

std::string DeviceInterface::productInPortName() const { return productPortName(); }

std::string DeviceInterface::productOutPortName() const { return productPortName(); }

uint32_t DeviceInterface::rawFidpid() const { return fidpid(); }

void DeviceInterface::setUserCtxBool(const std::string& key, bool value) {
  userCtx_.insert_or_assign(key, value);
}

bool DeviceInterface::getUserCtxBool(const std::string& key, bool fallback) const {
  const auto it = userCtx_.find(key);
  if (it == userCtx_.end()) return fallback;
  return std::any_cast<bool>(it->second);
}

}  // namespace Updater
