// The view model's rules that need no pedal: the version text, the update
// status, the display code, the embedded set-up, the finish condition, and
// the update history file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/DeviceTypes.h"
#include "viewmodel/CoreViewModel.h"
#include "discovery/DeviceInfo.h"
#include "history/UpdateHistory.h"
#include "repository/Version.h"

namespace {

using Updater::DeviceInfo;

// A record as the scanner fills it: version characters, beta flag, DSP
// bytes as the pedal sends them (beta marker character, then digits).
DeviceInfo pedal(const char version[4], bool beta, std::array<uint8_t, 4> dsp = {}) {
  // A null connection suffices: these tests read only fields of the record.
  DeviceInfo d(nullptr);
  d.fid = 0x13;
  d.pid = 0x03;
  d.type = VX::Kesmet;
  // The three characters are stored as they come, so "123" reads as version 1.23.
  d.versionMajor = version[0];
  d.versionMinorTens = version[1];
  d.versionMinorUnits = version[2];
  d.isBeta = beta;
  d.dspVersion = dsp;
  return d;
}

struct VersionTextCase {
  const char* name;
  DeviceInfo device;
  const char* text;
  const char* userText;  // the user code's version alone, as the repository writes it
};

TEST(DeviceVersionText, WritesUserAndDspVersionsInOneRepresentation) {
  // As the cases show, the first DSP byte is '0' for a release and '9' for a beta. When the DSP
  // matches the user code in number and beta, one version is shown; otherwise both appear in U/D
  // form, with the 9 marker kept on the beta side.
  const VersionTextCase cases[] = {
      {"release, no DSP", pedal("123", false), "1.23", "1.23"},
      {"beta, no DSP", pedal("123", true), "1.23(beta)", "1.23(beta)"},
      {"DSP agrees", pedal("123", false, {'0', '1', '2', '3'}), "1.23", "1.23"},
      {"beta DSP agrees", pedal("123", true, {'9', '1', '2', '3'}), "1.23(beta)", "1.23(beta)"},
      {"DSP differs", pedal("123", false, {'0', '1', '2', '4'}), "U123-D124", "1.23"},
      {"beta pedal, release DSP", pedal("123", true, {'0', '1', '2', '3'}), "U9123-D123", "1.23(beta)"},
      {"release pedal, beta DSP", pedal("123", false, {'9', '1', '2', '3'}), "U123-D9123", "1.23"},
      {"no user-code version (boot code, nothing valid)", pedal("\0\0\0", false), "-", "-"},
  };
  // A user-code version of three zero characters counts as none and shows as "-" in both texts.
  for (const auto& c : cases) {
    EXPECT_EQ(Updater::deviceVersionText(c.device), c.text) << c.name;
    // After an update the pedal is awaited until this equals the latest.
    EXPECT_EQ(Updater::userVersionText(c.device), c.userText) << c.name;
  }
}

TEST(UpdateStatus, ComparesNumbersAndOffersReleasesToBetaPedals) {
  // Builds the repository's latest-version record from a major, a minor and a beta flag.
  auto latest = [](int major, int minor, bool beta) {
    auto v = std::make_shared<Updater::Version>();
    v->revision = {major, minor, beta};
    return v;
  };
  struct Case {
    const char* name;
    DeviceInfo device;
    std::shared_ptr<Updater::Version> latest;
    int status;
  };
  // Per these cases: 0 when nothing can be compared, 2 when an update is offered, and 3 when the
  // pedal is up to date or newer. "105" is minor 5, below minor 10, so the comparison is numeric,
  // and a beta is offered the same number released.
  const Case cases[] = {
      {"no latest version", pedal("125", false), nullptr, 0},
      {"older", pedal("125", false), latest(1, 30, false), 2},
      {"same", pedal("130", false), latest(1, 30, false), 3},
      {"newer than the repository", pedal("205", false), latest(1, 30, false), 3},
      {"minor 5 against 10: numbers, not digits", pedal("105", false), latest(1, 10, false), 2},
      {"beta against the same release", pedal("130", true), latest(1, 30, false), 2},
      {"beta against the same beta", pedal("130", true), latest(1, 30, true), 3},
      {"no version reported (boot code)", pedal("\0\0\0", false), latest(1, 0, false), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(Updater::updateStatusOf(&c.device, c.latest.get()), c.status) << c.name;
  // A null device also gives 0.
  EXPECT_EQ(Updater::updateStatusOf(nullptr, latest(1, 0, false).get()), 0);
}

TEST(DisplayCode, ShowsBootCodeAsItsPedalAndTheSharedBootCodeByType) {
  struct Case {
    uint8_t fid, pid;
    VX::DeviceType type;
    uint16_t code;
    const char* name;  // the list row's name
  };
  // Boot-code codes map to the user-code code of the record's type. 0x1343 becomes 0x1303. 0x1341
  // is shared, so the type picks 0x1302 or 0x1301.
  const Case cases[] = {
      {0x13, 0x03, VX::Kesmet, 0x1303, "Kesmet"},   {0x13, 0x43, VX::Kesmet, 0x1303, "Kesmet"},
      {0x13, 0x41, VX::Dorvik, 0x1302, "Dorvik"},   {0x13, 0x41, VX::Pallamo, 0x1301, "Pallamo"},
      {0x15, 0x41, VX::Tiberon, 0x1501, "Tiberon"}, {0x12, 0x02, VX::Quenda, 0x1202, "Quenda"},
  };
  for (const auto& c : cases) {
    DeviceInfo d(nullptr);
    d.fid = c.fid;
    d.pid = c.pid;
    d.type = c.type;
    // The hex manipulator affects only the failure message.
    EXPECT_EQ(Updater::displayCode(d), c.code) << std::hex << int(c.fid) << int(c.pid);
    // The list row carries the same display code and the type's name.
    const Updater::UpdaterDevice row = Mappers::updaterDevice(d);
    EXPECT_EQ(row.fidpid, c.code);
    EXPECT_EQ(row.name, c.name) << std::hex << int(c.fid) << int(c.pid);
  }
  // Every type shows its user code in either code once its record knows it.
  for (const auto& type : VX::DeviceTypes::kCatalogue) {
    // Each catalogue type is tried under its user-code and its boot-code fidpid; a zero entry is
    // skipped.
    for (const uint32_t reported : {static_cast<uint32_t>(type.fidpid), static_cast<uint32_t>(type.bootFidpid)}) {
      if (reported == 0) continue;
      DeviceInfo d(nullptr);
      // The 16-bit code splits into fid (high byte) and pid (low byte): 0x1303 gives fid 0x13 and
      // pid 0x03.
      d.fid = static_cast<uint8_t>(reported >> 8);
      d.pid = static_cast<uint8_t>(reported & 0xFF);
      d.type = type.type;
      EXPECT_EQ(Updater::displayCode(d), type.fidpid) << type.name << std::hex << " " << reported;
      EXPECT_EQ(Mappers::updaterDevice(d).name, VX::DeviceTypes::getName(type.type, false));
    }
  }
}

// The list row is all a front end reads of a pedal: the record's connection
// flags travel in it.
TEST(ListRow, CarriesTheRecordsConnectionFlags) {
  // All four combinations are checked, so neither flag leaks into the other.
  for (const bool chained : {false, true}) {
    for (const bool foreign : {false, true}) {
      DeviceInfo d(nullptr);
      d.fid = 0x17;
      d.pid = 0x01;
      d.type = VX::Fennick;
      d.isChained = chained;
      d.isConnectionUnsupported = foreign;
      const Updater::UpdaterDevice row = Mappers::updaterDevice(d);
      EXPECT_EQ(row.isChained, chained);
      EXPECT_EQ(row.isConnectionUnsupported, foreign);
      EXPECT_EQ(row.name, "Fennick");
    }
  }
}

TEST(ToSetup, IsEmbeddedWithTheTextsCharacters) {
  // The text's characters become the serial as they are, not decoded from hex, and the setup is
  // marked embedded.
  const Updater::UpdaterSetup setup = Updater::to_setup("10111213AB");
  EXPECT_FALSE(setup.isStandalone);
  EXPECT_EQ(std::string(setup.esn.begin(), setup.esn.end()), "10111213AB");
}

TEST(FinishCondition, ARefusedSecondFlowDoesNotEndTheFirstOnesMark) {
  // Both conditions share one counter of holders.
  auto holders = std::make_shared<std::atomic<int>>(0);
  auto running = std::make_unique<Updater::FinishConditionBase>(holders);
  { Updater::FinishConditionBase refused(holders); }
  EXPECT_EQ(holders->load(), 1) << "the running flow still holds the view model";
  running.reset();
  EXPECT_EQ(holders->load(), 0);
}

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velorin-history-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    // The path the history file takes under a data root, which the last test checks against
    // historyFilePath.
    file = root / "Velorin" / "Updater" / "V2" / "history.jsonl";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  static Updater::UpdateHistoryEntry entry(int n) {
    Updater::UpdateHistoryEntry e;
    // Entries differ by n in the time's seconds digit, the DFU flag (odd n) and the duration.
    e.time = "2024-05-01T12:00:0" + std::to_string(n % 10) + "Z";
    e.flow = "latest";
    e.pedal = "Kesmet";
    e.fidpid = "1303";
    e.esn = "10111213141516";
    e.versionBefore = "1.25";
    e.versionAfter = "1.30";
    e.files = {{"Kesmet_0130_fwu.syx", std::string(64, 'a')}};
    e.dfuStage = n % 2 == 1;
    e.result = "failed";
    e.seconds = 12.5 + n;
    // The reason carries quotes and parentheses, so the round trip shows they survive inside one
    // line.
    e.reason = "Kesmet: Kesmet_0130_fwu.syx: firmware message 17 of 240 refused by the pedal (status 02) \"quoted\"";
    return e;
  }
  std::filesystem::path root;
  std::filesystem::path file;
};

TEST_F(History, LinesGoInWholeAndComeBackTheSame) {
  Updater::Failure why;
  // The folders above the file do not exist yet; the first append succeeds anyway.
  ASSERT_TRUE(Updater::appendHistory(file, entry(1), &why)) << why.text();
  ASSERT_TRUE(Updater::appendHistory(file, entry(2), &why)) << why.text();
  const auto read = Updater::readHistory(file);
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.unreadableLines, 0u);
  const auto& e = read.entries[0];
  const auto want = entry(1);
  EXPECT_EQ(e.time, want.time);
  EXPECT_EQ(e.flow, want.flow);
  EXPECT_EQ(e.pedal, want.pedal);
  EXPECT_EQ(e.fidpid, want.fidpid);
  EXPECT_EQ(e.esn, want.esn);
  EXPECT_EQ(e.versionBefore, want.versionBefore);
  EXPECT_EQ(e.versionAfter, want.versionAfter);
  ASSERT_EQ(e.files.size(), 1u);
  EXPECT_EQ(e.files[0].name, want.files[0].name);
  EXPECT_EQ(e.files[0].sha256, want.files[0].sha256);
  // entry(1) has the DFU flag set because 1 is odd.
  EXPECT_TRUE(e.dfuStage);
  EXPECT_EQ(e.result, want.result);
  EXPECT_DOUBLE_EQ(e.seconds, want.seconds);
  EXPECT_EQ(e.reason, want.reason);
}

TEST_F(History, ALineCutShortIsSkippedAndTheOthersStay) {
  ASSERT_TRUE(Updater::appendHistory(file, entry(1)));
  {
    std::ofstream out(file, std::ios::app);
    // Only the first 40 characters and a newline are written, leaving one broken line between two
    // whole ones.
    out << Updater::historyLine(entry(2)).substr(0, 40) << "\n";  // a crash mid-write
  }
  ASSERT_TRUE(Updater::appendHistory(file, entry(3)));
  const auto read = Updater::readHistory(file);
  EXPECT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.unreadableLines, 1u);
  EXPECT_TRUE(Updater::readHistory(root / "none.jsonl").entries.empty()) << "no file is an empty history";
}

