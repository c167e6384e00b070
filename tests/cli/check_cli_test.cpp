// 'velorin-update check' end to end: simulated pedals on this test's JACK
// server, firmware written by velorin-fwtool, published and served by
// velorin-repo, all as processes of their own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "JackServer.h"
#include "TestSigning.h"

#ifndef VELORIN_UPDATE_PATH
#error "VELORIN_UPDATE_PATH must name the velorin-update executable"
#endif

namespace {

using namespace std::chrono_literals;

using Child = velorin::test::ChildProcess;

// Runs a command to its end: exit status and standard output.
std::pair<int, std::string> run(const std::vector<std::string>& argv) {
  // A child that could not be started gives status -1 and empty output, which fails any status
  // check made by the callers.
  Child child(argv);
  if (!child.ok()) return {-1, ""};
  // All of standard output is read, for up to 120 seconds, before wait() collects the exit status.
  std::string out = child.readAll(120s);
  return {child.wait(), out};
}

class CheckCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Each test needs this test's JACK server, where the simulated pedals appear; the error text
    // says why it is missing.
    ASSERT_TRUE(velorin::test::useJackServer(&error)) << error;
    // mkdtemp replaces the XXXXXX in place, so pattern then names a fresh directory that serves as
    // this test's root.
    char pattern[] = "/tmp/velorin-check-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    // The data directory lives under root, so the trusted key and the version cache written during
    // a test belong to that test alone.
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  }
  void TearDown() override {
    // The variable is cleared before its directory is deleted, so nothing later points at the
    // removed path.
    unsetenv("XDG_DATA_HOME");
    std::error_code ignored;
    // The error_code overload reports a failed removal through ignored instead of throwing.
    std::filesystem::remove_all(root, ignored);
  }

  // velorin-fwtool's file for a pedal type and version.
  std::string firmware(const char* type, const char* version) {
    // velorin-fwtool must print JSON whose "file" names the firmware written under root; that path
    // is later handed to publish.
    const auto [status, out] = run({VELORIN_FWTOOL_PATH, "--type", type, "--version", version, "--out", root.string()});
    EXPECT_EQ(status, 0) << out;
    // at() throws if "file" is absent, so a wrong tool output fails the test here.
    return nlohmann::json::parse(out).at("file").get<std::string>();
  }

  std::filesystem::path root;
};

// Rows of check --json by pedal name.
std::map<std::string, nlohmann::ordered_json> rowsByName(const std::string& text) {
  std::map<std::string, nlohmann::ordered_json> rows;
  // The text must be a JSON array of objects, and a later row with the same name replaces an
  // earlier one; ordered_json keeps each row's key order for the key check below.
  for (const auto& row : nlohmann::ordered_json::parse(text)) rows[row.at("name").get<std::string>()] = row;
  return rows;
}

