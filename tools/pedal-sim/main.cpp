// velorin-pedal-sim: simulated pedals on MIDI ports, for tests, benchmarks and
// demonstrations without hardware.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PedalDfuLink.h"
#include "protocol/DeviceTypes.h"
#include "SimHost.h"

namespace {

// Prints the option summary, to stdout for help and to stderr after a bad argument.
void usage(std::FILE* to) {
  std::fputs(
      "usage: velorin-pedal-sim [--scenario FILE] [--pedal \"type=1702 version=1.25 ...\"]... [options]\n"
      "  --scenario FILE   pedals, one per line (see README.md)\n"
      "  --pedal TEXT      one more pedal, in the same key=value form\n"
      "  --log FILE        JSON-lines event log; - for standard output\n"
      "  --list-types      print the pedal types and exit\n"
      "  --usb             put the DFU loader of each 1304 pedal on an emulated USB bus\n"
      "                    while it runs it; prints {\"event\":\"usb\",\"umockdev_dir\":...}:\n"
      "                    run velorin-update with LD_PRELOAD=libumockdev-preload.so.0 and\n"
      "                    UMOCKDEV_DIR set to it\n"
      "Standard input: \"summary\" prints each pedal's state, \"quit\" stops.\n"
      "SIGUSR1 prints the summary; SIGINT and SIGTERM stop (with a summary).\n"
      "Ports are made on the MIDI back end named by VELORIN_MIDI_API (alsa, jack, ...).\n",
      to);
}

// The flush makes each summary visible at once to a program reading stdout through a pipe.
void printSummary(PedalSim::SimHost& host) {
  for (const std::string& line : host.summary()) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

// Reads pedals and options, blocks the stop and summary signals, starts the host and optionally
// one emulated USB loader, prints a ready event per port pair, then waits on a signal descriptor
// and stdin until told to stop. Exits 2 for a bad command line or no pedals, 1 when the log,
// signalfd or host start fails, and 0 after a normal stop.
int main(int argc, char** argv) {
  std::vector<PedalSim::PedalConfig> pedals;
  std::string logPath;
  bool usb = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Options that need a value only match when one follows; otherwise they drop to the "unknown
    // or incomplete argument" branch.
    const bool hasValue = i + 1 < argc;
    std::string error;
    if (a == "--scenario" && hasValue) {
      if (!PedalSim::loadScenario(argv[++i], pedals, error)) {
        std::fprintf(stderr, "velorin-pedal-sim: %s\n", error.c_str());
        return 2;
      }
    } else if (a == "--pedal" && hasValue) {
      PedalSim::PedalConfig c;
      // The current pedal count is passed as the index, so pedals from --pedal and --scenario are
      // numbered in command-line order.
      if (!PedalSim::parsePedal(argv[++i], static_cast<int>(pedals.size()), c, error)) {
        std::fprintf(stderr, "velorin-pedal-sim: --pedal: %s\n", error.c_str());
        return 2;
      }
      pedals.push_back(std::move(c));
    } else if (a == "--usb") {
      usb = true;
    } else if (a == "--log" && hasValue) {
      logPath = argv[++i];
    } else if (a == "--list-types") {
      // Lists the catalogue and exits 0, even after other options were read. Types whose
      // boot-control protocol keeps ports across restarts show their user out port as the boot
      // port.
      for (const auto& [code, type] : VX::DeviceTypes::fidpidToTypeTable()) {
        PedalSim::TypeTraits t;
        PedalSim::findType(static_cast<uint16_t>(code), t);
        std::printf("%04X  %-9s boot %02X%02X  port \"%s\" / boot port \"%s\"\n", code, t.name().c_str(), t.family(),
                    t.bootPid(), t.userOutPortName().c_str(),
                    t.isVentrix() ? t.userOutPortName().c_str() : t.bootPortName().c_str());
      }
      return 0;
    } else if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "velorin-pedal-sim: unknown or incomplete argument %s\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (pedals.empty()) {
    std::fprintf(stderr, "velorin-pedal-sim: no pedals (use --pedal or --scenario)\n");
    return 2;
  }

  // With "-" the log shares stdout with the event lines; each log line is flushed so readers see
  // it at once.
  std::FILE* log = nullptr;
  if (logPath == "-") {
    log = stdout;
  } else if (!logPath.empty()) {
    log = std::fopen(logPath.c_str(), "w");
    if (!log) {
      std::fprintf(stderr, "velorin-pedal-sim: cannot write %s: %s\n", logPath.c_str(), std::strerror(errno));
      return 1;
    }
  }

  // Signals are taken through a descriptor; block them before any thread
  // (ours or the MIDI service's) starts, so that all threads inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // SIGINT, SIGTERM and SIGUSR1 now arrive only as records on this descriptor, read by the loop
  // below.
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) {
    std::fprintf(stderr, "velorin-pedal-sim: signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  // Without a log the sink stays an empty function.
  PedalSim::SimHost::EventSink sink;
  if (log) {
    sink = [log](const std::string& line) {
      std::fprintf(log, "%s\n", line.c_str());
      std::fflush(log);
    };
  }
  PedalSim::SimHost host(std::move(pedals), PedalSim::makeMidiTransport(), sink);
  std::string error;
  if (!host.start(&error)) {
    std::fprintf(stderr, "velorin-pedal-sim: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::unique_ptr<DfuEmu::PedalDfuLink>> loaders;
  if (usb) {
    // The callback runs inside withPedal and only reads the type, so the decision is made outside
    // the pedal's engine.
    for (size_t i = 0; i < host.pedalCount(); ++i) {
      bool dfuPedal = false;
      host.withPedal(static_cast<int>(i), [&dfuPedal](PedalSim::PedalEngine& e) { dfuPedal = VX::DeviceTypes::takesDfuImage(e.config().type.fidpid); });
      // One emulated bus per process: the loader of the first pedal that has one.
      if (dfuPedal && loaders.empty()) loaders.push_back(std::make_unique<DfuEmu::PedalDfuLink>(host, static_cast<int>(i)));
    }
    // Printed only when some pedal got a loader; a test harness reads this directory to set
    // UMOCKDEV_DIR.
    if (!loaders.empty()) std::printf("{\"event\":\"usb\",\"umockdev_dir\":\"%s\"}\n", loaders.front()->umockdevDir().c_str());
  }
  // One ready event per open port pair, with the number of pedals behind it.
  for (const auto& p : host.openPorts()) {
    std::printf("{\"event\":\"ready\",\"in\":\"%s\",\"out\":\"%s\",\"pedals\":%zu}\n", p.in.c_str(), p.out.c_str(),
                p.pedals.size());
  }
  std::fflush(stdout);

  bool stdinOpen = true;
  std::string pending;
  bool running = true;
  while (running) {
    // After stdin closes it asks for no events, and the count passed to poll drops to 1, so only
    // the signal descriptor is watched.
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {STDIN_FILENO, static_cast<short>(stdinOpen ? POLLIN : 0), 0}};
    // A timeout of -1 waits indefinitely; EINTR retries, any other poll error ends the loop and
    // goes to shutdown.
    if (poll(fds, stdinOpen ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      // A short read of the signal record is ignored and the loop waits again.
      if (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGUSR1) {
          printSummary(host);
        } else {
          // SIGINT or SIGTERM; the summary is printed after shutdown.
          running = false;
        }
      }
    }
    // POLLHUP is included so that the end of input is read as 0 bytes and stdin is dropped,
    // instead of poll reporting it forever.
    if (stdinOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
      char buffer[256];
      const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      if (got <= 0) {
        stdinOpen = false;  // keep running until a signal
        continue;
      }
      // Input may split a command across reads; text without a newline waits in pending. For
      // example, "summ" then "ary\nquit\n" runs summary and quit in one pass.
      pending.append(buffer, static_cast<size_t>(got));
      size_t eol;
      while ((eol = pending.find('\n')) != std::string::npos) {
        const std::string command = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (command == "summary") {
          printSummary(host);
        } else if (command == "quit") {
          running = false;
        } else if (!command.empty()) {
          std::fprintf(stderr, "velorin-pedal-sim: commands are \"summary\" and \"quit\"\n");
        }
      }
    }
  }
  // The loaders are destroyed first because each was built on host; the final summary is taken
  // after stop.
  loaders.clear();
  host.stop();
  printSummary(host);
  close(signalFd);
  // Only a file opened here is closed; stdout used as the log stays open.
  if (log && log != stdout) std::fclose(log);
  return 0;
}
