#include "discovery/DeviceScanner.h"

#if defined(__linux__)
#include <pthread.h>
#endif

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "discovery/InterfaceFactory.h"
#include "midi/MidiApi.h"
#include "protocol/PedalProtocol.h"
#include "protocol/VxMidiData.h"
#include "protocol/VxMidiTrigger.h"
#include "support/Trace.h"

namespace Updater {
namespace {

using Clock = std::chrono::steady_clock;
using Protocol::Command;
using Records = std::map<std::string, std::shared_ptr<DeviceInfo>>;

// Universal non-real-time identity request to every device id.
const MidiBytes kIdentityRequest{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Diagnostics of the port listers reach the trace instead of standard error;
// with a handler installed RtMidi reports instead of throwing, and a failed
// count or name then reads as no port.
void enumeratorError(RtMidiError::Type /*type*/, const std::string& text, void* /*userData*/) {
  Trace::print("[MIDI] %s\n", text.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle

DeviceScanner* DeviceScanner::Instance() {
  static DeviceScanner instance;
  return &instance;
}

DeviceScanner::DeviceScanner() {
  // The trace's own statics must outlive the process-wide scanner, whose
  // destructor still writes to it at exit.
  Trace::write("");
  enumIn_ = createMidiIn("RtMidi Input Client", 100);
  enumOut_ = createMidiOut("RtMidi Output Client");
  if (enumIn_) enumIn_->setErrorCallback(&enumeratorError, nullptr);
  if (enumOut_) enumOut_->setErrorCallback(&enumeratorError, nullptr);
}

DeviceScanner::~DeviceScanner() {
  killDemon();
  // Port objects may outlive the scanner inside connections handed out; none
  // of them may call back into the lists that go with it.
  std::lock_guard<std::mutex> main(mainMutex_);
  dropAll();
}

void DeviceScanner::startDemon() {
  std::lock_guard<std::mutex> guard(demonMutex_);
  if (demon_.joinable()) return;
  Trace::write("[IO]: Init scanner demon\n");
  running_ = true;
  demon_ = std::thread(&DeviceScanner::demon, this);
}

void DeviceScanner::killDemon() {
  std::lock_guard<std::mutex> guard(demonMutex_);
  if (!demon_.joinable()) return;
  running_ = false;
  Trace::write("[IO]: Try to stop IO\n");
  resume();
  pauseChanged_.notify_all();  // also ends the sleep between cycles
  demon_.join();
  Trace::write("[IO]: IO stopped\n");
}

// ---------------------------------------------------------------------------
// Pause gate

void DeviceScanner::pause() {
  std::lock_guard<std::mutex> guard(scannerPauseMutex_);
  ++pauses_;
}

bool DeviceScanner::resume() {
  {
    std::lock_guard<std::mutex> guard(scannerPauseMutex_);
    if (pauses_ == 0) return false;
    if (--pauses_ > 0) return true;
  }
  pauseChanged_.notify_all();
  return true;
}

bool DeviceScanner::isPaused() {
  std::lock_guard<std::mutex> guard(scannerPauseMutex_);
  return pauses_ > 0;
}

bool DeviceScanner::waitAtPauseGate() {
  std::unique_lock<std::mutex> guard(scannerPauseMutex_);
  pauseChanged_.wait(guard, [this] { return pauses_ == 0 || !running_; });
  return running_;
}

// ---------------------------------------------------------------------------
// Reply windows

bool DeviceScanner::setWaitResponse(ResponseType type) { return awaitReplies(window_, type); }

bool DeviceScanner::awaitReplies(ReplyWait& wait, ResponseType type) {
  std::unique_lock<std::mutex> guard(responseMutex_);
  wait.type = type;
  wait.received = 0;
  if (&wait == &window_) waitType_ = type;
  // Every reply that comes within the quiet gap of the one before (several
  // chained pedals answer one request) is handled before the window closes.
  const auto end = Clock::now() + std::chrono::milliseconds(kReplyWindowMs);
  for (;;) {
    auto until = end;
    if (wait.received > 0) until = std::min(end, wait.last + std::chrono::milliseconds(kQuietGapMs));
    if (Clock::now() >= until) break;
    responseCv_.wait_until(guard, until);
  }
  wait.type = ResponseType::None;
  if (&wait == &window_) waitType_ = ResponseType::None;
  return wait.received > 0;
}

void DeviceScanner::responseReceived(ResponseType type) {
  std::lock_guard<std::mutex> guard(responseMutex_);
  if (type != window_.type) return;
  ++window_.received;
  window_.last = Clock::now();
  responseCv_.notify_all();
}

ResponseType DeviceScanner::awaitedOn(ScannerDeviceList* list) {
  std::lock_guard<std::mutex> guard(responseMutex_);
  if (list->wait.type != ResponseType::None) return list->wait.type;
  return waitType_.load();
}

void DeviceScanner::receivedOn(ScannerDeviceList* list, ResponseType type) {
  {
    std::lock_guard<std::mutex> guard(responseMutex_);
    if (list->wait.type != ResponseType::None) {
      if (type != list->wait.type) return;
      ++list->wait.received;
      list->wait.last = Clock::now();
      responseCv_.notify_all();
      return;
    }
  }
  responseReceived(type);
}

std::shared_ptr<MidiPortOut> DeviceScanner::answeredOutput(ScannerDeviceList* list) {
  return list->probingOutput ? list->probingOutput : currentOutputPort_;
}

// ---------------------------------------------------------------------------
// The daemon

void DeviceScanner::demon() {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), kThreadName);
#endif
  Trace::write("[IO]: Start scanner demon\n");
  while (running_) {
    if (!waitAtPauseGate()) break;
    {
      // Port maintenance and probing under one hold of the main lock: reset()
      // must not empty the input-port maps while they are being extended.
      std::lock_guard<std::mutex> main(mainMutex_);
      PortOutMap gone;
      listOutputPorts(gone);
      if (!gone.empty()) {
        {
          std::lock_guard<std::mutex> table(deviceTableMutex_);
          isBusOnReset_ = true;
        }
        // The pedals changed: start over with every port and device.
        PauseGuard paused(*this);
        for (auto& [name, port] : gone) port->close();
        gone.clear();
        dropAll();
      } else {
        std::lock_guard<std::mutex> table(deviceTableMutex_);
        isBusOnReset_ = false;
      }
      listInputPorts();
      probeAll();
    }
    markAbsent();
    std::unique_lock<std::mutex> guard(scannerPauseMutex_);
    pauseChanged_.wait_for(guard, std::chrono::milliseconds(kCycleSleepMs),
                           [this] { return !running_; });
  }
  Trace::write("[IO]: Scaner demon finished\n");
}

bool DeviceScanner::isOwnPort(const std::string& portName) {
  // ALSA lists "client:port client-id:port-id", JACK "client:port" with
  // "-NN" appended to a client name already in use.
  const size_t colon = portName.find(':');
  if (colon == std::string::npos) return false;
  std::string client = portName.substr(0, colon);
  const size_t dash = client.rfind('-');
  if (dash != std::string::npos && dash + 1 < client.size() &&
      std::all_of(client.begin() + static_cast<long>(dash) + 1, client.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    client.resize(dash);
  }
  const std::string port = portName.substr(colon + 1);
  return (client == "RtMidi Input Client" && port.rfind("RtMidi Input", 0) == 0) ||
         (client == "RtMidi Output Client" && port.rfind("RtMidi Output", 0) == 0);
}

void DeviceScanner::listOutputPorts(PortOutMap& gone) {
  gone = std::move(outputPorts_);
  outputPorts_.clear();
  if (!enumOut_) return;
  const unsigned int count = enumOut_->getPortCount();
  for (unsigned int i = 0; i < count; ++i) {
    const std::string name = enumOut_->getPortName(i);
    if (name.empty() || name.find("Microsoft GS") != std::string::npos || isOwnPort(name)) continue;
    // A port listed again moves back with its map node, so that a cycle in
    // which nothing changed allocates nothing here.
    auto old = gone.extract(name);
    auto placed = old ? outputPorts_.insert(std::move(old)).position
                      : outputPorts_.emplace(name, std::make_shared<MidiPortOut>(name, i, PortDirection::Out)).first;
    const std::shared_ptr<MidiPortOut>& port = placed->second;
    // open() finds the port by its name when others were renumbered since it
    // was listed; a port that does not open is tried again next cycle.
    if (!port->isOpened()) port->open();
    Trace::print("[MIDI] Found(out): %s\n", name.c_str());
  }
  std::lock_guard<std::mutex> table(deviceTableMutex_);
  std::map<std::string, int> counts;
  for (const auto& [name, port] : outputPorts_) counts[name] = probeCounts_[name];
  probeCounts_.swap(counts);
}

void DeviceScanner::listInputPorts() {
  if (!enumIn_) return;
  const unsigned int count = enumIn_->getPortCount();
  for (unsigned int j = 0; j < count; ++j) {
    const std::string name = enumIn_->getPortName(j);
    if (name.empty() || isOwnPort(name) || inputPorts_.count(name) != 0) continue;
    auto port = std::make_shared<MidiPortIn>(name, j, PortDirection::In);
    auto first = std::make_shared<MidiPortData>();
    first->inputPort = port;
    auto list = std::make_unique<ScannerDeviceList>();
    list->scanner = this;
    list->entries.push_back(first);
    port->setCallback(&connectionValidationCallback, list.get());
    inputPorts_[name] = port;
    firstEntries_[name] = first;
    deviceLists_[name] = std::move(list);
  }
  // Ports that left stay until a bus change or reset(); they just fail to open.
  for (auto& [name, port] : inputPorts_) {
    if (!port->isOpened()) port->open();
  }
}

void DeviceScanner::probeAll() {
  // Nothing changes the port maps while the main lock is held.
  std::vector<Pair> pairs;
  std::vector<std::shared_ptr<MidiPortOut>> unknown;
  {
    std::lock_guard<std::mutex> table(deviceTableMutex_);
    for (const auto& [name, port] : outputPorts_) {
      if (ScannerDeviceList* list = linkedList(port)) {
        pairs.push_back({port, list, false});
      } else {
        unknown.push_back(port);
      }
    }
  }
  // Ports whose device is not known yet, one at a time.
  for (const auto& port : unknown) {
    if (!running_) return;
    ScannerDeviceList* list = identify(port);
    if (!list) continue;
    const bool taken = std::any_of(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.list == list; });
    if (!taken) {
      pairs.push_back({port, list, true});
      continue;
    }
    // Two output ports lead to one input port (a merging interface): this one
    // is finished here, in the scanner's own window.
    if (port->lock()) {
      {
        std::lock_guard<std::mutex> table(deviceTableMutex_);
        currentOutputPort_ = port;
      }
      probeList(port, list, false);
      std::lock_guard<std::mutex> table(deviceTableMutex_);
      if (currentOutputPort_ == port) currentOutputPort_.reset();
      port->unlock();
    }
  }
  if (!running_ || pairs.empty()) return;
  // The known pairs side by side, each in its own reply window.
  if (pairs.size() == 1) {
    probePair(pairs.front());
    return;
  }
  std::vector<std::thread> probing;
  probing.reserve(pairs.size());
  for (const Pair& pair : pairs) probing.emplace_back([this, &pair] { probePair(pair); });
  for (auto& thread : probing) thread.join();
}

void DeviceScanner::countProbe(const std::shared_ptr<MidiPortOut>& port) {
  auto it = probeCounts_.find(port->getName());
  if (it != probeCounts_.end()) ++it->second;
}

ScannerDeviceList* DeviceScanner::linkedList(const std::shared_ptr<MidiPortOut>& port) {
  MidiPortDataList* linked = port->getDeviceList();
  if (!linked) return nullptr;
  for (const auto& [name, other] : outputPorts_) {
    if (other != port && other->getDeviceList() == linked) return nullptr;
  }
  return listOf(linked);
}

ScannerDeviceList* DeviceScanner::listOf(const MidiPortDataList* entries) {
  if (!entries) return nullptr;
  for (auto& [name, candidate] : deviceLists_) {
    if (&candidate->entries == entries) return candidate.get();
  }
  return nullptr;
}

ScannerDeviceList* DeviceScanner::identify(const std::shared_ptr<MidiPortOut>& port) {
  if (!port->lock()) return nullptr;
  {
    std::lock_guard<std::mutex> table(deviceTableMutex_);
    currentOutputPort_ = port;
    port->setDeviceList(nullptr);
  }
  const bool ok = port->isOpened() && port->send(kIdentityRequest) && setWaitResponse(ResponseType::Identity);
  std::lock_guard<std::mutex> table(deviceTableMutex_);
  // A port that cannot be opened or written to counts as asked: waiting for
  // it would not make it answer.
  countProbe(port);
  ScannerDeviceList* list = ok ? listOf(port->getDeviceList()) : nullptr;
  if (currentOutputPort_ == port) currentOutputPort_.reset();
  port->unlock();
  return list;
}

void DeviceScanner::probePair(const Pair& pair) {
  const std::shared_ptr<MidiPortOut>& port = pair.port;
  ScannerDeviceList* list = pair.list;
  if (!port->lock()) return;
  {
    std::lock_guard<std::mutex> table(deviceTableMutex_);
    list->probingOutput = port;
    if (!pair.identified) port->setDeviceList(nullptr);
  }
  bool answered = pair.identified;
  if (!answered) {
    answered = port->isOpened() && port->send(kIdentityRequest) && awaitReplies(list->wait, ResponseType::Identity);
    std::lock_guard<std::mutex> table(deviceTableMutex_);
    countProbe(port);
    answered = answered && port->getDeviceList() == &list->entries;
  }
  if (answered) probeList(port, list, true);
  {
    std::lock_guard<std::mutex> table(deviceTableMutex_);
    list->probingOutput.reset();
  }
  port->unlock();
}

bool DeviceScanner::ask(const std::shared_ptr<MidiPortOut>& port, const MidiBytes& request,
                        ScannerDeviceList* list, bool own, ResponseType type) {
  if (!port->send(request)) return false;
  return own ? awaitReplies(list->wait, type) : setWaitResponse(type);
}

void DeviceScanner::probeList(const std::shared_ptr<MidiPortOut>& port, ScannerDeviceList* list, bool own) {
  // Serial numbers (and the owner of a shared boot code) of everything that
  // answered. The list may grow or shrink under us: re-read it every step,
  // and never hold the lock across a reply window.
  for (size_t i = 0;; ++i) {
    std::shared_ptr<MidiPortOut> entryOut;
    uint8_t fid = 0;
    uint8_t pid = 0;
    {
      std::lock_guard<std::mutex> table(deviceTableMutex_);
      if (i >= list->entries.size()) break;
      const MidiPortData& entry = *list->entries[i];
      if (entry.device && entry.device->isConnectionUnsupported) continue;
      fid = entry.fid;
      pid = entry.pid;
      entryOut = entry.outputPort;
    }
    if (fid == 0) continue;  // a free entry: nothing answered for it
    if (!running_) return;
    ask(port, Protocol::request(fid, pid, Command::SerialNumber), list, own, ResponseType::ESN);
    if (Protocol::isOwnerAskingBootCode(fid, pid) && entryOut) {
      ask(entryOut, Protocol::request(fid, pid, Command::Owner), list, own, ResponseType::Gender);
    }
  }

  // Command tables, DSP and boot-code versions of the identified devices.
  for (size_t i = 0;; ++i) {
    std::shared_ptr<DeviceInfo> device;
    std::shared_ptr<MidiPortOut> entryOut;
    uint8_t fid = 0;
    uint8_t pid = 0;
    bool dspStillZero = false;
    {
      std::lock_guard<std::mutex> table(deviceTableMutex_);
      if (i >= list->entries.size()) break;
      const MidiPortData& entry = *list->entries[i];
      if (!entry.device) continue;
      device = entry.device;
      entryOut = entry.outputPort;
      fid = device->fid;
      pid = device->pid;
      const int fidpid = Protocol::fidpidOf(fid, pid);
      auto made = interfaceFidpid_.find(device.get());
      if (made == interfaceFidpid_.end() || made->second != fidpid || !device->deviceInterface) {
        device->deviceInterface = getDeviceInterfaceFromFidPid(static_cast<uint32_t>(fidpid));
        interfaceFidpid_[device.get()] = fidpid;
      }
    }
    if (!running_) return;
    if (needDspVersion(Protocol::fidpidOf(fid, pid)) && entryOut) {
      ask(entryOut, Protocol::request(fid, pid, Command::Dsp, {Protocol::kDspBankFirst}), list, own,
          ResponseType::DSP);
      {
        std::lock_guard<std::mutex> table(deviceTableMutex_);
        dspStillZero = std::all_of(device->dspVersion.begin(), device->dspVersion.end(),
                                   [](uint8_t b) { return b == 0; });
      }
      if (dspStillZero) {
        ask(entryOut, Protocol::request(fid, pid, Command::Dsp, {Protocol::kDspBankSecond}), list, own,
            ResponseType::DSP);
      }
    }
    {
      std::lock_guard<std::mutex> table(deviceTableMutex_);
      device->lastSeenCycle = cycle_;
    }
    if (Protocol::isBootCodePid(pid)) getUserVersion(device);
  }
  pruneUnanswered(list);
}

void DeviceScanner::pruneUnanswered(ScannerDeviceList* list) {
  // Entries that answered the identity request but got no device (no serial
  // number came) would otherwise pile up, one per cycle, each asked again
  // every cycle. The next identity reply makes a fresh one anyway.
  // Released after the lock: a connection going away waits for a delivery
  // on its input port, and that delivery may be waiting for this lock.
  MidiPortDataList dropped;
  std::lock_guard<std::mutex> table(deviceTableMutex_);
  MidiPortDataList& entries = list->entries;
  for (size_t i = entries.size(); i-- > 1;) {
    if (entries[i]->device) continue;
    dropped.push_back(entries[i]);
    entries.erase(entries.begin() + static_cast<long>(i));
  }
  if (!entries.empty() && !entries[0]->device && entries[0]->fid != 0) {
    // The first entry stays (it stands for the port); make it free again.
    MidiPortData& first = *entries[0];
    auto fresh = std::make_shared<MidiPortData>();
    fresh->inputPort = first.inputPort;
    dropped.push_back(entries[0]);
    entries[0] = fresh;
    for (auto& [name, entry] : firstEntries_) {
      if (entry == dropped.back()) entry = fresh;
    }
  }
}

void DeviceScanner::markAbsent() {
  std::lock_guard<std::mutex> table(deviceTableMutex_);
  for (auto& [esn, device] : deviceTable_) {
    if (cycle_ - device->lastSeenCycle > kMissedCyclesAllowed && device->present) {
      device->present = false;
    }
  }
  ++cycle_;
}

// ---------------------------------------------------------------------------
// Dropping everything

void DeviceScanner::reset() {
  std::lock_guard<std::mutex> main(mainMutex_);
  PauseGuard paused(*this);
  dropAll();
}

void DeviceScanner::dropAll() {
  Records records;
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> table(deviceTableMutex_);
    for (auto& [esn, device] : deviceTable_) {
      device->present = false;
      connections.push_back(std::move(device->connection));
      device->connection.reset();
    }
    records.swap(deviceTable_);
    interfaceFidpid_.clear();
    probeCounts_.clear();
    createdCycle_.clear();
    currentOutputPort_.reset();
    for (auto& [name, port] : outputPorts_) port->setDeviceList(nullptr);
  }
  // Detach the lists first: this waits for a delivery in progress, which may
  // need the device-table lock, so it is done without holding it.
  for (auto& [name, list] : deviceLists_) {
    auto port = inputPorts_.find(name);
    if (port != inputPorts_.end()) port->second->cancelCallbackFor(list.get());
  }
  for (auto& [name, port] : inputPorts_) port->close();
  for (auto& [name, port] : outputPorts_) port->close();
  std::vector<MidiPortDataList> entries;
  {
    std::lock_guard<std::mutex> table(deviceTableMutex_);
    for (auto& [name, list] : deviceLists_) entries.push_back(std::move(list->entries));
  }
  firstEntries_.clear();
  inputPorts_.clear();
  outputPorts_.clear();
  deviceLists_.clear();
}

// ---------------------------------------------------------------------------
// Results

std::vector<std::shared_ptr<DeviceInfo>> DeviceScanner::doScan(int times) {
  for (;;) {
    bool busy = false;
    {
      std::lock_guard<std::mutex> table(deviceTableMutex_);
      busy = isBusOnReset_;
    }
    sleepMs(kReplyWindowMs);
    // Only the daemon ends a bus reset; without it there is nothing to wait for.
    if (!busy || !running_) break;
  }
  std::vector<std::shared_ptr<DeviceInfo>> result;
  for (int pass = 0; pass < times; ++pass) {
    {
      std::lock_guard<std::mutex> table(deviceTableMutex_);
      result.clear();
      for (auto& [esn, device] : deviceTable_) {
        if (device->present) result.push_back(device);
      }
    }
    // Not under the lock: the validation callback needs it within its window.
    if (pass + 1 < times) sleepMs(kReplyWindowMs);
  }
  return result;
}

std::shared_ptr<DeviceInfo> DeviceScanner::findDeviceByESN(const std::vector<uint8_t>& esn,
                                                           int attempts) {
  for (int i = 0; i < attempts; ++i) {
    const auto devices = doScan(1);
    sleepMs(kCycleSleepMs);
    std::lock_guard<std::mutex> table(deviceTableMutex_);
    for (const auto& device : devices) {
      if (device->esn == esn) return device;
    }
  }
  return nullptr;
}

DeviceInfo DeviceScanner::readDevice(const std::shared_ptr<DeviceInfo>& device) {
  if (!device) return DeviceInfo(nullptr);
  std::lock_guard<std::mutex> table(deviceTableMutex_);
  return *device;
}

bool DeviceScanner::isBusOnReset() {
  std::lock_guard<std::mutex> table(deviceTableMutex_);
  return isBusOnReset_;
}

int DeviceScanner::pendingDeviceCount() {
  std::lock_guard<std::mutex> table(deviceTableMutex_);
  int pending = 0;
  for (const auto& [esn, device] : deviceTable_) {
    if (device->present || cycle_ - device->lastSeenCycle > kMissedCyclesAllowed) continue;
    // A record that has not become present within a few cycles of its first
    // answer is not on its way to the list (a reply taken for another port's
    // on a slow machine leaves such a one behind); waiting for it would hold
    // every search until its time limit.
    auto created = createdCycle_.find(device.get());
    if (created != createdCycle_.end() && cycle_ - created->second > kMissedCyclesAllowed) continue;
    ++pending;
  }
  return pending;
}

std::vector<std::string> DeviceScanner::portsProbedFewerThan(int times, size_t* listed) {
  std::lock_guard<std::mutex> table(deviceTableMutex_);
  std::vector<std::string> names;
  for (const auto& [name, count] : probeCounts_) {
    if (count < times) names.push_back(name);
  }
  if (listed) *listed = probeCounts_.size();
  return names;
}

int32_t DeviceScanner::cycleNumber() {
  std::lock_guard<std::mutex> table(deviceTableMutex_);
  return cycle_;
}

void DeviceScanner::getUserVersion(std::shared_ptr<DeviceInfo> device) {
  if (!device) return;
  std::shared_ptr<Connection> connection;
  uint8_t fid = 0;
  uint8_t pid = 0;
  {
    std::lock_guard<std::mutex> table(deviceTableMutex_);
    connection = device->connection;
    fid = device->fid;
    pid = device->pid;
  }
  // A connection an update holds is the update's alone.
  if (!connection || connection->isExclusive()) return;
  VxMidiData request;
  request.setData("F0 00 2B 5E vv vv 2E F7", fid, pid);
  auto trigger = std::make_shared<VxMidiTrigger>("F0 00 2B 5E .. .. 2E .. .. .. .. F7");
  if (!connection->sendAndWait(request.bytes(), trigger, kUserVersionTimeoutMs, false)) return;
  VxMidiData reply;
  if (!trigger->dequeue(reply) || reply.length() <= 10) return;
  // The reply carries digit values; the record keeps ASCII digits.
  const bool beta = VX::DeviceTypes::isBetaMarker(static_cast<uint8_t>(reply[7] + 0x30));
  const char major = static_cast<char>(reply[8] + 0x30);
  const char tens = static_cast<char>(reply[9] + 0x30);
  const char units = static_cast<char>(reply[10] + 0x30);
  std::lock_guard<std::mutex> table(deviceTableMutex_);
  if (device->isBeta != beta) device->isBeta = beta;
  if (device->versionMajor != major) device->versionMajor = major;
  if (device->versionMinorTens != tens) device->versionMinorTens = tens;
  if (device->versionMinorUnits != units) device->versionMinorUnits = units;
}

}  // namespace Updater
