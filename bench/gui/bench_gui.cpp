// The desktop application against the pedal simulator on a private JACK
// server, measured from outside as a user's machine would see it:
//
// 1. Start-up: from starting velorin-update-gui to its trace line saying the
//    first pedal is on screen (splash, scanner, identification and the
//    repository's answer included). Median of the rounds.
// 2. Memory: the resident set of the idle application with three pedals.
// 3. CPU per minute of the idle application with three pedals (one shown),
//    and on the search screen with no pedal, where the gears turn.
//
// On the display in $DISPLAY when there is one, else on Qt's offscreen
// platform. Run by hand: bench_gui [idle-seconds] [rounds]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchLine.h"
#include "SimBench.h"
#include "Firmware.h"
#include "JackServer.h"
#include "PedalConfig.h"
#include "Publisher.h"
#include "SimHost.h"
#include "Transport.h"

extern char** environ;

namespace {

using velorin::bench::median;
using velorin::bench::pedal;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The application as a child process whose standard output is read line by
// line; notes when a line starting with the awaited text arrives.
class App {
 public:
  App() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char program[] = VELORIN_GUI_PATH;
    char* argv[] = {program, nullptr};
    started_ = Clock::now();
    if (posix_spawn(&pid_, program, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string line;
      char c;
      while (read(fd, &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        if (std::getenv("VELORIN_BENCH_VERBOSE")) std::fprintf(stderr, "app: %s\n", line.c_str());
        if (line.rfind("Pedal shown: ", 0) == 0 && !shown_.load()) {
          shownAfter_ = std::chrono::duration<double>(Clock::now() - started_).count();
          shown_.store(true);
        }
        line.clear();
      }
      close(fd);
    });
  }
  ~App() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  bool running() const { return pid_ > 0 && kill(pid_, 0) == 0; }
  // Seconds from the start to the first pedal on screen; nothing after limit.
  std::optional<double> firstPedal(std::chrono::seconds limit) const {
    const auto end = Clock::now() + limit;
    while (!shown_.load()) {
      if (Clock::now() > end || !running()) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    return shownAfter_;
  }
  // User and system CPU seconds of the process so far.
  double cpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  double residentMegabytes() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
  }
  double cpuPerMinute(int seconds) const {
    const double before = cpuSeconds();
    const auto begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    return (cpuSeconds() - before) * 60.0 / elapsed;
  }

 private:
  pid_t pid_ = -1;
  Clock::time_point started_;
  std::thread reader_;
  std::atomic<bool> shown_{false};
  double shownAfter_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int idleSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  std::string error;
  std::optional<velorin::test::JackServer> server = velorin::test::JackServer::start(getpid(), 1800, &error, 256);
  if (!server) {
    std::fprintf(stderr, "cannot start a JACK server: %s\n", error.c_str());
    return 1;
  }
  velorin::test::exportJackEnvironment(server->name());
  const bool display = std::getenv("DISPLAY") && *std::getenv("DISPLAY");
  if (!display) setenv("QT_QPA_PLATFORM", "offscreen", 1);

  char pattern[] = "/tmp/velorin-bench-gui-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::filesystem::path root = pattern;
  std::filesystem::create_directories(root / "fw");
  std::filesystem::create_directories(root / "repo");
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);  // the one-copy lock of its own

  const std::vector<PedalSim::PedalConfig> pedals = {
      pedal("type=Kesmet version=1.25 dsp=1.25 esn=10111213141516", 0),
      pedal("type=\"Ros Mund\" version=2.05 esn=20212223242526", 1),
      pedal("type=Quenda version=1.20 esn=30313233343536", 2)};
  PedalSim::Fw::FirmwareSpec spec;
  spec.type = pedals[0].type;
  spec.version = {1, 30, false};
  spec.blocks = 12;
  const PedalSim::Fw::Firmware fw = PedalSim::Fw::build(spec);
  const std::string file = (root / "fw" / fw.fileName).string();
  std::vector<RepoPublisher::Published> published;
  const std::string url = "file://" + (root / "repo").string();
  if (!PedalSim::Fw::writeFile(file, fw.messages, &error) ||
      !RepoPublisher::publish((root / "repo").string(), url, {file}, published, error)) {
    std::fprintf(stderr, "cannot publish the firmware: %s\n", error.c_str());
    return 1;
  }
  setenv("VELORIN_REPOSITORY", url.c_str(), 1);

  int status = 0;
  {
    // The gears: no pedal at all.
    App app;
    std::this_thread::sleep_for(5s);  // past the splash
    if (!app.running()) {
      std::fprintf(stderr, "the application did not start\n");
      return 1;
    }
    const double gears = app.cpuPerMinute(idleSeconds);
    velorin::bench::Line("gui.idle.searching.cpu", gears, "cpu-s/min").print();
  }
  {
    PedalSim::SimHost host(pedals, PedalSim::makeMidiTransport());
    if (!host.start(&error)) {
      std::fprintf(stderr, "cannot start the simulator: %s\n", error.c_str());
      return 1;
    }
    std::vector<double> starts;
    for (int round = 0; round < rounds; ++round) {
      App app;
      const std::optional<double> shown = app.firstPedal(120s);
      if (!shown) {
        std::fprintf(stderr, "round %d: no pedal on screen within 120 s%s\n", round + 1,
                     app.running() ? "" : " (the application ended)");
        status = 1;
        break;
      }
      std::fprintf(stderr, "round %d: first pedal on screen after %.2f s\n", round + 1, *shown);
      starts.push_back(*shown);
      if (round + 1 == rounds) {
        std::this_thread::sleep_for(5s);  // the list and the versions settle
        const double cpu = app.cpuPerMinute(idleSeconds);
        velorin::bench::Line("gui.idle.three-pedals.cpu", cpu, "cpu-s/min").print();
        velorin::bench::Line("gui.idle.rss", app.residentMegabytes(), "MB").print();
      }
    }
    if (!starts.empty()) {
      velorin::bench::Line("gui.start-to-first-pedal", median(starts), "s")
          .with("rounds", static_cast<double>(starts.size()))
          .with("splash", 2.0)
          .print();
    }
  }
  std::filesystem::remove_all(root);
  return status;
}
