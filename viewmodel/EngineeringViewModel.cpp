/*
 * Implements the engineering console's model. A watcher thread polls RtMidi's port lists each
 * interval under portLock_, republishes them, and closes a selection whose port has vanished. The
 * user's picks open fresh RtMidiIn and RtMidiOut objects, found again by name. Received messages
 * arrive on RtMidi's thread through globalCallback into pushInput, which logs them as hex and
 * signals responseCondition_. A send parses hex text into SysEx messages and runs them in order on
 * sendQueue_, waiting for a reply or pausing between them, and cancelled_ can cut each wait short.
 */
#include "viewmodel/EngineeringViewModel.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <fstream>
#include <future>
#include <iterator>

#include "midi/MidiApi.h"
#include "midi/Port.h"
#include "support/Trace.h"

namespace {

// These are the SysEx framing bytes. parseCommandList sends a line only if it begins with
// kSysExStart and ends with kSysExEnd. pushInput and fileToMidiString change their spacing after
// kSysExEnd.
constexpr uint8_t kSysExStart = 0xF0;
constexpr uint8_t kSysExEnd = 0xF7;

// This is the trampoline that switchInput registers with setCallback. userData is the model passed
// there as this, and the MidiDeliveryScope stays in place for the whole pushInput call.
void globalCallback(double /*timestamp*/, std::vector<unsigned char>* message, void* userData) {
  if (message == nullptr || userData == nullptr) return;
  Updater::MidiDeliveryScope delivering;
  static_cast<EngineeringViewModel*>(userData)->pushInput(message);
}

// Closing a port stops its MIDI thread (on JACK see midi/JackClientGuard.h;
// RtMidi's other back ends join theirs), so that no message reaches the
// model after this returns. RtMidi's cancelCallback is never used: it clears
// the callback while the MIDI thread may be about to call it.
template <typename MidiObject>
void closeMidi(std::shared_ptr<MidiObject>& port) {
  if (!port) return;
  // The lambda captures its own copy of the shared pointer, so the object outlives the reset below
  // for as long as the lambda exists.
  Updater::closeOffMidiThread([port] {
    try {
      // Errors from closing are swallowed, so a failing close still ends in the reset.
      port->closePort();
    } catch (const RtMidiError&) {
    }
  });
  port.reset();
}

// Returns the value 0–15 of one hex digit in either case, or -1 for anything else, which stringToI
// treats as not a byte.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One hex pair, both characters hex digits. (A bare strtol would also take
// "+1", "-1" or a tab before a digit, which are not bytes anyone typed.)
bool stringToI(const std::string& pair, uint8_t& out) {
  if (pair.size() != 2) return false;
  const int hi = hexDigit(pair[0]);
  const int lo = hexDigit(pair[1]);
  if (hi < 0 || lo < 0) return false;
  // For example, "F7" gives hi 15 and lo 7, so 15*16+7 = 247.
  out = static_cast<uint8_t>(hi * 16 + lo);
  return true;
}

// An RtMidi error becomes "", so a failing service looks like an unnamed port instead of throwing
// out of the watcher or a selection.
std::string portNameOf(RtMidi& lister, unsigned int index) {
  try {
    return lister.getPortName(index);
  } catch (const RtMidiError&) {
    return {};
  }
}

// An RtMidi error counts as no ports, which empties the list in refreshList.
unsigned int portCountOf(RtMidi& lister) {
  try {
    return lister.getPortCount();
  } catch (const RtMidiError&) {
    return 0;
  }
}

// The port the user picked by its 1-based index in the list they saw, and
// the number under which the MIDI service lists it now. Opening a port (ours
// included) can renumber the others, so the pick is found again by name;
// only a list not yet filled falls back to the bare number. "" when the port
// is gone.
std::string findPicked(RtMidi* lister, const std::vector<std::string>& shown, int index, unsigned int& number) {
  // An index below 1 means nothing was picked.
  if (lister == nullptr || index < 1) return {};
  // With an empty list, index 3 takes number 2 and the name the service gives it now. With a list
  // of 2 entries, index 3 is outside what the user saw and yields "".
  if (static_cast<size_t>(index) > shown.size()) {
    if (!shown.empty()) return {};
    number = static_cast<unsigned int>(index - 1);
    return portNameOf(*lister, number);
  }
  const std::string& wanted = shown[static_cast<size_t>(index - 1)];
  const unsigned int count = portCountOf(*lister);
  // This is a linear search by name, and the first match wins. Two ports with the same name
  // resolve to the lower number.
  for (unsigned int i = 0; i < count; ++i) {
    if (portNameOf(*lister, i) == wanted) {
      number = i;
      return wanted;
    }
  }
  return {};
}

// When the name is empty the index stands in, for example "Cannot open port: 3[in] (reason)". The
// direction tag follows the name with no space.
std::string openFailure(const std::string& name, int index, const char* direction, const std::string& reason) {
  return "Cannot open port: " + (name.empty() ? std::to_string(index) : name) + direction +
         (reason.empty() ? "" : " (" + reason + ")");
}

}  // namespace

