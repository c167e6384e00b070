// Figures of the device scanner, on private JACK servers (dummy driver):
//
// 1. Discovery latency (256-frame periods): the time from a pedal's ports
//    appearing to the first doScan(1) that lists it, with doScan called back
//    to back as the view model's thread does. A pedal is listed from its
//    second serial-number reply, so the floor is two scanner cycles; the cycle
//    time is measured with that pedal present. Median over the runs (default 20).
// 2. Idle cost at 32-, 256- and 1024-frame periods: the CPU time of this
//    process while it keeps scanning three pedals simulated by a separate
//    process, over a window (default 20 s) scaled to one minute, split into
//    the daemon thread's own cycle and the MIDI threads (the JACK client
//    that the updater's ports share, which runs every period and delivers
//    the replies).
//    The same window with the scanner paused (ports open, nothing sent) shows
//    what the JACK clients cost by themselves. The JACK server's own CPU is
//    given beside it; it is not the updater's.
// 3. Memory: the resident set of this process while it scans the three
//    pedals, and the peak resident set of `velorin-update list` run against
//    them.
//
// Run by hand: bench_scanner [runs] [idle-seconds] [periods, e.g. 32,256,1024]
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchLine.h"
#include "JackServer.h"
#include "PedalConfig.h"
#include "SimHost.h"
#include "Transport.h"
#include "discovery/DeviceScanner.h"
#include "support/Trace.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double clockSeconds(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The CPU clock of one thread of this process by its kernel id (what
// pthread_getcpuclockid gives for a pthread_t, which we do not have for
// threads that libraries start).
clockid_t threadClock(pid_t tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6); }

// CPU seconds of the first thread of this process named `name`. A thread
// takes the name of the thread that starts it, so the JACK client threads
// that libjack starts while the daemon opens ports carry the daemon's name
// too; the daemon itself is the oldest of them (the lowest kernel id).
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