TEST_F(CheckCommand, ShowsThePublishedVersionsAndFallsBackToTheCache) {
  const std::vector<std::string> files = {firmware("Kesmet", "1.30"), firmware("Quenda", "1.20"),
                                          firmware("Ros Mund", "2.05")};
  const auto repo = root / "repo";
  std::filesystem::create_directories(repo);
  // Port 0 lets the server choose a free port; the actual URL is read from its output.
  Child server({VELORIN_REPO_PATH, "serve", repo.string(), "--port", "0"});
  std::string line;
  ASSERT_TRUE(server.readLine(line, 30s)) << "still waiting for velorin-repo serve to print its URL";
  const std::string url = line.substr(line.rfind(' ') + 1);
  // rfind starting at position 0 works as a prefix test.
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << line;
  velorin::test::writeTestSecretKey(root / "signing.key");
  // The key is trusted under root/data, the same data directory that check reads, so the signed
  // index can be accepted.
  velorin::test::trustTestKey(root / "data");
  std::vector<std::string> publish = {VELORIN_REPO_PATH, "publish", "--repo", repo.string(), "--url", url,
                                      "--key", (root / "signing.key").string()};
  // The firmware files follow the options as positional arguments.
  publish.insert(publish.end(), files.begin(), files.end());
  const auto [published, publishOut] = run(publish);
  ASSERT_EQ(published, 0) << publishOut;

  // Kesmet is behind the published 1.30, Quenda matches 1.20, Ros Mund runs beta 2.05b of the
  // published 2.05, and Dorvik has no published firmware.
  Child sim({VELORIN_PEDAL_SIM_PATH, "--pedal", "type=Kesmet version=1.25 esn=11111111111111", "--pedal",
             "type=Quenda version=1.20 esn=22222222222222", "--pedal",
             "type=\"Ros Mund\" version=2.05b esn=33333333333333", "--pedal",
             "type=Dorvik version=1.00 esn=44444444444444"});
  // Four lines are awaited, one per pedal, before check runs.
  for (int ready = 0; ready < 4; ++ready)
    ASSERT_TRUE(sim.readLine(line, 30s)) << "still waiting for the simulator's ports (" << ready << " of 4)";

  // Online: every published version, each from the repository.
  {
    const auto [status, out] =
        run({VELORIN_UPDATE_PATH, "check", "--json", "--repository", url, "--timeout", "30"});
    ASSERT_EQ(status, 0) << out;
    auto rows = rowsByName(out);
    ASSERT_EQ(rows.size(), 4u) << out;
    // Order matters: the comparison is against keys collected in the order they appear in each
    // row.
    const std::vector<std::string> keys = {"name",        "fidpid",      "esn",        "mode",
                                           "version",     "beta",        "dsp_version", "chained",
                                           "unsupported", "input_port",  "output_port", "latest",
                                           "latest_beta", "update_available", "source", "problem",
                                           "signing_key", "search_complete"};
    for (const auto& [name, row] : rows) {
      std::vector<std::string> seen;
      for (const auto& item : row.items()) seen.push_back(item.key());
      EXPECT_EQ(seen, keys) << name;
    }
    struct Expected {
      const char* name;
      nlohmann::json latest;
      bool update;
      nlohmann::json source;
      const char* problemPart;  // "" : no problem
    };
    const Expected expected[] = {
        {"Kesmet", "1.30", true, "repository", ""},
        {"Quenda", "1.20", false, "repository", ""},
        {"Ros Mund", "2.05", true, "repository", ""},  // a beta pedal is offered the release
        {"Dorvik", nullptr, false, nullptr, "no entry for this type"},
    };
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.name);
      const auto& row = rows.at(e.name);
      EXPECT_EQ(row.at("latest"), e.latest);
      EXPECT_EQ(row.at("latest_beta"), false);
      EXPECT_EQ(row.at("update_available"), e.update);
      EXPECT_EQ(row.at("source"), e.source);
      // signing_key must be the test key's id when a source is present and null when there is
      // none.
      EXPECT_EQ(row.at("signing_key"), e.source.is_null() ? nlohmann::json() : nlohmann::json(velorin::test::testKeyId()));
      const std::string problem = row.at("problem");
      // An empty problemPart requires an empty problem; otherwise the problem only has to contain
      // the fragment.
      if (*e.problemPart) {
        EXPECT_NE(problem.find(e.problemPart), std::string::npos) << problem;
      } else {
        EXPECT_EQ(problem, "");
      }
    }
  }

  // Offline: the server is gone; the cached versions still answer.
  server.stop();
  {
    // Without --json the output is text, checked for fragments; the cache comes from the online
    // run above, which used the same data directory.
    const auto [status, out] = run({VELORIN_UPDATE_PATH, "check", "--repository", url, "--timeout", "30"});
    EXPECT_EQ(status, 0) << out;
    for (const char* text : {"latest 1.30: update available (repository unreachable",
                             "latest 1.20: up to date (repository unreachable", "answered from the cache",
                             "latest unknown: unknown (repository unreachable"}) {
      EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    }
  }

  // Nothing cached and nothing reached.
  setenv("XDG_DATA_HOME", (root / "empty").c_str(), 1);
  {
    const auto [status, out] =
        run({VELORIN_UPDATE_PATH, "check", "--json", "--repository", url, "--timeout", "30"});
    // Status 3 is expected when neither the server nor a cache supplies any version.
    EXPECT_EQ(status, 3) << out;
    for (const auto& [name, row] : rowsByName(out)) {
      EXPECT_EQ(row.at("source"), nullptr) << name;
      EXPECT_EQ(row.at("latest"), nullptr) << name;
    }
  }
}

TEST_F(CheckCommand, ExitCodesForBadArgumentsAndUnusableMidi) {
  // Both an unsupported URL scheme and an unknown option are expected to exit with 64.
  EXPECT_EQ(run({VELORIN_UPDATE_PATH, "check", "--repository", "ftp://example.test"}).first, 64);
  EXPECT_EQ(run({VELORIN_UPDATE_PATH, "check", "--bogus"}).first, 64);
  const std::string before = std::getenv("VELORIN_MIDI_API") ? std::getenv("VELORIN_MIDI_API") : "";
  setenv("VELORIN_MIDI_API", "bogus", 1);
  // With an unusable MIDI API, check must exit 2 and print nothing, even in JSON mode.
  const auto [status, out] = run({VELORIN_UPDATE_PATH, "check", "--json", "--repository", "http://127.0.0.1:1"});
  // The earlier value is put back so that later tests run with their own MIDI setting.
  setenv("VELORIN_MIDI_API", before.c_str(), 1);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out, "");
}

}  // namespace
