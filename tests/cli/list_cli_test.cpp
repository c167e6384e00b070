// 'velorin-update list' against a running velorin-pedal-sim, both as their
// own processes on this test's JACK server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "JackServer.h"
#include "ScannerTestBed.h"
#include "discovery/DeviceScanner.h"

#ifndef VELORIN_UPDATE_PATH
#error "VELORIN_UPDATE_PATH must name the velorin-update executable"
#endif
#ifndef VELORIN_PEDAL_SIM_PATH
#error "VELORIN_PEDAL_SIM_PATH must name the velorin-pedal-sim executable"
#endif

namespace {

using namespace std::chrono_literals;

using Child = velorin::test::ChildProcess;

// A JSON array of flat objects whose values are strings or booleans, as the
// list prints it. Strings keep their escapes resolved for \" and \\ only.
using Object = std::map<std::string, std::string>;
// Walks text once with index i. It needs '[' and then objects until ']', with commas skipped
// between entries. In each object, a quoted key, a colon and a value are stored. It returns false
// at the first character out of place, and true at ']' without looking further. For example, "[]"
// gives true with no rows, and a repeated key keeps its last value.
bool parseList(const std::string& text, std::vector<Object>& out) {
  size_t i = 0;
  // Moves i past any whitespace.
  auto skip = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  auto string = [&](std::string& s) {
    if (text[i] != '"') return false;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\') ++i;
      s += text[i];
    }
    ++i;
    return true;
  };
  skip();
  // The first non-space character must open the array.
  if (i >= text.size() || text[i++] != '[') return false;
  for (;;) {
    skip();
    // ']' is tested before ',', so a trailing comma before the end is accepted.
    if (text[i] == ']') return true;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    if (text[i++] != '{') return false;
    Object object;
    for (;;) {
      skip();
      if (text[i] == '}') {
        ++i;
        break;
      }
      if (text[i] == ',') {
        ++i;
        continue;
      }
      std::string key, value;
      if (!string(key)) return false;
      skip();
      if (text[i++] != ':') return false;
      skip();
      // A value is either a quoted string or a run of letters, which is how true and false arrive
      // as the strings "true" and "false".
      if (text[i] == '"') {
        if (!string(value)) return false;
      } else {
        while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) value += text[i++];
      }
      object[key] = value;
    }
    out.push_back(object);
  }
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Every test needs the JACK server from useJackServer. Set-up fails with its error text otherwise.
class ListCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(velorin::test::useJackServer(&error)) << error;
  }
};

