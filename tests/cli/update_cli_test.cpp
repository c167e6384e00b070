// 'velorin-update update' and 'history' as a user runs them: simulated pedals
// on this test's JACK server, firmware written by velorin-fwtool and published
// by velorin-repo into a folder read through a file:// URL, each a process of
// its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "JackServer.h"
#include "RunProgram.h"
#include "TestSigning.h"

namespace {

using namespace std::chrono_literals;
using Child = velorin::test::ChildProcess;
using Json = nlohmann::ordered_json;

std::pair<int, std::string> run(const std::vector<std::string>& argv, std::chrono::seconds bound = 240s) {
  Child child(argv);
  if (!child.ok()) return {-1, ""};
  std::string out = child.readAll(bound);
  return {child.wait(bound), out};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class UpdateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(velorin::test::useJackServer(&error)) << error;
    char pattern[] = "/tmp/velorin-update-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    // The firmware cache and the history are this test's own.
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  }
  void TearDown() override {
    stopDrain();
    // What the pedals went through (their ports, restarts and modes), for
    // the log of a failed test.
    if (HasFailure() && sim_) {
      std::string states;
      for (const std::string& line : simLines_)
        if (line.find("\"state\"") != std::string::npos || line.find("\"ports\"") != std::string::npos)
          states += line + "\n";
      std::fprintf(stderr, "The simulator's port and state events:\n%s", states.c_str());
    }
    sim_.reset();
    if (ownServer_) {
      velorin::test::exportJackEnvironment(velorin::test::jackServerName());
      ownServer_->stop();
      ownServer_.reset();
    }
    unsetenv("XDG_DATA_HOME");
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  // Publishes velorin-fwtool's files (each given as its arguments) into the
  // test's repository, signed unless asked otherwise; returns its URL.
  std::string publish(const std::vector<std::vector<std::string>>& files, bool sign = true) {
    const auto repo = root / "repo";
    std::filesystem::create_directories(repo);
    const std::string url = "file://" + repo.string();
    // Signed with the test's key, which the updater trusts from the test's
    // own keys folder.
    velorin::test::writeTestSecretKey(root / "signing.key");
    velorin::test::trustTestKey(root / "data");
    std::vector<std::string> publish = {VELORIN_REPO_PATH, "publish", "--repo", repo.string(), "--url", url};
    if (sign) publish.insert(publish.end(), {"--key", (root / "signing.key").string()});
    for (const auto& args : files) {
      std::vector<std::string> tool = {VELORIN_FWTOOL_PATH, "--out", (root / "fw").string()};
      tool.insert(tool.end(), args.begin(), args.end());
      std::filesystem::create_directories(root / "fw");
      const auto [status, out] = run(tool);
      EXPECT_EQ(status, 0) << out;
      publish.push_back(nlohmann::json::parse(out).at("file").get<std::string>());
    }
    const auto [published, out] = run(publish);
    EXPECT_EQ(published, 0) << out;
    return url;
  }

  // The simulator with these pedals, waited for until its ports are there.
  void startPedals(const std::vector<std::string>& pedals, size_t ports) {
    stopDrain();
    // Its event log on standard output, read below, for the log of a failed test.
    std::vector<std::string> argv = {VELORIN_PEDAL_SIM_PATH, "--log", "-"};
    for (const auto& p : pedals) argv.insert(argv.end(), {"--pedal", p});
    sim_ = std::make_unique<Child>(argv);
    ASSERT_TRUE(sim_->ok());
    std::string line;
    for (size_t ready = 0; ready < ports;) {
      ASSERT_TRUE(sim_->readLine(line, 30s)) << "still waiting for the simulator's ports (" << ready << " of " << ports
                                             << ")";
      if (line.find("\"event\":\"ready\"") != std::string::npos)
        ++ready;
      else
        simLines_.push_back(line);
    }
    // The simulator logs every message it hears. Unread, its log fills the
    // pipe within one long update, and a simulator that cannot write stops
    // answering.
    drain_ = std::jthread([this](std::stop_token stop) {
      std::string report;
      while (!stop.stop_requested()) {
        if (sim_->readLine(report, 200ms))
          simLines_.push_back(report);
        else
          std::this_thread::sleep_for(50ms);
      }
    });
  }

  std::pair<int, std::string> update(const std::string& url, std::vector<std::string> extra) {
    std::vector<std::string> argv = {VELORIN_UPDATE_PATH, "update", "--yes", "--repository", url, "--timeout", "30"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run(argv);
  }

  std::filesystem::path root;

  // The pedals and the command of this test on a JACK server of their own
  // instead of the run's.
  void useOwnJackServer() {
    std::string error;
    ownServer_ = velorin::test::JackServer::start(getpid(), 600, &error);
    ASSERT_TRUE(ownServer_) << error;
    velorin::test::exportJackEnvironment(ownServer_->name());
  }

 private:
  void stopDrain() {
    if (!drain_.joinable()) return;
    drain_.request_stop();
    drain_.join();
  }

  std::unique_ptr<Child> sim_;
  std::optional<velorin::test::JackServer> ownServer_;
  std::jthread drain_;                 // reads the simulator's reports while it runs
  std::vector<std::string> simLines_;  // written by drain_ alone, read after it is joined
};

std::map<std::string, Json> byName(const std::string& text, const char* key) {
  std::map<std::string, Json> rows;
  const Json all = Json::parse(text, nullptr, false);
  if (!all.is_array()) return rows;
  for (const auto& row : all) rows[row.at(key).get<std::string>()] = row;
  return rows;
}

TEST_F(UpdateCommand, AllBringsPedalsOfEveryFamilyUpToDateAndTheHistoryTellsIt) {
  const std::string url = publish({{"--type", "Kesmet", "--version", "1.30"},
                                   {"--type", "Kesmet", "--version", "1.30", "--dsp"},
                                   {"--type", "Quenda", "--version", "1.30"},
                                   {"--type", "Ros Mund", "--version", "2.10"},
                                   {"--type", "Dorvik", "--version", "3.10"},
                                   {"--type", "Dorvik", "--version", "3.10", "--dsp"}});
  // The Dorvik was left in its boot code by a failed update: no valid user
  // code, and it shows under the boot code it shares with the Pallamo.
  startPedals({"type=Kesmet version=1.25 dsp=1.25 esn=11111111111111", "type=Quenda version=1.20 esn=22222222222222",
               "type=\"Ros Mund\" version=2.05 esn=33333333333333",
               "type=Dorvik version=3.00 valid=0 esn=44444444444444"},
              4);

  const auto [status, out] = update(url, {"--all", "--json"});
  EXPECT_EQ(status, 0) << out;
  const auto rows = byName(out, "name");
  struct Expected {
    const char* name;
    const char* esn;
    Json from;
    const char* to;
  };
  const Expected expected[] = {
      {"Kesmet", "11111111111111", "1.25", "1.30"},
      {"Quenda", "22222222222222", "1.20", "1.30"},
      {"Ros Mund", "33333333333333", "2.05", "2.10"},
      {"Dorvik", "44444444444444", nullptr, "3.10"},  // nothing valid to read before
  };
  ASSERT_EQ(rows.size(), std::size(expected)) << out;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(rows.count(e.name)) << out;
    const Json& row = rows.at(e.name);
    EXPECT_EQ(row.at("esn"), e.esn);
    EXPECT_EQ(row.at("from"), e.from);
    EXPECT_EQ(row.at("latest"), e.to);
    EXPECT_EQ(row.at("to"), e.to) << "the version the pedal reports after the update";
    EXPECT_EQ(row.at("result"), "updated") << row.at("reason");
  }

  // A second run finds nothing to do.
  const auto [again, againOut] = update(url, {"--all"});
  EXPECT_EQ(again, 6) << againOut;
  for (const Expected& e : expected) {
    EXPECT_TRUE(contains(againOut, std::string("ESN ") + e.esn)) << againOut;
  }
  EXPECT_FALSE(contains(againOut, "update available")) << againOut;

  // The history holds one line per update.
  const auto [historyStatus, historyJson] = run({VELORIN_UPDATE_PATH, "history", "--json"});
  EXPECT_EQ(historyStatus, 0);
  const auto lines = byName(historyJson, "esn");
  ASSERT_EQ(lines.size(), std::size(expected)) << historyJson;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const Json& line = lines.at(e.esn);
    EXPECT_EQ(line.at("pedal"), e.name);
    EXPECT_EQ(line.at("flow"), "latest");
    EXPECT_EQ(line.at("to"), e.to);
    EXPECT_EQ(line.at("result"), "ok");
    EXPECT_EQ(line.at("dfu"), false);
    EXPECT_EQ(line.at("index"), "signed by key " + velorin::test::testKeyId());
    ASSERT_FALSE(line.at("files").empty());
    for (const auto& file : line.at("files")) EXPECT_EQ(file.at("sha256").get<std::string>().size(), 64u) << file;
  }
  const auto [textStatus, text] = run({VELORIN_UPDATE_PATH, "history"});
  EXPECT_EQ(textStatus, 0);
  for (const Expected& e : expected) EXPECT_TRUE(contains(text, std::string("ESN ") + e.esn)) << text;
}

