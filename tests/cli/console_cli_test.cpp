// velorin-update console, run as a user runs it, against a MIDI peer.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "JackTest.h"

namespace {

using namespace std::chrono_literals;
using velorin::test::MidiPeer;

// Outcome of one run of the command. status stays -1 when the child was killed for hanging or
// ended by a signal, so tests comparing with 0, 1, 2, 64 or 130 fail in those cases.
struct Result {
  int status = -1;
  std::string out, err;
};

// Streams the whole file into a string. A file that cannot be opened streams nothing, so the
// result is empty.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Starts velorin-update with args; standard input from stdinText, output to files.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& stdinText,
        const std::vector<std::pair<std::string, std::string>>& env = {}) {
    // Each Child in this process takes the next serial, so its .in, .out and .err files are its
    // own, even across the retry loop below. The pid in the name keeps test processes running at
    // the same time apart.
    static int serial = 0;
    const std::string base = ::testing::TempDir() + "console_cli_" + std::to_string(getpid()) + "_" +
                             std::to_string(serial++);
    in_ = base + ".in";
    out_ = base + ".out";
    err_ = base + ".err";
    // Standard input is written to a file and closed before the fork, so the child opens the
    // complete text.
    std::ofstream(in_) << stdinText;
    pid_ = fork();
    if (pid_ == 0) {
      // Variables are set only in the forked child, so the test process and later runs keep their
      // own environment.
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      const int i = open(in_.c_str(), O_RDONLY);
      const int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // The three files replace descriptors 0, 1 and 2 before execv. The program reads stdinText
      // as its standard input, and wait() later finds its output in the files.
      dup2(i, 0);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv;
      // argv is the executable path, then the console subcommand, then the test's arguments. The
      // closing nullptr is the end marker that execv requires.
      argv.push_back(const_cast<char*>(VELORIN_UPDATE_PATH));
      argv.push_back(const_cast<char*>("console"));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(VELORIN_UPDATE_PATH, argv.data());
      // Reached only when execv fails. _exit leaves the child without running the parent's atexit
      // handlers or flushing its copied streams.
      _exit(127);
    }
  }
  // Used to deliver SIGINT while a send is running.
  void signal(int sig) { kill(pid_, sig); }
  // Waits for the exit; a child that hangs is killed and reported as -1.
  Result wait(std::chrono::seconds limit = 60s) {
    Result r;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs. Polling every 20 ms lets the
    // time limit apply.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        // Reaps the killed child. Output is not read, and status stays -1.
        waitpid(pid_, &status, 0);
        r.err = "(killed: hung)";
        return r;
      }
      std::this_thread::sleep_for(20ms);
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out_);
    r.err = slurp(err_);
    return r;
  }
  // Reads standard error as written so far, while the child may still be running.
  std::string errSoFar() const { return slurp(err_); }

 private:
  pid_t pid_ = -1;
  std::string in_, out_, err_;
};

// Starts the command and waits with the default 60 s limit.
Result run(const std::vector<std::string>& args, const std::string& stdinText = "",
           const std::vector<std::pair<std::string, std::string>>& env = {}) {
  return Child(args, stdinText, env).wait();
}

// Each test starts from JackTest's set-up before making its MidiPeer.
class ConsoleCli : public velorin::test::JackTest {};

