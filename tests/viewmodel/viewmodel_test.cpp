// The core view model against simulated pedals on the test JACK server and a
// repository published into the test's folder.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSigning.h"
#include "ViewModelTestBed.h"
#include "discovery/DeviceInfo.h"
#include "discovery/DeviceScanner.h"
#include "history/UpdateHistory.h"

namespace viewmodel_test {
namespace {

using namespace std::chrono_literals;
using Updater::ViewState;

// Failure texts carry context around the expected part, so the tests check for a substring.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string esnOf(const std::shared_ptr<Updater::DeviceInfo>& device) {
  // The record's esn holds the serial as text, comparable with esnText.
  const auto d = Updater::DeviceScanner::Instance()->readDevice(device);
  return {d.esn.begin(), d.esn.end()};
}

// The states of one update: from its request to the first DeviceInfoState.
std::vector<ViewState> oneUpdate(const std::vector<ViewState>& states) {
  // Stops at the first DeviceInfoState and includes it, so later panel refreshes stay out of the
  // comparison; if none came, every state is returned.
  std::vector<ViewState> out;
  for (ViewState s : states) {
    out.push_back(s);
    if (s == Updater::DeviceInfoState) break;
  }
  return out;
}

class ViewModel : public ViewModelTestBed {};

TEST_F(ViewModel, SelectsTheFirstPedalOnStartAndOffersItsLatestVersion) {
  // The repository is published before the view model is made, as the fixture expects.
  publish({firmware("Kesmet", "1.30")});
  auto& model = makeViewModel();
  // Nothing connected yet.
  EXPECT_EQ(model.getState(), Updater::ScanState);
  EXPECT_EQ(model.getName(), "Not connected");
  EXPECT_EQ(model.getDeviceType(), 0xFFFF);
  EXPECT_EQ(model.getDeviceVersion(), "...");
  EXPECT_EQ(model.getLatestVersion(), "...");
  EXPECT_TRUE(model.isRightPanelAvailable());

  // The pedal starts after the view model, so the selection comes from the scanner finding it.
  startPedals({"type=Kesmet version=1.25 dsp=1.25 esn=10111213141516"});
  waitSelectedWithAnswer(0);
  EXPECT_EQ(model.getName(), "Kesmet");
  // 0x1303 is the Kesmet's display code.
  EXPECT_EQ(model.getDeviceType(), 0x1303);
  EXPECT_EQ(model.getDeviceVersion(), "1.25");
  EXPECT_EQ(model.getLatestVersion(), "1.30");
  // 2: the pedal's 1.25 is older than the published 1.30.
  EXPECT_EQ(model.isUpdateAvailable(), 2);
  EXPECT_TRUE(model.isLocalUpdateAvailable());
  EXPECT_EQ(recorder.lastListSize(), 1u);
  const auto states = recorder.states();
  EXPECT_NE(std::find(states.begin(), states.end(), Updater::DeviceInfoState), states.end());
}

TEST_F(ViewModel, AChainedPedalFirstIsNotSelectedAndEachPedalGetsItsTypesAnswer) {
  // Only Ros Mund has firmware published, so the Dorvik below gets no entry.
  publish({firmware("Ros Mund", "2.05")});
  auto& model = makeViewModel();
  // Two pedals on one port: each is known to be chained only once the other
  // has answered there too, which may be after the first was listed.
  startPedals({"type=Brenno esn=01010101010101 port=\"MIDI Thru Box\"",
               "type=Ulmara esn=02020202020202 port=\"MIDI Thru Box\""});
  // The wait covers both chained flags as well as the size, since a flag may be set a pass after
  // the list shows both pedals.
  waitFor([&] { return recorder.lastListSize() == 2 && model.isDeviceChained(0) && model.isDeviceChained(1); }, 60s,
          "two chained pedals in the view model's list");
  // Several passes later nothing is selected.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(model.getState(), Updater::ScanState);
  EXPECT_EQ(model.getSelectedDevice(), nullptr);
  // An index past the end answers false rather than failing.
  EXPECT_FALSE(model.isDeviceChained(7)) << "an index past the list";
  model.connectToDevice(0);
  EXPECT_EQ(model.getSelectedDevice(), nullptr) << "a chained pedal is not selected";
  // With nothing selected there is nothing to update.
  EXPECT_FALSE(model.performUpdateToLatestVersion());

  // The host is rebuilt with the two chained pedals plus two more on ports of their own.
  startPedals({"type=Brenno esn=01010101010101 port=\"MIDI Thru Box\"",
               "type=Ulmara esn=02020202020202 port=\"MIDI Thru Box\"",
               "type=\"Ros Mund\" version=2.05b dsp=2.05b esn=30313233343536",
               "type=Dorvik version=1.00 esn=40414243444546"});
  waitFor([&] { return recorder.lastListSize() == 4; }, 60s, "four pedals in the view model's list");
  EXPECT_FALSE(model.isDeviceChained(2));

  // A beta pedal against the same number released: offered.
  select(2);
  waitSelectedWithAnswer(2);
  EXPECT_EQ(model.getLatestVersion(), "2.05");
  // 2.05b is shown as "2.05(beta)", and the released 2.05 is offered to it.
  EXPECT_EQ(model.getDeviceVersion(), "2.05(beta)");
  EXPECT_EQ(model.isUpdateAvailable(), 2);

  // No entry in the repository: "-" and nothing offered.
  select(3);
  waitSelectedWithAnswer(3);
  // Version state 2 with "-" as the latest: the repository answered but holds no Dorvik entry.
  EXPECT_EQ(model.getVersionState(), 2);
  EXPECT_EQ(model.getLatestVersion(), "-");
  EXPECT_EQ(model.isUpdateAvailable(), 0);
  EXPECT_FALSE(model.performUpdateToLatestVersion());
  EXPECT_EQ(model.getState(), Updater::DeviceInfoState) << "a declined update returns to the pedal's screen";
}

TEST_F(ViewModel, AnUnpluggedPedalIsSelectedAgainByItsEsn) {
  publish({firmware("Kesmet", "1.30")});
  auto& model = makeViewModel();
  startPedals({"type=Kesmet version=1.25 dsp=1.25 esn=10111213141516"});
  waitSelectedWithAnswer(0);
  // List calls are counted from here so the refresh caused by the unplug shows up.
  const size_t listsBefore = recorder.listCalls();

  unplugPedals();
  // Losing the selected pedal sends the view model back to ScanState.
  waitFor([&] { return model.getState() == Updater::ScanState; }, 30s, "ScanState after the pedal went");
  EXPECT_GT(recorder.listCalls(), listsBefore);
  EXPECT_EQ(recorder.lastListSize(), 0u);
  // A pause to show it does not leave ScanState on its own while no pedal is there.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(model.getState(), Updater::ScanState) << "it stays there while the pedal is missing";

  replugPedals();
  waitSelectedWithAnswer(0);
  // The pedal is matched by serial; the replug keeps it because the host is rebuilt from the same
  // configs.
  EXPECT_EQ(esnOf(model.getSelectedDevice()), esnText(0));
  EXPECT_EQ(model.getDeviceVersion(), "1.25");
}

TEST_F(ViewModel, UpdateToTheLatestVersionRunsThroughItsStatesAndIsRecorded) {
  // User code and DSP code, as a pedal with a DSP is published.
  const std::string file = firmware("Kesmet", "1.30", 40);
  const std::string dspFile = firmware("Kesmet", "1.30", 20, true);
  publish({file, dspFile});
  auto& model = makeViewModel();
  startPedals({"type=Kesmet version=1.25 dsp=1.25 esn=10111213141516"});
  waitSelectedWithAnswer(0);
  ASSERT_EQ(model.isUpdateAvailable(), 2);

  // The count before the request confines the comparison to this update's states.
  const size_t before = recorder.states().size();
  ASSERT_TRUE(model.performUpdateToLatestVersion()) << model.lastFailure().text();
  // A second request while it runs is refused and changes nothing.
  EXPECT_FALSE(model.performUpdateToLatestVersion());
  EXPECT_FALSE(model.isLocalUpdateAvailable()) << "the running flow still holds the view model";
  // A selection request during the flow; the expected states below show it did not disturb the
  // sequence.
  model.connectToDevice(0);
  waitUpdateEnd();

  // Two UpdateResultOk states come after the process state, before the panel returns.
  const std::vector<ViewState> expected{Updater::UpdateProcessState, Updater::UpdateResultOk, Updater::UpdateResultOk,
                                        Updater::DeviceInfoState};
  EXPECT_EQ(oneUpdate(recorder.statesFrom(before)), expected);
  // 3: the pedal is now up to date.
  EXPECT_EQ(model.isUpdateAvailable(), 3);
  EXPECT_EQ(userVersion(0), "1.30");
  EXPECT_EQ(modeNow(0), PedalSim::Mode::User);
  const auto texts = recorder.texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front().first, "Preparing");
  // The text is "Programming" plus a percentage; 100% is looked for anywhere, since other texts
  // may follow it.
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const auto& t) { return t.first == "Programming 100%"; }));
  // The version shown is read back from the pedal after the flow, so it can lag the end; hence the
  // wait.
  waitFor([&] { return model.getDeviceVersion() == "1.30"; }, 30s, "the pedal shown with its new version");

  const auto history = Updater::readHistory();
  ASSERT_EQ(history.entries.size(), 1u);
  const auto& e = history.entries.front();
  EXPECT_EQ(e.flow, "latest");
  EXPECT_EQ(e.pedal, "Kesmet");
  EXPECT_EQ(e.fidpid, "1303");
  EXPECT_EQ(e.esn, esnText(0));
  EXPECT_EQ(e.versionBefore, "1.25");
  EXPECT_EQ(e.versionAfter, "1.30");
  ASSERT_EQ(e.files.size(), 2u);
  // The DSP file (_fwd) is recorded before the user-code file (_fwu), each with the digest of the
  // file published.
  EXPECT_EQ(e.files[0].name, "Kesmet_0130_fwd.syx");
  EXPECT_EQ(e.files[0].sha256, Updater::fileSha256(dspFile));
  EXPECT_EQ(e.files[1].name, "Kesmet_0130_fwu.syx");
  EXPECT_EQ(e.files[1].sha256, Updater::fileSha256(file));
  EXPECT_FALSE(e.dfuStage);
  EXPECT_EQ(e.result, "ok");
  EXPECT_GT(e.seconds, 0.0);
  EXPECT_EQ(e.reason, "");
}

