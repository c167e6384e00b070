// The test bed's JACK server of a ctest run: one that stops working is
// replaced for the tests after it, so that one failure does not spread.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "JackServer.h"

namespace {

using velorin::test::JackServer;

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(JackTestServer, ServerWhoseCyclesStandStillIsReplacedAndTheStateFileNamesTheNewOne) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string state = std::string(tmp && *tmp ? tmp : "/tmp") + "/velorin-state-" +
                            std::to_string(getpid());
  std::string error;
  // This process stands for ctest: the owner of the run's server.
  std::optional<JackServer> first = JackServer::start(getpid(), 300, &error);
  ASSERT_TRUE(first) << error;
  ASSERT_TRUE(velorin::test::writeRunServerState(state, *first, &error)) << error;

  EXPECT_EQ(velorin::test::takeRunServer(state, 10000, &error), first->name()) << "a healthy server is kept";

  const pid_t jackd = JackServer::jackdOf(first->watchdogPid());
  ASSERT_GT(jackd, 0);
  ASSERT_EQ(kill(jackd, SIGSTOP), 0);
  const std::string replacement = velorin::test::takeRunServer(state, 2000, &error);
  ASSERT_FALSE(replacement.empty()) << error;
  EXPECT_NE(replacement, first->name());
  EXPECT_EQ(firstLine(state), replacement);
  EXPECT_FALSE(JackServer::processRunning(first->watchdogPid())) << "the broken server still runs";
  EXPECT_TRUE(JackServer::healthy(replacement, 10000));

  std::ifstream in(state);
  std::string name;
  long watchdog = 0;
  ASSERT_TRUE(in >> name >> watchdog);
  JackServer::stop(static_cast<pid_t>(watchdog));
  std::remove(state.c_str());
}

}  // namespace