// The listers only count and name ports for the watcher. The ports actually opened are separate
// objects made in switchPort. The input client is created with a queue size of 100.
EngineeringViewModel::EngineeringViewModel()
    : inputLister_(Updater::createMidiIn("RtMidi Input Client", 100)),
      outputLister_(Updater::createMidiOut("RtMidi Output Client")) {}

// Shutdown runs in order: first stop the watcher so it can no longer deselect or notify, then
// drain and stop the send queue, then close the ports.
EngineeringViewModel::~EngineeringViewModel() {
  watching_ = false;
  {
    // watchLock_ is taken between clearing watching_ and notifying. The watcher is then either
    // before its predicate check, where it sees false, or already waiting, where it gets the
    // notify, so the wake-up cannot be lost.
    std::lock_guard<std::mutex> lock(watchLock_);
  }
  watchCv_.notify_all();
  {
    // This waits for any thread currently holding portLock_ to let it go.
    std::lock_guard<std::mutex> lock(portLock_);
  }
  // portWatcher_ stays null when start was never called.
  if (portWatcher_ && portWatcher_->joinable()) portWatcher_->join();

  // Stop a running send and let everything queued before this point end:
  // the queue's worker outlives this object, so no task may still be about
  // to touch it when the members go.
  closing_ = true;
  {
    std::lock_guard<std::mutex> lock(responseLock_);
    // cancelled_ is set under responseLock_ and then notified, which wakes waitResponse or pause
    // at once. The running send's loop then ends after its current message.
    cancelled_ = true;
  }
  responseCondition_.notify_all();
  auto drained = std::make_shared<std::promise<void>>();
  auto done = drained->get_future();
  // This marker task is queued behind all others, so once it runs every earlier task has finished.
  // When async refuses it, the wait is skipped.
  if (sendQueue_.async([drained] { drained->set_value(); })) done.wait();
  sendQueue_.stop();

  // Ports close last, once no send task can still be using the copies it took.
  closePorts();
}

void EngineeringViewModel::closePorts() {
  std::lock_guard<std::mutex> lock(portLock_);
  closeMidi(input_);
  closeMidi(output_);
}

void EngineeringViewModel::start() {
  {
    std::lock_guard<std::mutex> lock(portLock_);
    // Clearing the lists makes the watcher rebuild them and report on its next pass. A second call
    // clears them but starts no second watcher.
    inPorts_.clear();
    outPorts_.clear();
  }
  if (portWatcher_) return;
  watching_ = true;
  portWatcher_ = std::make_shared<std::thread>(&EngineeringViewModel::portWatcher, this);
}

void EngineeringViewModel::registerPortListCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(callbackLock_);
  portListCallback_ = std::move(callback);
}

void EngineeringViewModel::registerInputTextCallback(std::function<void(std::string)> callback) {
  std::lock_guard<std::mutex> lock(callbackLock_);
  inputTextCallback_ = std::move(callback);
}