// When the pedal's panel returns after a success, the next request is
// accepted: it was refused as "another update is running" while the view
// model still read the new version back (up to ten seconds with a pedal
// slow to restart).
TEST_F(ViewModel, ThePanelAfterAnUpdateAcceptsTheNextRequest) {
  publish({firmware("Kesmet", "1.30")});
  auto& model = makeViewModel();
  startPedals({"type=Kesmet version=1.25 esn=10111213141516"});
  waitSelectedWithAnswer(0);
  std::mutex mutex;
  bool resultSeen = false;
  std::optional<std::string> refusalAtPanel;
  // The callback runs on a view-model thread; the mutex guards the two values shared with the test
  // thread.
  model.registerStateCallback([&](ViewState state) {
    std::lock_guard<std::mutex> lock(mutex);
    // resultSeen makes only a DeviceInfoState after the success count, not the one shown before
    // the update.
    if (state == Updater::UpdateResultOk) resultSeen = true;
    // On the thread that shows the panel, as it is shown.
    if (state == Updater::DeviceInfoState && resultSeen && !refusalAtPanel) refusalAtPanel = model.updateRefusal();
  });
  ASSERT_TRUE(model.performUpdateToLatestVersion()) << model.lastFailure().text();
  waitUpdateEnd();
  // Held while reading what the callback wrote.
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_TRUE(refusalAtPanel.has_value()) << "the panel did not return after the result";
  // An empty refusal text means a new request would be accepted.
  EXPECT_EQ(*refusalAtPanel, "");
}

