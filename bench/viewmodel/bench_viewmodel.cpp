// The core view model against the pedal simulator answering at once, on a
// private JACK server (dummy driver, 32-frame periods at 48 kHz):
//
// 1. Idle cost: the CPU time of the view model's scanner thread per minute
//    while three pedals are connected and one is selected (the daemon's
//    thread beside it, for comparison).
// 2. One update to the latest version (2,000 firmware messages) from
//    performUpdateToLatestVersion to UpdateResultOk, split by the progress
//    texts into programming (first "Programming" to "Programming 100%"), the
//    fixed waits on that path (the programmer's pause after each file) and
//    the mode switches (the rest: into boot code, back, and finding the pedal
//    after each restart); next to it the same file through the Programmer
//    alone into a pedal already in its boot code.
//
// Medians of the rounds. Run by hand: bench_viewmodel [idle-seconds] [rounds]
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchLine.h"
#include "SimBench.h"
#include "viewmodel/CoreViewModel.h"
#include "Firmware.h"
#include "JackServer.h"
#include "PedalConfig.h"
#include "Publisher.h"
#include "SimHost.h"
#include "Transport.h"
#include "discovery/DeviceInfo.h"
#include "discovery/DeviceScanner.h"
#include "repository/FirmwareRepository.h"
#include "repository/Network.h"
#include "programming/Programmer.h"
#include "support/Trace.h"

namespace {

using velorin::bench::median;
using velorin::bench::pedal;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr int kPeriodFrames = 32;
constexpr int kMessages = 2000;  // begin, erase, data blocks, file check
constexpr const char* kUpdatedEsn = "10111213141516";
constexpr const char* kBootEsn = "01020304050607";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double clockSeconds(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The CPU clock of a thread of this process by its kernel id.
clockid_t threadClock(pid_t tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6); }

// CPU seconds of the oldest thread of this process with this name. A thread
// takes the name of the thread that starts it, so JACK client threads that
// libjack starts from the daemon carry its name too; the thread itself is the
// oldest of them (the lowest kernel id).
double threadCpu(const std::string& name) {
  pid_t first = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string threadName;
    std::getline(comm, threadName);
    const pid_t tid = std::atoi(entry->d_name);
    if (threadName == name && (first == 0 || tid < first)) first = tid;
  }
  closedir(dir);
  return first > 0 ? clockSeconds(threadClock(first)) : 0;
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// When the view model said what, during one update.
struct Marks {
  std::mutex mutex;
  std::optional<Clock::time_point> firstProgramming, programmed, resultOk, deviceInfo;  // guarded by mutex
  bool failed = false;                                                                // guarded by mutex

  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    firstProgramming.reset();
    programmed.reset();
    resultOk.reset();
    deviceInfo.reset();
    failed = false;
  }
};

std::string esnOf(const std::shared_ptr<Updater::DeviceInfo>& device) {
  const Updater::DeviceInfo d = Updater::DeviceScanner::Instance()->readDevice(device);
  return {d.esn.begin(), d.esn.end()};
}

int indexOf(Updater::CoreViewModel& vm, const std::string& esn) {
  const auto devices = vm.getDevices();
  for (size_t i = 0; i < devices.size(); ++i)
    if (esnOf(devices[i]) == esn) return static_cast<int>(i);
  return -1;
}

std::string writeFirmware(const std::filesystem::path& folder, const PedalSim::TypeTraits& type, bool dsp,
                          uint32_t blocks, std::string* error) {
  PedalSim::Fw::FirmwareSpec spec;
  spec.type = type;
  spec.version = {1, 30, false};
  spec.dsp = dsp;
  spec.fromBoot = true;
  spec.blocks = blocks;
  const PedalSim::Fw::Firmware fw = PedalSim::Fw::build(spec);
  const std::string path = (folder / fw.fileName).string();
  if (!PedalSim::Fw::writeFile(path, fw.messages, error)) return {};
  return path;
}

