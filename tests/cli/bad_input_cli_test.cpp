// What a person can get wrong on velorin-update's command line: each row is
// one mistake, run as a program, and must end with one line on standard
// error that names the mistake and the thing (option, path, ESN, port) and a
// documented exit status; never a crash, a sanitizer report or a usage dump.
//
// Built twice: without VELORIN_BAD_INPUT_PEDALS the rows need no MIDI at all
// (arguments, files, inspect, history, the console's messages, a MIDI back end
// that cannot be used); with it, the rows that need pedals on the test JACK
// server (an unknown ESN, firmware for another pedal, an unknown port).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if VELORIN_BAD_INPUT_PEDALS
#include "JackServer.h"
#endif

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the history file is made to be before the row runs.
enum class History { None, SomeLinesCorrupt, Folder, OpenRefused, ReadFails };

struct Row {
  const char* name;
  std::vector<std::string> argv;  // after the program's name; {placeholders} are the test's files
  int status;
  std::vector<std::string> says;  // all of these in the one line on standard error
  bool output = false;            // the command's report may stand on standard output (inspect, check)
  std::vector<std::pair<std::string, std::string>> env = {};
  History history = History::None;
};

// So that a failing row is named in the test's output.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

struct Result {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs velorin-update with args, standard input from /dev/null, the output
// into files; env is set in the child only. A command still running after
// the bound is killed and reported.
Result run(const std::vector<std::string>& args, const fs::path& dir,
           const std::vector<std::pair<std::string, std::string>>& env, std::chrono::seconds bound = 120s) {
  const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  std::vector<std::string> all{VELORIN_UPDATE_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || e < 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Result r;
  if (child < 0) return r;
  const auto end = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "velorin-update still ran after " << bound.count() << " s";
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// Lines on standard error that report progress, not the outcome, and what
// libjack's metadata store (Berkeley DB) prints by itself once a long test
// run's killed clients have filled its shared region; neither is the answer.
bool isProgress(const std::string& line) {
  for (const char* start : {"Looking for pedals...", "Asking the repository...", "Pedal: ", "BDB",
                            "Cannot open metadata DB"}) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

void expectOneClearLine(const Row& row, const Result& r) {
  EXPECT_EQ(r.status, row.status) << r.err;
  std::vector<std::string> lines;
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);) {
    if (!line.empty() && !isProgress(line)) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u) << "standard error:\n" << r.err;
  const std::string& line = lines.front();
  EXPECT_EQ(line.rfind("velorin-update", 0), 0u) << line;
  for (const std::string& part : row.says) EXPECT_NE(line.find(part), std::string::npos) << part << "\nin: " << line;
  for (const char* never : {"Sanitizer", "runtime error", "terminate called", "what():", "Usage:", "ALSA lib"})
    EXPECT_EQ(r.err.find(never), std::string::npos) << never;
  if (!row.output) {
    EXPECT_EQ(r.out, "") << "a failed command prints no result";
  }
}

std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  return text;
}

void writeBytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool openRefused(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd >= 0) close(fd);
  return fd < 0;
}

bool readFails(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  char byte;
  const bool failed = read(fd, &byte, 1) < 0;
  close(fd);
  return failed;
}

