// Lost MIDI events, counted: N request/acknowledge round trips between the
// updater's side (MidiPortIn/MidiPortOut and MidiConnection::sendAndWait, as
// the programmer sends firmware messages) and a pedal's side (the
// simulator's RtMidi transport with a worker that answers, as the simulator
// does, or a bare RtMidi peer that answers on the MIDI thread), on a JACK
// server started here in the chosen mode or named with --server.
//
// Every request carries its number and a pattern, every acknowledgement the
// number and whether the request arrived intact, so that each message is
// accounted for: acknowledged within the time-out (200 ms, the programmer's),
// late (after it, but before the end), never (not even after a final wait of
// --drain ms), duplicated, corrupted. A "never" is split by where it went
// missing: the pedal did not get the request, or it answered and the answer
// did not arrive. With --monitor, a plain JACK client listens on both
// directions beside the two endpoints, and the server's log is searched for
// clients it reported late: so a loss can be placed in JACK's delivery
// rather than in the ports of either side.
//
//   bench_midi_loss [--mode async|sync] [--server NAME] [--period FRAMES]
//                   [--realtime] [--timeout-ms MS] [-n COUNT] [--size BYTES]
//                   [--reply-size BYTES] [--peer sim|bare] [--monitor]
//                   [--drain MS] [--trace]
//
// Prints a table on standard error and one BENCH line (loss per 10,000
// messages) on standard output. The exit status is 0 whatever was lost.
#include <dlfcn.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchLine.h"
#include "JackServer.h"
#include "Transport.h"
#include "midi/MidiApi.h"
#include "midi/MidiConnection.h"
#include "midi/Port.h"
#include "support/Trace.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  bool sync = false;
  std::string server;  // use this server instead of starting one
  int period = 256;
  bool realtime = false;
  int serverTimeoutMs = 0;  // jackd -t; 0: jackd's default
  int count = 10000;
  size_t size = 256;
  size_t replySize = 10;
  bool simPeer = true;
  bool monitor = false;
  int drainMs = 2000;
  int timeoutMs = 200;
  bool trace = false;
};

// ---- Messages ---------------------------------------------------------------
// Request: F0 7D 00 n2 n1 n0 <pattern> F7. Acknowledgement: F0 7D 01 n2 n1 n0
// ok <pattern> F7, ok = 1 when the request arrived whole. 21-bit numbers.

constexpr uint8_t kRequestKind = 0x00;
constexpr uint8_t kAckKind = 0x01;
constexpr size_t kHeader = 6;

uint8_t patternByte(uint32_t number, size_t at) { return static_cast<uint8_t>((number * 31u + at * 7u) & 0x7Fu); }

MidiBytes makeMessage(uint8_t kind, uint32_t number, size_t size, std::optional<bool> ok = std::nullopt) {
  MidiBytes bytes = {0xF0, 0x7D, kind, static_cast<uint8_t>((number >> 14) & 0x7F),
                     static_cast<uint8_t>((number >> 7) & 0x7F), static_cast<uint8_t>(number & 0x7F)};
  if (ok) bytes.push_back(*ok ? 1 : 0);
  while (bytes.size() + 1 < size) bytes.push_back(patternByte(number, bytes.size()));
  bytes.push_back(0xF7);
  return bytes;
}

struct Parsed {
  uint8_t kind = 0;
  uint32_t number = 0;
  bool whole = false;  // framing and pattern as sent
  bool ok = false;     // acknowledgements: the request arrived whole
};

std::optional<Parsed> parse(const unsigned char* bytes, size_t size, size_t expected) {
  if (size < kHeader || bytes[0] != 0xF0 || bytes[1] != 0x7D) return std::nullopt;
  Parsed p;
  p.kind = bytes[2];
  p.number = (static_cast<uint32_t>(bytes[3]) << 14) | (static_cast<uint32_t>(bytes[4]) << 7) | bytes[5];
  size_t at = kHeader;
  if (p.kind == kAckKind && size > at) p.ok = bytes[at++] == 1;
  p.whole = size == expected && bytes[size - 1] == 0xF7;
  for (; p.whole && at + 1 < size; ++at) p.whole = bytes[at] == patternByte(p.number, at);
  return p;
}

