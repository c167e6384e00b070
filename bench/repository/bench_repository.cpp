// Three figures of the firmware repository, against cpp-httplib serving a
// repository made by the publisher on 127.0.0.1:
//
// 1. Cold look-up: Network::lookUpVersion with an empty cache folder, so the
//    index and a 2 MB firmware file are fetched, checked against their
//    SHA-256 and written to the cache (with fsync and rename).
// 2. The floor: libcurl alone fetching the same two URLs into memory.
// 3. Warm: FirmwareRepository::getVersion answered from its cache.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Publisher.h"
#include "repository/FirmwareRepository.h"
#include "repository/IndexTrust.h"
#include "repository/Minisign.h"
#include "repository/Network.h"
#include "support/Trace.h"

namespace {

namespace fs = std::filesystem;
constexpr size_t kFirmwareBytes = 2 * 1024 * 1024;
constexpr unsigned kPedal = 0x1303;

// A repository with one 2 MB user-code file for pedal 1303, served until exit.
class Bed {
 public:
  // Tracing is silenced before any work. The bed is built on the first call to bed() and torn down
  // only when statics are destroyed at exit, so all three benchmarks share one server and one
  // published repository.
  Bed() {
    Trace::setSink({});
    char pattern[] = "/tmp/velorin-bench-repository-XXXXXX";
    root_ = mkdtemp(pattern);
    // The cache goes under root_/data because XDG_DATA_HOME points there. That is why emptyCache
    // only has to remove that one folder to force a cold look-up.
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    const fs::path firmware = root_ / "Kesmet_0130_fwu.syx";
    std::vector<char> bytes(kFirmwareBytes, 0x11);
    const char head[] = {'\xF0', 0x00, 0x2B, 0x5E, 0x13, 0x43, 0x43, 0x01, 0x00, 0x10, 0x00, '0', '3', '1', '0'};
    std::copy(std::begin(head), std::end(head), bytes.begin());
    bytes.back() = '\xF7';
    std::ofstream(firmware, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    fs::create_directories(root_ / "repo");
    server_.set_mount_point("/", (root_ / "repo").string());
    // bind_to_any_port picks a free port, so the URL is known only after binding. The listener
    // thread starts next, and the wait for is_running keeps the first request from reaching a
    // closed socket.
    const int port = server_.bind_to_any_port("127.0.0.1");
    url_ = "http://127.0.0.1:" + std::to_string(port);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Signed, as the maker's repository is: every look-up checks it.
    Updater::Minisign::PublicKey publicKey;
    Updater::Minisign::SecretKey secretKey;
    // A fresh key pair is made for each run, and its public half becomes the only trusted key
    // file, so an index signed with secretKey passes the check that every look-up makes.
    Updater::Minisign::generate(publicKey, secretKey);
    std::ofstream(root_ / "bench.pub") << Updater::Minisign::formatPublicKey(publicKey);
    Updater::Network::setTrustedKeyFiles({root_ / "bench.pub"});
    RepoPublisher::Signing signing;
    signing.key = &secretKey;
    std::vector<RepoPublisher::Published> done;
    std::string why;
    // publish writes into root_/repo, the folder mounted at "/" on the server. A failure exits at
    // once, because every benchmark depends on the repository.
    if (!RepoPublisher::publish((root_ / "repo").string(), url_, {firmware.string()}, done, why, signing)) {
      std::fprintf(stderr, "cannot publish: %s\n", why.c_str());
      std::exit(1);
    }
    Updater::Network::setServerPath(url_);
    indexUrl_ = url_ + "/" + Updater::Network::repositoryFolderName(kPedal) + "/idx.ini";
    firmwareUrl_ = url_ + "/" + Updater::Network::repositoryFolderName(kPedal) + "/1.30/Kesmet_0130_fwu.syx";
  }
  // stop must come before join: listen_after_bind returns only once the server is stopped, so join
  // would otherwise block forever.
  ~Bed() {
    server_.stop();
    thread_.join();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // Only the cache is removed. The published repository and its key stay, so repeated cold runs
  // fetch the same files.
  void emptyCache() {
    std::error_code ignored;
    fs::remove_all(root_ / "data", ignored);
  }
  const std::string& indexUrl() const { return indexUrl_; }
  const std::string& firmwareUrl() const { return firmwareUrl_; }
  const std::string& url() const { return url_; }

 private:
  fs::path root_;
  httplib::Server server_;
  std::thread thread_;
  std::string url_, indexUrl_, firmwareUrl_;
};

Bed& bed() {
  static Bed instance;
  return instance;
}

// libcurl write callback. Returning anything other than size * count makes libcurl abort the
// transfer, so the full count is returned after appending.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_ColdLookUp(benchmark::State& state) {
  Bed& b = bed();
  for (auto _ : state) {
    // Emptying the cache is kept out of the timed part, so each iteration times only the fetch,
    // the checks and the cache write.
    state.PauseTiming();
    b.emptyCache();
    state.ResumeTiming();
    const auto found = Updater::Network::lookUpVersion(kPedal);
    if (!found.version || !found.version->isVerified()) state.SkipWithError("the look-up failed");
  }
  // Only the firmware size is counted, not the index, so the byte rates of the cold look-up and
  // the libcurl floor are comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFirmwareBytes));
}
BENCHMARK(BM_ColdLookUp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibcurlFloor(benchmark::State& state) {
  Bed& b = bed();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (auto _ : state) {
    for (const std::string& url : {b.indexUrl(), b.firmwareUrl()}) {
      // A new easy handle for each URL means no connection is reused between the two fetches.
      CURL* curl = curl_easy_init();
      std::string body;
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
      if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("libcurl failed");
      curl_easy_cleanup(curl);
      benchmark::DoNotOptimize(body);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFirmwareBytes));
}
BENCHMARK(BM_LibcurlFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WarmAnswer(benchmark::State& state) {
  Bed& b = bed();
  Updater::FirmwareRepository::Options options;
  options.serverPath = b.url();
  // A clock that stands still: the entry never expires during the run.
  options.clock = [] { return int64_t{0}; };
  Updater::FirmwareRepository repository(options);
  std::atomic<bool> fetched{false};
  // The first getVersion fills the cache from the server. The loop below waits for its callback so
  // that the timed loop is answered from the cache only.
  repository.getVersion(kPedal, [&](std::shared_ptr<Updater::Version>) { fetched = true; });
  while (!fetched) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto _ : state) {
    std::shared_ptr<Updater::Version> answer;
    repository.getVersion(kPedal, [&](std::shared_ptr<Updater::Version> v) { answer = std::move(v); });
    benchmark::DoNotOptimize(answer);
  }
}
// Without UseRealTime this figure is CPU time. MinTime keeps it running for at least one second,
// because each answer is short.
BENCHMARK(BM_WarmAnswer)->Unit(benchmark::kNanosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