// A folder of the row's own with the files the rows name.
class BadInput : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velorin-bad-input-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    values["{dir}"] = dir.string();
    values["{missing}"] = (dir / "missing_fwu.syx").string();
    fs::create_directories(dir / "folder_fwu.syx");
    values["{folder}"] = (dir / "folder_fwu.syx").string();
    fs::create_directories(dir / "folder_fwb.dfu");
    values["{folder.dfu}"] = (dir / "folder_fwb.dfu").string();
    writeBytes(dir / "empty_fwu.syx", {});
    values["{empty}"] = (dir / "empty_fwu.syx").string();
    ASSERT_EQ(mkfifo((dir / "pipe_fwu.syx").c_str(), 0600), 0);
    values["{fifo}"] = (dir / "pipe_fwu.syx").string();
    std::ofstream(dir / "notes_fwu.syx") << "these are notes, not firmware\n";
    values["{text}"] = (dir / "notes_fwu.syx").string();
    // SysEx of another maker.
    writeBytes(dir / "foreign_fwu.syx", {0xF0, 0x41, 0x10, 0x42, 0x12, 0x00, 0xF7});
    values["{foreign}"] = (dir / "foreign_fwu.syx").string();
    // A Velorin message cut short: no F7.
    writeBytes(dir / "cut_fwu.syx", {0xF0, 0x00, 0x2B, 0x5E, 0x17, 0x01, 0x43, 0x01, 0x02, 0x03});
    values["{cut}"] = (dir / "cut_fwu.syx").string();
    writeBytes(dir / "bytes_fwu.syx", {0x01, 0x02, 0x03});
    values["{not-sysex}"] = (dir / "bytes_fwu.syx").string();
    // Passes every check made before MIDI.
    writeBytes(dir / "Kesmet_0130_fwu.syx", {0xF0, 0x00, 0x2B, 0x5E, 0x13, 0x03, 0x43, 0x01, 0xF7});
    values["{plausible}"] = (dir / "Kesmet_0130_fwu.syx").string();
    std::ofstream(dir / "bad_fwb.dfu") << "garbage";
    values["{bad.dfu}"] = (dir / "bad_fwb.dfu").string();
    // Public keys: one that is no key, and 10 MB of what could be one.
    std::ofstream(dir / "bad.pub") << "untrusted comment: minisign public key\nnot base64 at all\n";
    values["{bad-key}"] = (dir / "bad.pub").string();
    std::ofstream(dir / "huge.pub") << "untrusted comment: minisign public key\n" << std::string(10 << 20, 'A');
    values["{huge-key}"] = (dir / "huge.pub").string();

    // A file this process cannot open. Root opens files whatever their mode,
    // but not a write-only /proc/sys entry.
    const fs::path locked = dir / "locked_fwu.syx";
    std::ofstream(locked) << "F0 F7";
    chmod(locked.c_str(), 0);
    for (const std::string& candidate : {locked.string(), std::string("/proc/sys/vm/compact_memory")}) {
      if (openRefused(candidate) && fs::is_regular_file(candidate)) {
        values["{unreadable}"] = candidate;
        break;
      }
    }
    // A regular file that opens but whose reading fails (the child reads its
    // own memory at address 0, which is never mapped).
    if (readFails("/proc/self/mem")) values["{read-fails}"] = "/proc/self/mem";
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // The history file of the row's data folder, made as the row asks; false
  // when this machine offers no such file.
  bool makeHistory(History kind, const fs::path& data) {
    const fs::path folder = data / "Velorin" / "Updater" / "V2";
    fs::create_directories(folder);
    const fs::path file = folder / "history.jsonl";
    switch (kind) {
      case History::None: return true;
      case History::SomeLinesCorrupt:
        std::ofstream(file) << R"({"time":"2024-05-01T12:00:03Z","flow":"files","pedal":"Kesmet","fidpid":"1303",)"
                            << R"("esn":"11111111111111","from":"1.25","to":"1.30","files":[],"dfu":false,)"
                            << R"("result":"ok","seconds":12.5,"reason":""})" << "\n"
                            << "{\"time\":\"2024-05-02T\n"
                            << "not json at all\n";
        return true;
      case History::Folder: fs::create_directories(file); return true;
      case History::OpenRefused:
        if (!values.count("{unreadable}")) return false;
        fs::create_symlink(values["{unreadable}"], file);
        return true;
      case History::ReadFails:
        if (!values.count("{read-fails}")) return false;
        fs::create_symlink(values["{read-fails}"], file);
        return true;
    }
    return false;
  }

  // The row's text with the placeholders replaced; false when one names a
  // file this machine cannot offer.
  bool fill(std::string& text, std::string& missing) {
    for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
      const size_t close = text.find('}', open);
      if (close == std::string::npos) break;
      const std::string key = text.substr(open, close - open + 1);
      if (key.find(' ') == std::string::npos && !values.count(key)) {
        missing = key;
        return false;
      }
    }
    text = replaced(text, values);
    return true;
  }

  void runRow(const Row& given, std::chrono::seconds bound = 120s) {
    Row row = given;
    std::string missing;
    for (std::string& a : row.argv) {
      if (!fill(a, missing)) GTEST_SKIP() << "no honest way to make a " << missing << " file on this machine";
    }
    for (std::string& part : row.says) fill(part, missing);
    static int serial = 0;
    const fs::path data = dir / ("data" + std::to_string(serial++));
    if (!makeHistory(row.history, data)) GTEST_SKIP() << "no history file of that kind can be made on this machine";
    std::vector<std::pair<std::string, std::string>> env = {{"XDG_DATA_HOME", data.string()}};
    env.insert(env.end(), row.env.begin(), row.env.end());
    std::string command = "velorin-update";
    for (const std::string& a : row.argv) command += " '" + a + "'";
    SCOPED_TRACE(command);
    const Result r = run(row.argv, dir, env, bound);
    expectOneClearLine(row, r);
    if (row.history == History::SomeLinesCorrupt) {
      EXPECT_NE(r.out.find("ESN 11111111111111"), std::string::npos) << "the lines that can be read are shown";
    }
  }

  fs::path dir;
  std::map<std::string, std::string> values;
};

