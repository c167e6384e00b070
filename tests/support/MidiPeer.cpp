/*
 * Implements the in-process MIDI peer. The constructor opens a virtual output, then a virtual
 * input, on the API that Updater::midiApi() picks, and records the full names under which separate
 * lister objects see them. Incoming messages arrive on the MIDI thread through onMessage() into
 * handle(), which records them under mutex_ and picks answers from the handler, the mode or the
 * reply table. It then sends them through out_ under midiMutex_. vanish() takes both RtMidi
 * objects out under midiMutex_ and closes them outside it. connect() builds the ports of the code
 * under test from the recorded names and proves the link with numbered handshakes.
 */
#include "MidiPeer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "midi/MidiApi.h"

namespace velorin::test {
namespace {

// Shared by every peer in the process; together with the process id it keeps port bases apart,
// e.g. the second peer of process 4321 gets "velorin-peer-4321-2".
std::atomic<int> nextPeer{1};

bool endsWith(const std::string& text, const std::string& tail) {
  // The size check comes first so that the subtraction cannot wrap around.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Index of the listed port whose full name ends in ":" + port.
template <typename MidiObject>
std::optional<unsigned int> findPort(MidiObject& midi, const std::string& fullName) {
  // Compares each listed name exactly with the full name recorded at construction; an exception
  // from listing ends in nullopt, just like a port that is not listed.
  try {
    const unsigned int count = midi.getPortCount();
    for (unsigned int i = 0; i < count; ++i) {
      if (midi.getPortName(i) == fullName) return i;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Returns the first listed name that ends in ":" + port or equals port, and "" when none does;
// listing exceptions propagate to the constructor, which catches them.
template <typename MidiObject>
std::string findFullName(MidiObject& midi, const std::string& port) {
  const unsigned int count = midi.getPortCount();
  for (unsigned int i = 0; i < count; ++i) {
    const std::string name = midi.getPortName(i);
    if (endsWith(name, ":" + port) || name == port) return name;
  }
  return {};
}

// Threads started to vanish from inside a MIDI callback (a callback cannot
// destroy its own RtMidi object); joined when the peer goes.
struct VanishThreads {
  // Guards threads; handle() appends to it and every destructor joins and clears it.
  std::mutex mutex;
  std::vector<std::thread> threads;
};

}  // namespace

MidiPeer::MidiPeer(Mode mode) : mode_(mode) {
  portBase_ = "velorin-peer-" + std::to_string(getpid()) + "-" + std::to_string(nextPeer++);
  // Without a usable API the reason comes from midiApiChoice(), and ok_ stays false.
  std::optional<RtMidi::Api> api = Updater::midiApi();
  if (!api) {
    error_ = Updater::midiApiChoice().error;
    return;
  }
  try {
    // The input delivers on the JACK thread as soon as its port is open, and
    // an answer goes out through out_: so out_ is complete, and published
    // under the lock, before the input port opens.
    auto out = std::make_unique<RtMidiOut>(*api, "velorin peer");
    out->openVirtualPort(portBase_ + "-out");
    auto in = std::make_unique<RtMidiIn>(*api, "velorin peer", 100);
    in->setCallback(&MidiPeer::onMessage, this);
    // Sysex, timing and active-sensing messages are all let through; the handshakes are sysex.
    in->ignoreTypes(false, false, false);
    // Raw pointer kept so the port can be opened after ownership has moved into in_ and the lock
    // is released.
    RtMidiIn* input = in.get();
    {
      std::lock_guard<std::mutex> guard(midiMutex_);
      out_ = std::move(out);
      in_ = std::move(in);
    }
    // Opened after the lock is released, since a message arriving at once makes the callback's
    // send() take midiMutex_.
    input->openVirtualPort(portBase_ + "-in");
  } catch (const std::exception& e) {
    error_ = std::string("cannot open the peer's virtual ports: ") + e.what();
    return;
  }
  // The names under which the code under test lists them: our input ports
  // list outputs, our output ports list inputs.
  Updater::Failure problem;
  std::shared_ptr<RtMidiIn> inputLister = Updater::createMidiIn("velorin peer lister", 100, &problem);
  std::shared_ptr<RtMidiOut> outputLister = Updater::createMidiOut("velorin peer lister", &problem);
  if (!inputLister || !outputLister) {
    error_ = "cannot list ports: " + problem.text();
    return;
  }
  try {
    outputName_ = findFullName(*inputLister, portBase_ + "-out");
    inputName_ = findFullName(*outputLister, portBase_ + "-in");
  } catch (const std::exception& e) {
    error_ = std::string("cannot list ports: ") + e.what();
    return;
  }
  // A port not found leaves its name empty, and the peer stays not ok.
  if (outputName_.empty() || inputName_.empty()) {
    error_ = "the peer's virtual ports are not listed";
    return;
  }
  ok_ = true;
}

namespace {
// Function-local static shared by all peers, so any destructor joins pending vanish threads of
// every peer, not just its own.
VanishThreads& vanishThreads() {
  static VanishThreads threads;
  return threads;
}
}  // namespace

// Joins vanish threads first, so that no thread started from a callback still calls vanish() on
// this object after it is gone.
MidiPeer::~MidiPeer() {
  {
    VanishThreads& pending = vanishThreads();
    std::lock_guard<std::mutex> guard(pending.mutex);
    for (std::thread& thread : pending.threads) thread.join();
    pending.threads.clear();
  }
  vanish();
}

void MidiPeer::setMode(Mode mode) {
  std::lock_guard<std::mutex> guard(mutex_);
  mode_ = mode;
}

// An already listed request has its reply replaced rather than added again, so handle() finds at
// most one entry per request.
void MidiPeer::addReply(const MidiBytes& request, const MidiBytes& reply) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& [known, answer] : replies_) {
    if (known == request) {
      answer = reply;
      return;
    }
  }
  replies_.emplace_back(request, reply);
}

void MidiPeer::setDefaultReply(const MidiBytes& reply) {
  std::lock_guard<std::mutex> guard(mutex_);
  defaultReply_ = reply;
}

void MidiPeer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> guard(mutex_);
  handler_ = std::move(handler);
}

// False after vanish(), for an empty message, or when RtMidi throws; the lock keeps vanish() from
// destroying out_ during a send.
bool MidiPeer::send(const MidiBytes& message) {
  std::lock_guard<std::mutex> guard(midiMutex_);
  if (!out_ || message.empty()) return false;
  try {
    out_->sendMessage(message.data(), message.size());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A second call finds both pointers empty and does nothing.
void MidiPeer::vanish() {
  std::unique_ptr<RtMidiIn> in;
  std::unique_ptr<RtMidiOut> out;
  {
    std::lock_guard<std::mutex> guard(midiMutex_);
    in = std::move(in_);
    out = std::move(out_);
  }
  // Closed outside the lock: closing waits for the MIDI thread, which may be
  // waiting for the lock in onMessage. Closing the input stops its MIDI
  // thread, so the callback needs no cancelling (which would race with it).
  try {
    if (in) in->closePort();
    if (out) out->closePort();
  } catch (const std::exception&) {
  }
}

void MidiPeer::vanishOnNextRequest() {
  std::lock_guard<std::mutex> guard(mutex_);
  vanishOnNext_ = true;
}

std::vector<MidiBytes> MidiPeer::received() {
  std::lock_guard<std::mutex> guard(mutex_);
  return received_;
}

bool MidiPeer::waitForReceived(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(mutex_);
  // wait_for returns the predicate's value, so a count already reached (or 0) gives true at once.
  return receivedCv_.wait_for(guard, timeout, [&] { return received_.size() >= count; });
}

// self is the peer passed to setCallback(); the message is copied before handling.
void MidiPeer::onMessage(double /*timestamp*/, std::vector<unsigned char>* message, void* self) {
  Updater::MidiDeliveryScope delivering;
  if (message && self) static_cast<MidiPeer*>(self)->handle(MidiBytes(message->begin(), message->end()));
}

// Byte 4 may be any number, e.g. F0 7D 7F 7E 05 F7 matches and is answered with F0 7D 7F 7F 05 F7.
bool MidiPeer::isHandshake(const MidiBytes& message) {
  return message.size() == 6 && message[0] == 0xF0 && message[1] == 0x7D && message[2] == 0x7F &&
         message[3] == 0x7E && message[5] == 0xF7;
}

void MidiPeer::handle(const MidiBytes& message) {
  // Answered before the lock is taken and not recorded, regardless of mode, handler or a pending
  // vanish, so connect() works in every mode.
  if (isHandshake(message)) {
    send({0xF0, 0x7D, 0x7F, 0x7F, message[4], 0xF7});
    return;
  }
  // Answers are chosen under mutex_ but sent after it is released, so received() and the setters
  // never wait on MIDI output.
  std::vector<MidiBytes> answers;
  bool vanishNow = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    received_.push_back(message);
    // A pending vanish wins over every mode: the message is still recorded but gets no answer.
    if (vanishOnNext_) {
      vanishOnNext_ = false;
      vanishNow = true;
    } else if (handler_) {
      if (std::optional<std::vector<MidiBytes>> result = handler_(message)) answers = *result;
    } else if (mode_ == Mode::Echo) {
      answers.push_back(message);
    } else if (mode_ == Mode::Reply) {
      auto found = std::find_if(replies_.begin(), replies_.end(),
                                [&](const auto& entry) { return entry.first == message; });
      if (found != replies_.end()) {
        answers.push_back(found->second);
      } else if (!defaultReply_.empty()) {
        answers.push_back(defaultReply_);
      }
    }
  }
  receivedCv_.notify_all();
  if (vanishNow) {
    VanishThreads& pending = vanishThreads();
    std::lock_guard<std::mutex> guard(pending.mutex);
    // Runs on its own thread because a callback cannot destroy its own RtMidi object, and closing
    // the input waits for this very MIDI thread.
    pending.threads.emplace_back([this] { vanish(); });
    return;
  }
  for (const MidiBytes& answer : answers) send(answer);
}

// A fresh lister on each call, so the index reflects the ports listed now.
std::optional<unsigned int> MidiPeer::indexForInputPort() const {
  std::shared_ptr<RtMidiIn> lister = Updater::createMidiIn("velorin peer lister");
  if (!lister) return std::nullopt;
  return findPort(*lister, outputName_);
}

std::optional<unsigned int> MidiPeer::indexForOutputPort() const {
  std::shared_ptr<RtMidiOut> lister = Updater::createMidiOut("velorin peer lister");
  if (!lister) return std::nullopt;
  return findPort(*lister, inputName_);
}

std::shared_ptr<Updater::MidiPortIn> MidiPeer::makeInputPort() const {
  std::optional<unsigned int> index = indexForInputPort();
  if (!index) return nullptr;
  return std::make_shared<Updater::MidiPortIn>(outputName_, *index);
}

std::shared_ptr<Updater::MidiPortOut> MidiPeer::makeOutputPort() const {
  std::optional<unsigned int> index = indexForOutputPort();
  if (!index) return nullptr;
  return std::make_shared<Updater::MidiPortOut>(inputName_, *index);
}

std::shared_ptr<Updater::MidiConnection> MidiPeer::connect() const {
  std::shared_ptr<Updater::MidiPortIn> in = makeInputPort();
  std::shared_ptr<Updater::MidiPortOut> out = makeOutputPort();
  // nullptr when either port is not listed or fails to open.
  if (!in || !out || !in->open() || !out->open()) return nullptr;
  auto connection = std::make_shared<Updater::MidiConnection>(in, out);
  if (!connection->setSelfCallback()) return nullptr;
  // Numbered probes: the peer answers in order, so once the answer to the
  // last probe is in, no answer to an earlier one can follow.
  constexpr int kProbes = 20;
  constexpr int kProbeWaitMs = 500;
  // Probe n sends F0 7D 7F 7E n F7 and waits up to 500 ms for the matching reply carrying n, so 20
  // probes bound the wait at about 10 s.
  for (int n = 0; n < kProbes; ++n) {
    const auto number = static_cast<uint8_t>(n);
    auto answer = std::make_shared<VxMidiTrigger>("F0 7D 7F 7F " + HexString::make_hex_string(n, true) + " F7");
    if (connection->sendAndWait({0xF0, 0x7D, 0x7F, 0x7E, number, 0xF7}, answer, kProbeWaitMs, true)) {
      return connection;
    }
  }
  // Reached only when no probe was answered in time.
  return nullptr;
}

}  // namespace velorin::test