// 1. The idle view model with three pedals; returns its scanner thread's CPU
// seconds per minute, or a negative figure when it could not be measured.
void idleCost(Updater::CoreViewModel& vm, int idleSeconds) {
  if (!waitUntil([&] { return vm.getState() == Updater::DeviceInfoState && vm.getVersionState() != 0 &&
                              vm.getDevices().size() == 3; },
                 60s)) {
    std::fprintf(stderr, "idle: the three pedals were not listed with one selected\n");
    return;
  }
  const double vmBefore = threadCpu(Updater::CoreViewModel::kScannerThreadName);
  const double daemonBefore = threadCpu(Updater::DeviceScanner::kThreadName);
  const auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const double elapsed = seconds(Clock::now() - begin);
  const double vmPerMinute = (threadCpu(Updater::CoreViewModel::kScannerThreadName) - vmBefore) * 60.0 / elapsed;
  const double daemonPerMinute = (threadCpu(Updater::DeviceScanner::kThreadName) - daemonBefore) * 60.0 / elapsed;
  std::fprintf(stderr, "idle %.0f s, three pedals: view-model scanner thread %.1f ms CPU per minute, daemon %.1f ms\n",
               elapsed, vmPerMinute * 1000, daemonPerMinute * 1000);
  velorin::bench::Line{"viewmodel.idle_scanner_cpu", vmPerMinute * 1000, "ms/min"}
      .with("daemon_ms_per_min", daemonPerMinute * 1000)
      .with("seconds", elapsed)
      .print();
}

}  // namespace