// The repository's copy of the latest version is spoiled in one way.
struct Spoiled {
  // The name also becomes the suffix of the parameterized test's name.
  const char* name;
  // Spoils the repository folder that publish returned.
  void (*spoil)(const std::filesystem::path& repo);
  // Text that the failure must contain.
  const char* reason;
};

void corruptFirmware(const std::filesystem::path& repo) {
  // Every .syx file under the repository, in whatever subfolder publish placed it.
  for (const auto& f : std::filesystem::recursive_directory_iterator(repo)) {
    if (f.path().extension() != ".syx") continue;
    // Opened for both reading and writing so the file is changed in place, not truncated.
    std::fstream file(f.path(), std::ios::in | std::ios::out | std::ios::binary);
    // One byte at offset 20 is overwritten, so the file's digest no longer matches the index.
    file.seekp(20);
    file.put('\x55');
  }
}

void dropDigests(const std::filesystem::path& repo) {
  for (const auto& f : std::filesystem::recursive_directory_iterator(repo)) {
    if (f.path().filename() != "idx.ini") continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::string kept;
    size_t at = 0;
    // Lines are split with their newlines kept, so the kept ones are written back unchanged; a
    // last line without a newline is taken whole through npos.
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
      if (!contains(line, "\\sha256\\")) kept += line;
      at = end == std::string::npos ? text.size() : end + 1;
    }
    // The index is truncated and rewritten with the remaining lines.
    std::ofstream(f.path(), std::ios::binary | std::ios::trunc) << kept;
    // Signed again: the maker published it so.
    velorin::test::signIndexFile(f.path());
  }
}

