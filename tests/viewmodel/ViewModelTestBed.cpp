/*
 * Supplies the shared fixture for the view-model tests. It records every callback the view model
 * makes and polls for conditions with a deadline. It also drives simulated pedals, firmware files
 * and a signed repository, all inside a temporary folder per test. SetUp claims the test JACK
 * server, creates that folder and points XDG_DATA_HOME into it. TearDown undoes this, destroying
 * the view model before the scanner singleton is stopped and the pedal host is torn down. The
 * Recorder's lists are written from the view model's threads and read from the test thread, so
 * each of its accessors and callbacks locks the one mutex.
 */
#include "ViewModelTestBed.h"

#include "TestSigning.h"

#include <cstdlib>
#include <thread>

#include "Firmware.h"
#include "JackServer.h"
#include "LoaderImage.h"
#include "Publisher.h"
#include "Transport.h"
#include "discovery/DeviceInfo.h"
#include "discovery/DeviceScanner.h"
#include "repository/FirmwareRepository.h"
#include "repository/Network.h"
#include "protocol/HexUtil.h"

namespace viewmodel_test {

// ---- Recorder ------------------------------------------------------------------------

void Recorder::attach(Updater::CoreViewModel& vm) {
  // Each callback appends under mutex_, since it can run on another thread than the test's; the
  // accessors below hand out copies.
  vm.registerStateCallback([this](Updater::ViewState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(state);
  });
  // The text arrives by value and is moved into the log, so the stored pair owns it.
  vm.registerUpdateCallback([this](std::string text, float progress) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.emplace_back(std::move(text), progress);
  });
  vm.registerDfuUpdateCallback([this](float value) {
    std::lock_guard<std::mutex> lock(mutex_);
    dfu_.push_back(value);
  });
  vm.registerListCallback([this](std::vector<Updater::UpdaterDevice> shown,
                                 std::vector<std::shared_ptr<Updater::DeviceInfo>> records) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The shown rows and the records must match one to one; a mismatch is reported as a non-fatal
    // failure from inside the callback and recording goes on.
    EXPECT_EQ(shown.size(), records.size()) << "the two lists are parallel";
    // Only the number of list calls and the size of the latest list are kept: enough to wait for a
    // given count of pedals and to see that a refresh happened.
    ++lists_;
    lastListSize_ = shown.size();
  });
  // The scanner thread refreshes the device panel through it.
  vm.registerModelCallback([](std::shared_ptr<Updater::DeviceInfo>) {});
}

// A copy is returned so the caller can inspect it while callbacks keep appending.
std::vector<Updater::ViewState> Recorder::states() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return states_;
}

std::vector<Updater::ViewState> Recorder::statesFrom(size_t n) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An index at or past the end gives an empty vector rather than an invalid range: with 5 states
  // recorded, statesFrom(5) is empty and statesFrom(3) holds the last two.
  if (n >= states_.size()) return {};
  // The cast matches the iterator's signed difference type.
  return {states_.begin() + static_cast<long>(n), states_.end()};
}

std::vector<std::pair<std::string, float>> Recorder::texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return texts_;
}

std::vector<float> Recorder::dfuValues() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dfu_;
}

size_t Recorder::listCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lists_;
}

size_t Recorder::lastListSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastListSize_;
}

bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit, const std::string& what) {
  // The predicate runs on the calling thread, every 50 ms, until the deadline.
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts as success.
  if (pred()) return true;
  // ADD_FAILURE marks the test failed but returns normally, so callers that depend on the
  // condition must check the result themselves.
  ADD_FAILURE() << "still waiting after " << limit.count() << " s for " << what;
  return false;
}

// ---- the test bed ----------------------------------------------------------------------

void ViewModelTestBed::SetUp() {
  std::string error;
  // ASSERT returns from SetUp at once on failure; TearDown still runs, which is why it checks
  // host_ and trace_ before using them.
  ASSERT_TRUE(velorin::test::useJackServer(&error)) << error;
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/velorin-vm-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  root = pattern;
  std::filesystem::create_directories(root / "fw");
  // The earlier value is remembered so TearDown can restore it, or unset the variable if there was
  // none.
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) {
    hadXdg_ = true;
    savedXdg_ = xdg;
  }
  // The updater's data folder now lies inside the test's folder, so cache, history and trusted
  // keys start empty and vanish with it.
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  // The trace tail lives for the whole test and is dumped in TearDown only if the test failed.
  trace_ = std::make_unique<scanner_test::TraceTail>();
}

