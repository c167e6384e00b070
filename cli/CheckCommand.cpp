/*
 * Implements the check command: it parses options, checks the repository URL and MIDI, searches
 * for pedals, asks the firmware repository once per distinct pedal type, and turns each pedal's
 * row plus its type's answer into a Verdict. Answers arrive through callbacks into a shared
 * Answers object. askRepository waits on that object with a time limit and fills in any type left
 * unanswered. The verdicts, kept in the same order as the rows, are printed as text or as a JSON
 * array. The exit code then reports an unreachable repository ahead of a cut search.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CliCommon.h"
#include "Commands.h"
#include "PedalList.h"
#include "repository/FirmwareRepository.h"
#include "repository/Network.h"

// velorin-update check: the pedals present, each with the latest firmware the
// repository publishes for its type and whether it is offered as an update.
namespace {

using Updater::FirmwareRepository;
using Updater::Version;

// Each transfer ends on its own when it stalls (30 s) or cannot connect
// (10 s); this only bounds a server that trickles a large file for ever.
constexpr auto kAnswerLimit = std::chrono::minutes(10);
const char* const kDescription =
    "Lists the pedals present as 'list' does and asks the firmware repository\n"
    "for the latest firmware of each pedal's type. For each pedal it prints the\n"
    "installed and the latest version and \"update available\", \"up to date\" or\n"
    "\"unknown\", with the reason when there is one: the repository could not be\n"
    "reached, it has no entry for the type, files are missing or not verified,\n"
    "or the answer came from the cache of earlier downloads.";

const char* const kFooter =
    "--json keys: those of 'list --json' up to output_port, then latest (\"1.25\",\n"
    "null when unknown), latest_beta, update_available, source (\"repository\",\n"
    "\"cache\" or null), problem (empty when none), signing_key (the id of the key\n"
    "that signed the index, null when it was not signed or there is none),\n"
    "search_complete (false when the time limit ended the search for pedals: the\n"
    "list may miss some).\n"
    "\n"
    "Downloaded firmware is kept under the application-support folder\n"
    "($XDG_DATA_HOME, else ~/.local/share), in Velorin/Updater/V2.\n"
    "\n"
    "Exit status: 0 when the check ran, 2 when MIDI cannot be used, 3 when the\n"
    "repository could not be reached at all and nothing was cached, 7 when the\n"
    "time limit ended the search for pedals before every port was identified,\n"
    "64 for bad arguments.";

struct Options {
  bool json = false;
  double timeoutSeconds = 0;  // 0: follows the number of ports
  std::string repository;
};

// The answers of the repository, filled on its worker thread.
struct Answers {
  std::mutex mutex;
  std::condition_variable arrived;
  std::map<uint32_t, FirmwareRepository::CacheEntry> byType;  // guarded by mutex
};

// Asks once per pedal type and waits for every answer; a type that got none
// within kAnswerLimit is answered "unreachable" here.
std::map<uint32_t, FirmwareRepository::CacheEntry> askRepository(const std::vector<cli::PedalRow>& rows) {
  // Held by shared_ptr and captured by value in each callback, so a callback that comes after the
  // time limit has passed still writes into a live object rather than into a finished stack frame.
  auto answers = std::make_shared<Answers>();
  std::vector<uint32_t> types;
  for (const cli::PedalRow& row : rows) {
    // Type 0 is skipped and duplicates are dropped, so each type is asked only once and the wait
    // below can compare the map's size with the count of types.
    if (row.typeFidpid == 0 || std::find(types.begin(), types.end(), row.typeFidpid) != types.end()) continue;
    types.push_back(row.typeFidpid);
  }
  for (uint32_t type : types) {
    // The lock below is taken only after every request is made, so a callback that runs at once
    // inside getAnswer can still take the mutex.
    FirmwareRepository::Instance()->getAnswer(static_cast<int>(type), [answers, type](const auto& entry) {
      std::lock_guard<std::mutex> lock(answers->mutex);
      answers->byType[type] = entry;
      answers->arrived.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(answers->mutex);
  // The predicate guards against spurious wake-ups: the wait ends only when every type has an
  // answer or kAnswerLimit has passed.
  answers->arrived.wait_for(lock, kAnswerLimit, [&] { return answers->byType.size() == types.size(); });
  for (uint32_t type : types) {
    if (answers->byType.count(type)) continue;
    // reached stays false, so repositoryUnreachable counts this type as not reached; with the
    // 10-minute limit the problem reads "no answer within 600 s".
    FirmwareRepository::CacheEntry none;
    none.reached = false;
    none.problem = "repository unreachable: no answer within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kAnswerLimit).count()) + " s";
    answers->byType[type] = none;
  }
  // A copy is returned while the lock is held; a late callback writes only into the shared object,
  // never into this result.
  return answers->byType;
}

// What check says about one pedal.
struct Verdict {
  std::string status = "unknown";
  std::optional<Version::Revision> latest;
  bool updateAvailable = false;
  std::string source;  // "repository", "cache" or empty
  std::string problem;
  std::string signingKey;  // the key that signed the index; empty: unsigned or none
};

// "1.25" gives major 1 and minor 10*2+5 = 25; any other length is treated as unknown.
std::optional<Version::Revision> installedRevision(const cli::PedalRow& row) {
  // "M.tu" as the list shows it.
  if (row.version.size() != 4) return std::nullopt;
  Version::Revision r;
  r.major = row.version[0] - '0';
  r.minor = 10 * (row.version[2] - '0') + (row.version[3] - '0');
  r.beta = row.beta;
  return r;
}

std::string joined(const std::string& first, const std::string& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  return first + "; " + second;
}

// Each early return leaves status "unknown" and updateAvailable false; only a complete version
// plus a readable installed version produces a real status.
Verdict judge(const cli::PedalRow& row, const std::map<uint32_t, FirmwareRepository::CacheEntry>& answers) {
  Verdict v;
  const auto answer = answers.find(row.typeFidpid);
  if (row.typeFidpid == 0 || answer == answers.end()) {
    v.problem = "unknown pedal type";
    return v;
  }
  const FirmwareRepository::CacheEntry& entry = answer->second;
  const std::shared_ptr<Version> version = entry.version;
  // With no version there is no source or signing key to report, only the entry's own problem.
  if (!version) {
    v.problem = entry.problem;
    return v;
  }
  v.source = version->fromCache ? "cache" : "repository";
  v.signingKey = version->signingKey;
  // An incomplete version still reports where it came from and who signed it, but latest stays
  // empty, so no update is offered from it.
  if (!version->isComplete()) {
    v.problem = joined("files missing or not verified: " + version->describeProblems(), entry.problem);
    return v;
  }
  v.latest = version->revision;
  v.problem = joined(entry.problem, version->describeProblems());
  const auto installed = installedRevision(row);
  if (!installed) {
    v.problem = joined("installed version unknown", v.problem);
    return v;
  }
  v.updateAvailable = Version::offersUpdate(*installed, version->revision);
  v.status = v.updateAvailable ? "update available" : "up to date";
  return v;
}

// verdicts[i] belongs to rows[i]; search_complete is the same in every object because it describes
// the whole search.
void printJson(const std::vector<cli::PedalRow>& rows, const std::vector<Verdict>& verdicts, bool complete) {
  std::vector<nlohmann::ordered_json> objects;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Verdict& v = verdicts[i];
    nlohmann::ordered_json object = cli::pedalJson(rows[i]);
    object["latest"] = v.latest ? nlohmann::ordered_json(Version::numberText(*v.latest)) : nlohmann::ordered_json();
    // False when latest is unknown, as well as for a release.
    object["latest_beta"] = v.latest && v.latest->beta;
    object["update_available"] = v.updateAvailable;
    object["source"] = v.source.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(v.source);
    object["problem"] = v.problem;
    object["signing_key"] = v.signingKey.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(v.signingKey);
    object["search_complete"] = complete;
    objects.push_back(std::move(object));
  }
  cli::printJsonArray(objects);
}

// Two lines per pedal: the pedal as 'list' shows it, then an indented line with the latest version
// and the status.
void printText(const std::vector<cli::PedalRow>& rows, const std::vector<Verdict>& verdicts) {
  if (rows.empty()) {
    std::printf("No pedals found.\n");
    return;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const Verdict& v = verdicts[i];
    std::string latest = "unknown";
    if (v.latest) latest = Version::numberText(*v.latest) + (v.latest->beta ? " beta" : "");
    std::string line = "    latest " + latest + ": " + v.status;
    if (!v.problem.empty()) line += " (" + v.problem + ")";
    std::printf("%s\n%s\n", cli::pedalLine(rows[i]).c_str(), line.c_str());
  }
}

// Nothing was reached and nothing came from the cache.
bool repositoryUnreachable(const std::map<uint32_t, FirmwareRepository::CacheEntry>& answers) {
  // With no pedals, or only pedals of unknown type, no type was asked, so this is not counted as
  // an unreachable repository.
  if (answers.empty()) return false;
  for (const auto& [type, entry] : answers) {
    // One type reached, or one version served from the cache, is enough to clear this.
    if (entry.reached || entry.version) return false;
  }
  return true;
}

}  // namespace

int runCheck(const std::vector<std::string>& args) {
  CLI::App app(kDescription, "velorin-update check");
  Options options;
  cli::TraceOptions trace;
  app.add_flag("--json", options.json, "print one JSON array of objects (keys below)");
  cli::addRepositoryOption(app, options.repository);
  cli::SigningOptions signing;
  cli::addSigningOptions(app, signing);
  app.add_option("--timeout", options.timeoutSeconds,
                 "end the search for pedals after this long (by default 6 s and 1 s more per MIDI output port)")
      ->type_name("SECONDS")
      ->check(cli::numberIn(0.001, 3600, "seconds"));
  cli::addTraceOptions(app, trace);
  app.footer(std::string(kFooter) + "\n\n" + cli::kSigningPolicyText);
  if (const auto exit = cli::parseArguments(app, args)) return *exit;
  if (!cli::applyTrace(trace)) return ExitUsage;
  // The environment variable is checked only when --repository is absent.
  if (options.repository.empty() && !cli::checkRepositoryEnvironment("check")) return ExitUsage;
  if (!cli::checkMidiAvailable("check")) return ExitMidiUnavailable;

  FirmwareRepository::Instance();
  Updater::Network::chooseServerPath(options.repository);
  cli::applySigningOptions(signing);

  // A timeout of 0 lets the search use its default based on the number of ports.
  const cli::PedalSearch search = cli::findPedals(options.timeoutSeconds);
  const std::vector<cli::PedalRow>& rows = search.rows;
  const auto answers = askRepository(rows);
  std::vector<Verdict> verdicts;
  for (const cli::PedalRow& row : rows) verdicts.push_back(judge(row, answers));

  if (options.json) {
    printJson(rows, verdicts, !search.cut);
  } else {
    printText(rows, verdicts);
  }
  // Flushed so that the result on standard output comes before the messages that follow on
  // standard error.
  std::fflush(stdout);
  cli::reportCutSearch("check", search);
  // This is checked before the cut search, so exit 3 wins over exit 7; every entry is unreachable,
  // so the first one's problem stands for all of them.
  if (repositoryUnreachable(answers)) {
    std::fprintf(stderr, "velorin-update check: %s\n", answers.begin()->second.problem.c_str());
    return ExitRepositoryUnreachable;
  }
  return search.cut ? ExitSearchCut : ExitOk;
}
