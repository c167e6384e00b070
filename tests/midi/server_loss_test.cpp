// The JACK server going away under open ports and a connection: everything
// fails at once and closes cleanly, nothing hangs or crashes. Runs on a
// server of its own, not on the test run's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Bounded.h"
#include "JackServer.h"
#include "MidiPeer.h"
#include "midi/MidiConnection.h"
#include "midi/Port.h"

namespace {

using namespace std::chrono_literals;
using velorin::test::finishWithin;
using velorin::test::JackServer;
using velorin::test::MidiPeer;

const MidiBytes kSysEx = {0xF0, 0x7D, 0x10, 0x20, 0x30, 0xF7};

// One name per build folder: the killed server's entry in JACK's registry of
// servers is taken back by the next server of that name.
std::string serverName() {
  return "velorin-lost-" + std::to_string(getuid()) + "-" +
         std::to_string(std::hash<std::string>{}(VELORIN_JACK_STATE_FILE) & 0xFFFFFF);
}

TEST(MidiServerLoss, EverythingFailsPromptlyAndClosesWhenTheServerDisappears) {
  std::string error;
  std::optional<JackServer> server = JackServer::start(getpid(), 300, &error, 256, serverName());
  ASSERT_TRUE(server) << error;
  velorin::test::exportJackEnvironment(server->name());

  finishWithin(120s, "MIDI ports and a connection after the JACK server went away", [&] {
    MidiPeer peer(MidiPeer::Mode::Echo);
    ASSERT_TRUE(peer.ok()) << peer.error();
    std::shared_ptr<Updater::MidiConnection> connection = peer.connect();
    ASSERT_TRUE(connection) << "no connection to the peer";
    MidiBytes reply;
    ASSERT_TRUE(connection->sendAndWait(kSysEx, &reply, 5000));
    auto spare = peer.makeInputPort();
    ASSERT_TRUE(spare && spare->open());

    server->kill();

    EXPECT_FALSE(connection->sendAndWait(kSysEx, &reply, 1000));
    EXPECT_TRUE(spare->close());
    connection->deactivate();
    EXPECT_FALSE(connection->isConnectionOpened());
    connection.reset();
    // A port made now finds no MIDI service.
    Updater::MidiPortIn fresh(peer.outputPortName(), 0);
    EXPECT_FALSE(fresh.open());
  });
}

}  // namespace