// ---- The JACK server ----------------------------------------------------------

class OwnServer {
 public:
  bool start(const Options& o, std::string* error) {
    // One name for every run: a server that dies without unregistering
    // leaves its entry in JACK's registry of servers (eight places), which
    // only a server of the same name takes back.
    name_ = "velorin-loss-" + std::to_string(getuid());
    log_ = "/tmp/" + name_ + ".log";
    std::vector<std::string> args = {"jackd", o.realtime ? "-R" : "-r"};
    if (o.sync) args.push_back("-S");
    if (o.serverTimeoutMs > 0) args.insert(args.end(), {"-t", std::to_string(o.serverTimeoutMs)});
    args.insert(args.end(), {"-n", name_, "-d", "dummy", "-r", "48000", "-p", std::to_string(o.period)});
    for (const std::string& a : args) command_ += (command_.empty() ? "" : " ") + a;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
      *error = "fork failed";
      return false;
    }
    if (pid_ == 0) {
      // The server ends with this process, however it ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
      execvp("jackd", argv.data());
      _exit(127);
    }
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        *error = "jackd ended at start-up (log " + log_ + ")";
        return false;
      }
      if (velorin::test::JackServer::acceptsClients(name_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *error = "jackd took no clients within 20 s (log " + log_ + ")";
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) != pid_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (i == 99) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    pid_ = -1;
  }

  ~OwnServer() { stop(); }

  // Lines of the server's log that report a client late in a cycle.
  int lateReports() const {
    std::ifstream in(log_);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
      if (line.find("was not finished") != std::string::npos ||
          line.find("finished after current callback") != std::string::npos)
        ++count;
    }
    return count;
  }

  // The clients the log names as late, with how often, for people.
  std::string lateClients() const {
    std::ifstream in(log_);
    std::string line;
    std::vector<std::pair<std::string, int>> seen;
    while (std::getline(in, line)) {
      size_t at = line.find("client = ");
      size_t len = 9;
      if (at == std::string::npos) {
        at = line.find("client ");
        len = 7;
        if (at == std::string::npos || line.find("finished after") == std::string::npos) continue;
      }
      std::string who = line.substr(at + len);
      who = who.substr(0, who.find(" was not"));
      who = who.substr(0, who.find(" finished after"));
      bool found = false;
      for (auto& [name, n] : seen) {
        if (name == who) {
          ++n;
          found = true;
        }
      }
      if (!found) seen.emplace_back(who, 1);
    }
    std::string text;
    for (const auto& [name, n] : seen) text += (text.empty() ? "" : ", ") + name + " x" + std::to_string(n);
    return text;
  }

  const std::string& name() const { return name_; }
  const std::string& command() const { return command_; }
  void removeLog() const { std::remove(log_.c_str()); }

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::string log_;
  std::string command_;
};

// ---- Book-keeping -------------------------------------------------------------

// Per message number, written on MIDI threads, read at the end.
struct Books {
  explicit Books(int count)
      : peerSeen(static_cast<size_t>(count)),
        peerAnswered(static_cast<size_t>(count)),
        ackArrivals(static_cast<size_t>(count)),
        ackFirstUs(static_cast<size_t>(count)),
        wireRequests(static_cast<size_t>(count)),
        wireAcks(static_cast<size_t>(count)),
        writtenRequests(static_cast<size_t>(count)),
        writtenAcks(static_cast<size_t>(count)) {
    for (auto& a : ackFirstUs) a.store(-1);
  }
  std::vector<std::atomic<int>> peerSeen;      // requests the pedal's side received
  std::vector<std::atomic<int>> peerAnswered;  // acknowledgements it handed to its output
  std::vector<std::atomic<int>> ackArrivals;   // acknowledgements our input delivered
  std::vector<std::atomic<int64_t>> ackFirstUs;  // first arrival, since the start
  std::vector<std::atomic<int>> wireRequests;  // seen by the monitor client
  std::vector<std::atomic<int>> wireAcks;
  std::vector<std::atomic<int>> writtenRequests;  // found in a sender's port buffer
  std::vector<std::atomic<int>> writtenAcks;
  std::atomic<int> corruptRequests{0};  // at the pedal's side
  std::atomic<int> corruptAcks{0};      // at ours
  std::atomic<int> strangers{0};        // messages of no known number
  std::atomic<int> xruns{0};