void EngineeringViewModel::registerSystemOutputCallback(std::function<void(std::string, int)> callback) {
  std::lock_guard<std::mutex> lock(callbackLock_);
  outputLogCallback_ = std::move(callback);
}

void EngineeringViewModel::registerSystemInputTextCallback(std::function<void(std::string, int)> callback) {
  std::lock_guard<std::mutex> lock(callbackLock_);
  inputLogCallback_ = std::move(callback);
}

// This counts the list as of the watcher's last pass, not the service's current state.
int EngineeringViewModel::getInPortCount() {
  std::lock_guard<std::mutex> lock(portLock_);
  return static_cast<int>(inPorts_.size());
}

int EngineeringViewModel::getOutPortCount() {
  std::lock_guard<std::mutex> lock(portLock_);
  return static_cast<int>(outPorts_.size());
}

std::string EngineeringViewModel::getInPort(int i) {
  std::lock_guard<std::mutex> lock(portLock_);
  // An out-of-range index returns "" instead of throwing.
  if (i < 0 || static_cast<size_t>(i) >= inPorts_.size()) return {};
  return inPorts_[static_cast<size_t>(i)];
}

std::string EngineeringViewModel::getOutPort(int i) {
  std::lock_guard<std::mutex> lock(portLock_);
  if (i < 0 || static_cast<size_t>(i) >= outPorts_.size()) return {};
  return outPorts_[static_cast<size_t>(i)];
}

int EngineeringViewModel::getSelectedInput() {
  std::lock_guard<std::mutex> lock(portLock_);
  return selectedInput_;
}

int EngineeringViewModel::getSelectedOutput() {
  std::lock_guard<std::mutex> lock(portLock_);
  return selectedOutput_;
}

std::string EngineeringViewModel::toiHex(uint8_t byte) {
  static const char digits[] = "0123456789ABCDEF";
  // For 0xF7, the high nibble 15 gives 'F' and the low nibble 7 gives '7', so the result is "F7".
  return {digits[byte >> 4], digits[byte & 0x0F]};
}

std::string EngineeringViewModel::timeStamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  // The milliseconds within the current second come from the same now as the seconds, so the two
  // parts agree.
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  // localtime_r is the reentrant form, used because logs come from the watcher, the MIDI and the
  // send threads.
  localtime_r(&seconds, &local);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%H-%M-%S", &local);
  // The milliseconds are written after strftime's n characters, so "14-05-09" becomes
  // "14-05-09:007".
  std::snprintf(buf + n, sizeof buf - n, ":%03d", static_cast<int>(millis));
  return buf;
}

void EngineeringViewModel::inLog(const std::string& text, int kind) {
  std::function<void(std::string, int)> callback;
  {
    std::lock_guard<std::mutex> lock(callbackLock_);
    // The callback is copied under the lock and called without it, so it may register callbacks or
    // call into the model without deadlock.
    callback = inputLogCallback_;
  }
  if (callback) callback("[" + timeStamp() + "]: " + text + "\n", kind);
}

void EngineeringViewModel::outLog(const std::string& text, int kind) {
  std::function<void(std::string, int)> callback;
  {
    std::lock_guard<std::mutex> lock(callbackLock_);
    callback = outputLogCallback_;
  }
  if (callback) callback("[" + timeStamp() + "]: " + text + "\n", kind);
}

template <typename Lister>
bool EngineeringViewModel::refreshList(Lister& lister, std::vector<std::string>& list,
                                       const std::string& selectedName, bool& selectionPresent) {
  // The list is updated in place, position by position. If old is ["A","B","C"] and the service
  // now lists ["A","C"], slot 1 becomes "C", the list is resized to 2, and the result is true. The
  // same names in the same order write nothing and return false.
  bool changed = false;
  selectionPresent = false;
  const unsigned int count = portCountOf(lister);
  for (unsigned int i = 0; i < count; ++i) {
    const std::string name = portNameOf(lister, i);
    // An empty selectedName never counts as present, so with nothing selected selectionPresent
    // stays false.
    if (!selectedName.empty() && name == selectedName) selectionPresent = true;
    if (i < list.size()) {
      if (list[i] != name) {
        list[i] = name;
        changed = true;
      }
    } else {
      list.push_back(name);
      changed = true;
    }
  }
  if (list.size() > count) {
    list.resize(count);
    changed = true;
  }
  return changed;
}

