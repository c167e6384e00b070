// The scanner's validation side: the replies of the devices, read on the
// MIDI input threads, fill the device records; and the rules for port names
// and stand-in serial numbers. The daemon that asks the questions is in
// DeviceScanner.cpp.
#include <algorithm>
#include <cctype>
#include <regex>

#include "discovery/DeviceScanner.h"
#include "midi/MidiConnection.h"
#include "protocol/PedalProtocol.h"
#include "support/Trace.h"

namespace Updater {
namespace {

using Protocol::Command;

// A type's port-name rule (see the catalogue); nullptr when any port will do.
const char* portNameExpression(VX::DeviceType type) { return VX::DeviceTypes::portNameRule(type); }

const std::regex* portNameRegex(VX::DeviceType type) {
  // Compiled once; searching a const regex is safe from any thread.
  static const std::map<VX::DeviceType, std::regex> compiled = [] {
    std::map<VX::DeviceType, std::regex> table;
    for (const auto& row : VX::DeviceTypes::kCatalogue) {
      if (row.portRule) table.emplace(row.type, std::regex(row.portRule, std::regex::ECMAScript));
    }
    return table;
  }();
  auto it = compiled.find(type);
  return it == compiled.end() ? nullptr : &it->second;
}

template <size_t N>
bool matchesAt(const std::vector<unsigned char>& message, size_t offset,
               const std::array<uint8_t, N>& expected) {
  if (message.size() < offset + N) return false;
  return std::equal(expected.begin(), expected.end(), message.begin() + static_cast<long>(offset));
}

std::vector<uint8_t> charsOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Fills the record from the entry as initializeDevice does, but leaves it
// untouched when it already holds those values: readers look at records
// without a lock, and a record is refreshed by every cycle.
void refreshDevice(const std::shared_ptr<DeviceInfo>& info, MidiPortData& entry,
                   const std::vector<uint8_t>& esn) {
  const bool user = !Protocol::isBootCodePid(entry.pid);
  const bool typed = !Protocol::isOwnerAskingBootCode(entry.fid, entry.pid);
  const bool same = info->esn == esn && info->fid == entry.fid && info->pid == entry.pid &&
                    (!user || (info->versionMajor == entry.versionMajor &&
                               info->versionMinorTens == entry.versionMinorTens &&
                               info->versionMinorUnits == entry.versionMinorUnits &&
                               info->isBeta == entry.isBeta)) &&
                    (!typed || info->type == entry.type);
  if (same) {
    entry.device = info;
    return;
  }
  initializeDevice(info, entry, esn);
}

// The device a DSP or owner reply is about: the first identified entry with
// the reply's fid/pid, else the list's first device. Chained pedals each get
// their own answer this way. Call with the device-table lock held.
DeviceInfo* addressee(ScannerDeviceList* list, uint8_t fid, uint8_t pid) {
  for (const auto& entry : list->entries) {
    if (entry->device && entry->fid == fid && entry->pid == pid) return entry->device.get();
  }
  if (!list->entries.empty() && list->entries[0]->device) return list->entries[0]->device.get();
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Free helpers

uint32_t ELFHash(const std::string& text) {
  uint32_t h = 0;
  for (char c : text) {
    // Characters count as signed bytes: a byte above 0x7F subtracts.
    h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
    const uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

void removeDuplicateDevices(MidiPortDataList* list) {
  if (!list) return;
  std::vector<std::vector<uint8_t>> seen;
  size_t i = 0;
  while (i < list->size()) {
    const std::vector<uint8_t>& esn = (*list)[i]->esn;
    if (esn.empty() || std::find(seen.begin(), seen.end(), esn) != seen.end()) {
      list->erase(list->begin() + static_cast<long>(i));
    } else {
      seen.push_back(esn);
    }
    ++i;
  }
}

void connectionValidationCallback(double timestamp, std::vector<unsigned char>* message,
                                  void* userData) {
  auto* list = static_cast<ScannerDeviceList*>(userData);
  if (!list || !list->scanner || !message) return;
  list->scanner->handleMessage(timestamp, message, list);
}

// ---------------------------------------------------------------------------
// Port names and proxy serial numbers

bool DeviceScanner::isValidConnection(VX::DeviceType type, const std::string& portName) {
  const std::regex* expression = portNameRegex(type);
  if (!expression) return true;
  std::string lower = portName;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::regex_search(lower, *expression);
}

std::string DeviceScanner::generateProxyESN(const MidiPortData* entry) {
  if (!entry) return std::string();
  const char* expression = portNameExpression(entry->type);
  if (!expression) return std::string();
  std::string text;
  if (entry->inputPort) text += entry->inputPort->getName();
  if (entry->outputPort) text += entry->outputPort->getName();
  text += expression;
  const uint32_t h = ELFHash(text);
  // Least significant byte first.
  const uint8_t bytes[4] = {static_cast<uint8_t>(h & 0xFF), static_cast<uint8_t>((h >> 8) & 0xFF),
                            static_cast<uint8_t>((h >> 16) & 0xFF),
                            static_cast<uint8_t>((h >> 24) & 0xFF)};
  return HexString::make_hex_string(std::begin(bytes), std::end(bytes), true, false);
}

// ---------------------------------------------------------------------------
// The validation callback (MIDI input threads)

void DeviceScanner::handleMessage(double timestamp, std::vector<unsigned char>* message,
                                  ScannerDeviceList* list) {
  const std::vector<unsigned char>& m = *message;
  if (m.empty() || m[0] != Protocol::kSysExStart) return;

  std::shared_ptr<Connection> first;
  {
    std::lock_guard<std::mutex> table(deviceTableMutex_);
    if (!list->entries.empty() && list->entries[0]->device) first = list->entries[0]->device->connection;
  }
  auto forward = [&] {
    if (!first || first->getKind() != Connection::kKindMidi) return;
    if (auto* midi = dynamic_cast<MidiConnection*>(first.get())) {
      midi->midiCallback(timestamp, message, midi);
    }
  };

  // Short replies (versions and the like) belong to the device's connection;
  // only the 12-byte boot-code owner reply is the scanner's.
  if (m.size() < 15 && (m.size() < 12 || m[Protocol::kCommandAt] != Protocol::byteOf(Command::Owner))) {
    forward();
    return;
  }
  if (first && first->isExclusive()) {
    forward();
    return;
  }

  const ResponseType waiting = awaitedOn(list);
  if (waiting == ResponseType::ESN && matchesAt(m, 1, esnStringResponseHeader)) {
    if (handleSerialNumber(m, list)) receivedOn(list, ResponseType::ESN);
    return;
  }
  if (waiting == ResponseType::Identity && m[1] == 0x7E && m.size() >= 16 &&
      matchesAt(m, 3, identityResponseHeader)) {
    if (handleIdentity(m, list)) receivedOn(list, ResponseType::Identity);
    return;
  }
  if (waiting == ResponseType::DSP && m[Protocol::kCommandAt] == Protocol::byteOf(Command::Dsp)) {
    {
      std::lock_guard<std::mutex> table(deviceTableMutex_);
      DeviceInfo* device = addressee(list, m[Protocol::kFamilyAt], m[Protocol::kProductAt]);
      const size_t v = Protocol::kDspVersionAt;
      if (m.size() > Protocol::kDspValidAt && m[Protocol::kDspValidAt] == 1 && device) {
        const std::array<uint8_t, 4> version{m[v], m[v + 1], m[v + 2], m[v + 3]};
        if (device->dspVersion != version) device->dspVersion = version;
      }
    }
    receivedOn(list, ResponseType::DSP);
    return;
  }
  if (waiting == ResponseType::Gender && m[Protocol::kCommandAt] == Protocol::byteOf(Command::Owner)) {
    {
      std::lock_guard<std::mutex> table(deviceTableMutex_);
      DeviceInfo* device = addressee(list, m[Protocol::kFamilyAt], m[Protocol::kProductAt]);
      if (m[Protocol::kOwnerFamilyAt] == Protocol::kFamily13 && device) {
        const uint8_t owner = m[Protocol::kOwnerProductAt];
        if (owner == 0x02 && device->type != VX::Dorvik) device->type = VX::Dorvik;
        if (owner == 0x01 && device->type != VX::Pallamo) device->type = VX::Pallamo;
      }
    }
    receivedOn(list, ResponseType::Gender);
    return;
  }
  forward();
}

bool DeviceScanner::handleIdentity(const std::vector<unsigned char>& m, ScannerDeviceList* list) {
  MidiPortDataList keepAlive;  // released after the lock, see pruneUnanswered
  std::lock_guard<std::mutex> table(deviceTableMutex_);
  MidiPortDataList& entries = list->entries;
  if (entries.empty()) return false;

  std::shared_ptr<MidiPortData> entry;
  for (const auto& candidate : entries) {
    if (candidate->fid == 0) {
      entry = candidate;
      break;
    }
  }
  bool appended = false;
  if (!entry) {
    entry = std::make_shared<MidiPortData>();
    entry->inputPort = entries.back()->inputPort;
    entries.push_back(entry);
    appended = true;
  }
  entry->deviceId = m[2];
  entry->fid = m[Protocol::kIdentityFamilyAt];
  entry->pid = m[Protocol::kIdentityProductAt];
  Trace::print("Identity response fid:%02X pid:%02X\n", entry->fid, entry->pid);

  const uint32_t fidpid = Protocol::fidpidOf(entry->fid, entry->pid);
  const VX::DeviceType type = VX::DeviceTypes::DeviceTypeFromFidpid(fidpid);
  const VX::DeviceType bootType = VX::DeviceTypes::BootDeviceTypeFromFidpid(fidpid);
  if (type == VX::NoDeviceType && bootType == VX::NoDeviceType) {
    // Unknown device: leave nothing behind, or the list would grow by one
    // entry every cycle.
    if (appended) {
      keepAlive.push_back(entry);
      entries.pop_back();
    } else {
      entry->fid = entry->pid = entry->deviceId = 0;
    }
    return false;
  }
  entry->type = type != VX::NoDeviceType ? type : bootType;
  const std::shared_ptr<MidiPortOut> output = answeredOutput(list);
  entry->outputPort = output;
  entry->connection = std::make_shared<MidiConnection>(entry->inputPort, entry->outputPort);
  if (!Protocol::isBootCodePid(entry->pid)) {
    const size_t v = Protocol::kIdentityVersionAt;
    entry->isBeta = m[v] == betaByteValue;
    entry->versionMajor = static_cast<char>(m[v + 1]);
    entry->versionMinorTens = static_cast<char>(m[v + 2]);
    entry->versionMinorUnits = static_cast<char>(m[v + 3]);
  }
  if (output) output->setDeviceList(&entries);

  const std::string portName = entry->inputPort ? entry->inputPort->getName() : std::string();
  if (!isValidConnection(entry->type, portName)) {
    const std::string esn = generateProxyESN(entry.get());
    std::shared_ptr<DeviceInfo>& record = deviceTable_[esn];
    if (!record) {
      record = std::make_shared<DeviceInfo>(entry->connection);
      createdCycle_[record.get()] = cycle_;
    } else if (!record->present) {
      record->present = true;
    }
    entry->esn = charsOf(esn);
    refreshDevice(record, *entry, entry->esn);
    if (!record->isConnectionUnsupported) record->isConnectionUnsupported = true;
    // No serial number follows for such a device, so nothing else prunes the
    // fresh entry each cycle adds: keep one entry per proxy ESN.
    for (const auto& other : entries) {
      if (other != entry && other->esn == entry->esn) {
        keepAlive.push_back(entry);
        entries.erase(std::find(entries.begin(), entries.end(), entry));
        break;
      }
    }
  }
  return true;
}

bool DeviceScanner::handleSerialNumber(const std::vector<unsigned char>& m,
                                       ScannerDeviceList* list) {
  // F0 00 2B 5E ff pp 21 b7 <serial bytes> F7: byte 7 is not part of it.
  if (m.size() < Protocol::kSerialAt + 2) return false;
  const std::string esn =
      HexString::make_hex_string(m.begin() + Protocol::kSerialAt, m.end() - 1, true, false);
  MidiPortDataList keepAlive;  // entries removed below go after the lock
  std::shared_ptr<Connection> keepAliveConnection;
  std::lock_guard<std::mutex> table(deviceTableMutex_);
  MidiPortDataList& entries = list->entries;

  // The first entry still without a serial number, preferably one of the
  // replying fid/pid: chained pedals may answer the identity request in
  // another order than the serial-number requests.
  // Free entries (nothing identified) take none.
  std::shared_ptr<MidiPortData> entry;
  for (const auto& candidate : entries) {
    if (!candidate->esn.empty() || candidate->fid == 0) continue;
    if (!entry) entry = candidate;
    if (candidate->fid == m[Protocol::kFamilyAt] && candidate->pid == m[Protocol::kProductAt]) {
      entry = candidate;
      break;
    }
  }
  if (!entry) return false;
  entry->esn = charsOf(esn);

  std::shared_ptr<DeviceInfo>& record = deviceTable_[esn];
  if (!record) {
    record = std::make_shared<DeviceInfo>(entry->connection);
    createdCycle_[record.get()] = cycle_;
  } else if (!record->present) {
    record->present = true;
  }
  refreshDevice(record, *entry, entry->esn);
  keepAlive = entries;
  removeDuplicateDevices(&entries);
  if (entries.size() > 1 && !record->isChained) record->isChained = true;

  // The request just answered went out through the current output port, so
  // that is the pedal's port. An identity reply that came in late, in the
  // window of another port, links the entry (and the record made from it)
  // to that other port; mend it here, or every later request of the record
  // would go to another device.
  std::shared_ptr<Connection> replaced;
  if (const std::shared_ptr<MidiPortOut> output = answeredOutput(list)) {
    for (const auto& same : entries) {
      if (same->esn != entry->esn || same->outputPort == output) continue;
      same->outputPort = output;
      same->connection = std::make_shared<MidiConnection>(same->inputPort, output);
      if (record->connection != same->connection) {
        auto* midi = dynamic_cast<MidiConnection*>(record->connection.get());
        if (!midi || midi->getOutputPort() != output) {
          replaced = std::move(record->connection);
          record->connection = same->connection;
        }
      }
    }
  }
  keepAliveConnection = std::move(replaced);
  return true;
}

}  // namespace Updater