  std::mutex mutex;
  std::condition_variable arrived;
};

Clock::time_point gStart;
std::atomic<Books*> gBooks{nullptr};
std::atomic<size_t> gRequestSize{0}, gReplySize{0};

}  // namespace

// RtMidi's JACK output clears its port buffer at the start of each of its
// cycles and then writes what was sent since. What the clearing finds is
// what the cycle before put on the wire for the receivers of that cycle:
// counted here, a message can be told apart as never written (lost in the
// sender) or written and not read (lost in JACK's delivery).
extern "C" void jack_midi_clear_buffer(void* buffer) {
  using Function = void (*)(void*);
  static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "jack_midi_clear_buffer"));
  if (Books* books = gBooks.load(); books && buffer) {
    const uint32_t events = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < events; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) != 0 || event.size < kHeader) continue;
      const bool request = event.buffer[2] == kRequestKind;
      std::optional<Parsed> p = parse(event.buffer, event.size, request ? gRequestSize.load() : gReplySize.load());
      if (!p || p->number >= books->writtenAcks.size()) continue;
      (request ? books->writtenRequests : books->writtenAcks)[p->number]++;
    }
  }
  if (real) real(buffer);
}

namespace {

int64_t sinceStartUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - gStart).count();
}

// ---- The pedal's side -----------------------------------------------------------

class Peer {
 public:
  virtual ~Peer() = default;
  // Full port names as listed: where the peer listens, where it talks.
  std::string inName, outName;
};

// The simulator's transport (tools/pedal-sim/MidiTransport.cpp): its callback
// queues, a worker answers, as SimHost does.
class SimPeer : public Peer {
 public:
  SimPeer(Books& books, const Options& o) : books_(books), o_(o) {}

  bool open(std::string* error) {
    const std::string base = "LossPedal" + std::to_string(getpid());
    endpoint_ = PedalSim::makeMidiTransport()->open(
        base + "-in", base + "-out",
        [this](MidiBytes bytes) {
          {
            std::lock_guard<std::mutex> guard(mutex_);
            inbox_.push_back(std::move(bytes));
          }
          ready_.notify_one();
        },
        error);
    if (!endpoint_) return false;
    inName = base + "-in:" + base + "-in";
    outName = base + "-out:" + base + "-out";
    worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
    return true;
  }

  ~SimPeer() override {
    if (worker_.joinable()) {
      worker_.request_stop();
      ready_.notify_all();
      worker_.join();
    }
    endpoint_.reset();
  }

 private:
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::deque<MidiBytes> batch;
      {
        std::unique_lock<std::mutex> guard(mutex_);
        ready_.wait(guard, [&] { return !inbox_.empty() || stop.stop_requested(); });
        batch.swap(inbox_);
      }
      for (const MidiBytes& m : batch) answer(m);
    }
  }

  void answer(const MidiBytes& m) {
    std::optional<Parsed> p = parse(m.data(), m.size(), o_.size);
    if (!p || p->kind != kRequestKind || p->number >= books_.peerSeen.size()) {
      if (p && p->kind == kRequestKind) books_.corruptRequests++;
      return;
    }
    books_.peerSeen[p->number]++;
    if (!p->whole) books_.corruptRequests++;
    if (endpoint_->send(makeMessage(kAckKind, p->number, o_.replySize, p->whole))) books_.peerAnswered[p->number]++;
  }

  Books& books_;
  const Options& o_;
  std::unique_ptr<PedalSim::Endpoint> endpoint_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<MidiBytes> inbox_;  // guarded by mutex_
  std::jthread worker_;
};

// Bare RtMidi virtual ports that answer on the MIDI thread.
class BarePeer : public Peer {
 public:
  BarePeer(Books& books, const Options& o) : books_(books), o_(o) {}