// Pedals that take longer to start than their reset command says (the
// updater lets the said time pass before it looks for them again) are still
// found after every restart, and the version they report is read back.
//
// On a server of its own: on the server a whole test run shares, after some
// 700 tests, the late Dorvik twice did not come back from its last restart
// (the test passes alone, after the test before it, under load and with the
// sanitizers). Until that is understood, this test shows that the restart
// itself is handled.
TEST_F(UpdateCommand, PedalsSlowToRestartAreFoundAgainAndReadBack) {
  useOwnJackServer();
  const std::string url = publish({{"--type", "Kesmet", "--version", "1.30"},
                                   {"--type", "Kesmet", "--version", "1.30", "--dsp"},
                                   {"--type", "Dorvik", "--version", "3.10"},
                                   {"--type", "Dorvik", "--version", "3.10", "--dsp"}});
  startPedals({"type=Kesmet version=1.25 dsp=1.25 esn=11111111111111 late=1500",
               "type=Dorvik version=3.00 valid=0 esn=44444444444444 late=4000"},
              2);
  const auto [status, out] = update(url, {"--all", "--json"});
  EXPECT_EQ(status, 0) << out;
  const auto rows = byName(out, "esn");
  for (const char* esn : {"11111111111111", "44444444444444"}) {
    SCOPED_TRACE(esn);
    ASSERT_TRUE(rows.count(esn)) << out;
    EXPECT_EQ(rows.at(esn).at("result"), "updated") << rows.at(esn).at("reason");
  }
  EXPECT_EQ(rows.at("11111111111111").at("to"), "1.30");
  EXPECT_EQ(rows.at("44444444444444").at("to"), "3.10");
}