double processCpu(pid_t pid) {
  clockid_t clock{};
  if (pid <= 0 || clock_getcpuclockid(pid, &clock) != 0) return 0;
  return clockSeconds(clock);
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

bool listed(Updater::DeviceScanner& scanner, const std::string& esn) {
  for (const auto& device : scanner.doScan(1)) {
    if (std::string(device->esn.begin(), device->esn.end()) == esn) return true;
  }
  return false;
}

// Mean cycle time over a few cycles, in ms.
double cycleMs(Updater::DeviceScanner& scanner, int cycles) {
  const int32_t first = scanner.cycleNumber();
  while (scanner.cycleNumber() == first) std::this_thread::sleep_for(1ms);
  const auto start = Clock::now();
  const int32_t from = scanner.cycleNumber();
  while (scanner.cycleNumber() < from + cycles) std::this_thread::sleep_for(1ms);
  return msSince(start) / cycles;
}

// Waits until the scanner has settled after ports changed: no bus reset and
// two whole cycles since.
void settle(Updater::DeviceScanner& scanner) {
  while (scanner.isBusOnReset()) std::this_thread::sleep_for(5ms);
  const int32_t from = scanner.cycleNumber();
  while (scanner.cycleNumber() < from + 2) std::this_thread::sleep_for(5ms);
}

int discoveryLatency(int runs) {
  Updater::DeviceScanner scanner;
  scanner.startDemon();
  std::vector<double> latencies;
  std::vector<double> cycles;
  for (int run = 0; run < runs; ++run) {
    char esn[24];
    std::snprintf(esn, sizeof esn, "0102030405%04d", run % 10000);
    PedalSim::PedalConfig config;
    std::string error;
    if (!PedalSim::parsePedal(std::string("type=Yelto esn=") + esn, 0, config, error)) {
      std::fprintf(stderr, "bad pedal: %s\n", error.c_str());
      return 1;
    }
    settle(scanner);
    // Start at a random point of the scanner's cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 700));
    auto host = std::make_unique<PedalSim::SimHost>(std::vector<PedalSim::PedalConfig>{config},
                                                    PedalSim::makeMidiTransport());
    if (!host->start(&error)) {
      std::fprintf(stderr, "cannot start the pedal: %s\n", error.c_str());
      return 1;
    }
    const auto appeared = Clock::now();
    while (!listed(scanner, esn)) {
      if (msSince(appeared) > 30000) {
        std::fprintf(stderr, "run %d: pedal not listed within 30 s\n", run);
        return 1;
      }
    }
    latencies.push_back(msSince(appeared));
    cycles.push_back(cycleMs(scanner, 3));
    host->stop();
    host.reset();
  }
  scanner.killDemon();
  std::sort(latencies.begin(), latencies.end());
  std::sort(cycles.begin(), cycles.end());
  const double typical = latencies[latencies.size() / 2];
  const double cycle = cycles[cycles.size() / 2];
  std::fprintf(stderr, "discovery: ports appear -> first listed by doScan(1), %d runs (Yelto on own ports)\n", runs);
  std::fprintf(stderr, "  median %.0f ms   min %.0f ms   max %.0f ms\n", typical, latencies.front(), latencies.back());
  std::fprintf(stderr, "  scanner cycle with the pedal present: %.0f ms (median); floor of two cycles %.0f ms\n",
               cycle, 2 * cycle);
  std::fprintf(stderr, "  median / floor = %.2f\n", typical / (2 * cycle));
  // A time: the ratio is floor / value, 1 at the floor.
  velorin::bench::Line{"scanner.discovery", typical, "ms"}.with("floor", 2 * cycle).with("ratio", 2 * cycle / typical).print();
  return 0;
}

pid_t spawnSimulator() {
  std::vector<std::string> argv = {VELORIN_PEDAL_SIM_PATH,
                                   "--pedal", "type=Kesmet esn=11111111111111",
                                   "--pedal", "type=Yelto esn=22222222222222",
                                   "--pedal", "type=Brenno esn=33333333333333"};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t sim = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", 0, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", 1, 0);
  const int spawned = posix_spawn(&sim, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    return -1;
  }
  return sim;
}

// Peak resident set of `velorin-update list` run against the pedals, in KiB.
long listPeakKiB() {
  std::vector<std::string> argv = {VELORIN_UPDATE_PATH, "list"};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t child = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", 1, 0);
  const int spawned = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 0;
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return usage.ru_maxrss;
}

struct Window {
  double wall = 0, cpu = 0, daemon = 0, server = 0;
  double perMinute(double seconds) const { return wall > 0 ? seconds * 60 / wall : 0; }
};

Window measure(int seconds, pid_t jackd) {
  Window w;
  const double cpu = cpuSeconds();
  const double daemon = threadCpu(Updater::DeviceScanner::kThreadName);
  const double server = processCpu(jackd);
  const auto wall = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  w.cpu = cpuSeconds() - cpu;
  w.daemon = threadCpu(Updater::DeviceScanner::kThreadName) - daemon;
  w.server = processCpu(jackd) - server;
  w.wall = msSince(wall) / 1000;
  return w;
}