void ViewModelTestBed::TearDown() {
  // The view model goes first, before the scanner it drives is killed and reset and the simulated
  // ports disappear.
  vm.reset();
  // The scanner is a process-wide singleton; stopping and resetting it keeps one test's pedals out
  // of the next.
  Updater::DeviceScanner::Instance()->killDemon();
  Updater::DeviceScanner::Instance()->reset();
  if (host_) host_->stop();
  host_.reset();
  if (HasFailure() && trace_) trace_->dump();
  trace_.reset();
  if (hadXdg_)
    setenv("XDG_DATA_HOME", savedXdg_.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  // Removal errors are ignored so a leftover file cannot fail a test that has already run.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

void ViewModelTestBed::startPedals(const std::vector<std::string>& pedals) {
  // Earlier configs are dropped, so a second call restarts with exactly the new list.
  configs_.clear();
  for (size_t i = 0; i < pedals.size(); ++i) {
    PedalSim::PedalConfig config;
    std::string why;
    // A pedal's index is its position in the list, which the index-taking helpers below rely on.
    ASSERT_TRUE(PedalSim::parsePedal(pedals[i], static_cast<int>(i), config, why)) << pedals[i] << ": " << why;
    configs_.push_back(config);
  }
  replugPedals();
}

void ViewModelTestBed::unplugPedals() {
  if (host_) host_->stop();
  host_.reset();
}

void ViewModelTestBed::replugPedals() {
  // The host is rebuilt from the stored configs, so a replug brings back the same pedals with the
  // same serials.
  host_ = std::make_unique<PedalSim::SimHost>(configs_, PedalSim::makeMidiTransport());
  std::string error;
  ASSERT_TRUE(host_->start(&error)) << error;
}

std::string ViewModelTestBed::firmware(const std::string& type, const std::string& version, uint32_t blocks,
                                       bool dsp) {
  PedalSim::Fw::FirmwareSpec spec;
  EXPECT_TRUE(PedalSim::findType(type, spec.type)) << type;
  EXPECT_TRUE(PedalSim::Version::parse(version, spec.version)) << version;
  // fromBoot is set exactly when the type does not program in user code.
  spec.fromBoot = !spec.type.programsInUserCode();
  spec.blocks = blocks;
  spec.dsp = dsp;
  const PedalSim::Fw::Firmware fw = PedalSim::Fw::build(spec);
  // The file name comes from the build, so the repository and the history see the name the build
  // chose.
  const std::string path = (root / "fw" / fw.fileName).string();
  std::string error;
  // EXPECT rather than ASSERT because the function returns a value; the path comes back even if
  // writing failed.
  EXPECT_TRUE(PedalSim::Fw::writeFile(path, fw.messages, &error)) << error;
  return path;
}

std::string ViewModelTestBed::loaderImage(int major, int minor) {
  const DfuEmu::LoaderVersion version{major, minor, false};
  const auto path = root / "fw" / DfuEmu::loaderImageName("Brenno", version);
  const std::vector<uint8_t> bytes = DfuEmu::loaderImageFile(version, 20000, 7);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr) << path;
  // On an open failure the expectation has already failed and the path is still returned.
  if (f) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return path.string();
}

std::filesystem::path ViewModelTestBed::publish(const std::vector<std::string>& files) {
  const auto repo = root / "repo";
  std::filesystem::create_directories(repo);
  const std::string url = "file://" + repo.string();
  std::vector<RepoPublisher::Published> done;
  std::string why;
  // Signed like the maker's repository, with a key this test trusts.
  RepoPublisher::Signing signing;
  signing.key = &velorin::test::testSecretKey();
  EXPECT_TRUE(RepoPublisher::publish(repo.string(), url, files, done, why, signing)) << why;
  // The matching public key goes under root/data, where XDG_DATA_HOME points, so the updater
  // accepts the signed index.
  velorin::test::trustTestKey(root / "data");
  // Made first: the repository takes the configured path when it is made.
  Updater::FirmwareRepository::Instance();
  Updater::Network::setServerPath(url);
  return repo;
}

Updater::CoreViewModel& ViewModelTestBed::makeViewModel() {
  // The setup is a fixture member declared before vm, so it outlives the view model that receives
  // its address.
  setup.isStandalone = true;
  vm = std::make_unique<Updater::CoreViewModel>(&setup);
  // The recorder is attached right after construction, so every callback from then on is captured.
  recorder.attach(*vm);
  return *vm;
}

std::string ViewModelTestBed::esnText(int index) const {
  // at() throws for an index beyond the started pedals.
  const MidiBytes& serial = configs_.at(static_cast<size_t>(index)).esn;
  // The hex text is what a scanner record's esn holds as characters, so it compares directly with
  // those records.
  return HexString::make_hex_string(serial.begin(), serial.end(), true, false);
}

void ViewModelTestBed::select(int index) {
  const std::string esn = esnText(index);
  // at stays -1 until the pedal is listed; if the wait times out, connectToDevice receives -1.
  int at = -1;
  waitFor(
      [&] {
        const auto devices = vm->getDevices();
        for (size_t i = 0; i < devices.size(); ++i) {
          // Each listed entry is read back through the scanner to get its serial.
          const auto d = Updater::DeviceScanner::Instance()->readDevice(devices[i]);
          // Serials are distinct within a test, so at most one entry matches.
          if (std::string(d.esn.begin(), d.esn.end()) == esn) at = static_cast<int>(i);
        }
        return at >= 0;
      },
      std::chrono::seconds(30), "pedal " + esn + " in the view model's list");
  // Selection goes through the view model, as a click in a front end's list would.
  vm->connectToDevice(at);
}

void ViewModelTestBed::waitSelectedWithAnswer(int index) {
  const std::string esn = esnText(index);
  waitFor(
      [&] {
        const auto selected = vm->getSelectedDevice();
        // Both a selection and the device-info screen are needed; a nonzero version state is taken
        // as the repository's answer.
        if (!selected || vm->getState() != Updater::DeviceInfoState) return false;
        const auto d = Updater::DeviceScanner::Instance()->readDevice(selected);
        return std::string(d.esn.begin(), d.esn.end()) == esn && vm->getVersionState() != 0;
      },
      std::chrono::seconds(60), "pedal " + esn + " selected with the repository's answer");
}

void ViewModelTestBed::waitUpdateEnd(std::chrono::seconds limit) {
  waitFor([&] { return !vm->isUpdateRunning(); }, limit, "the end of the update flow");
}

PedalSim::PedalConfig ViewModelTestBed::pedalNow(int index) {
  PedalSim::PedalConfig c;
  // The config is copied out inside the lambda so it can be inspected after the host call returns.
  host_->withPedal(index, [&c](PedalSim::PedalEngine& e) { c = e.config(); });
  return c;
}

std::string ViewModelTestBed::userVersion(int index) {
  std::string out;
  // The engine's version characters become text such as "1.30".
  host_->withPedal(index, [&out](PedalSim::PedalEngine& e) { out = PedalSim::Version::fromChars(e.userVersion()).toString(); });
  return out;
}

PedalSim::Mode ViewModelTestBed::modeNow(int index) {
  // User is only the starting value, kept if the lambda does not run.
  PedalSim::Mode mode = PedalSim::Mode::User;
  host_->withPedal(index, [&mode](PedalSim::PedalEngine& e) { mode = e.mode(); });
  return mode;
}

uint64_t ViewModelTestBed::firmwareMessages(int index) {
  uint64_t out = 0;
  host_->withPedal(index, [&out](PedalSim::PedalEngine& e) { out = e.firmwareMessages(); });
  return out;
}

void ViewModelTestBed::withPedal(int index, const std::function<void(PedalSim::PedalEngine&)>& fn) {
  // Unlike the read helpers above, this one wakes the host afterwards, since fn may change the
  // pedal.
  host_->withPedal(index, fn);
  host_->wake();
}

}  // namespace viewmodel_test