class Unverified : public ViewModelTestBed, public ::testing::WithParamInterface<Spoiled> {};

TEST_P(Unverified, FilesNotAllPresentAndVerifiedAreNeverFlashed) {
  const auto repo = publish({firmware("Kesmet", "1.30")});
  // Spoiled after publishing and before the view model exists, so its first reading sees the
  // spoiled repository.
  GetParam().spoil(repo);
  auto& model = makeViewModel();
  startPedals({"type=Kesmet version=1.25 dsp=1.25 esn=10111213141516"});
  waitSelectedWithAnswer(0);
  // 1 means the index was read, so the refusal comes only when the update is requested.
  ASSERT_EQ(model.getVersionState(), 1) << "the index itself was read";

  const size_t before = recorder.states().size();
  // Verification fails inside the request, so it returns false at once.
  EXPECT_FALSE(model.performUpdateToLatestVersion());
  EXPECT_TRUE(contains(model.lastFailure().text(), GetParam().reason)) << model.lastFailure().text();
  // The flow opens and falls straight back to the panel.
  const std::vector<ViewState> back{Updater::UpdateProcessState, Updater::DeviceInfoState};
  EXPECT_EQ(recorder.statesFrom(before), back);
  // A pause so any late message would have reached the pedal's counter.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(firmwareMessages(0), 0u) << "nothing was sent to the pedal";
  EXPECT_EQ(modeNow(0), PedalSim::Mode::User);
  EXPECT_TRUE(Updater::readHistory().entries.empty()) << "a declined update is no update";
}

// Each instance is named after its param's name, CorruptFile or NoDigests.
INSTANTIATE_TEST_SUITE_P(Repository, Unverified,
                         ::testing::Values(Spoiled{"CorruptFile", corruptFirmware, "SHA-256 mismatch"},
                                           Spoiled{"NoDigests", dropDigests, "the index gives no SHA-256"}),
                         [](const auto& test) { return std::string(test.param.name); });

