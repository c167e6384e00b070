#include "midi/Port.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "support/DispatchQueue.h"
#include "midi/MidiApi.h"
#include "support/Trace.h"

namespace Updater {
namespace {

std::atomic<int> nextPortId{1};

// One trace line per MIDI message: the prefix, then "%02X " per byte.
void traceMessage(const char* prefix, const unsigned char* bytes, size_t size) {
  // Programming sends thousands of messages; with the trace silenced none of
  // them pays for a line.
  if (!Trace::enabled()) return;
  std::string line(prefix);
  line.reserve(line.size() + size * 3 + 1);
  static const char digits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < size; ++i) {
    line += digits[bytes[i] >> 4];
    line += digits[bytes[i] & 0x0F];
    line += ' ';
  }
  line += '\n';
  Trace::write(line);
}

// The current RtMidi port number of the port. Port numbers shift whenever
// ports of other clients come and go, so the number recorded when the port
// was listed is used only while it still carries the port's name; otherwise
// the name is looked up again. Opening whatever now sits at a stale number
// would talk to another device, and on some back ends a number past the end
// still "opens" a port connected to nothing. nullopt: the port is gone.
template <typename MidiObject>
std::optional<unsigned int> currentIndex(MidiObject& midi, unsigned int index, const std::string& name) {
  const unsigned int count = midi.getPortCount();
  if (index < count && (name.empty() || midi.getPortName(index) == name)) return index;
  if (name.empty()) return std::nullopt;
  for (unsigned int i = 0; i < count; ++i) {
    if (midi.getPortName(i) == name) return i;
  }
  return std::nullopt;
}

// RtMidi opens by number and reads the number's name again inside; when the
// ports were renumbered in between, it connects to another port. Check the
// name after opening and try again a few times.
template <typename MidiObject>
bool openByName(MidiObject& midi, unsigned int index, const std::string& name, const char* ownPort) {
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::optional<unsigned int> current = currentIndex(midi, index, name);
    if (!current) return false;
    midi.openPort(*current, ownPort);
    if (name.empty() || midi.getPortName(*current) == name) return true;
    midi.closePort();
    index = *current;
  }
  return false;
}

// Set while this thread delivers a MIDI message to a receiver.
thread_local bool deliveringMidi = false;

}  // namespace

bool onMidiDeliveryThread() { return deliveringMidi; }

MidiDeliveryScope::MidiDeliveryScope() : outer_(deliveringMidi) { deliveringMidi = true; }

MidiDeliveryScope::~MidiDeliveryScope() { deliveringMidi = outer_; }

void closeOffMidiThread(std::function<void()> closing) {
  if (!closing) return;
  if (!onMidiDeliveryThread()) {
    closing();
    return;
  }
  // One worker for the whole program, never destroyed: a port may close
  // while the program exits.
  static DispatchQueue* const closer = new DispatchQueue;
  if (!closer->async(std::move(closing))) Trace::print("[MIDI] A port could not be closed\n");
}

Port::Port(std::string name, unsigned int index, PortDirection direction)
    : direction_(direction), name_(std::move(name)), index_(index), id_(nextPortId++) {}

Port::~Port() = default;

bool Port::lock() {
  std::unique_lock<std::mutex> guard(lockMutex_);
  const std::thread::id self = std::this_thread::get_id();
  if (holder_ == self) return false;
  if (!lockReleased_.wait_for(guard, std::chrono::milliseconds(kLockTimeoutMs),
                              [this] { return holder_ == std::thread::id(); })) {
    return false;
  }
  holder_ = self;
  return true;
}

void Port::unlock() {
  {
    std::lock_guard<std::mutex> guard(lockMutex_);
    if (holder_ != std::this_thread::get_id()) return;
    holder_ = std::thread::id();
  }
  lockReleased_.notify_one();
}

// ---------------------------------------------------------------------------

