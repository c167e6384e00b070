// The JACK client guard: a port is unregistered only while its client is out
// of the server's graph (no process thread, no latency notifications), and a
// client takes part again once it registers a port.
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "JackTest.h"
#include "midi/JackClientGuard.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Client {
  jack_client_t* handle = nullptr;
  std::atomic<int> cycles{0};
  std::atomic<int> latencyCalls{0};

  Client() {
    jack_status_t status{};
    handle = jack_client_open("velorin-guard", JackNoStartServer, &status);
    if (!handle) return;
    jack_set_process_callback(
        handle,
        [](jack_nframes_t, void* self) {
          ++static_cast<Client*>(self)->cycles;
          return 0;
        },
        this);
    jack_set_latency_callback(
        handle, [](jack_latency_callback_mode_t, void* self) { ++static_cast<Client*>(self)->latencyCalls; },
        this);
  }
  ~Client() {
    if (handle) jack_client_close(handle);
  }

  bool cyclesPassBeyond(int count) {
    const auto end = Clock::now() + 10s;
    while (cycles.load() <= count) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

class JackClientGuardTest : public velorin::test::JackTest {};

TEST_F(JackClientGuardTest, UnregisteringAPortParksItsClientAndRegisteringOneBringsItBack) {
  ASSERT_TRUE(Updater::jackClientGuardActive());
  Client client;
  ASSERT_NE(client.handle, nullptr) << "no JACK client";
  jack_port_t* port = jack_port_register(client.handle, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  ASSERT_NE(port, nullptr);
  ASSERT_EQ(jack_activate(client.handle), 0);
  ASSERT_TRUE(client.cyclesPassBeyond(3)) << "the client's cycles do not run";

  ASSERT_EQ(jack_port_unregister(client.handle, port), 0);
  // Out of the graph: no process cycle and no latency notification reaches
  // the client any more, so nothing of it runs while its ports change.
  const int cycles = client.cycles.load();
  const int latency = client.latencyCalls.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(client.cycles.load(), cycles) << "the client still runs after its port went";
  EXPECT_EQ(client.latencyCalls.load(), latency);

  // A port registered again puts the client back, so that it can connect.
  jack_port_t* again = jack_port_register(client.handle, "again", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(client.cyclesPassBeyond(cycles + 3)) << "the client did not come back into the graph";
  const std::string name = std::string(jack_get_client_name(client.handle)) + ":again";
  EXPECT_NE(jack_port_by_name(client.handle, name.c_str()), nullptr);
}

// A client without a port has nothing to do in the graph: activating it
// waits for its first port, so that its thread is not woken every period
// (every RtMidi object is a client, and many never open a port).
TEST_F(JackClientGuardTest, AClientJoinsTheGraphWithItsFirstPort) {
  Client client;
  ASSERT_NE(client.handle, nullptr) << "no JACK client";
  ASSERT_EQ(jack_activate(client.handle), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(client.cycles.load(), 0) << "a client without ports runs";

  jack_port_t* port = jack_port_register(client.handle, "first", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(client.cyclesPassBeyond(3)) << "the client did not join the graph with its port";

  // Without its port it leaves again, and comes back with the next one.
  ASSERT_EQ(jack_port_unregister(client.handle, port), 0);
  const int cycles = client.cycles.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(client.cycles.load(), cycles);
  ASSERT_NE(jack_port_register(client.handle, "second", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0), nullptr);
  EXPECT_TRUE(client.cyclesPassBeyond(cycles + 3));
}

// A client that was never active stays inactive: registering a port does not
// make it take part in the graph by surprise.
TEST_F(JackClientGuardTest, ClientsTheGuardDidNotParkAreLeftAsTheyAre) {
  Client client;
  ASSERT_NE(client.handle, nullptr) << "no JACK client";
  ASSERT_NE(jack_port_register(client.handle, "idle", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0), nullptr);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(client.cycles.load(), 0);
}

int countCycle(jack_nframes_t, void* counter) {
  ++*static_cast<std::atomic<int>*>(counter);
  return 0;
}

bool countPassesBeyond(const std::atomic<int>& counter, int count) {
  const auto end = Clock::now() + 10s;
  while (counter.load() <= count) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool serverKnows(jack_client_t* asker, const std::string& name) {
  char* uuid = jack_get_uuid_for_client_name(asker, name.c_str());
  if (!uuid) return false;
  jack_free(uuid);
  return true;
}

// A client opened on the test's server by name, which the guard never keeps.
jack_client_t* openNamed(const char* clientName) {
  const char* env = std::getenv("JACK_DEFAULT_SERVER");
  const std::string server = env && *env ? env : "default";
  const auto options = static_cast<jack_options_t>(JackNoStartServer | JackServerName);
  jack_status_t status{};
  return jack_client_open(clientName, options, &status, server.c_str());
}

// Closing a client cancels its notification thread, which libjack may do
// while that thread holds a lock of the whole process. A closed client is
// therefore kept and handed to the next owner of its name, with nothing of
// its old owner left: no process callback, no place in the graph.
TEST_F(JackClientGuardTest, AClosedClientIsKeptForTheNextOwnerWithNothingOfTheOldOne) {
  jack_status_t status{};
  std::atomic<int> oldCycles{0};
  jack_client_t* first = jack_client_open("velorin-kept", JackNoStartServer, &status);
  ASSERT_NE(first, nullptr) << "no JACK client";
  ASSERT_EQ(jack_set_process_callback(first, &countCycle, &oldCycles), 0);
  ASSERT_EQ(jack_activate(first), 0);
  jack_port_t* port = jack_port_register(first, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(countPassesBeyond(oldCycles, 3));
  ASSERT_EQ(jack_port_unregister(first, port), 0);
  const std::string name = jack_get_client_name(first);
  ASSERT_EQ(jack_client_close(first), 0);
  {
    jack_client_t* observer = openNamed("velorin-observer");
    ASSERT_NE(observer, nullptr);
    EXPECT_TRUE(serverKnows(observer, name)) << "the closed client was not kept";
    jack_client_close(observer);
  }

  jack_client_t* second = jack_client_open("velorin-kept", JackNoStartServer, &status);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second, first) << "the kept client was not handed on";
  EXPECT_EQ(std::string(jack_get_client_name(second)), name);
  std::atomic<int> newCycles{0};
  EXPECT_EQ(jack_set_process_callback(second, &countCycle, &newCycles), 0) << "the kept client is still active";
  ASSERT_EQ(jack_activate(second), 0);
  ASSERT_NE(jack_port_register(second, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0), nullptr);
  EXPECT_TRUE(countPassesBeyond(newCycles, 3)) << "the new owner's client does not run";
  const int old = oldCycles.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(oldCycles.load(), old) << "the old owner's callback still runs";
  jack_client_close(second);  // has a port left: really closed
}

// A client that names its server asks whether that server answers (the test
// bed's probes do): it meets the server every time and is really closed.
TEST_F(JackClientGuardTest, ClientsThatNameTheirServerAreReallyClosed) {
  jack_status_t status{};
  jack_client_t* observer = jack_client_open("velorin-observer", JackNoStartServer, &status);
  ASSERT_NE(observer, nullptr) << "no JACK client";
  jack_client_t* probe = openNamed("velorin-named");
  ASSERT_NE(probe, nullptr);
  const std::string name = jack_get_client_name(probe);
  ASSERT_TRUE(serverKnows(observer, name));
  ASSERT_EQ(jack_client_close(probe), 0);
  EXPECT_FALSE(serverKnows(observer, name)) << "a client that names its server was kept";
  jack_client_close(observer);
}

}  // namespace

namespace {

// Ports of the server whose names start with the prefix.
int portsNamed(jack_client_t* asker, const std::string& prefix) {
  const char** ports = jack_get_ports(asker, nullptr, nullptr, 0);
  int count = 0;
  for (const char** p = ports; p && *p; ++p) count += std::string(*p).rfind(prefix, 0) == 0 ? 1 : 0;
  jack_free(ports);
  return count;
}

// Objects of a shared name are handles on one client: one client on the
// server whatever their number, each handle's callback run only while it has
// a port, and a port given up kept for the next owner instead of unregistered.
TEST_F(JackClientGuardTest, ObjectsOfASharedNameAreHandlesOnOneClient) {
  Updater::shareJackClientNamed("velorin-shared");
  jack_status_t status{};
  jack_client_t* observer = openNamed("velorin-observer");
  ASSERT_NE(observer, nullptr) << "no JACK client";
  jack_client_t* first = jack_client_open("velorin-shared", JackNoStartServer, &status);
  jack_client_t* second = jack_client_open("velorin-shared", JackNoStartServer, &status);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second) << "each object needs a handle of its own";
  EXPECT_TRUE(serverKnows(observer, "velorin-shared"));
  EXPECT_FALSE(serverKnows(observer, "velorin-shared-01")) << "the second object made a client of its own";

  std::atomic<int> firstCycles{0};
  std::atomic<int> secondCycles{0};
  ASSERT_EQ(jack_set_process_callback(first, &countCycle, &firstCycles), 0);
  ASSERT_EQ(jack_set_process_callback(second, &countCycle, &secondCycles), 0);
  ASSERT_EQ(jack_activate(first), 0);
  ASSERT_EQ(jack_activate(second), 0);
  // The same port name twice: the server wants names unique in a client.
  jack_port_t* a = jack_port_register(first, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  jack_port_t* b = jack_port_register(second, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(portsNamed(observer, "velorin-shared:in"), 2);
  ASSERT_TRUE(countPassesBeyond(firstCycles, 3));
  ASSERT_TRUE(countPassesBeyond(secondCycles, 3));

  // Given up: its callback stops at once while the other handle runs on.
  ASSERT_EQ(jack_port_unregister(first, a), 0);
  const int stopped = firstCycles.load();
  const int running = secondCycles.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(firstCycles.load(), stopped) << "a handle without ports still runs";
  EXPECT_GT(secondCycles.load(), running);
  EXPECT_EQ(portsNamed(observer, "velorin-shared:in"), 2) << "the port given up is kept for the next owner";

  // A new object takes the kept port instead of registering another.
  ASSERT_EQ(jack_client_close(first), 0);
  jack_client_t* third = jack_client_open("velorin-shared", JackNoStartServer, &status);
  ASSERT_NE(third, nullptr);
  std::atomic<int> thirdCycles{0};
  ASSERT_EQ(jack_set_process_callback(third, &countCycle, &thirdCycles), 0);
  ASSERT_EQ(jack_activate(third), 0);
  EXPECT_EQ(jack_port_register(third, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0), a);
  EXPECT_TRUE(countPassesBeyond(thirdCycles, 3));
  EXPECT_EQ(portsNamed(observer, "velorin-shared:"), 2);

  // With every handle closed, nothing of it runs any more, and the client
  // stays for the next object.
  ASSERT_EQ(jack_client_close(second), 0);
  ASSERT_EQ(jack_client_close(third), 0);
  const int last = thirdCycles.load() + secondCycles.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(thirdCycles.load() + secondCycles.load(), last);
  EXPECT_TRUE(serverKnows(observer, "velorin-shared"));
  jack_client_close(observer);
}

}  // namespace