std::string rowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

#if !VELORIN_BAD_INPUT_PEDALS

// The rows that end before any MIDI port is looked at.
const Row kRows[] = {
    // Commands and options.
    {"NoCommand", {}, 64, {"give a command", "list"}},
    {"UnknownCommand", {"lsit"}, 64, {"unknown command 'lsit'", "list"}},
    {"UnknownOption", {"list", "--bogus"}, 64, {"--bogus", "list --help"}},
    {"OptionWithoutItsValue", {"list", "--timeout"}, 64, {"--timeout", "missing"}},
    {"TimeoutNotANumber", {"list", "--timeout", "abc"}, 64, {"--timeout", "'abc'"}},
    {"TimeoutNegative", {"list", "--timeout", "-1"}, 64, {"--timeout", "'-1'"}},
    {"TimeoutZero", {"check", "--timeout", "0"}, 64, {"--timeout", "'0'"}},
    {"TimeoutHuge", {"list", "--timeout", "1e30"}, 64, {"--timeout", "'1e30'"}},
    {"TimeoutNotFinite", {"list", "--timeout", "nan"}, 64, {"--timeout", "'nan'"}},
    {"TimeoutInfinite", {"update", "--yes", "--timeout", "inf"}, 64, {"--timeout", "'inf'"}},
    {"WaitNotWhole", {"install", "--wait", "1.5", "{plausible}"}, 64, {"--wait", "'1.5'"}},
    {"DelayNotANumber", {"console", "--delay", "soon", "F0 01 F7"}, 64, {"--delay", "'soon'"}},
    {"ListenNegative", {"console", "--listen", "-1"}, 64, {"--listen", "'-1'"}},
    {"ListenWithoutInput", {"console", "--listen", "1"}, 64, {"--listen", "--in"}},
    {"EsnWithoutItsValue", {"update", "--yes", "--esn"}, 64, {"--esn"}},
    {"EsnNotHex", {"update", "--yes", "--esn", "zz"}, 64, {"--esn", "'zz'"}},
    {"EsnOddDigits", {"install", "--esn", "123", "{plausible}"}, 64, {"--esn", "'123'"}},
    {"EsnEmpty", {"install", "--esn", "", "{plausible}"}, 64, {"--esn", "''"}},
    {"AllWithEsn", {"update", "--yes", "--all", "--esn", "11111111111111"}, 64, {"--esn", "--all"}},
    {"UpdateUnconfirmable", {"update"}, 64, {"not a terminal", "--yes"}},
    {"TrustedKeyMalformed", {"check", "--trusted-key", "{bad-key}"}, 64, {"--trusted-key", "no minisign public key"}},
    {"TrustedKeyHuge", {"update", "--yes", "--trusted-key", "{huge-key}"}, 64, {"--trusted-key", "larger than 4096"}},
    {"TrustedKeyMissing", {"check", "--trusted-key", "{dir}/none.pub"}, 64, {"--trusted-key", "cannot be read"}},
    {"InstallWithoutFile", {"install"}, 64, {"FILE"}},
    {"InspectWithoutFile", {"inspect"}, 64, {"FILE"}},
    {"InspectUnknownType", {"inspect", "--type", "Nopedal", "{plausible}"}, 64, {"--type", "'Nopedal'"}},
    {"RepositoryOtherScheme", {"check", "--repository", "ftp://example.com/fw"}, 64, {"--repository", "'ftp://example.com/fw'"}},
    {"RepositoryWithoutHost", {"check", "--repository", "http://"}, 64, {"--repository", "no host"}},
    {"RepositoryFileWithoutFolder", {"update", "--yes", "--repository", "file://"}, 64, {"--repository", "'file://'"}},
    {"RepositoryWithBlank", {"check", "--repository", "http://fw example.com/"}, 64, {"--repository", "blank"}},
    {"RepositoryEmpty", {"check", "--repository", ""}, 64, {"--repository", "''"}},
    {"RepositoryFromEnvironmentMalformed", {"check"}, 64, {"VELORIN_REPOSITORY", "'ftp://example.com/fw'"}, false,
     {{"VELORIN_REPOSITORY", "ftp://example.com/fw"}}},
    {"LogInMissingFolder", {"list", "--log", "{dir}/no/such/folder/trace.log"}, 64, {"--log", "{dir}/no/such/folder"}},
    {"CatalogueExtraArgument", {"catalogue", "extra"}, 64, {"extra"}},
    {"HistoryUnknownOption", {"history", "--bogus"}, 64, {"--bogus"}},
    {"ConsoleEmptyPortName", {"console", "--out", "", "F0 01 F7"}, 64, {"--out", "''"}},

    // Firmware files for install: refused before MIDI is touched.
    {"InstallMissingFile", {"install", "{missing}"}, 4, {"{missing}", "no such file"}},
    {"InstallEmptyPath", {"install", ""}, 4, {"''", "no such file"}},
    {"InstallFolder", {"install", "{folder}"}, 4, {"{folder}", "directory"}},
    {"InstallEmptyFile", {"install", "{empty}"}, 4, {"{empty}", "empty"}},
    {"InstallFileThatCannotBeOpened", {"install", "{unreadable}"}, 4, {"{unreadable}", "cannot be read"}},
    {"InstallFileWhoseReadingFails", {"install", "{read-fails}"}, 4, {"{read-fails}", "cannot be read"}},
    {"InstallFifo", {"install", "{fifo}"}, 4, {"{fifo}", "not a regular file"}},
    {"InstallText", {"install", "{text}"}, 4, {"{text}", "not Velorin SysEx firmware"}},
    {"InstallAnotherMakersSysEx", {"install", "{foreign}"}, 4, {"{foreign}", "not Velorin SysEx firmware"}},
    {"InstallMessageCutShort", {"install", "{cut}"}, 4, {"{cut}", "is not ended by F7"}},
    {"InstallMalformedDfu", {"install", "{bad.dfu}"}, 4, {"{bad.dfu}: the file is shorter than a DFU suffix"}},

    // inspect: the report names the problem too, on standard output.
    {"InspectMissingFile", {"inspect", "{missing}"}, 1, {"{missing}", "no such file"}, true},
    {"InspectFolder", {"inspect", "{folder}"}, 1, {"{folder}", "directory"}, true},
    {"InspectFolderNamedDfu", {"inspect", "{folder.dfu}"}, 1, {"{folder.dfu}", "directory"}, true},
    {"InspectEmptyFile", {"inspect", "{empty}"}, 1, {"{empty}", "empty"}, true},
    {"InspectFileThatCannotBeOpened", {"inspect", "{unreadable}"}, 1, {"{unreadable}", "cannot be read"}, true},
    {"InspectFileWhoseReadingFails", {"inspect", "{read-fails}"}, 1, {"{read-fails}", "cannot be read"}, true},
    {"InspectNotSysEx", {"inspect", "{not-sysex}"}, 1, {"{not-sysex}", "does not start with F0"}, true},
    {"InspectMalformedDfu", {"inspect", "{bad.dfu}"}, 1, {"{bad.dfu}", "shorter than a DFU suffix"}, true},

    // The console's messages and file, checked before any port is opened.
    {"ConsoleFileFolder", {"console", "--out", "1", "--file", "{folder}"}, 1, {"--file {folder}", "directory"}},
    {"ConsoleFileWhoseReadingFails", {"console", "--out", "1", "--file", "{read-fails}"}, 1, {"{read-fails}", "cannot be read"}},
    {"ConsoleFileMissing", {"console", "--out", "1", "--file", "{missing}"}, 1, {"{missing}", "no such file"}},
    {"ConsoleFileEmpty", {"console", "--out", "1", "--file", "{empty}"}, 1, {"{empty}", "empty"}},
    {"ConsoleNotHex", {"console", "--out", "1", "--wait", "--in", "1", "F0 7E ZZ"}, 1, {"F0 7E ZZ", "ZZ is not a hex byte"}},
    {"ConsoleOddDigits", {"console", "--out", "1", "F0 7E 7"}, 1, {"F0 7E 7", "odd number of hex digits"}},
    {"ConsoleWithoutF0AndF7", {"console", "--out", "1", "7E 7F 06"}, 1, {"Not SysEx: 7E 7F 06"}},
    {"ConsoleOneByte", {"console", "--out", "1", "F0"}, 1, {"Not SysEx: F0"}},
    {"ConsoleSecondMessageBad", {"console", "--out", "1", "F0 01 F7", "F0 02"}, 1, {"message 2", "F0 02"}},
    {"ConsoleNothingToSend", {"console", "--out", "1"}, 1, {"Nothing to send"}},
    {"ConsoleWithoutOutput", {"console", "F0 01 F7"}, 1, {"Output port not selected", "--out"}},
    {"ConsoleWaitWithoutInput", {"console", "--out", "1", "--wait", "F0 01 F7"}, 1, {"Input port not selected", "--in"}},

    // The history: what cannot be read is not passed off as an empty history.
    {"HistoryWithCorruptLines", {"history"}, 1, {"2 line(s)", "history.jsonl"}, true, {}, History::SomeLinesCorrupt},
    {"HistoryIsAFolder", {"history", "--json"}, 1, {"history.jsonl", "not a regular file"}, false, {}, History::Folder},
    {"HistoryCannotBeOpened", {"history"}, 1, {"history.jsonl", "cannot be read"}, false, {}, History::OpenRefused},
    {"HistoryReadingFails", {"history"}, 1, {"history.jsonl", "cannot be read"}, false, {}, History::ReadFails},
    {"HistoryWithoutAFolderForIt", {"history"}, 1, {"XDG_DATA_HOME", "HOME"}, false,
     {{"XDG_DATA_HOME", ""}, {"HOME", ""}}},

    // A MIDI back end that cannot be used.
    {"MidiApiNonsense", {"list"}, 2, {"VELORIN_MIDI_API=nonsense"}, false, {{"VELORIN_MIDI_API", "nonsense"}}},
    {"MidiApiNonsenseConsole", {"console", "--list-ports"}, 2, {"VELORIN_MIDI_API=nonsense"}, false,
     {{"VELORIN_MIDI_API", "nonsense"}}},
    {"MidiApiNonsenseInstall", {"install", "{plausible}"}, 2, {"VELORIN_MIDI_API=nonsense"}, false,
     {{"VELORIN_MIDI_API", "nonsense"}}},
};