void EngineeringViewModel::portWatcher() {
  bool first = true;
  while (watching_) {
    // The first pass always reports, so the UI gets the initial lists.
    bool changed = first;
    first = false;
    bool inPresent = false;
    bool outPresent = false;
    std::string checkedIn;
    std::string checkedOut;
    {
      std::lock_guard<std::mutex> lock(portLock_);
      // The names are copied before refreshing, so deselectMissing compares against the name this
      // pass looked for.
      checkedIn = selectedInputName_;
      checkedOut = selectedOutputName_;
      if (inputLister_) changed |= refreshList(*inputLister_, inPorts_, selectedInputName_, inPresent);
      if (outputLister_) changed |= refreshList(*outputLister_, outPorts_, selectedOutputName_, outPresent);
    }
    // An empty selection is never present, so this branch runs on every pass while a direction has
    // nothing selected. It calls the port list callback each interval, and deselectMissing returns
    // at once for the empty name.
    if (changed || !inPresent || !outPresent) {
      // Only the selection that was looked for and not found is closed: the
      // user may have picked a port since the lock was let go.
      if (!inPresent) deselectMissing(true, checkedIn);
      if (!outPresent) deselectMissing(false, checkedOut);
      std::function<void()> callback;
      {
        std::lock_guard<std::mutex> lock(callbackLock_);
        callback = portListCallback_;
      }
      if (callback) callback();
    }
    std::unique_lock<std::mutex> lock(watchLock_);
    // The wait ends early only when watching_ is cleared; otherwise there is one pass per
    // kPortWatchInterval.
    watchCv_.wait_for(lock, std::chrono::milliseconds(kPortWatchInterval), [this] { return !watching_; });
  }
}

namespace {

using LogLines = EngineeringViewModel::LogLines;

// Moves one direction's selection to the port at a 1-based index (0: none),
// closing the port open before. Inputs and outputs differ only in how their
// RtMidi object is made and prepared after opening.
// Returns the log lines to send once the port lock is released, so that a log
// callback may call back into the model.
template <typename MidiObject, typename Make, typename AfterOpen>
LogLines switchPort(int index, int& selected, std::string& selectedName, std::shared_ptr<MidiObject>& open,
                    const std::vector<std::string>& shown, const std::string& direction, const char* portName,
                    Make make, AfterOpen afterOpen) {
  LogLines lines;
  // Picking the current index again neither closes nor reopens the port.
  if (index == selected) return lines;
  // selected is set before opening and returned to 0 on any failure, so a failed open leaves
  // nothing selected, with the previous port already closed.
  selected = index;

  if (open) {
    // The name the port was opened under: the list may already have moved on.
    lines.emplace_back("Close port: " + selectedName + direction, EngineeringViewModel::LogProblem);
    closeMidi(open);
  }
  selectedName.clear();
  if (index == 0) return lines;

  Updater::Failure error;
  // A fresh RtMidi object is made per open. It also serves as the lister for findPicked, so the
  // port number matches this object's view of the ports.
  std::shared_ptr<MidiObject> port = make(&error);
  unsigned int number = 0;
  const std::string name = findPicked(port.get(), shown, index, number);
  if (!port || name.empty()) {
    lines.emplace_back(openFailure(name, index, direction.c_str(), error.text()), EngineeringViewModel::LogProblem);
    selected = 0;
    return lines;
  }
  try {
    // portName is the name our own port gets at the service.
    port->openPort(number, portName);
    afterOpen(*port);
  } catch (const RtMidiError& e) {
    lines.emplace_back(openFailure(name, index, direction.c_str(), e.getMessage()), EngineeringViewModel::LogProblem);
    selected = 0;
    return lines;
  }
  // The new port replaces open only after openPort and afterOpen succeed. On an exception the
  // local object is simply dropped.
  open = std::move(port);
  selectedName = name;
  lines.emplace_back("Open port: " + name + direction, EngineeringViewModel::LogSuccess);
  return lines;
}

}  // namespace