MidiPortIn::MidiPortIn(const std::string& name, unsigned int index, PortDirection direction)
    : Port(name, index, direction) {
  auto link = std::make_shared<Link>();
  link->midi = createMidiIn("RtMidi Input Client", 100);
  if (!link->midi) return;
  try {
    // The port's own receiver stays installed for the RtMidi object's whole
    // life; users only swap what it delivers to.
    link->midi->setCallback(&MidiPortIn::deliver, link.get());
  } catch (const std::exception& e) {
    Trace::print("[MIDI] Cannot receive from %s: %s\n", getName().c_str(), e.what());
    return;
  }
  link_ = std::move(link);
}

MidiPortIn::~MidiPortIn() { close(); }

std::shared_ptr<MidiPortIn::Link> MidiPortIn::link() {
  std::lock_guard<std::mutex> guard(midiMutex_);
  return link_;
}

std::shared_ptr<RtMidiIn> MidiPortIn::midi() {
  std::shared_ptr<Link> current = link();
  // Shares the Link's life: the receiver state outlives every copy.
  return current ? std::shared_ptr<RtMidiIn>(current, current->midi.get()) : nullptr;
}

bool MidiPortIn::open() {
  std::lock_guard<std::mutex> guard(openCloseMutex_);
  std::shared_ptr<RtMidiIn> in = midi();
  if (!in) return false;
  try {
    if (!in->isPortOpen()) {
      // SysEx, timing and active sensing all reach the receiver. Set before
      // the port opens: RtMidi ignores SysEx until told otherwise, and a
      // reply that came in between would be dropped.
      in->ignoreTypes(false, false, false);
      if (!openByName(*in, getIndex(), getName(), "RtMidi Input")) return false;
    }
    return in->isPortOpen();
  } catch (const std::exception& e) {
    Trace::print("[MIDI] Cannot open %s: %s\n", getName().c_str(), e.what());
    return false;
  }
}

bool MidiPortIn::close() {
  std::lock_guard<std::mutex> guard(openCloseMutex_);
  std::shared_ptr<Link> closing;
  {
    std::lock_guard<std::mutex> pointerGuard(midiMutex_);
    closing = std::move(link_);
  }
  if (!closing) return true;
  {
    // Nothing more for the receiver, also from a delivery already under way
    // (it holds the lock; when that is this thread, the lock is recursive).
    std::lock_guard<std::recursive_mutex> receiverGuard(closing->callbackMutex);
    closing->callback = nullptr;
    closing->userData = nullptr;
  }
  // Closing the port stops RtMidi's MIDI thread for it (see JackClientGuard.h
  // for JACK). The RtMidi object goes with the last copy of the Link.
  closeOffMidiThread([closing, name = getName()] {
    try {
      closing->midi->closePort();
    } catch (const std::exception& e) {
      Trace::print("[MIDI] Cannot close %s: %s\n", name.c_str(), e.what());
    }
  });
  return true;
}

bool MidiPortIn::isOpened() {
  std::shared_ptr<RtMidiIn> in = midi();
  if (!in) return false;
  try {
    return in->isPortOpen();
  } catch (const std::exception&) {
    return false;
  }
}

bool MidiPortIn::setCallback(Callback callback, void* userData) {
  std::shared_ptr<Link> current = link();
  if (!current) return false;
  std::lock_guard<std::recursive_mutex> guard(current->callbackMutex);
  current->callback = callback;
  current->userData = userData;
  return true;
}

bool MidiPortIn::cancelCallback() {
  std::shared_ptr<Link> current = link();
  if (!current) return false;
  std::lock_guard<std::recursive_mutex> guard(current->callbackMutex);
  current->callback = nullptr;
  current->userData = nullptr;
  return true;
}

void MidiPortIn::cancelCallbackFor(const void* userData) {
  std::shared_ptr<Link> current = link();
  if (!current) return;
  std::lock_guard<std::recursive_mutex> guard(current->callbackMutex);
  if (current->userData != userData) return;
  current->callback = nullptr;
  current->userData = nullptr;
}