// The last pedal of a pedalboard is found by its ESN with the default time
// limit while every processor is kept busy beside the updater.
TEST_F(UpdateCommand, TheLastOfNinePedalsIsFoundByItsEsnOnABusyMachine) {
  const std::string url = publish({{"--type", "Kesmet", "--version", "1.30"}});
  std::vector<std::string> pedals;
  for (int i = 0; i < 9; ++i) pedals.push_back("type=Kesmet version=1.25 esn=5050505050000" + std::to_string(i));
  startPedals(pedals, pedals.size());

  std::atomic<bool> done{false};
  std::vector<std::thread> hogs;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    hogs.emplace_back([&done] {
      unsigned long spin = 0;
      while (!done.load(std::memory_order_relaxed)) spin = spin * 3 + 1;
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (spin == 42) std::fputs("", stderr);  // keeps the loop's work
    });
  }
  const auto [status, out] =
      run({VELORIN_UPDATE_PATH, "update", "--yes", "--json", "--repository", url, "--esn", "50505050500008"});
  done = true;
  for (auto& hog : hogs) hog.join();
  EXPECT_EQ(status, 0) << out;
  const auto rows = byName(out, "esn");
  ASSERT_EQ(rows.size(), 1u) << out;
  ASSERT_TRUE(rows.count("50505050500008")) << out;
  EXPECT_EQ(rows.at("50505050500008").at("result"), "updated") << out;
  EXPECT_EQ(rows.at("50505050500008").at("to"), "U130-D100") << "user code and DSP after the update";
}