EngineeringViewModel::LogLines EngineeringViewModel::switchInput(int index) {
  return switchPort(
      index, selectedInput_, selectedInputName_, input_, inPorts_, "[in]", "RtMidi Input",
      [](Updater::Failure* error) { return Updater::createMidiIn("RtMidi Input Client", 100, error); },
      [this](RtMidiIn& port) {
        // The callback is set after opening, with this as userData for globalCallback.
        port.setCallback(&globalCallback, this);
        // This passes SysEx, timing and active-sensing messages through; RtMidi ignores them by
        // default.
        port.ignoreTypes(false, false, false);
      });
}

EngineeringViewModel::LogLines EngineeringViewModel::switchOutput(int index) {
  return switchPort(
      index, selectedOutput_, selectedOutputName_, output_, outPorts_, "[out]", "RtMidi Output",
      [](Updater::Failure* error) { return Updater::createMidiOut("RtMidi Output Client", error); },
      [](RtMidiOut&) {});
}

void EngineeringViewModel::selectInPort(int index) {
  LogLines lines;
  {
    std::lock_guard<std::mutex> lock(portLock_);
    lines = switchInput(index);
  }
  // Logging happens after the port lock is released, so a log callback may select ports itself.
  for (const auto& [text, kind] : lines) inLog(text, kind);
}

void EngineeringViewModel::selectOutPort(int index) {
  LogLines lines;
  {
    std::lock_guard<std::mutex> lock(portLock_);
    lines = switchOutput(index);
  }
  for (const auto& [text, kind] : lines) outLog(text, kind);
}

void EngineeringViewModel::deselectMissing(bool input, const std::string& missing) {
  LogLines lines;
  {
    std::lock_guard<std::mutex> lock(portLock_);
    const std::string& current = input ? selectedInputName_ : selectedOutputName_;
    // Returns when nothing was looked for, or when the user has already picked another port since
    // the watcher's pass.
    if (missing.empty() || current != missing) return;
    lines = input ? switchInput(0) : switchOutput(0);
  }
  for (const auto& [text, kind] : lines) input ? inLog(text, kind) : outLog(text, kind);
}

void EngineeringViewModel::setSendType(bool waitForResponse) {
  std::lock_guard<std::mutex> lock(settingsLock_);
  waitForResponse_ = waitForResponse;
}

void EngineeringViewModel::setDelayTime(bool enabled, int milliseconds) {
  std::lock_guard<std::mutex> lock(settingsLock_);
  delayEnabled_ = enabled;
  // A negative delay becomes 0.
  delay_ = milliseconds < 0 ? 0 : milliseconds;
}

void EngineeringViewModel::pushInput(std::vector<uint8_t>* bytes) {
  if (bytes == nullptr) return;
  std::string text;
  // This reserves three characters per byte plus the closing blank line.
  text.reserve(bytes->size() * 3 + 2);
  bool ended = false;
  for (uint8_t b : *bytes) {
    text += toiHex(b);
    // After the first F7 no more spaces are added: F0 7E F7 gives "F0 7E F7\n\n", and any bytes
    // after it run together.
    if (b == kSysExEnd) ended = true;
    if (!ended) text += ' ';
  }
  text += "\n\n";
  // Anything shorter than two bytes or not starting with F0 is labelled CC, whatever its status
  // byte.
  const bool sysex = bytes->size() >= 2 && bytes->front() == kSysExStart;
  inLog(std::string("Received ") + (sysex ? "SysEx " : "CC ") + text, LogInfo);

  std::function<void(std::string)> callback;
  {
    std::lock_guard<std::mutex> lock(callbackLock_);
    callback = inputTextCallback_;
  }
  if (callback) callback(text);

  {
    std::lock_guard<std::mutex> lock(responseLock_);
    // Any received message, SysEx or not, counts as the reply that waitResponse is waiting for.
    responseReceived_ = true;
  }
  responseCondition_.notify_all();
}