// An index the updater must not trust is no firmware: the update is declined
// with the reason, which the front ends show, and nothing reaches the pedal.
TEST_F(ViewModel, AnUnsignedIndexIsDeclinedWithItsReason) {
  const auto repo = publish({firmware("Kesmet", "1.30")});
  // Only the signature beside the index is removed; the index stays as published.
  for (const auto& f : std::filesystem::recursive_directory_iterator(repo)) {
    if (f.path().filename() == "idx.ini.minisig") std::filesystem::remove(f.path());
  }
  auto& model = makeViewModel();
  startPedals({"type=Kesmet version=1.25 dsp=1.25 esn=10111213141516"});
  waitSelectedWithAnswer(0);
  // Without a trusted index there is no latest record, only the problem text.
  EXPECT_EQ(model.getLatestVersionRecord(), nullptr);
  EXPECT_TRUE(contains(model.getLatestVersionProblem(), "index refused: the index is not signed"))
      << model.getLatestVersionProblem();
  EXPECT_FALSE(model.performUpdateToLatestVersion());
  EXPECT_TRUE(contains(model.lastFailure().text(), "the index is not signed (no idx.ini.minisig beside it)"))
      << model.lastFailure().text();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(firmwareMessages(0), 0u) << "nothing was sent to the pedal";
  EXPECT_TRUE(Updater::readHistory().entries.empty());
}

TEST_F(ViewModel, ARefusedFileFailsWithTheProgrammersReason) {
  // Nothing is published here: the flows below use picked files.
  auto& model = makeViewModel();
  startPedals({"type=Kesmet version=1.25 dsp=1.25 esn=10111213141516"});
  // Only the selection is awaited, since no repository answer will come.
  waitFor([&] { return model.getState() == Updater::DeviceInfoState; }, 60s, "the pedal selected");
  const std::string kesmet = firmware("Kesmet", "1.30");
  const std::string fennick = firmware("Fennick", "1.40");
  const std::string loader = loaderImage(1, 25);
  // Picked files against the pedal.
  EXPECT_TRUE(model.isCompatibleToCurrentDevice({kesmet}));
  EXPECT_FALSE(model.isCompatibleToCurrentDevice({fennick}));
  EXPECT_FALSE(model.isCompatibleToCurrentDevice({loader})) << "a DFU image alone is skipped, and all were skipped";

  // Bad makes the pedal refuse every firmware message; below, this surfaces as status 01 at
  // message 1.
  withPedal(0, [](PedalSim::PedalEngine& e) { e.faults().refuseAll = PedalSim::Faults::Bad; });
  const size_t before = recorder.states().size();
  // The file flow is started without a return check; its result is read from the outcome
  // afterwards.
  model.performUpdateToFile({kesmet});
  waitUpdateEnd();
  const std::vector<ViewState> expected{Updater::UpdateProcessState, Updater::UpdateResultFailed,
                                        Updater::UpdateResultFailed, Updater::DeviceInfoState};
  EXPECT_EQ(oneUpdate(recorder.statesFrom(before)), expected);
  const auto outcome = model.lastOutcome();
  // The failure names the file and the message number; the total after "of" is left open.
  EXPECT_TRUE(contains(outcome.failure.text(), "Kesmet_0130_fwu.syx: firmware message 1 of ")) << outcome.failure.text();
  EXPECT_TRUE(contains(outcome.failure.text(), "refused by the pedal (status 01)")) << outcome.failure.text();
  EXPECT_EQ(userVersion(0), "1.25");
  const auto history = Updater::readHistory();
  ASSERT_EQ(history.entries.size(), 1u);
  EXPECT_EQ(history.entries[0].flow, "files");
  EXPECT_EQ(history.entries[0].result, "failed");
  // The history keeps the same reason text as the outcome.
  EXPECT_EQ(history.entries[0].reason, outcome.failure.text());
}