int idleCost(int seconds, int periodFrames, pid_t jackd, bool withMemory) {
  // The pedals live in their own process, so that only the scanner's side
  // is counted here.
  const pid_t sim = spawnSimulator();
  if (sim < 0) return 1;
  int status = 0;
  {
    Updater::DeviceScanner scanner;
    scanner.startDemon();
    const auto start = Clock::now();
    while (scanner.doScan(1).size() < 3 && msSince(start) < 30000) {
    }
    if (scanner.doScan(1).size() != 3) {
      std::fprintf(stderr, "the three pedals were not listed\n");
      status = 1;
    } else {
      const double cycle = cycleMs(scanner, 3);
      const Window scanning = measure(seconds, jackd);
      const long rss = statusKiB("VmRSS");
      scanner.pause();
      // Let the cycle under way end before the quiet window starts; a daemon
      // that was sleeping between cycles stops at the pause gate and ends
      // none, hence the bound.
      const int32_t from = scanner.cycleNumber();
      const auto settled = Clock::now() + 5s;
      while (scanner.cycleNumber() == from && Clock::now() < settled) std::this_thread::sleep_for(5ms);
      const Window paused = measure(std::max(1, seconds / 2), jackd);
      scanner.resume();

      const double total = scanning.perMinute(scanning.cpu);
      const double daemon = scanning.perMinute(scanning.daemon);
      const double midi = total - daemon;
      const double quiet = paused.perMinute(paused.cpu);
      std::fprintf(stderr, "idle scanning, three pedals (Kesmet, Yelto, Brenno) in another process, %d-frame periods:\n",
                   periodFrames);
      std::fprintf(stderr, "  %.3f s CPU in %.1f s -> %.3f s CPU per minute (%.2f %% of one core); cycle %.0f ms\n",
                   scanning.cpu, scanning.wall, total, scanning.cpu * 100 / scanning.wall, cycle);
      std::fprintf(stderr, "  daemon thread %.3f s/min; MIDI threads (JACK clients, replies) %.3f s/min\n", daemon,
                   midi);
      std::fprintf(stderr, "  paused (ports open, nothing sent): %.3f s/min; JACK server %.3f s/min\n", quiet,
                   scanning.perMinute(scanning.server));
      velorin::bench::Line{"scanner.idle.p" + std::to_string(periodFrames), total, "cpu-s/min"}
          .with("daemon", daemon)
          .with("midi_threads", midi)
          .with("paused", quiet)
          .with("jackd", scanning.perMinute(scanning.server))
          .with("cycle_ms", cycle)
          .print();
      if (withMemory) {
        std::fprintf(stderr, "  resident set while scanning: %ld KiB (peak %ld KiB)\n", rss, statusKiB("VmHWM"));
        velorin::bench::Line{"scanner.rss", static_cast<double>(rss), "KiB"}.print();
        const long list = listPeakKiB();
        std::fprintf(stderr, "  velorin-update list: peak resident set %ld KiB\n", list);
        if (list > 0) velorin::bench::Line{"list.peak_rss", static_cast<double>(list), "KiB"}.print();
        else status = 1;
      }
    }
    scanner.killDemon();
  }
  kill(sim, SIGTERM);
  waitpid(sim, nullptr, 0);
  return status;
}

std::vector<int> parsePeriods(const char* text) {
  std::vector<int> periods;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (const int p = std::atoi(item.c_str()); p >= 16) periods.push_back(p);
  }
  return periods;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(0, std::atoi(argv[1])) : 20;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const std::vector<int> periods = parsePeriods(argc > 3 ? argv[3] : "32,256,1024");
  // One trace line per MIDI message would measure the terminal.
  Trace::setSink({});
  std::srand(12345);
  int status = 0;
  auto withServer = [&](int periodFrames, auto&& body) {
    std::string error;
    std::optional<velorin::test::JackServer> server =
        velorin::test::JackServer::start(getpid(), 900, &error, periodFrames);
    if (!server) {
      std::fprintf(stderr, "cannot start a JACK server: %s\n", error.c_str());
      return 1;
    }
    velorin::test::exportJackEnvironment(server->name());
    const int result = body(velorin::test::JackServer::jackdOf(server->watchdogPid()));
    server->stop();
    return result;
  };
  if (runs > 0) status = withServer(256, [&](pid_t) { return discoveryLatency(runs); });
  for (size_t i = 0; i < periods.size() && status == 0; ++i) {
    std::fprintf(stderr, "\n");
    status = withServer(periods[i], [&](pid_t jackd) { return idleCost(seconds, periods[i], jackd, i + 1 == periods.size()); });
  }
  Trace::resetSink();
  return status;
}