TEST_F(UpdateCommand, PedalsThatCannotBeUpdatedWhereTheyAreConnectedAreRefusedWithTheAlertsWords) {
  const std::string url = publish({{"--type", "Brenno", "--version", "1.30"},
                                   {"--type", "Ulmara", "--version", "2.10"},
                                   {"--type", "Corvel", "--version", "1.20"}});
  struct Case {
    const char* what;
    std::vector<std::string> pedals;
    size_t ports;
    const char* alert;
  };
  const Case cases[] = {
      {"two pedals chained on one port",
       {"type=Brenno version=1.00 esn=22222222222222 port=\"Thru Box\"",
        "type=Ulmara version=2.04 esn=33333333333333 port=\"Thru Box\""},
       1,
       "RECONNECT PEDALS: To update this pedal, please disconnect other pedals connected via 5-pin DIN MIDI."},
      {"a pedal behind a foreign interface",
       {"type=Corvel version=1.10 esn=44444444444444 port=\"USB MIDI Interface\""},
       1,
       "RECONNECT PEDAL: To update this pedal, please disconnect TRS MIDI and connect via direct USB connection."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    startPedals(c.pedals, c.ports);
    const auto [status, out] = update(url, {"--all"});
    EXPECT_EQ(status, 3) << out;
    EXPECT_TRUE(contains(out, std::string("refused: ") + c.alert)) << out;
    EXPECT_FALSE(contains(out, "updated")) << out;
  }
  const auto [historyStatus, history] = run({VELORIN_UPDATE_PATH, "history", "--json"});
  EXPECT_EQ(historyStatus, 0);
  EXPECT_EQ(history, "[]\n") << "nothing was sent to any of them";
}

// A plain repository is declined with the reason, and used only when the
// user asks for it by name; the history then marks the update unsigned.
TEST_F(UpdateCommand, AnUnsignedRepositoryIsUsedOnlyWhenAllowedAndTheHistorySaysSo) {
  const std::string url = publish({{"--type", "Fennick", "--version", "1.40"}}, false);
  startPedals({"type=Fennick version=1.30 esn=55555555555555"}, 1);
  auto [status, out] = update(url, {"--esn", "55555555555555"});
  EXPECT_EQ(status, 1) << out << " (a refused index fails the run; it is not 'nothing to update')";
  EXPECT_TRUE(contains(out, "the index is not signed (no idx.ini.minisig beside it)")) << out;
  EXPECT_EQ(run({VELORIN_UPDATE_PATH, "history", "--json"}).second, "[]\n") << "nothing was sent";

  std::tie(status, out) = update(url, {"--esn", "55555555555555", "--allow-unsigned"});
  EXPECT_EQ(status, 0) << out;
  const auto [historyStatus, history] = run({VELORIN_UPDATE_PATH, "history", "--json"});
  EXPECT_EQ(historyStatus, 0);
  const Json entries = Json::parse(history, nullptr, false);
  ASSERT_TRUE(entries.is_array() && entries.size() == 1) << history;
  EXPECT_EQ(entries[0].at("result"), "ok") << history;
  EXPECT_EQ(entries[0].at("index"), "unsigned") << history;
}

// With nothing connected, --all has nothing to update and says why.
TEST_F(UpdateCommand, AllWithNoPedalConnectedSaysSo) {
  const std::string url = publish({{"--type", "Fennick", "--version", "1.40"}});
  const auto run = velorin::test::runProgram(
      {VELORIN_UPDATE_PATH, "update", "--yes", "--all", "--repository", url, "--timeout", "10"}, root, 240);
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_TRUE(contains(run.err, "velorin-update update: no pedal found")) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