TEST_F(ViewModel, CancellingShowsCancelingThenTheResult) {
  auto& model = makeViewModel();
  startPedals({"type=Kesmet version=1.25 dsp=1.25 esn=10111213141516"});
  waitFor([&] { return model.getState() == Updater::DeviceInfoState; }, 60s, "the pedal selected");
  // 400 blocks make programming long enough to cancel midway.
  const std::string file = firmware("Kesmet", "1.31", 400);

  const size_t before = recorder.states().size();
  model.performUpdateToFile({file});
  waitFor(
      [&] {
        const auto texts = recorder.texts();
        // rfind(..., 0) == 0 is a prefix test; progress above 0.05 shows programming has really
        // begun.
        return !texts.empty() && texts.back().first.rfind("Programming", 0) == 0 && texts.back().second > 0.05f;
      },
      120s, "programming under way");
  // Counts taken just before cancelling mark where its effects start.
  const size_t textsBefore = recorder.texts().size();
  const size_t statesBefore = recorder.states().size();
  model.cancelUpdate();
  waitUpdateEnd();

  const auto texts = recorder.texts();
  ASSERT_GT(texts.size(), textsBefore);
  // The first text after cancelling is "Canceling...", which repeats the last progress value
  // rather than resetting it.
  EXPECT_EQ(texts[textsBefore].first, "Canceling...");
  EXPECT_FLOAT_EQ(texts[textsBefore].second, texts[textsBefore - 1].second) << "with the last progress";
  const auto after = recorder.statesFrom(statesBefore);
  ASSERT_FALSE(after.empty());
  // The first state after cancelling is a failed result, yet the update still ends on the panel.
  EXPECT_EQ(after.front(), Updater::UpdateResultFailed);
  EXPECT_EQ(oneUpdate(recorder.statesFrom(before)).back(), Updater::DeviceInfoState);
  EXPECT_TRUE(model.lastOutcome().cancelled);
  // The pedal does not run the target version.
  EXPECT_NE(userVersion(0), "1.31");
  const auto history = Updater::readHistory();
  ASSERT_EQ(history.entries.size(), 1u);
  EXPECT_EQ(history.entries[0].result, "cancelled");
}

TEST_F(ViewModel, APedalFoundInBootCodeIsRecovered) {
  publish({firmware("Dorvik", "3.10")});
  auto& model = makeViewModel();
  // Left by a failed update: no valid user code, so it starts in the boot
  // code it shares with the Pallamo.
  startPedals({"type=Dorvik version=3.00 valid=0 esn=50515253545556"});
  // The pedal runs its boot code, but the view model still names it by its type.
  waitSelectedWithAnswer(0);
  EXPECT_EQ(model.getName(), "Dorvik");
  // 0x1302 is the Dorvik's own code, not the shared boot code's.
  EXPECT_EQ(model.getDeviceType(), 0x1302);
  // No valid user code shows as "-" and counts as older than the published 3.10.
  EXPECT_EQ(model.getDeviceVersion(), "-");
  EXPECT_EQ(model.getLatestVersion(), "3.10");
  EXPECT_EQ(model.isUpdateAvailable(), 2);
  EXPECT_TRUE(model.isCompatibleToCurrentDevice({firmware("Dorvik", "3.10")})) << "its own type's file";

  const size_t before = recorder.states().size();
  ASSERT_TRUE(model.performUpdateToLatestVersion()) << model.lastFailure().text();
  waitUpdateEnd();
  const auto states = oneUpdate(recorder.statesFrom(before));
  ASSERT_GE(states.size(), 2u);
  // The state just before the closing DeviceInfoState is the last result, which must be Ok.
  EXPECT_EQ(states[states.size() - 2], Updater::UpdateResultOk) << model.lastOutcome().failure.text();
  // The recovered pedal is back in user mode.
  EXPECT_EQ(modeNow(0), PedalSim::Mode::User);
  EXPECT_EQ(userVersion(0), "3.10");
}

}  // namespace
}  // namespace viewmodel_test
