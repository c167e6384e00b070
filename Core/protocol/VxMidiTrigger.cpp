/*
 * Filters replies: the pattern is read into nibble positions, push compares each incoming message
 * with them and queues a match, wait sleeps on the condition variable until the accepted count is
 * above zero, and dequeue hands out queued messages oldest first. pattern_, lastSent_ and
 * received_ are touched only under mutex_.
 */
#include "protocol/VxMidiTrigger.h"

#include <chrono>

#include "support/Trace.h"

VxMidiTrigger::VxMidiTrigger(const std::string& patternText) { setPattern(patternText); }

void VxMidiTrigger::setPattern(const std::string& patternText) {
  std::lock_guard<std::mutex> lock(mutex_);
  HexUtil::pattern(patternText, pattern_);
}

void VxMidiTrigger::setLastSent(const MidiBytes& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastSent_ = bytes;
}

void VxMidiTrigger::push(const MidiBytes& bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An echo is recognised only by exact byte equality with the request as sent.
    if (bytes == lastSent_) return;

    // Console trace of the pattern the message is compared with, "F0 7E .. 06 ".
    const size_t pairs = pattern_.size() / 2;
    if (Trace::enabled()) {
      std::string trace;
      trace.reserve(pairs * 3);
      for (size_t i = 0; i < pairs; ++i) {
        trace += pattern_[2 * i].toString();
        trace += pattern_[2 * i + 1].toString();
        trace += ' ';
      }
      Trace::write(trace);
    }

    // Only the shorter of message and pattern is compared, so a message shorter than the pattern
    // is accepted when its bytes agree, and an empty one always is.
    const size_t n = std::min(bytes.size(), pairs);
    for (size_t i = 0; i < n; ++i) {
      // bytes[i] / 16 is the high nibble: 0x2B is checked as 2, then B.
      if (pattern_[2 * i] != (bytes[i] / 16) || pattern_[2 * i + 1] != (bytes[i] & 0x0F)) return;
    }
    received_.emplace_back(bytes);
    accepted_.fetch_add(1);
  }
  // Notified after the lock is released, so the woken thread can take it at once.
  cv_.notify_one();
}

bool VxMidiTrigger::wait(int milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A negative time becomes zero, so the call only checks; the predicate also covers a message
  // accepted before the wait began.
  cv_.wait_for(lock, std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds),
               [this] { return accepted_.load() > 0; });
  return accepted_.load() > 0;
}

bool VxMidiTrigger::dequeue(VxMidiData& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (received_.empty()) return false;
  out = std::move(received_.front());
  received_.pop_front();
  return true;
}