void MidiPortIn::deliver(double timestamp, std::vector<unsigned char>* message, void* link) {
  if (!message || !link) return;
  auto* self = static_cast<Link*>(link);
  MidiDeliveryScope delivering;
  traceMessage(">>  ", message->data(), message->size());
  std::lock_guard<std::recursive_mutex> guard(self->callbackMutex);
  if (self->callback) self->callback(timestamp, message, self->userData);
}

// ---------------------------------------------------------------------------

MidiPortOut::MidiPortOut(const std::string& name, unsigned int index, PortDirection direction)
    : Port(name, index, direction) {
  midiOut_ = createMidiOut("RtMidi Output Client");
}

MidiPortOut::~MidiPortOut() { close(); }

std::shared_ptr<RtMidiOut> MidiPortOut::midi() {
  std::lock_guard<std::mutex> guard(midiMutex_);
  return midiOut_;
}

bool MidiPortOut::open() {
  std::lock_guard<std::mutex> guard(openCloseMutex_);
  std::shared_ptr<RtMidiOut> out = midi();
  if (!out) return false;
  try {
    if (!out->isPortOpen()) {
      if (!openByName(*out, getIndex(), getName(), "RtMidi Output")) return false;
    }
    return out->isPortOpen();
  } catch (const std::exception& e) {
    Trace::print("[MIDI] Cannot open %s: %s\n", getName().c_str(), e.what());
    return false;
  }
}

bool MidiPortOut::close() {
  std::lock_guard<std::mutex> guard(openCloseMutex_);
  std::shared_ptr<RtMidiOut> out;
  {
    std::lock_guard<std::mutex> pointerGuard(midiMutex_);
    out = std::move(midiOut_);
  }
  if (!out) return true;
  // What was sent before still goes out: RtMidi waits for the MIDI thread
  // to take it before it closes. The RtMidi object goes with the last copy.
  closeOffMidiThread([out, name = getName()] {
    try {
      out->closePort();
    } catch (const std::exception& e) {
      Trace::print("[MIDI] Cannot close %s: %s\n", name.c_str(), e.what());
    }
  });
  return true;
}

bool MidiPortOut::isOpened() {
  std::shared_ptr<RtMidiOut> out = midi();
  if (!out) return false;
  try {
    return out->isPortOpen();
  } catch (const std::exception&) {
    return false;
  }
}

bool MidiPortOut::carries(size_t bytes) {
  std::shared_ptr<RtMidiOut> out = midi();
  if (!out) return true;  // not the length keeps a closed port from sending
  // RtMidi's JACK output hands each message to its process thread through a
  // ring buffer of 16 KiB (16,383 bytes usable), the message behind its
  // 4-byte length; a longer one is dropped without a word.
  constexpr size_t kJackRingSpace = 16383;
  if (out->getCurrentApi() == RtMidi::UNIX_JACK) return bytes + sizeof(int) <= kJackRingSpace;
  return true;
}

bool MidiPortOut::send(const MidiBytes& message) {
  std::shared_ptr<RtMidiOut> out = midi();
  if (!out || message.empty()) return false;
  if (!carries(message.size())) {
    Trace::print("[MIDI] Not sent to %s: %zu bytes are more than the MIDI service carries in one message\n",
                 getName().c_str(), message.size());
    return false;
  }
  try {
    // Some back ends queue messages for a port that is not open until their
    // buffer is full and then wait for ever; never hand them one.
    if (!out->isPortOpen()) return false;
    traceMessage("<<  ", message.data(), message.size());
    out->sendMessage(message.data(), message.size());
    return true;
  } catch (const std::exception& e) {
    Trace::print("[MIDI] Cannot send to %s: %s\n", getName().c_str(), e.what());
    return false;
  }
}

}  // namespace Updater