TEST_F(ListCommand, JsonListsExactlyWhatTheSimulatorPresents) {
  // Five pedals on four port pairs. Kesmet has its own port, Brenno and Ulmara share "Thru Box",
  // Corvel is on "USB MIDI Interface", and Dorvik is in boot mode on a pair of its own.
  Child sim({VELORIN_PEDAL_SIM_PATH, "--pedal", "type=Kesmet esn=11111111111111 version=1.25b dsp=2.34",
             "--pedal", "type=Brenno esn=22222222222222 port=\"Thru Box\"", "--pedal",
             "type=Ulmara esn=33333333333333 version=2.04 port=\"Thru Box\"", "--pedal",
             "type=Corvel esn=44444444444444 version=1.10 port=\"USB MIDI Interface\"", "--pedal",
             "type=Dorvik mode=boot esn=55555555555555 version=3.21"});
  ASSERT_TRUE(sim.ok());
  // One "ready" line per port pair: in is where the pedals listen, out where they send.
  std::map<std::string, std::string> sendsOn;  // listening port -> sending port
  std::string line;
  // One ready line per port pair, four here.
  while (sendsOn.size() < 4) {
    ASSERT_TRUE(sim.readLine(line, 20s)) << "simulator not ready";
    const size_t in = line.find("\"in\":\""), out = line.find("\"out\":\"");
    ASSERT_NE(in, std::string::npos) << line;
    // in + 6 skips the six characters "in":" and the name runs to the next quote. out + 7 does the
    // same for "out":". For example, "in":"Thru Box" gives Thru Box.
    const std::string inName = line.substr(in + 6, line.find('"', in + 6) - in - 6);
    // Later checks use this map to find which port each pedal sends on, given the port it listens
    // on.
    sendsOn[inName] = line.substr(out + 7, line.find('"', out + 7) - out - 7);
  }

  // Standard output is read for up to 60 s. The command's own limit is 30.
  Child list({VELORIN_UPDATE_PATH, "list", "--json", "--timeout", "30"});
  ASSERT_TRUE(list.ok());
  const std::string text = list.readAll(60s);
  EXPECT_EQ(list.wait(), 0);
  std::vector<Object> rows;
  ASSERT_TRUE(parseList(text, rows)) << text;

  struct Expected {
    const char* name;
    const char* fidpid;
    const char* esn;  // "" for the proxy
    const char* mode;
    const char* version;
    const char* beta;
    const char* chained;
    const char* unsupported;
    const char* port;  // where the pedal listens
    const char* dsp;   // nullptr: not checked
  };
  // Expected rows. "1.25b" shows as version 1.25 with beta true. Brenno, with no version given, is
  // expected at 1.00. Brenno and Ulmara are chained because they share a port. Corvel is listed as
  // corVel, unsupported, with a proxy ESN. Dorvik is in boot mode on the Velorin_Recover port.
  const Expected expected[] = {
      {"Kesmet", "1303", "11111111111111", "user", "1.25", "true", "false", "false", "Kesmet", "2.34"},
      {"Brenno", "1304", "22222222222222", "user", "1.00", "false", "true", "false", "Thru Box", "1.00"},
      {"Ulmara", "1305", "33333333333333", "user", "2.04", "false", "true", "false", "Thru Box", "1.00"},
      {"corVel", "1706", "", "user", "1.10", "false", "false", "true", "USB MIDI Interface", ""},
      {"Dorvik", "1341", "55555555555555", "boot", "3.21", "false", "false", "false", "Velorin_Recover", nullptr},
  };
  // Exactly five rows, one per pedal.
  ASSERT_EQ(rows.size(), std::size(expected)) << text;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const Object* row = nullptr;
    // A row is found by its name; if several match, the last one is used.
    for (const Object& r : rows) {
      if (r.at("name") == e.name) row = &r;
    }
    ASSERT_TRUE(row) << text;
    // Each row carries exactly 12 keys.
    EXPECT_EQ(row->size(), 12u);
    EXPECT_EQ(row->at("search_complete"), "true");
    EXPECT_EQ(row->at("fidpid"), e.fidpid);
    EXPECT_EQ(row->at("mode"), e.mode);
    EXPECT_EQ(row->at("version"), e.version);
    EXPECT_EQ(row->at("beta"), e.beta);
    EXPECT_EQ(row->at("chained"), e.chained);
    EXPECT_EQ(row->at("unsupported"), e.unsupported);
    ASSERT_TRUE(row->count("dsp_version"));
    // The DSP version is not compared for Dorvik, but the key must still be present.
    if (e.dsp) {
      EXPECT_EQ(row->at("dsp_version"), e.dsp);
    }
    // The scanner's output port is where the pedal listens, its input port where it sends.
    EXPECT_TRUE(endsWith(row->at("output_port"), ":" + std::string(e.port))) << row->at("output_port");
    EXPECT_TRUE(endsWith(row->at("input_port"), ":" + sendsOn[e.port])) << row->at("input_port");
    // An empty expected ESN marks the proxy. The expected value is rebuilt with generateProxyESN
    // from a Corvel entry holding the row's own two ports, so it must match what the scanner
    // derives for them.
    if (*e.esn) {
      EXPECT_EQ(row->at("esn"), e.esn);
    } else {
      Updater::MidiPortData entry;
      entry.type = VX::Corvel;
      entry.inputPort = std::make_shared<Updater::MidiPortIn>(row->at("input_port"), 0);
      entry.outputPort = std::make_shared<Updater::MidiPortOut>(row->at("output_port"), 0);
      EXPECT_EQ(row->at("esn"), Updater::DeviceScanner::generateProxyESN(&entry));
    }
  }
  // Pedals without a DSP report none.
  for (const Object& r : rows) {
    // A pedal without a DSP must report an empty DSP version.
    if (r.at("name") == "corVel") {
      EXPECT_EQ(r.at("dsp_version"), "");
    }
  }
}

