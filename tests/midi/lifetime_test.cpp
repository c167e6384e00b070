// Ports and connections going away while MIDI is moving: closed in the
// middle of a stream, closed while the JACK graph keeps changing, closed
// from inside their own receiver. None of it may crash or hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bounded.h"
#include "JackTest.h"
#include "midi/MidiApi.h"
#include "midi/MidiConnection.h"
#include "midi/Port.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velorin::test::finishWithin;
using velorin::test::MidiPeer;

const MidiBytes kNoteOn = {0x90, 0x40, 0x7F};
const MidiBytes kSysEx = {0xF0, 0x7D, 0x10, 0x20, 0x30, 0xF7};

// Keeps the JACK graph changing: clients of its own come and go, and each
// change makes the server send every client a latency notification, which
// libjack handles on the client's own notification thread. A port whose
// client is still running when it closes collides with that.
class GraphChurn {
 public:
  GraphChurn() : thread_([this](std::stop_token stop) { run(stop); }) {}

  int rounds() const { return rounds_.load(); }

 private:
  void run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::shared_ptr<RtMidiOut> out = Updater::createMidiOut("velorin churn");
      if (out) {
        try {
          out->openVirtualPort("churn");
        } catch (const std::exception&) {
        }
      }
      std::this_thread::sleep_for(1ms);
      out.reset();
      ++rounds_;
    }
  }

  std::atomic<int> rounds_{0};
  std::jthread thread_;  // last: stops before the counter goes
};

// Sends from the peer as fast as its output takes it, until destroyed.
class Flood {
 public:
  explicit Flood(MidiPeer& peer)
      : thread_([&peer](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peer.send(kNoteOn);
            peer.send(kSysEx);
            std::this_thread::sleep_for(200us);
          }
        }) {}

 private:
  std::jthread thread_;
};

struct Counter {
  std::atomic<int> calls{0};
  static void receive(double, std::vector<unsigned char>*, void* counter) {
    ++static_cast<Counter*>(counter)->calls;
  }
};

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class MidiLifetimeTest : public velorin::test::JackTest {};

TEST_F(MidiLifetimeTest, PortsClosedInTheMiddleOfAStreamStopDeliveringAndNeverCrash) {
  MidiPeer peer(MidiPeer::Mode::Silent);
  ASSERT_TRUE(peer.ok()) << peer.error();
  finishWithin(180s, "ports opened and closed while MIDI flows and the graph changes", [&] {
    GraphChurn churn;
    Flood flood(peer);
    constexpr int kRounds = 15;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      auto in = peer.makeInputPort();
      auto out = peer.makeOutputPort();
      ASSERT_TRUE(in && out);
      Counter counter;
      ASSERT_TRUE(in->setCallback(&Counter::receive, &counter));
      ASSERT_TRUE(in->open());
      ASSERT_TRUE(out->open());
      ASSERT_TRUE(waitUntil([&] { return counter.calls.load() > 0; }, 10s)) << "nothing arrived";
      std::jthread sender([&out](std::stop_token stop) {
        while (!stop.stop_requested() && out->send(kSysEx)) std::this_thread::sleep_for(100us);
      });
      EXPECT_TRUE(in->close());
      const int atClose = counter.calls.load();
      EXPECT_TRUE(out->close());
      sender.request_stop();
      sender.join();
      EXPECT_FALSE(in->isOpened());
      EXPECT_FALSE(out->send(kSysEx));
      // Once close() has returned, nothing more reaches the receiver.
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(counter.calls.load(), atClose);
    }
    EXPECT_GT(churn.rounds(), 0);
  });
}

TEST_F(MidiLifetimeTest, ConnectionClosedUnderRunningRequestsFailsThemAtOnce) {
  MidiPeer peer(MidiPeer::Mode::Echo);
  ASSERT_TRUE(peer.ok()) << peer.error();
  finishWithin(120s, "requests on a connection that is deactivated meanwhile", [&] {
    GraphChurn churn;
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::shared_ptr<Updater::MidiConnection> connection = peer.connect();
      ASSERT_TRUE(connection) << "no connection to the peer";
      std::atomic<int> answered{0};
      std::atomic<bool> failed{false};
      std::thread requests([&] {
        MidiBytes reply;
        while (connection->sendAndWait(kSysEx, &reply, 2000)) ++answered;
        failed = true;
      });
      EXPECT_TRUE(waitUntil([&] { return answered.load() > 3; }, 10s)) << "no answers";
      connection->deactivate();
      EXPECT_TRUE(waitUntil([&] { return failed.load(); }, 10s)) << "a request outlived its connection";
      requests.join();
      EXPECT_FALSE(connection->isConnectionOpened());
      connection.reset();
    }
  });
}

// What a receiver closes from inside a delivery: its own port, another one,
// or the last reference to its port.
struct SelfCloser {
  std::shared_ptr<Updater::MidiPortIn> in;
  std::shared_ptr<Updater::MidiPortOut> out;
  std::atomic<int> calls{0};
  std::atomic<bool> dropInstead{false};
  std::atomic<bool> closed{false};

  static void receive(double, std::vector<unsigned char>*, void* self) {
    auto* closer = static_cast<SelfCloser*>(self);
    if (++closer->calls > 1) return;
    if (closer->dropInstead) {
      closer->out.reset();
      closer->in.reset();  // the port goes with this thread's last reference
    } else {
      closer->in->close();
      closer->out->close();
    }
    closer->closed = true;
  }
};

TEST_F(MidiLifetimeTest, ReceiverThatClosesPortsFromInsideADeliveryNeitherHangsNorCrashes) {
  MidiPeer peer(MidiPeer::Mode::Silent);
  ASSERT_TRUE(peer.ok()) << peer.error();
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "last reference dropped" : "closed");
    finishWithin(60s, "a receiver closing ports from inside its delivery", [&] {
      auto closer = std::make_shared<SelfCloser>();
      closer->dropInstead = drop;
      closer->in = peer.makeInputPort();
      closer->out = peer.makeOutputPort();
      ASSERT_TRUE(closer->in && closer->out);
      std::weak_ptr<Updater::MidiPortIn> watched = closer->in;
      ASSERT_TRUE(closer->in->setCallback(&SelfCloser::receive, closer.get()));
      // The output first: once the input is open, a delivery (of the stream
      // sent in the round before) may come and take the ports at any moment.
      ASSERT_TRUE(closer->out->open());
      ASSERT_TRUE(closer->in->open());
      ASSERT_TRUE(waitUntil([&] {
        peer.send(kNoteOn);
        return closer->closed.load();
      }, 10s)) << "the receiver did not get through its closing";
      if (drop) {
        EXPECT_TRUE(waitUntil([&] { return watched.expired(); }, 10s)) << "the port was not released";
      } else {
        EXPECT_FALSE(closer->in->isOpened());
        EXPECT_FALSE(closer->out->send(kNoteOn));
      }
      // The MIDI library's part of the closing happens off the MIDI thread;
      // the stream goes on and reaches nobody.
      for (int i = 0; i < 50; ++i) peer.send(kNoteOn);
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(closer->calls.load(), 1);
      closer->in.reset();
      closer->out.reset();
    });
  }
}

}  // namespace
