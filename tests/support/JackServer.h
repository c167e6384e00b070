#pragma once

#include <sys/types.h>

#include <optional>
#include <utility>
#include <string>

// The JACK test bed. MIDI tests run over real RtMidi ports on a private JACK
// server (dummy driver, no realtime, no audio hardware, no ALSA sequencer),
// never on a server someone else uses.
//
// Under ctest one server serves the whole run: the fixture "jack_server"
// (FIXTURES_SETUP / FIXTURES_CLEANUP tests) starts it under a unique name and
// writes the name to a state file in the build folder; useJackServer() reads
// it. Tests naming the fixture also share the resource lock "jack_server", so
// MIDI test processes run one at a time while other tests run beside them:
// a test that lists every port (the scanner's) then sees only its own peers,
// and no other process renumbers its ports.
//
// Groups of tests that must not wait for each other (the fault matrix) use
// fixtures of their own: each starts a server and writes its own state file,
// which the group's tests name in VELORIN_JACK_STATE_FILE. Servers side by
// side work, with one wrinkle: every JACK server of a user shares one
// metadata database, which the first server to stop deletes under the
// others. Their clients carry on, but libdb then leaks its handles
// (suppressed for LeakSanitizer). Servers take turns to start and stop.
//
// A test binary run by hand, or a benchmark, gets a server of its own.
// Every server runs under a watchdog (velorin_jack_server serve) that stops
// it when told to, when its owner process (ctest, or the test process) is
// gone, also after a crash or a kill, or after a maximum life.
namespace velorin::test {

class JackServer {
 public:
  // Starts a server with a fresh unique name and waits until it accepts
  // clients. owner: the process whose end stops the server. Life in seconds
  // is bounded by maxSeconds. periodFrames at 48 kHz sets how often MIDI
  // moves: 256 (5.3 ms) keeps an idle server cheap, 32 suits latency
  // measurements. name: the server's name instead of a fresh one (a server
  // killed on purpose leaves an entry in JACK's registry of servers, which
  // only a server of the same name takes back). nullopt on failure, with the
  // reason in error.
  static std::optional<JackServer> start(pid_t owner, int maxSeconds, std::string* error,
                                         int periodFrames = 256, const std::string& name = {});

  // Stops the server (watchdog and jackd), waits until both are gone and
  // removes the server's log.
  void stop();
  // The same by the watchdog's process id, from any process.
  static void stop(pid_t watchdogPid);
  // Kills jackd and its watchdog at once, as a crash would.
  void kill();
  // The jackd a watchdog runs (its child; 0 when none). jackd makes a session
  // of its own, so signals to the watchdog's process group do not reach it.
  static pid_t jackdOf(pid_t watchdogPid);

  // Alive and not a zombie (a dead process nobody reaped yet).
  static bool processRunning(pid_t pid);

  // Whether a server of that name accepts clients now. In-process: use it
  // only where a server that hangs cannot be the question.
  static bool acceptsClients(const std::string& name);

  // Whether a server of that name accepts a client and runs its process
  // cycles, asked by a child process so that a server that hangs costs at
  // most timeoutMs. Gives the reason when it does not.
  static bool healthy(const std::string& name, int timeoutMs, std::string* why = nullptr);

  // The check healthy() runs in its child (velorin_jack_server probe):
  // open a client, see cycles go round, close it. 0 when all went well.
  static int probe(const std::string& name);

  JackServer(std::string name, pid_t watchdogPid, std::string logPath, pid_t owner)
      : name_(std::move(name)), pid_(watchdogPid), log_(std::move(logPath)), owner_(owner) {}
  const std::string& name() const { return name_; }
  pid_t watchdogPid() const { return pid_; }
  pid_t owner() const { return owner_; }

 private:
  std::string name_;
  pid_t pid_;
  std::string log_;  // jackd's output, kept only when the server failed
  pid_t owner_;
};

// Life of a ctest run's server, in seconds (VELORIN_JACK_MAX_SECONDS, else 30 min).
int runServerMaxSeconds();

// Writes the ctest run's server state file: "name\nwatchdog pid\nowner pid\n".
bool writeRunServerState(const std::string& stateFile, const JackServer& server, std::string* error);

// The server a ctest run's state file names, when it is healthy. One that
// does not pass the health probe within probeTimeoutMs while its run goes on
// is stopped and replaced by a new one, which the state file then names (the
// test processes of a run take the server one at a time, so nobody else is
// using it). "" when the file names no server of a running ctest.
std::string takeRunServer(const std::string& stateFile, int probeTimeoutMs, std::string* error);

// Makes this process use a private JACK server for MIDI: the ctest run's
// server when it is healthy, else one for this process (stopped at exit).
// A run server that no longer answers or whose cycles stand still (after a
// test that crashed with clients on it, say) is replaced first, so that one
// failure does not spread to the tests after it. Sets
// VELORIN_MIDI_API=jack, JACK_NO_START_SERVER=1 and JACK_DEFAULT_SERVER.
// Call before any RtMidi object is made. Idempotent and thread-safe; false
// with a reason in error when no server could be had.
bool useJackServer(std::string* error = nullptr);

// The server useJackServer() chose ("" before it succeeded).
std::string jackServerName();

// Points the MIDI environment variables at the named server.
void exportJackEnvironment(const std::string& serverName);

}  // namespace velorin::test