  bool open(std::string* error) {
    const std::string base = "LossBare" + std::to_string(getpid());
    Updater::Failure failure;
    out_ = Updater::createMidiOut(base + "-out", &failure);
    in_ = Updater::createMidiIn(base + "-in", 100, &failure);
    if (failure && error) *error = failure.text();
    if (!in_ || !out_) return false;
    try {
      out_->openVirtualPort(base + "-out");
      in_->ignoreTypes(false, false, false);
      in_->setCallback(&BarePeer::onMessage, this);
      in_->openVirtualPort(base + "-in");
    } catch (const std::exception& e) {
      *error = e.what();
      return false;
    }
    inName = base + "-in:" + base + "-in";
    outName = base + "-out:" + base + "-out";
    return true;
  }

  ~BarePeer() override {
    if (in_) in_->closePort();
  }

 private:
  static void onMessage(double, std::vector<unsigned char>* m, void* self) {
    auto* peer = static_cast<BarePeer*>(self);
    std::optional<Parsed> p = parse(m->data(), m->size(), peer->o_.size);
    Books& books = peer->books_;
    if (!p || p->kind != kRequestKind || p->number >= books.peerSeen.size()) {
      if (p && p->kind == kRequestKind) books.corruptRequests++;
      return;
    }
    books.peerSeen[p->number]++;
    if (!p->whole) books.corruptRequests++;
    const MidiBytes ack = makeMessage(kAckKind, p->number, peer->o_.replySize, p->whole);
    peer->out_->sendMessage(ack.data(), ack.size());
    books.peerAnswered[p->number]++;
  }

  Books& books_;
  const Options& o_;
  std::shared_ptr<RtMidiIn> in_;
  std::shared_ptr<RtMidiOut> out_;
};

// ---- A JACK client listening on both directions ----------------------------

class Monitor {
 public:
  Monitor(Books& books, const Options& o) : books_(books), o_(o) {}

  bool open(const std::string& requestsFrom, const std::string& acksFrom, std::string* error) {
    client_ = jack_client_open("loss-monitor", JackNoStartServer, nullptr);
    if (!client_) {
      *error = "the monitor client could not be opened";
      return false;
    }
    requests_ = jack_port_register(client_, "requests", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    acks_ = jack_port_register(client_, "acks", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, &Monitor::process, this);
    jack_set_xrun_callback(
        client_,
        [](void* self) {
          static_cast<Monitor*>(self)->books_.xruns++;
          return 0;
        },
        this);
    if (!requests_ || !acks_ || jack_activate(client_) != 0) {
      *error = "the monitor's ports could not be made";
      return false;
    }
    if (jack_connect(client_, requestsFrom.c_str(), jack_port_name(requests_)) != 0 ||
        jack_connect(client_, acksFrom.c_str(), jack_port_name(acks_)) != 0) {
      *error = "the monitor could not be connected to " + requestsFrom + " and " + acksFrom;
      return false;
    }
    return true;
  }

  ~Monitor() {
    if (client_) {
      jack_deactivate(client_);
      if (requests_) jack_port_unregister(client_, requests_);
      if (acks_) jack_port_unregister(client_, acks_);
      jack_client_close(client_);
    }
  }

 private:
  static int process(jack_nframes_t frames, void* self) {
    auto* m = static_cast<Monitor*>(self);
    m->count(jack_port_get_buffer(m->requests_, frames), kRequestKind, m->books_.wireRequests);
    m->count(jack_port_get_buffer(m->acks_, frames), kAckKind, m->books_.wireAcks);
    return 0;
  }

  void count(void* buffer, uint8_t kind, std::vector<std::atomic<int>>& seen) {
    const uint32_t events = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < events; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) != 0) continue;
      std::optional<Parsed> p = parse(event.buffer, event.size, kind == kRequestKind ? o_.size : o_.replySize);
      if (p && p->kind == kind && p->number < seen.size()) seen[p->number]++;
    }
  }

  Books& books_;
  const Options& o_;
  jack_client_t* client_ = nullptr;
  jack_port_t* requests_ = nullptr;
  jack_port_t* acks_ = nullptr;
};

// ---- The updater's side ---------------------------------------------------------

struct Tap {
  Books* books;
  size_t replySize;
  Updater::MidiConnection* connection;
};