bool EngineeringViewModel::waitResponse(int milliseconds) {
  std::unique_lock<std::mutex> lock(responseLock_);
  responseCondition_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [this] { return responseReceived_ || cancelled_; });
  // The result is true for a message or a cancel and false on time-out. The flag is cleared, so
  // the next wait needs a new message.
  const bool any = responseReceived_ || cancelled_;
  responseReceived_ = false;
  return any;
}

void EngineeringViewModel::pause(int milliseconds) {
  std::unique_lock<std::mutex> lock(responseLock_);
  // Only a cancel ends the pause early; a received message notifies, but this predicate ignores
  // it.
  responseCondition_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return cancelled_.load(); });
}

std::vector<std::vector<uint8_t>> EngineeringViewModel::parseCommandList(std::string text) {
  std::vector<std::vector<uint8_t>> messages;
  size_t start = 0;
  // The <= also reads the text after the last newline. Text ending in '\n' yields one extra empty
  // line, which is skipped below.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string typed = text.substr(start, end - start);
    // This steps past the newline. At the end of the text start becomes size()+1, which ends the
    // loop.
    start = end + 1;

    std::string line;
    line.reserve(typed.size());
    for (char c : typed) {
      // Only spaces are removed. "F0 00\r" becomes "F000\r", five characters, and is rejected as
      // unreadable.
      if (c != ' ') line.push_back(c);
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(line.size() / 2);
    // An odd count of hex characters fails at once: "F0 7" becomes "F07".
    bool readable = line.size() % 2 == 0;
    for (size_t i = 0; readable && i < line.size(); i += 2) {
      uint8_t b = 0;
      readable = stringToI(line.substr(i, 2), b);
      bytes.push_back(b);
    }
    if (!readable) {
      outLog("Impossible to convert into byte array from:\n\n" + typed + "\n\n", LogProblem);
      // One unreadable line discards the whole list, so nothing is sent.
      return {};
    }
    // Lines with fewer than two bytes, empty ones included, are skipped rather than rejected, so a
    // lone "F0" line is dropped silently.
    if (bytes.size() < 2) continue;
    if (bytes.front() != kSysExStart || bytes.back() != kSysExEnd) {
      outLog("Not SysEx:\n\n" + typed + "\n\n", LogProblem);
      return {};
    }
    messages.push_back(std::move(bytes));
  }
  return messages;
}

void EngineeringViewModel::send(std::string text, std::function<void(bool, float)> completion) {
  // Once destruction has begun, no new send is queued.
  if (closing_) return;
  cancelled_ = false;
  std::shared_ptr<RtMidiOut> output;
  std::shared_ptr<RtMidiIn> input;
  {
    std::lock_guard<std::mutex> lock(portLock_);
    // The ports are captured now, so a later selection does not change the ports this send uses,
    // and the shared pointers keep them alive for the task.
    output = output_;
    input = input_;
  }
  // Sends run one at a time, in the order they were queued.
  sendQueue_.async([this, output, input, completion = std::move(completion), text = std::move(text)] {
    runSend(output, input, completion, text);
  });
}

void EngineeringViewModel::cancel() {
  {
    std::lock_guard<std::mutex> lock(responseLock_);
    cancelled_ = true;
  }
  responseCondition_.notify_all();
  // The reset runs only after every task queued before it, so those tasks still see the cancel.
  sendQueue_.async([this] { cancelled_ = false; });
}

