/*
 * Tests the port classes. Port's timed lock is tested first through BarePort, which needs no MIDI
 * service. The remaining tests use the fixture's JACK server and a MidiPeer: opening by name and
 * index, refusing stale or vanished ports, finding a renumbered port by name, tracing each
 * message, refusing messages too long to carry, and cancelling receivers. Inbox collects
 * deliveries from the MIDI thread behind a mutex. sendUntilArrived repeats a send until the peer
 * sees it, because a fresh JACK link may drop the first messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>
#include <mutex>
#include <string>
#include <thread>

#include "JackTest.h"
#include "midi/Port.h"
#include "support/Trace.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velorin::test::MidiPeer;

// Lock behaviour is the base class's alone; no MIDI service needed.
class BarePort : public Updater::Port {
 public:
  // open, close and isOpened are stubs, so only the lock() and unlock() that Port itself provides
  // are tested.
  BarePort() : Port("bare", 0, Updater::PortDirection::Out) {}
  bool open() override { return true; }
  bool close() override { return true; }
  bool isOpened() override { return false; }
};

TEST(PortLock, GivesUpAfterAbout400MsWhileAnotherThreadHoldsThePort) {
  BarePort port;
  ASSERT_TRUE(port.lock());

  // The second attempt runs on its own thread because the holder locking again fails at once, so a
  // wait can only be measured from a different thread.
  auto attempt = std::async(std::launch::async, [&port] {
    const auto begin = Clock::now();
    const bool locked = port.lock();
    // unlock() after the failed lock must not release the holder's lock.
    port.unlock();
    return std::make_pair(locked, Clock::now() - begin);
  });
  auto [locked, waited] = attempt.get();
  EXPECT_FALSE(locked);
  // 350 ms leaves some slack below the roughly 400 ms limit. There is no upper bound, so a slow
  // machine does not fail the test.
  EXPECT_GE(waited, 350ms);

  // Still held by this thread: another thread still cannot take it...
  EXPECT_FALSE(std::async(std::launch::async, [&port] { return port.lock(); }).get());
  // ...until this thread lets go.
  port.unlock();
  // A fresh thread getting the lock shows that the failed thread's unlock() did not disturb the
  // hold, and that this thread's unlock() released it.
  EXPECT_TRUE(std::async(std::launch::async, [&port] {
                bool ok = port.lock();
                port.unlock();
                return ok;
              }).get());
}

TEST(PortLock, WaitingThreadGetsThePortWhenItIsReleased) {
  BarePort port;
  ASSERT_TRUE(port.lock());
  auto attempt = std::async(std::launch::async, [&port] {
    const bool ok = port.lock();
    port.unlock();
    return ok;
  });
  // The 50 ms lets the other thread start waiting before the release, and stays well inside its
  // 400 ms limit, so its lock has to succeed.
  std::this_thread::sleep_for(50ms);
  port.unlock();
  EXPECT_TRUE(attempt.get());
}

TEST(PortLock, HolderLockingAgainFailsInsteadOfDeadlocking) {
  BarePort port;
  ASSERT_TRUE(port.lock());
  // Locking a second time on the holding thread returns false instead of blocking forever. After
  // one unlock() the port can be taken again.
  EXPECT_FALSE(port.lock());
  port.unlock();
  EXPECT_TRUE(port.lock());
  port.unlock();
}

class MidiPortTest : public velorin::test::JackTest {};

TEST_F(MidiPortTest, ClosingANeverOpenedPortSucceedsAndReleasesIt) {
  Updater::MidiPortIn in("never opened", 0);
  Updater::MidiPortOut out("never opened", 0);
  EXPECT_FALSE(in.isOpened());
  EXPECT_TRUE(in.close());
  EXPECT_TRUE(out.close());
  // A second close on an already closed port still reports success.
  EXPECT_TRUE(in.close());  // nothing left to close
  // The RtMidi objects are gone: the ports cannot be opened again.
  EXPECT_FALSE(in.open());
  EXPECT_FALSE(out.open());
  EXPECT_FALSE(out.send({0xF0, 0x7E, 0xF7}));
}

TEST_F(MidiPortTest, OpensThePeerByNameAndIndexAndClosesAgain) {
  MidiPeer peer;
  ASSERT_TRUE(peer.ok()) << peer.error();
  auto in = peer.makeInputPort();
  auto out = peer.makeOutputPort();
  ASSERT_TRUE(in && out);
  EXPECT_EQ(in->getDirection(), Updater::PortDirection::In);
  EXPECT_EQ(out->getDirection(), Updater::PortDirection::Out);
  EXPECT_TRUE(in->open());
  // Opening a port that is already open reports success, not failure.
  EXPECT_TRUE(in->open());  // already open
  EXPECT_TRUE(out->open());
  EXPECT_TRUE(in->isOpened());
  EXPECT_TRUE(out->isOpened());
  EXPECT_TRUE(in->close());
  EXPECT_TRUE(out->close());
  EXPECT_FALSE(in->isOpened());
  EXPECT_FALSE(out->isOpened());
}

TEST_F(MidiPortTest, PortWhoseNameIsNoLongerListedIsNeverOpened) {
  MidiPeer peer;
  ASSERT_TRUE(peer.ok()) << peer.error();
  const unsigned int inIndex = peer.indexForInputPort().value();
  const unsigned int outIndex = peer.indexForOutputPort().value();

  struct Case {
    const char* what;
    unsigned int inIndex, outIndex;
  };
  // A recorded index goes stale in two ways: it points past the listed ports (1000), or it is a
  // real index that now lists another name. In both cases open has to check the listed name and
  // refuse.
  const Case cases[] = {
      {"index past the end", 1000, 1000},
      {"index now carries another port", inIndex, outIndex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Updater::MidiPortIn in("velorin-gone:port", c.inIndex);
    Updater::MidiPortOut out("velorin-gone:port", c.outIndex);
    EXPECT_FALSE(in.open());
    EXPECT_FALSE(out.open());
    EXPECT_FALSE(in.isOpened());
    EXPECT_FALSE(out.send({0xF0, 0xF7}));
  }

  // The device goes away between listing and opening.
  auto in = peer.makeInputPort();
  auto out = peer.makeOutputPort();
  ASSERT_TRUE(in && out);
  // The peer goes away after the ports are made but before they open, so the listing the ports
  // rely on is out of date.
  peer.vanish();
  EXPECT_FALSE(in->open());
  EXPECT_FALSE(out->open());
}

// Messages a port delivered to its receiver.
struct Inbox {
  std::mutex mutex;
  std::vector<MidiBytes> messages;  // guarded by mutex

  // Runs on the MIDI delivery thread while the test thread reads through size(), so the copy is
  // made under the mutex.
  static void receive(double, std::vector<unsigned char>* message, void* inbox) {
    auto* self = static_cast<Inbox*>(inbox);
    std::lock_guard<std::mutex> guard(self->mutex);
    self->messages.emplace_back(message->begin(), message->end());
  }
  size_t size() {
    std::lock_guard<std::mutex> guard(mutex);
    return messages.size();
  }
};

// A fresh JACK link may drop what is sent before it takes effect: repeat the
// sending until the other side has something, for at most five seconds.
template <typename Send, typename Arrived>
bool sendUntilArrived(Send send, Arrived arrived) {
  // 50 sends, each followed by up to 10 checks 10 ms apart, gives about 5 s at most. A send that
  // fails ends the loop at once with false.
  for (int i = 0; i < 50; ++i) {
    if (!send()) return false;
    for (int j = 0; j < 10; ++j) {
      if (arrived()) return true;
      std::this_thread::sleep_for(10ms);
    }
  }
  return false;
}

TEST_F(MidiPortTest, RenumberedPortIsFoundAgainByName) {
  MidiPeer peer(MidiPeer::Mode::Silent);
  ASSERT_TRUE(peer.ok()) << peer.error();
  // Recorded under a number that now belongs to no port (ports before it went away).
  Updater::MidiPortOut out(peer.inputPortName(), 1000);
  ASSERT_TRUE(out.open());
  ASSERT_TRUE(sendUntilArrived([&] { return out.send({0xF0, 0x7D, 0x11, 0xF7}); },
                               [&] { return !peer.received().empty(); }));
  EXPECT_EQ(peer.received().front(), (MidiBytes{0xF0, 0x7D, 0x11, 0xF7}));
}

// Collects the core's trace lines.
class TraceCapture {
 public:
  // The sink captures this. The destructor resets it, so no trace line reaches a capture that has
  // been destroyed.
  TraceCapture() {
    Trace::setSink([this](std::string_view text) {
      std::lock_guard<std::mutex> guard(mutex_);
      text_ += text;
    });
  }
  ~TraceCapture() { Trace::resetSink(); }
  std::string text() {
    std::lock_guard<std::mutex> guard(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

TEST_F(MidiPortTest, EveryMessageInAndOutIsTracedAndDelivered) {
  MidiPeer peer(MidiPeer::Mode::Silent);
  ASSERT_TRUE(peer.ok()) << peer.error();
  auto in = peer.makeInputPort();
  auto out = peer.makeOutputPort();
  ASSERT_TRUE(in && in->open() && out && out->open());

  // The capture starts after both ports are open, so the lines it collects come from the messages
  // sent.
  TraceCapture trace;
  Inbox inbox;
  ASSERT_TRUE(in->setCallback(&Inbox::receive, &inbox));
  const MidiBytes request = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
  const MidiBytes answer = {0xF0, 0x00, 0x2B, 0x0A, 0xF7};
  ASSERT_TRUE(sendUntilArrived([&] { return out->send(request); },
                               [&] { return !peer.received().empty(); }));
  ASSERT_TRUE(sendUntilArrived([&] { return peer.send(answer); }, [&] { return inbox.size() > 0; }));
  // Stops further deliveries into the inbox, which lives on this test's stack.
  in->cancelCallback();
  {
    std::lock_guard<std::mutex> guard(inbox.mutex);
    EXPECT_EQ(inbox.messages.front(), answer);
  }
  EXPECT_EQ(peer.received().front(), request);

  const std::string text = trace.text();
  // "<<" marks a sent message and ">>" a received one: bytes in upper-case hex, each followed by a
  // space, and the line ends with a newline.
  EXPECT_NE(text.find("<<  F0 7E 7F 06 01 F7 \n"), std::string::npos) << text;
  EXPECT_NE(text.find(">>  F0 00 2B 0A F7 \n"), std::string::npos) << text;
}

// RtMidi's JACK output drops a message longer than its ring buffer takes
// (16,379 bytes) without a word; the port says so instead of reporting it sent.
TEST_F(MidiPortTest, MessageLongerThanTheServiceCarriesIsRefusedNotReportedSent) {
  MidiPeer peer(MidiPeer::Mode::Silent);
  ASSERT_TRUE(peer.ok()) << peer.error();
  auto out = peer.makeOutputPort();
  ASSERT_TRUE(out && out->open());
  struct Case {
    const char* what;
    size_t size;
    bool carried;
  };
  // 16379 bytes is the largest message the JACK output takes and 16380 the smallest it refuses.
  // carries() has to predict the same boundary as send().
  const Case cases[] = {
      {"a firmware message", 256, true},
      {"the longest one JACK's RtMidi output takes", 16379, true},
      {"one byte more", 16380, false},
      {"a bulk dump of 64 KiB", 64 * 1024, false},
  };
  // A different filler byte for each case lets find() tell the messages apart among the peer's
  // receipts.
  uint8_t mark = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MidiBytes message(c.size, static_cast<uint8_t>(0x10 + mark++));
    message.front() = 0xF0;
    message.back() = 0xF7;
    EXPECT_EQ(out->carries(c.size), c.carried);
    if (c.carried) {
      EXPECT_TRUE(sendUntilArrived([&] { return out->send(message); }, [&] {
        const std::vector<MidiBytes> received = peer.received();
        return std::find(received.begin(), received.end(), message) != received.end();
      }));
    } else {
      EXPECT_FALSE(out->send(message));
    }
  }
  // The port still works, and what it refused never went out.
  const MidiBytes after = {0xF0, 0x7D, 0x12, 0xF7};
  ASSERT_TRUE(sendUntilArrived([&] { return out->send(after); }, [&] {
    const std::vector<MidiBytes> received = peer.received();
    return std::find(received.begin(), received.end(), after) != received.end();
  }));
  // Nothing longer than 16379 bytes reached the peer, so the refused messages were not sent in
  // part either.
  for (const MidiBytes& m : peer.received()) EXPECT_LE(m.size(), 16379u);
}

TEST_F(MidiPortTest, CancelledReceiverIsNeverCalledAgain) {
  MidiPeer peer(MidiPeer::Mode::Silent);
  ASSERT_TRUE(peer.ok()) << peer.error();
  auto in = peer.makeInputPort();
  ASSERT_TRUE(in && in->open());
  Inbox inbox;
  ASSERT_TRUE(in->setCallback(&Inbox::receive, &inbox));
  // The user data does not match the receiver's, so the receiver stays registered and the delivery
  // below still arrives.
  in->cancelCallbackFor(&peer);  // someone else's user data: the receiver stays
  ASSERT_TRUE(sendUntilArrived([&] { return peer.send({0x90, 0x40, 0x7F}); },
                               [&] { return inbox.size() > 0; }));

  in->cancelCallbackFor(&inbox);
  // sendUntilArrived may have sent several copies, and some can still be on their way after the
  // cancel.
  std::this_thread::sleep_for(100ms);  // stragglers of the repeated sending
  const size_t before = inbox.size();
  ASSERT_TRUE(peer.send({0x80, 0x40, 0x00}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(inbox.size(), before);
  // Cancelling the receiver leaves the port itself open.
  EXPECT_TRUE(in->isOpened());
}

}  // namespace