// Sees every message the updater's input port delivers, then hands it to the
// connection as the port would.
void tap(double timestamp, std::vector<unsigned char>* message, void* user) {
  auto* t = static_cast<Tap*>(user);
  Books& books = *t->books;
  std::optional<Parsed> p = parse(message->data(), message->size(), t->replySize);
  if (p && p->kind == kAckKind && p->number < books.ackArrivals.size()) {
    int64_t none = -1;
    books.ackFirstUs[p->number].compare_exchange_strong(none, sinceStartUs());
    {
      std::lock_guard<std::mutex> guard(books.mutex);
      books.ackArrivals[p->number]++;
    }
    books.arrived.notify_all();
    if (!p->whole || !p->ok) books.corruptAcks++;
  } else if (p && p->kind == kAckKind) {
    books.corruptAcks++;
  } else {
    books.strangers++;
  }
  Updater::globalMidiCallback(timestamp, message, t->connection);
}

template <typename MidiObject>
std::optional<unsigned int> indexOf(MidiObject& midi, const std::string& name) {
  const unsigned int count = midi.getPortCount();
  for (unsigned int i = 0; i < count; ++i) {
    if (midi.getPortName(i) == name) return i;
  }
  return std::nullopt;
}

bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--mode") {
      const std::string m = value();
      if (m != "sync" && m != "async") return false;
      o.sync = m == "sync";
    } else if (a == "--server") {
      o.server = value();
    } else if (a == "--period") {
      o.period = std::atoi(value());
    } else if (a == "--realtime") {
      o.realtime = true;
    } else if (a == "--server-timeout-ms") {
      o.serverTimeoutMs = std::atoi(value());
    } else if (a == "-n" || a == "--count") {
      o.count = std::atoi(value());
    } else if (a == "--size") {
      o.size = static_cast<size_t>(std::atoi(value()));
    } else if (a == "--reply-size") {
      o.replySize = static_cast<size_t>(std::atoi(value()));
    } else if (a == "--peer") {
      const std::string p = value();
      if (p != "sim" && p != "bare") return false;
      o.simPeer = p == "sim";
    } else if (a == "--monitor") {
      o.monitor = true;
    } else if (a == "--drain") {
      o.drainMs = std::atoi(value());
    } else if (a == "--timeout-ms") {
      o.timeoutMs = std::atoi(value());
    } else if (a == "--trace") {
      o.trace = true;
    } else {
      return false;
    }
  }
  return o.count > 0 && o.count < (1 << 21) && o.size >= kHeader + 1 && o.replySize >= kHeader + 2 && o.period > 0;
}