TEST_F(ListCommand, NoPedalIsAnEmptyListAndAnUnusableBackEndIsExitCodeTwo) {
  {
    // With no simulator running, the list is "[]" plus a newline and the exit code is 0.
    Child list({VELORIN_UPDATE_PATH, "list", "--json", "--timeout", "20"});
    const std::string text = list.readAll(40s);
    EXPECT_EQ(list.wait(), 0);
    EXPECT_EQ(text, "[]\n");
  }
  struct Case {
    const char* variable;
    const char* value;
  };
  const Case cases[] = {
      {"VELORIN_MIDI_API", "bogus"},             // no such back end
      {"JACK_DEFAULT_SERVER", "velorin-absent"},  // JACK without its server
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The old value is kept so the variable can be set back after this case. A variable that was
    // unset is restored as an empty string.
    const std::string before = std::getenv(c.variable) ? std::getenv(c.variable) : "";
    setenv(c.variable, c.value, 1);
    Child list({VELORIN_UPDATE_PATH, "list", "--json"});
    const std::string text = list.readAll(30s);
    // Both back-end failures exit with 2 and print nothing on standard output.
    EXPECT_EQ(list.wait(), 2);
    EXPECT_EQ(text, "");  // nothing on standard output
    setenv(c.variable, before.c_str(), 1);
  }
}

// A pedalboard is listed whole with the default time limit; a limit set too
// low ends the search, and the command says so instead of passing a partial
// list off as the whole one.
TEST_F(ListCommand, APedalboardIsListedWholeByDefaultAndACutSearchSaysSo) {
  // Sixteen pedals alternate between Yelto (even i) and Kesmet (odd i). The ESN is ten digits plus
  // a four-digit index; for example, i = 3 gives 70707070700003. That is 14 characters plus the
  // terminator, inside the 16-byte buffer.
  std::vector<std::string> argv = {VELORIN_PEDAL_SIM_PATH};
  const int pedals = 16;
  for (int i = 0; i < pedals; ++i) {
    char esn[16];
    std::snprintf(esn, sizeof esn, "7070707070%04d", i);
    argv.insert(argv.end(), {"--pedal", std::string(i % 2 ? "type=Kesmet" : "type=Yelto") + " esn=" + esn});
  }
  Child sim(argv);
  ASSERT_TRUE(sim.ok());
  std::string line;
  // Reads one ready line per pedal before listing.
  for (int ready = 0; ready < pedals; ++ready) ASSERT_TRUE(sim.readLine(line, 60s)) << "simulator not ready";

  struct Case {
    const char* what;
    std::vector<std::string> extra;
    int status;
    const char* completeKey;    // "true", "false", or nullptr when nothing may be listed
    bool listsAll;
    const char* stderrPart;     // nullptr: standard error says nothing of the search
  };
  // With the default limit, all 16 rows are listed with search_complete true and no mention of
  // identification. With 0.3 the run exits with 7, any rows listed carry false, and standard error
  // says some pedals are still identifying.
  const Case cases[] = {
      {"default limit", {}, 0, "true", true, nullptr},
      {"a limit too short", {"--timeout", "0.3"}, 7, nullptr, false, "still identifying"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> list = {VELORIN_UPDATE_PATH, "list", "--json"};
    list.insert(list.end(), c.extra.begin(), c.extra.end());
    // mkstemp makes a unique file. Its path is handed to the child and read back afterwards as
    // err, then removed.
    char pattern[] = "/tmp/velorin-list-stderr-XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    Child command(list, pattern);
    ASSERT_TRUE(command.ok());
    const std::string text = command.readAll(120s);
    EXPECT_EQ(command.wait(), c.status);
    std::ifstream errFile(pattern);
    const std::string err((std::istreambuf_iterator<char>(errFile)), std::istreambuf_iterator<char>());
    std::remove(pattern);
    std::vector<Object> rows;
    ASSERT_TRUE(parseList(text, rows)) << text;
    // A search that was cut may list fewer pedals, so the count is checked only where all must
    // appear.
    if (c.listsAll) {
      EXPECT_EQ(rows.size(), static_cast<size_t>(pedals)) << text;
    }
    for (const Object& row : rows) {
      // A null completeKey still requires each listed row to say false.
      if (c.completeKey) {
        EXPECT_EQ(row.at("search_complete"), c.completeKey);
      } else {
        EXPECT_EQ(row.at("search_complete"), "false");
      }
    }
    if (c.stderrPart) {
      EXPECT_NE(err.find(c.stderrPart), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("still identifying"), std::string::npos) << err;
    }
  }
}

}  // namespace