int main(int argc, char** argv) {
  const int idleSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  std::string error;
  std::optional<velorin::test::JackServer> server =
      velorin::test::JackServer::start(getpid(), 900, &error, kPeriodFrames);
  if (!server) {
    std::fprintf(stderr, "cannot start a JACK server: %s\n", error.c_str());
    return 1;
  }
  velorin::test::exportJackEnvironment(server->name());
  // One trace line per message would measure the terminal, not the update.
  Trace::setSink({});

  char pattern[] = "/tmp/velorin-bench-vm-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::filesystem::path root = pattern;
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  std::filesystem::create_directories(root / "fw");
  std::filesystem::create_directories(root / "repo");

  const PedalSim::PedalConfig kesmet = pedal(std::string("type=Kesmet version=1.25 dsp=1.30 esn=") + kUpdatedEsn, 0);
  const std::string file = writeFirmware(root / "fw", kesmet.type, false, kMessages - 3, &error);
  std::vector<RepoPublisher::Published> published;
  const std::string url = "file://" + (root / "repo").string();
  if (file.empty() || !RepoPublisher::publish((root / "repo").string(), url, {file}, published, error)) {
    std::fprintf(stderr, "cannot publish the firmware: %s\n", error.c_str());
    return 1;
  }
  Updater::FirmwareRepository::Instance();
  Updater::Network::setServerPath(url);

  int status = 0;
  Marks marks;
  {
    PedalSim::SimHost host({kesmet, pedal("type=\"Ros Mund\" version=2.05 esn=20212223242526", 1),
                            pedal("type=Quenda version=1.20 esn=30313233343536", 2)},
                           PedalSim::makeMidiTransport());
    if (!host.start(&error)) {
      std::fprintf(stderr, "cannot start the simulator: %s\n", error.c_str());
      return 1;
    }
    Updater::UpdaterSetup setup;
    Updater::CoreViewModel vm(&setup);
    vm.registerModelCallback([](std::shared_ptr<Updater::DeviceInfo>) {});
    vm.registerStateCallback([&marks](Updater::ViewState state) {
      std::lock_guard<std::mutex> lock(marks.mutex);
      if (state == Updater::UpdateResultOk && !marks.resultOk) marks.resultOk = Clock::now();
      if (state == Updater::UpdateResultFailed) marks.failed = true;
      if (state == Updater::DeviceInfoState && marks.resultOk && !marks.deviceInfo) marks.deviceInfo = Clock::now();
    });
    vm.registerUpdateCallback([&marks](std::string text, float) {
      std::lock_guard<std::mutex> lock(marks.mutex);
      if (text.rfind("Programming", 0) == 0 && !marks.firstProgramming) marks.firstProgramming = Clock::now();
      if (text == "Programming 100%") marks.programmed = Clock::now();
    });

    idleCost(vm, idleSeconds);

    std::vector<double> totals, programming, switches, held;
    const double fixed = Updater::Programmer::kBetweenFilesMs / 1000.0;  // one file
    for (int round = 0; round < rounds; ++round) {
      // After an update the list is published again by the scanner thread's
      // first pass, which may come after the flow has let go.
      int index = -1;
      waitUntil([&] { return (index = indexOf(vm, kUpdatedEsn)) >= 0; }, 60s);
      if (index >= 0) vm.connectToDevice(index);
      if (index < 0 || !waitUntil([&] { return vm.getSelectedDevice() && esnOf(vm.getSelectedDevice()) == kUpdatedEsn &&
                                               vm.getVersionState() == 1 && !vm.isUpdateRunning(); },
                                  60s)) {
        std::fprintf(stderr, "round %d: the pedal was not listed and selected again\n", round + 1);
        status = 1;
        break;
      }
      marks.reset();
      const auto begin = Clock::now();
      if (!vm.performUpdateToLatestVersion()) {
        std::fprintf(stderr, "update declined: %s\n", vm.lastFailure().text().c_str());
        break;
      }
      waitUntil([&] { return !vm.isUpdateRunning(); }, 300s);
      std::lock_guard<std::mutex> lock(marks.mutex);
      if (marks.failed || !marks.resultOk || !marks.firstProgramming || !marks.programmed) {
        std::fprintf(stderr, "round %d: the update did not succeed: %s\n", round + 1,
                     vm.lastOutcome().failure.text().c_str());
        status = 1;
        break;
      }
      const double total = seconds(*marks.resultOk - begin);
      const double programmed = seconds(*marks.programmed - *marks.firstProgramming);
      totals.push_back(total);
      programming.push_back(programmed);
      switches.push_back(total - programmed - fixed);
      if (marks.deviceInfo) held.push_back(seconds(*marks.deviceInfo - *marks.resultOk));
      std::fprintf(stderr,
                   "round %d: to UpdateResultOk %.3f s: programming %.3f s, mode switches %.3f s, fixed waits %.3f s; "
                   "then %.3f s to DeviceInfoState\n",
                   round + 1, total, programmed, total - programmed - fixed, fixed, held.empty() ? 0.0 : held.back());
    }
    if (!totals.empty()) {
      velorin::bench::Line{"viewmodel.update_to_result", median(totals), "s"}
          .with("programming_s", median(programming))
          .with("mode_switches_s", median(switches))
          .with("fixed_waits_s", fixed)
          .with("to_device_info_s", median(held))
          .with("messages", kMessages)
          .with("rounds", static_cast<double>(totals.size()))
          .print();
    } else {
      status = 1;
    }
    vm.close();
    host.stop();
  }

  // The same file through the Programmer alone, into a pedal in its boot
  // code.
  {
    const PedalSim::PedalConfig boot = pedal(std::string("type=Kesmet mode=boot esn=") + kBootEsn, 0);
    PedalSim::SimHost host({boot}, PedalSim::makeMidiTransport());
    if (!host.start(&error)) {
      std::fprintf(stderr, "cannot start the simulator: %s\n", error.c_str());
      return 1;
    }
    Updater::DeviceScanner& scanner = *Updater::DeviceScanner::Instance();
    scanner.reset();
    scanner.startDemon();
    const std::string esn(kBootEsn);
    std::shared_ptr<Updater::DeviceInfo> device = scanner.findDeviceByESN({esn.begin(), esn.end()}, 60);
    scanner.pause();
    // Let a cycle under way end: its replies would reach the programmer.
    const int32_t cycle = scanner.cycleNumber();
    const auto settled = Clock::now() + 3s;
    while (scanner.cycleNumber() == cycle && Clock::now() < settled) std::this_thread::sleep_for(5ms);
    std::vector<double> alone;
    if (device) {
      Updater::Programmer programmer;
      for (int round = 0; round < rounds; ++round) {
        const auto begin = Clock::now();
        if (!programmer.programDevice(device, {file})) break;
        alone.push_back(seconds(Clock::now() - begin) - Updater::Programmer::kBetweenFilesMs / 1000.0);
        std::fprintf(stderr, "round %d: programming alone %.3f s\n", round + 1, alone.back());
      }
    }
    if (!alone.empty()) {
      velorin::bench::Line{"viewmodel.programming_alone", median(alone), "s"}
          .with("messages", kMessages)
          .with("rounds", static_cast<double>(alone.size()))
          .print();
    } else {
      std::fprintf(stderr, "programming alone failed\n");
      status = 1;
    }
    scanner.killDemon();
    host.stop();
  }

  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  Trace::resetSink();
  server->stop();
  return status;
}