double per10k(long n, long of) { return of > 0 ? 10000.0 * static_cast<double>(n) / static_cast<double>(of) : 0; }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s [--mode async|sync] [--server NAME] [--period FRAMES] [--realtime]\n"
                 "          [--server-timeout-ms MS] [-n COUNT] [--size BYTES] [--reply-size BYTES]\n"
                 "          [--peer sim|bare] [--monitor] [--drain MS] [--timeout-ms MS] [--trace]\n",
                 argv[0]);
    return 64;
  }
  OwnServer own;
  std::string error;
  std::string serverText;
  if (o.server.empty()) {
    if (!own.start(o, &error)) {
      std::fprintf(stderr, "cannot start a JACK server: %s\n", error.c_str());
      return 1;
    }
    velorin::test::exportJackEnvironment(own.name());
    serverText = own.command();
  } else {
    velorin::test::exportJackEnvironment(o.server);
    serverText = "server " + o.server + " (given)";
  }
  // The trace, when on, goes nowhere: its cost stays, no terminal is measured.
  if (o.trace) {
    Trace::setSink([](std::string_view) {});
  } else {
    Trace::setSink({});
  }

  gStart = Clock::now();
  Books books(o.count + 1);  // the last one for the warm-up
  gRequestSize = o.size;
  gReplySize = o.replySize;
  gBooks = &books;
  int status = 0;
  long timedOut = 0;
  {
    std::unique_ptr<Peer> peer;
    if (o.simPeer) {
      auto sim = std::make_unique<SimPeer>(books, o);
      if (!sim->open(&error)) {
        std::fprintf(stderr, "cannot open the simulator's ports: %s\n", error.c_str());
        return 1;
      }
      peer = std::move(sim);
    } else {
      auto bare = std::make_unique<BarePeer>(books, o);
      if (!bare->open(&error)) {
        std::fprintf(stderr, "cannot open the bare peer's ports: %s\n", error.c_str());
        return 1;
      }
      peer = std::move(bare);
    }

    std::shared_ptr<RtMidiIn> inLister = Updater::createMidiIn("loss lister");
    std::shared_ptr<RtMidiOut> outLister = Updater::createMidiOut("loss lister");
    std::optional<unsigned int> inIndex = inLister ? indexOf(*inLister, peer->outName) : std::nullopt;
    std::optional<unsigned int> outIndex = outLister ? indexOf(*outLister, peer->inName) : std::nullopt;
    inLister.reset();
    outLister.reset();
    if (!inIndex || !outIndex) {
      std::fprintf(stderr, "the peer's ports are not listed\n");
      return 1;
    }
    auto in = std::make_shared<Updater::MidiPortIn>(peer->outName, *inIndex);
    auto out = std::make_shared<Updater::MidiPortOut>(peer->inName, *outIndex);
    if (!in->open() || !out->open()) {
      std::fprintf(stderr, "cannot open the updater's ports\n");
      return 1;
    }
    auto connection = std::make_shared<Updater::MidiConnection>(in, out);
    Tap tapState{&books, o.replySize, connection.get()};
    in->setCallback(&tap, &tapState);

    std::unique_ptr<Monitor> monitor;
    if (o.monitor) {
      monitor = std::make_unique<Monitor>(books, o);
      std::string requestsFrom;
      // The updater's output port is found through its connection to the peer.
      {
        jack_client_t* probe = jack_client_open("loss-probe", JackNoStartServer, nullptr);
        if (probe) {
          jack_port_t* port = jack_port_by_name(probe, peer->inName.c_str());
          const char** sources = port ? jack_port_get_all_connections(probe, port) : nullptr;
          if (sources && sources[0]) requestsFrom = sources[0];
          if (sources) jack_free(sources);
          jack_client_close(probe);
        }
      }
      if (requestsFrom.empty() || !monitor->open(requestsFrom, peer->outName, &error)) {
        std::fprintf(stderr, "monitor: %s\n", error.empty() ? "the updater's output is not connected" : error.c_str());
        return 1;
      }
    }

    // A new JACK connection may drop what is sent before it takes effect:
    // before counting, one message (numbered past the counted ones) has to
    // make the round trip.
    const auto warmUp = static_cast<uint32_t>(o.count);
    bool through = false;
    for (int attempt = 0; attempt < 20 && !through; ++attempt) {
      connection->sendAndWait(makeMessage(kRequestKind, warmUp, o.size), nullptr, 500);
      std::unique_lock<std::mutex> guard(books.mutex);
      through = books.arrived.wait_for(guard, std::chrono::milliseconds(500),
                                       [&] { return books.ackArrivals[warmUp].load() > 0; });
    }
    if (!through) {
      std::fprintf(stderr, "no round trip gets through\n");
      return 1;
    }

    std::fprintf(stderr, "%s\n%d requests of %zu bytes, acknowledgements of %zu bytes, peer %s, time-out %d ms%s%s\n",
                 serverText.c_str(), o.count, o.size, o.replySize, o.simPeer ? "simulator transport" : "bare RtMidi",
                 o.timeoutMs, o.monitor ? ", monitor client" : "", o.trace ? ", trace on" : "");
    const auto begin = Clock::now();
    std::vector<int64_t> sentUs(static_cast<size_t>(o.count));
    MidiBytes reply;
    for (int k = 0; k < o.count; ++k) {
      const auto number = static_cast<uint32_t>(k);
      const MidiBytes request = makeMessage(kRequestKind, number, o.size);
      sentUs[number] = sinceStartUs();
      const auto deadline = Clock::now() + std::chrono::milliseconds(o.timeoutMs);
      // As the programmer does: send, wait for a reply.
      connection->sendAndWait(request, &reply, o.timeoutMs);
      // The reply may have been a late one to an earlier request: wait on
      // for this one's until its time is up.
      std::unique_lock<std::mutex> guard(books.mutex);
      if (!books.arrived.wait_until(guard, deadline, [&] { return books.ackArrivals[number].load() > 0; })) ++timedOut;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(o.drainMs));
    monitor.reset();
    in->cancelCallbackFor(&tapState);
    connection->deactivate();

    long ok = 0, late = 0, never = 0, dup = 0, requestLost = 0, ackLost = 0, neverOnWire = 0, neverOnWireAck = 0;
    long wireMissedRequests = 0, wireMissedAcks = 0;
    long requestUnwritten = 0, ackUnwritten = 0;
    double slowestMs = 0;
    for (int k = 0; k < o.count; ++k) {
      const auto i = static_cast<size_t>(k);
      const int arrivals = books.ackArrivals[i].load();
      if (arrivals > 1) dup += arrivals - 1;
      if (arrivals > 0) slowestMs = std::max(slowestMs, static_cast<double>(books.ackFirstUs[i].load() - sentUs[i]) / 1000.0);
      if (books.peerSeen[i].load() > 1) dup += books.peerSeen[i].load() - 1;
      if (o.monitor) {
        if (books.wireRequests[i].load() == 0) ++wireMissedRequests;
        if (books.peerAnswered[i].load() > 0 && books.wireAcks[i].load() == 0) ++wireMissedAcks;
      }
      if (arrivals == 0) {
        ++never;
        if (books.peerSeen[i].load() == 0) {
          ++requestLost;
          if (books.writtenRequests[i].load() == 0) ++requestUnwritten;
          if (o.monitor && books.wireRequests[i].load() == 0) ++neverOnWire;
        } else {
          ++ackLost;
          if (books.writtenAcks[i].load() == 0) ++ackUnwritten;
          if (o.monitor && books.wireAcks[i].load() == 0) ++neverOnWireAck;
        }
      }
    }
    late = timedOut - never;
    ok = o.count - timedOut;

    std::fprintf(stderr, "  sent %d, acknowledged in time %ld, late %ld, never %ld, duplicated %ld, corrupted %d+%d, "
                 "strangers %d  (%.1f s)\n",
                 o.count, ok, late, never, dup, books.corruptRequests.load(), books.corruptAcks.load(),
                 books.strangers.load(), seconds);
    std::fprintf(stderr, "  slowest acknowledgement that arrived: %.1f ms\n", slowestMs);
    std::fprintf(stderr,
                 "  never: request lost %ld (%ld never written into the updater's port buffer), acknowledgement lost %ld "
                 "(%ld never written into the pedal's port buffer)",
                 requestLost, requestUnwritten, ackLost, ackUnwritten);
    if (o.monitor) {
      std::fprintf(stderr, " (on the wire: %ld of the lost requests and %ld of the lost acknowledgements were not seen)",
                   neverOnWire, neverOnWireAck);
    }
    std::fprintf(stderr, "\n");
    if (o.monitor) {
      std::fprintf(stderr, "  monitor: missed %ld requests and %ld sent acknowledgements; xrun notices %d\n",
                   wireMissedRequests, wireMissedAcks, books.xruns.load());
    }
    if (o.server.empty()) {
      std::fprintf(stderr, "  server log: %d late-client reports%s%s\n", own.lateReports(),
                   own.lateReports() ? ": " : "", own.lateClients().c_str());
    }
    std::fprintf(stderr, "  missed the time-out: %.1f per 10,000; never arrived: %.1f per 10,000\n",
                 per10k(timedOut, o.count), per10k(never, o.count));
    velorin::bench::Line{"midi.loss", per10k(timedOut, o.count), "per10000"}
        .with("never", per10k(never, o.count))
        .with("late", static_cast<double>(late))
        .with("duplicated", static_cast<double>(dup))
        .with("corrupted", books.corruptRequests.load() + books.corruptAcks.load())
        .with("sync", o.sync ? 1 : 0)
        .with("period", o.period)
        .with("size", static_cast<double>(o.size))
        .with("count", o.count)
        .print();
  }
  gBooks = nullptr;
  Trace::resetSink();
  if (o.server.empty()) {
    own.stop();
    own.removeLog();
  }
  return status;
}
