#include "JackServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#ifndef VELORIN_JACK_SERVER_PATH
#error "VELORIN_JACK_SERVER_PATH must name the velorin_jack_server executable"
#endif
#ifndef VELORIN_JACK_STATE_FILE
#error "VELORIN_JACK_STATE_FILE must name the ctest run's server state file"
#endif

namespace velorin::test {
namespace {

using Clock = std::chrono::steady_clock;

// How long a server may take to accept clients; generous for sanitizer
// builds on a loaded machine.
constexpr int kStartTimeoutMs = 20000;
constexpr int kStopTimeoutMs = 6000;
// A test process's server never lives longer, whatever happens to the process.
constexpr int kMaxLifeSeconds = 1800;
// How long a health probe may take: opening a client and a few cycles take
// well under a second even in a sanitizer build on a loaded machine.
constexpr int kProbeTimeoutMs = 10000;

std::string uniqueName() {
  std::random_device device;
  std::ostringstream name;
  name << "velorin-test-" << getpid() << "-" << std::hex << (device() & 0xFFFFFFu);
  return name.str();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

pid_t JackServer::jackdOf(pid_t watchdog) {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text;
    std::getline(stat, text);
    // "pid (comm) state ppid ...": comm may hold blanks, so read after ')'.
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(text.substr(paren + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent == watchdog && text.find("(jackd)") != std::string::npos) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

bool JackServer::processRunning(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return true;
  return text[paren + 2] != 'Z';
}

bool JackServer::acceptsClients(const std::string& name) {
  // While a server is starting every probe fails; libjack would say so on
  // standard error each time.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
  });
  jack_status_t status{};
  const auto options = static_cast<jack_options_t>(JackNoStartServer | JackServerName);
  jack_client_t* client = jack_client_open("velorin-probe", options, &status, name.c_str());
  if (!client) return false;
  jack_client_close(client);
  return true;
}

int JackServer::probe(const std::string& name) {
  jack_set_error_function([](const char*) {});
  jack_set_info_function([](const char*) {});
  jack_status_t status{};
  const auto options = static_cast<jack_options_t>(JackNoStartServer | JackServerName);
  jack_client_t* client = jack_client_open("velorin-probe", options, &status, name.c_str());
  if (!client) return 2;
  static std::atomic<int> cycles{0};
  jack_set_process_callback(
      client,
      [](jack_nframes_t, void*) {
        cycles.fetch_add(1);
        return 0;
      },
      nullptr);
  if (jack_activate(client) != 0) {
    jack_client_close(client);
    return 3;
  }
  // A few cycles: the server runs its graph, not only its request thread.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (cycles.load() < 3 && Clock::now() < deadline) sleepMs(5);
  const bool cycling = cycles.load() >= 3;
  jack_client_close(client);
  return cycling ? 0 : 4;
}

bool JackServer::healthy(const std::string& name, int timeoutMs, std::string* why) {
  const std::string program = VELORIN_JACK_SERVER_PATH;
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("probe"),
                             const_cast<char*>(name.c_str()), nullptr};
  const pid_t pid = fork();
  if (pid < 0) {
    if (why) *why = "fork failed";
    return false;
  }
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      if (why) *why = "no answer within " + std::to_string(timeoutMs) + " ms";
      return false;
    }
    sleepMs(10);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (why) {
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    *why = code == 2   ? "it takes no clients"
           : code == 3 ? "a client cannot be activated"
           : code == 4 ? "its cycles stand still"
                       : "the probe failed (status " + std::to_string(status) + ")";
  }
  return false;
}

namespace {

// JACK servers that start or stop at the same moment trip over JACK's shared
// registry of servers; processes of this test bed take turns, through a lock
// file that every one of them knows.
class RegistryTurn {
 public:
  RegistryTurn() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/velorin-jack-registry.lock";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~RegistryTurn() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  RegistryTurn(const RegistryTurn&) = delete;
  RegistryTurn& operator=(const RegistryTurn&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

std::optional<JackServer> JackServer::start(pid_t owner, int maxSeconds, std::string* error,
                                            int periodFrames, const std::string& chosenName) {
  std::optional<RegistryTurn> turn;
  turn.emplace();
  const std::string name = chosenName.empty() ? uniqueName() : chosenName;
  const char* tmp = std::getenv("TMPDIR");
  const std::string log = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + ".log";

  // Everything the child needs is prepared before fork(): only exec-safe calls after.
  const std::string watchdog = VELORIN_JACK_SERVER_PATH;
  const std::string ownerText = std::to_string(owner);
  const std::string maxText = std::to_string(maxSeconds);
  const std::string periodText = std::to_string(periodFrames);
  std::vector<char*> argv = {const_cast<char*>(watchdog.c_str()), const_cast<char*>("serve"),
                             const_cast<char*>(name.c_str()),
                             const_cast<char*>(ownerText.c_str()),
                             const_cast<char*>(maxText.c_str()),
                             const_cast<char*>(periodText.c_str()), nullptr};

  const pid_t pid = fork();
  if (pid < 0) {
    if (error) *error = "fork failed";
    return std::nullopt;
  }
  if (pid == 0) {
    // Own session and process group: the watchdog and jackd can be killed
    // as one group, and a terminal's Ctrl-C reaches the owner, who then stops them.
    setsid();
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }

  const auto deadline = Clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::ifstream logFile(log);
      std::stringstream text;
      text << logFile.rdbuf();
      if (error) *error = "jackd ended at start-up (log " + log + "):\n" + text.str();
      return std::nullopt;
    }
    if (healthy(name, kProbeTimeoutMs)) return JackServer(name, pid, log, owner);
    sleepMs(50);
  }
  turn.reset();  // stop() takes its own turn
  stop(pid);
  if (error) *error = "jackd did not accept clients within 20 s (log " + log + ")";
  return std::nullopt;
}

void JackServer::stop() {
  stop(pid_);
  std::remove(log_.c_str());
}

void JackServer::kill() {
  const pid_t jackd = jackdOf(pid_);
  ::kill(-pid_, SIGKILL);
  if (jackd > 0) ::kill(jackd, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  // jackd is the watchdog's child, reaped by init once the watchdog is gone.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
  while (jackd > 0 && processRunning(jackd) && Clock::now() < deadline) sleepMs(10);
  std::remove(log_.c_str());
}

void JackServer::stop(pid_t watchdogPid) {
  if (watchdogPid <= 0) return;
  const RegistryTurn turn;
  ::kill(watchdogPid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
  while (Clock::now() < deadline) {
    int status = 0;
    const pid_t reaped = waitpid(watchdogPid, &status, WNOHANG);
    if (reaped == watchdogPid) return;
    // Not our child (started by another process): watch it instead.
    if (reaped < 0 && !JackServer::processRunning(watchdogPid)) return;
    sleepMs(20);
  }
  // The watchdog is stuck: take it and its jackd.
  const pid_t jackd = jackdOf(watchdogPid);
  ::kill(-watchdogPid, SIGKILL);
  if (jackd > 0) ::kill(jackd, SIGKILL);
  int status = 0;
  waitpid(watchdogPid, &status, 0);
}

void exportJackEnvironment(const std::string& serverName) {
  setenv("VELORIN_MIDI_API", "jack", 1);
  // A client must never start a server of its own, nor find a shared one.
  setenv("JACK_NO_START_SERVER", "1", 1);
  setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
}

namespace {

struct ProcessServer {
  std::mutex mutex;
  std::string name;    // guarded by mutex
  std::string error;   // guarded by mutex
  bool tried = false;  // guarded by mutex
  // A server of this process's own, stopped when the process ends.
  std::unique_ptr<JackServer> own;  // guarded by mutex

  ~ProcessServer() {
    if (own) own->stop();
  }
};

ProcessServer& processServer() {
  static ProcessServer server;
  return server;
}

struct RunServerState {
  std::string name;
  pid_t watchdog = 0;
  pid_t owner = 0;  // ctest
};

std::optional<RunServerState> readRunServerState(const std::string& stateFile) {
  std::ifstream in(stateFile);
  RunServerState state;
  long watchdog = 0;
  long owner = 0;
  if (!(in >> state.name >> watchdog) || state.name.empty()) return std::nullopt;
  in >> owner;  // absent in files of older runs
  state.watchdog = static_cast<pid_t>(watchdog);
  state.owner = static_cast<pid_t>(owner);
  return state;
}

}  // namespace

std::string takeRunServer(const std::string& stateFile, int probeTimeoutMs, std::string* error) {
  std::optional<RunServerState> state = readRunServerState(stateFile);
  if (!state) return {};
  std::string why;
  if (JackServer::healthy(state->name, probeTimeoutMs, &why)) return state->name;
  // A state file left by a run that is over: not ours to replace.
  if (state->owner <= 0 || !JackServer::processRunning(state->owner)) return {};
  std::fprintf(stderr, "JACK test server \"%s\" is out of order (%s): starting a new one\n",
               state->name.c_str(), why.c_str());
  JackServer::stop(state->watchdog);
  std::optional<JackServer> fresh = JackServer::start(state->owner, runServerMaxSeconds(), error);
  if (!fresh) return {};
  if (!writeRunServerState(stateFile, *fresh, error)) {
    fresh->stop();
    return {};
  }
  return fresh->name();
}

int runServerMaxSeconds() {
  const char* value = std::getenv("VELORIN_JACK_MAX_SECONDS");
  const int seconds = value ? std::atoi(value) : 0;
  return seconds > 0 ? seconds : 1800;
}

bool writeRunServerState(const std::string& stateFile, const JackServer& server, std::string* error) {
  const std::string temp = stateFile + ".tmp";
  bool written = false;
  {
    std::ofstream out(temp, std::ios::trunc);
    out << server.name() << "\n" << server.watchdogPid() << "\n" << server.owner() << "\n";
    written = static_cast<bool>(out);
  }
  if (!written || std::rename(temp.c_str(), stateFile.c_str()) != 0) {
    if (error) *error = "cannot write " + stateFile;
    return false;
  }
  return true;
}

bool useJackServer(std::string* error) {
  ProcessServer& server = processServer();
  std::lock_guard<std::mutex> guard(server.mutex);
  if (!server.tried) {
    server.tried = true;
    // VELORIN_JACK_STATE_FILE: the state file of another fixture's server
    // (groups of tests that run side by side, each group on its own server).
    const char* stateFile = std::getenv("VELORIN_JACK_STATE_FILE");
    server.name = takeRunServer(stateFile && *stateFile ? stateFile : VELORIN_JACK_STATE_FILE, kProbeTimeoutMs,
                                &server.error);
    if (server.name.empty()) {
      std::optional<JackServer> own = JackServer::start(getpid(), kMaxLifeSeconds, &server.error);
      if (own) {
        server.name = own->name();
        server.own = std::make_unique<JackServer>(*own);
      }
    }
    if (!server.name.empty()) exportJackEnvironment(server.name);
  }
  if (server.name.empty() && error) *error = server.error;
  return !server.name.empty();
}

std::string jackServerName() {
  ProcessServer& server = processServer();
  std::lock_guard<std::mutex> guard(server.mutex);
  return server.name;
}

}  // namespace velorin::test

// LeakSanitizer suppressions for third-party frames only (any program that
// links the test bed). Our own allocations are never matched: a leaked
// object of ours is still reported from our own frames.
// - libdb: libjack keeps JACK's metadata in a Berkeley DB shared by every
//   JACK server of the user; when another server (another test process or
//   run on the same machine) stops, it deletes the database and libdb leaks
//   its handles. (tests/support/lsan-jack.supp says the same for programs
//   that do not link the test bed.)
// - jack_ringbuffer_create: RtMidi's JACK back end loses its ring buffer when
//   it cannot reach the server while a port object is created.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdb-5.3.so\n"
         "leak:jack_ringbuffer_create\n";
}