void EngineeringViewModel::runSend(std::shared_ptr<RtMidiOut> output, std::shared_ptr<RtMidiIn> input,
                                   Completion completion, const std::string& text) {
  // report captures completion by reference, which lives for this call.
  auto report = [&](bool done, float progress) {
    if (completion) completion(done, progress);
  };
  if (closing_) return;
  bool waitForResponse;
  bool delayEnabled;
  int delay;
  {
    // Settings are read once per send; a change made while sending applies to the next send.
    std::lock_guard<std::mutex> lock(settingsLock_);
    waitForResponse = waitForResponse_;
    delayEnabled = delayEnabled_;
    delay = delay_;
  }
  if (!output) {
    outLog("Output port not selected\n", LogProblem);
    report(true, 0.0f);
    return;
  }
  // An input port is needed only when waiting for replies.
  if (!input && waitForResponse) {
    outLog("Input port not selected\n", LogProblem);
    report(true, 0.0f);
    return;
  }
  const auto messages = parseCommandList(text);
  if (messages.empty()) {
    outLog("Nothing to send\n", LogProblem);
    report(true, 0.0f);
    return;
  }
  const size_t count = messages.size();
  outLog(count == 1 ? "Send command" : "Start sending command list", LogInfo);

  size_t sent = 0;
  // cancelled_ is checked before each message, so a cancel takes effect after the current message
  // and its wait.
  for (size_t i = 0; i < count && !cancelled_; ++i) {
    const auto& m = messages[i];
    std::string head = "Send message[" + std::to_string(i) + "]:";
    for (size_t k = 0; k < std::min<size_t>(10, m.size()); ++k) head += toiHex(m[k]) + " ";
    if (m.size() > 10) head += "...";
    outLog(head, LogInfo);

    {
      // A reply counts for the message that was just sent, not for one before it.
      std::lock_guard<std::mutex> lock(responseLock_);
      responseReceived_ = false;
    }
    try {
      // A port closed meanwhile (deselected, or gone from the system) takes
      // nothing more; on some back ends it would queue until full and then
      // wait for ever.
      if (!output->isPortOpen()) {
        outLog("Send failed: the output port was closed", LogProblem);
        break;
      }
      output->sendMessage(&m);
    } catch (const RtMidiError& e) {
      outLog("Send failed: " + e.getMessage(), LogProblem);
      break;
    }
    ++sent;

    if (waitForResponse) {
      // A cancel also returns true, but then no log line is written.
      const bool answered = waitResponse(kResponseTimeout);
      if (!cancelled_) outLog(answered ? "Response received" : "Response timed out", answered ? LogSuccess : LogProblem);
    } else if (delayEnabled) {
      pause(delay);
      if (!cancelled_) outLog("Delay " + std::to_string(delay) + "ms", LogInfo);
    }
    outLog("Progress: [" + std::to_string(i + 1) + "/" + std::to_string(count) + "]\n", LogInfo);
    report(false, static_cast<float>(i + 1) / static_cast<float>(count));
  }
  // sent counts only messages handed to sendMessage. With 5 messages stopped after 3, this logs
  // "Sending stopped" and the final report gives 0.6.
  if (count > 1) outLog(sent == count ? "All messages sent" : "Sending stopped", sent == count ? LogInfo : LogProblem);
  // The end of a stopped send reports how far it got, not a full bar.
  report(true, static_cast<float>(sent) / static_cast<float>(count));
}

std::string EngineeringViewModel::fileToMidiString(std::string path) {
  // Binary mode reads the bytes unchanged.
  std::ifstream file(path, std::ios::binary);
  // A file that cannot be opened yields "".
  if (!file) return {};
  std::vector<char> bytes;
  try {
    // A read error (a folder, a failing disk) throws out of the iterator.
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
  std::string text;
  text.reserve(bytes.size() * 3);
  std::string trace;
  trace.reserve(bytes.size() * 3);
  bool afterEnd = false;
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    // The break is added before the byte that follows an F7, so the text never ends with an empty
    // line. F0 01 F7 F0 02 F7 gives "F0 01 F7\n\nF0 02 F7".
    if (afterEnd) text += "\n\n";
    const std::string hex = toiHex(b);
    text += hex;
    afterEnd = b == kSysExEnd;
    if (!afterEnd) text += ' ';
    trace += hex;
    trace += '\n';
  }
  // The trace gets one hex byte per line and is written even for an empty file.
  Trace::write(trace);
  return text;
}