TEST_P(BadInput, OneClearLineAndADocumentedStatus) { runRow(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cli, BadInput, ::testing::ValuesIn(kRows), rowName);

#else

// Two pedals on the test JACK server, for the rows that need them: a Kesmet
// (ESN 11111111111111) and a Fennick (ESN 22222222222222).
class BadInputWithPedals : public BadInput {
 public:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(velorin::test::useJackServer(&error)) << error;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    simulator_ = fork();
    if (simulator_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      execl(VELORIN_PEDAL_SIM_PATH, VELORIN_PEDAL_SIM_PATH, "--pedal", "type=Kesmet version=1.25 esn=11111111111111",
            "--pedal", "type=Fennick version=1.00 esn=22222222222222", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // One line per pedal once its ports are there.
    std::string text;
    const auto end = std::chrono::steady_clock::now() + 60s;
    char c;
    size_t ready = 0;
    while (ready < 2 && std::chrono::steady_clock::now() < end && read(out[0], &c, 1) == 1) {
      if (c == '\n') ++ready;
    }
    // The rest of its output is not read: keep the pipe open so that it can
    // go on writing into the pipe's buffer.
    simulatorOut_ = out[0];
    ASSERT_EQ(ready, 2u) << "the simulator's ports did not come";
  }
  static void TearDownTestSuite() {
    if (simulator_ > 0) {
      kill(simulator_, SIGTERM);
      waitpid(simulator_, nullptr, 0);
    }
    if (simulatorOut_ >= 0) close(simulatorOut_);
  }

 protected:
  void SetUp() override {
    BadInput::SetUp();
    // Firmware written by velorin-fwtool, as a user would be given it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--type", "Fennick", "--version", "1.40"},
          std::vector<std::string>{"--type", "1304", "--version", "1.25", "--dfu"}}) {
      std::vector<std::string> all{VELORIN_FWTOOL_PATH, "--out", dir.string()};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      const pid_t tool = fork();
      if (tool == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
      }
      int status = 0;
      waitpid(tool, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << all[4];
    }
    values["{fennick}"] = (dir / "Fennick_0140_fwu.syx").string();
    values["{brenno.dfu}"] = (dir / "Brenno_0125_fwb.dfu").string();
    ASSERT_TRUE(fs::exists(values["{fennick}"]));
    ASSERT_TRUE(fs::exists(values["{brenno.dfu}"]));
  }

 private:
  static inline pid_t simulator_ = -1;
  static inline int simulatorOut_ = -1;
};

const Row kPedalRows[] = {
    {"InstallUnknownEsn", {"install", "--wait", "10", "--esn", "99999999999999", "{fennick}"}, 3,
     {"no pedal with ESN 99999999999999", "11111111111111", "22222222222222"}},
    {"InstallFirmwareForAnotherPedal", {"install", "--esn", "11111111111111", "{fennick}"}, 4,
     {"{fennick}", "firmware for another pedal", "--force"}},
    {"InstallDfuImageForAPedalWithoutLoader", {"install", "--esn", "11111111111111", "{brenno.dfu}"}, 4,
     {"{brenno.dfu}", "DFU image", "1303"}},
    {"InstallWithoutEsnAmongTwo", {"install", "{fennick}"}, 3,
     {"2 pedals", "--esn", "11111111111111", "22222222222222"}},
    {"UpdateUnknownEsn",
     {"update", "--yes", "--timeout", "30", "--esn", "99999999999999", "--repository", "file://{dir}/repository"}, 3,
     {"no pedal with ESN 99999999999999"}},
    {"UpdateWithoutEsnAmongTwo", {"update", "--yes", "--timeout", "30", "--repository", "file://{dir}/repository"}, 3,
     {"2 pedals", "--esn", "--all", "11111111111111", "22222222222222"}},
    // The plan line on standard output says it too.
    {"UpdateRepositoryUnreachable",
     {"update", "--yes", "--timeout", "30", "--esn", "11111111111111", "--repository", "http://127.0.0.1:1/"}, 3,
     {"repository unreachable", "127.0.0.1:1"}, true},
    // The list of pedals is check's result, printed also then.
    {"CheckRepositoryUnreachable", {"check", "--timeout", "30", "--repository", "http://127.0.0.1:1/"}, 3,
     {"repository unreachable", "127.0.0.1:1"}, true},
    {"ConsoleUnknownOutputPort", {"console", "--out", "no such port", "F0 01 F7"}, 1,
     {"no MIDI output port matches 'no such port'", "Kesmet"}},
    {"ConsoleUnknownInputPort", {"console", "--in", "no such port", "--out", "Kesmet", "--wait", "F0 01 F7"}, 1,
     {"no MIDI input port matches 'no such port'", "Fennick"}},
    {"ConsolePortNumberOutOfRange", {"console", "--out", "99", "F0 01 F7"}, 1, {"no MIDI output port matches '99'"}},
    // Here, beside the test's own server, a server name nobody runs.
    {"JackServerAbsent", {"check"}, 2, {"MIDI cannot be used"}, false,
     {{"VELORIN_MIDI_API", "jack"}, {"JACK_NO_START_SERVER", "1"}, {"JACK_DEFAULT_SERVER", "velorin-no-such-server"}}},
};

TEST_P(BadInputWithPedals, OneClearLineAndADocumentedStatus) { runRow(GetParam(), 240s); }

INSTANTIATE_TEST_SUITE_P(Cli, BadInputWithPedals, ::testing::ValuesIn(kPedalRows), rowName);

#endif

}  // namespace