TEST_F(History, WritersAtTheSameTimeNeverMixTheirLines) {
  // 6 writers of 40 lines each must yield 240 readable entries.
  constexpr int kWriters = 6;
  constexpr int kLines = 40;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w] {
      // Entry numbers run from 0 to 239 across the writers, so the lines differ.
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(Updater::appendHistory(file, entry(w * kLines + i)));
    });
  }
  for (auto& t : writers) t.join();
  const auto read = Updater::readHistory(file);
  EXPECT_EQ(read.entries.size(), static_cast<size_t>(kWriters * kLines));
  EXPECT_EQ(read.unreadableLines, 0u);
}

TEST_F(History, LivesBesideTheFirmwareCacheAndDigestsFiles) {
  // historyFilePath follows XDG_DATA_HOME, so pointing it at root must give the fixture's file
  // path.
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  EXPECT_EQ(Updater::historyFilePath(), file);
  // Unset at once so later tests in this process see no leftover value.
  unsetenv("XDG_DATA_HOME");
  const auto abc = root / "abc.syx";
  std::ofstream(abc) << "abc";
  EXPECT_EQ(Updater::fileSha256(abc.string()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A missing file gives an empty digest rather than an error.
  EXPECT_EQ(Updater::fileSha256((root / "missing.syx").string()), "");
  // utcTimestamp writes whole seconds in UTC with a trailing Z.
  EXPECT_EQ(Updater::utcTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(1714564803))),
            "2024-05-01T12:00:03Z");
}

}  // namespace