TEST_F(ConsoleCli, ListsPortsAndHelps) {
  MidiPeer peer(MidiPeer::Mode::Silent);
  ASSERT_TRUE(peer.ok()) << peer.error();
  // The port listing must name both of the peer's ports in standard output.
  const Result r = run({"--list-ports"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(peer.outputPortName()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(peer.inputPortName()), std::string::npos) << r.out;

  const Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--listen SECONDS"), std::string::npos);
}

TEST_F(ConsoleCli, SendsAndPrintsTheReply) {
  MidiPeer peer(MidiPeer::Mode::Reply);
  ASSERT_TRUE(peer.ok()) << peer.error();
  // The peer answers the first byte sequence with the second. The test expects that reply on
  // standard output as upper-case hex bytes separated by spaces.
  peer.addReply({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x00, 0x2B, 0x5E, 0xF7});
  // --wait gives the reply 400 ms. On a loaded machine (or under a
  // sanitizer) it can come later than that, once; the run is then tried again.
  Result r;
  // Up to three runs. The loop stops at the first run whose error text lacks "Response timed out",
  // so r holds the last run made.
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = run({"--in", peer.outputPortName(), "--out", peer.inputPortName(), "--wait", "F07E7F0601F7"});
    if (r.err.find("Response timed out") == std::string::npos) break;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "F0 7E 00 06 02 00 2B 5E F7\n");
  EXPECT_NE(r.err.find("Response received"), std::string::npos) << r.err;
  // ESC [ opens an ANSI colour sequence. Standard error is a file here, so none may appear.
  EXPECT_EQ(r.err.find("\033["), std::string::npos);  // no colour when not on a terminal
}

TEST_F(ConsoleCli, ReadsStandardInputAndFiles) {
  MidiPeer peer(MidiPeer::Mode::Silent);
  ASSERT_TRUE(peer.ok()) << peer.error();
  // Two messages on standard input with a blank line between them. The check of index 3 below
  // shows that the blank line adds no message.
  Result r = run({"--out", peer.inputPortName()}, "F0 01 F7\n\nF0 02 F7\n");
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(peer.waitForReceived(2, 10s));

  const std::string path = ::testing::TempDir() + "console_cli.syx";
  {
    std::ofstream f(path, std::ios::binary);
    // Raw bytes, two messages back to back with nothing between them.
    const unsigned char bytes[] = {0xF0, 0x03, 0xF7, 0xF0, 0x04, 0x05, 0xF7};
    f.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  r = run({"--out", peer.inputPortName(), "--file", path});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(peer.waitForReceived(4, 10s));
  // Index 3 is the fourth message received: two came from standard input, F0 03 F7 is at index 2,
  // so the file's second message must be at index 3.
  EXPECT_EQ(peer.received()[3], (MidiBytes{0xF0, 0x04, 0x05, 0xF7}));

  r = run({"--out", peer.inputPortName(), "--file", path + ".missing"});
  EXPECT_EQ(r.status, 1);
}

TEST_F(ConsoleCli, FailuresAreNonZeroAndSendNothing) {
  MidiPeer peer(MidiPeer::Mode::Silent);
  ASSERT_TRUE(peer.ok()) << peer.error();
  const std::string out = peer.inputPortName();

  // One valid message and one unterminated message. The run fails with 1, and the final check
  // shows the valid message was not sent either.
  Result r = run({"--out", out, "F0 01 F7", "F0 02"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Not SysEx:"), std::string::npos) << r.err;

  r = run({"--out", out, "F0 0G F7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Impossible to convert into byte array from:"), std::string::npos) << r.err;

  r = run({"--out", "no such port anywhere", "F0 01 F7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no MIDI output port matches"), std::string::npos) << r.err;

  r = run({"--out", out, "--wait", "F0 01 F7"});  // waiting without an input
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Input port not selected"), std::string::npos) << r.err;

  // An unknown back end, named through the environment, gives status 2 and an error that names it.
  r = run({"--list-ports"}, "", {{"VELORIN_MIDI_API", "bogus"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("bogus"), std::string::npos) << r.err;

  // A non-numeric delay is a usage error, status 64.
  r = run({"--delay", "soon", "F0 01 F7"});
  EXPECT_EQ(r.status, 64);

  // Gives any stray message time to reach the peer, so the empty check covers all six failed runs.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(peer.received().empty());
}

TEST_F(ConsoleCli, CtrlCCancelsARunningSend) {
  MidiPeer peer(MidiPeer::Mode::Silent);
  ASSERT_TRUE(peer.ok()) << peer.error();
  // Twenty messages with a delay of 400 between them keep the send running long enough to
  // interrupt it once the first one has arrived.
  std::vector<std::string> args{"--out", peer.inputPortName(), "--delay", "400"};
  for (int i = 0; i < 20; ++i) args.push_back("F0 0" + std::to_string(i % 10) + " F7");
  Child child(args, "");
  // SIGINT is sent only after the peer has seen a message, so the send is known to be under way.
  ASSERT_TRUE(peer.waitForReceived(1, 30s));
  child.signal(SIGINT);
  const Result r = child.wait();
  // 130 is 128 plus SIGINT's number 2. The run must say it was cancelled and deliver fewer than
  // all 20 messages.
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_NE(r.err.find("cancelled"), std::string::npos) << r.err;
  EXPECT_LT(peer.received().size(), 20u);
}

}  // namespace
