// The version cache in front of the repository: reuse for five seconds,
// cancelling, ignored answers, and safe use from many threads. The fetch is
// a fake and time an injected clock, so nothing here waits for the network
// or for the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Bounded.h"
#include "repository/FirmwareRepository.h"

namespace {

using namespace std::chrono_literals;
using Updater::FirmwareRepository;
using Updater::Version;

constexpr auto kWait = 30s;

// A fetch that counts its calls, answers with what it is given, and can be
// held until released.
class FakeFetch {
 public:
  Updater::Network::Lookup operator()(unsigned fidpid, const std::atomic<bool>* abort) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++calls_;
    ++running_;
    changed_.notify_all();
    // Held fetches wait for release() or the repository's abort.
    while (held_ && !(abort && *abort)) changed_.wait_for(lock, 10ms);
    --running_;
    Updater::Network::Lookup found;
    if (answerEmpty_) {
      found.problem = "no entry for this type";
    } else {
      found.version = std::make_shared<Version>();
      found.version->fidpid = fidpid;
    }
    return found;
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void answerEmpty(bool empty) {
    std::lock_guard<std::mutex> lock(mutex_);
    answerEmpty_ = empty;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Waits until a fetch is running (held); false after the bound.
  bool waitRunning() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [this] { return running_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  int running_ = 0;
  bool held_ = false;
  bool answerEmpty_ = false;
};

// One answer delivered by a callback, with the thread it came on.
struct Delivery {
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;
  std::shared_ptr<Version> version;
  std::thread::id thread;

  FirmwareRepository::VersionCallback callback() {
    return [this](std::shared_ptr<Version> v) {
      std::lock_guard<std::mutex> lock(mutex);
      ++count;
      version = std::move(v);
      thread = std::this_thread::get_id();
      arrived.notify_all();
    };
  }
  bool waitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, kWait, [&] { return count >= n; });
  }
  int delivered() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
  }
};

class RepositoryCache : public ::testing::Test {
 protected:
  FirmwareRepository::Options options() {
    FirmwareRepository::Options o;
    o.serverPath = "http://127.0.0.1:1";
    o.clock = [this] { return now.load(); };
    o.fetch = [this](unsigned fidpid, const std::atomic<bool>* abort) { return fetch(fidpid, abort); };
    return o;
  }
  // Asks and waits for the fetched answer.
  std::shared_ptr<Version> fetched(FirmwareRepository& repository, int fidpid) {
    Delivery d;
    repository.getVersion(fidpid, d.callback());
    EXPECT_TRUE(d.waitFor(1)) << "still waiting for the repository's answer for " << std::hex << fidpid;
    std::lock_guard<std::mutex> lock(d.mutex);
    EXPECT_NE(d.thread, std::this_thread::get_id()) << "a fetched answer comes on the worker thread";
    return d.version;
  }
  // Waits until the worker has stored an entry for fidpid.
  bool waitCached(FirmwareRepository& repository, int fidpid) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!repository.getCache(fidpid)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::atomic<int64_t> now{1'000'000};
  FakeFetch fetch;
};

TEST_F(RepositoryCache, ReusesAnAnswerForFiveSecondsOnTheCallersThread) {
  FirmwareRepository repository(options());
  const auto first = fetched(repository, 0x1303);
  ASSERT_TRUE(first);
  for (int64_t later : {0, 4999, 5000}) {
    SCOPED_TRACE(later);
    now = 1'000'000 + later;
    Delivery d;
    repository.getVersion(0x1303, d.callback());
    // A cache hit is answered before getVersion returns, on this thread.
    ASSERT_EQ(d.delivered(), 1);
    EXPECT_EQ(d.thread, std::this_thread::get_id());
    EXPECT_EQ(d.version, first);
  }
  EXPECT_EQ(fetch.calls(), 1);

  now = 1'000'000 + 6000;
  const auto second = fetched(repository, 0x1303);
  EXPECT_EQ(fetch.calls(), 2);
  EXPECT_NE(second, first);
}

TEST_F(RepositoryCache, AnEmptyAnswerIsCachedToo) {
  fetch.answerEmpty(true);
  FirmwareRepository repository(options());
  EXPECT_EQ(fetched(repository, 0x1303), nullptr);
  now += 4000;
  Delivery d;
  repository.getVersion(0x1303, d.callback());
  ASSERT_EQ(d.delivered(), 1);
  EXPECT_EQ(d.version, nullptr);
  EXPECT_EQ(fetch.calls(), 1);
  // The reason travels with the empty answer.
  std::string problem;
  repository.getAnswer(0x1303, [&](const FirmwareRepository::CacheEntry& e) { problem = e.problem; });
  EXPECT_EQ(problem, "no entry for this type");
}

TEST_F(RepositoryCache, EachPedalTypeHasItsOwnEntry) {
  FirmwareRepository repository(options());
  const auto a = fetched(repository, 0x1303);
  const auto b = fetched(repository, 0x1202);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->fidpid, 0x1303u);
  EXPECT_EQ(b->fidpid, 0x1202u);
  EXPECT_EQ(repository.getCache(0x1303)->version, a);
  EXPECT_EQ(repository.getCache(0x1202)->version, b);
  EXPECT_EQ(repository.getCache(0x1201), nullptr);
}

TEST_F(RepositoryCache, CancelDropsTheNextFetchOnlyAndWaitsForARunningOne) {
  FirmwareRepository repository(options());
  // No fetch running: the next answer is neither delivered nor cached.
  repository.cancel();
  Delivery dropped;
  repository.getVersion(0x1303, dropped.callback());
  Delivery kept;
  repository.getVersion(0x1202, kept.callback());
  ASSERT_TRUE(kept.waitFor(1)) << "still waiting for the fetch after the dropped one";
  EXPECT_EQ(dropped.delivered(), 0);
  EXPECT_EQ(repository.getCache(0x1303), nullptr);
  EXPECT_NE(repository.getCache(0x1202), nullptr);

  // A running fetch finishes and delivers; cancel() returns only after it.
  fetch.hold();
  Delivery running;
  repository.getVersion(0x1201, running.callback());
  ASSERT_TRUE(fetch.waitRunning()) << "still waiting for the held fetch to start";
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    repository.cancel();
    cancelled = true;
  });
  EXPECT_FALSE(cancelled.load());
  fetch.release();
  velorin::test::finishWithin(kWait, "cancel() to return after the running fetch", [&] { canceller.join(); });
  EXPECT_TRUE(running.waitFor(1));
  // The flag then drops the fetch after it.
  Delivery after;
  repository.getVersion(0x3001, after.callback());
  Delivery last;
  repository.getVersion(0x1701, last.callback());
  ASSERT_TRUE(last.waitFor(1));
  EXPECT_EQ(after.delivered(), 0);
}

// The callback runs outside the fetch's lock: cancelling from inside it
// must not wait for itself.
TEST_F(RepositoryCache, ACallbackMayCancel) {
  FirmwareRepository repository(options());
  Delivery d;
  repository.getVersion(0x1303, [&](std::shared_ptr<Version> v) {
    repository.cancel();
    d.callback()(std::move(v));
  });
  velorin::test::finishWithin(kWait, "a callback that calls cancel() to return", [&] { EXPECT_TRUE(d.waitFor(1)); });
  Delivery dropped;
  repository.getVersion(0x1202, dropped.callback());
  Delivery kept;
  repository.getVersion(0x1201, kept.callback());
  ASSERT_TRUE(kept.waitFor(1));
  EXPECT_EQ(dropped.delivered(), 0);
}

TEST_F(RepositoryCache, AnIgnoredAnswerIsNotDeliveredButStillCached) {
  FirmwareRepository repository(options());
  fetch.hold();
  Delivery d;
  const auto ignore = Updater::getRemoteVersion(repository, 0x1303, d.callback());
  ASSERT_TRUE(fetch.waitRunning()) << "still waiting for the held fetch to start";
  ignore();
  fetch.release();
  ASSERT_TRUE(waitCached(repository, 0x1303)) << "still waiting for the answer to be cached";
  // Another request is answered from the cache: nothing else reaches d.
  Delivery other;
  Updater::getRemoteVersion(repository, 0x1303, other.callback());
  EXPECT_EQ(other.delivered(), 1);
  EXPECT_EQ(d.delivered(), 0);
  EXPECT_EQ(fetch.calls(), 1);
}

TEST_F(RepositoryCache, GoingAwayEndsARunningFetchAndDeliversNothing) {
  Delivery d;
  fetch.hold();
  velorin::test::finishWithin(kWait, "the repository to go while a fetch runs", [&] {
    FirmwareRepository repository(options());
    repository.getVersion(0x1303, d.callback());
    repository.getVersion(0x1202, d.callback());  // queued behind it, dropped
    EXPECT_TRUE(fetch.waitRunning());
  });
  EXPECT_EQ(d.delivered(), 0);
}

TEST_F(RepositoryCache, StartingTheHarvesterAgainReplacesTheRunningOne) {
  velorin::test::finishWithin(kWait, "the harvester to stop", [&] {
    FirmwareRepository repository(options());
    repository.startHarvester();
    repository.startHarvester();
    repository.stopHarvester();
    repository.stopHarvester();
  });
}

// Callers on many threads, the worker storing answers and the clock moving:
// run under ThreadSanitizer, any unguarded access to the map is reported.
TEST_F(RepositoryCache, ManyThreadsAskAtOnce) {
  FirmwareRepository repository(options());
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int fidpid = 0x1301 + (i + t) % 5;
        repository.getVersion(fidpid, [&](std::shared_ptr<Version>) { ++answered; });
        if (i % 7 == 0) now += 1000;
        if (i % 11 == 0) {
          auto entry = std::make_shared<FirmwareRepository::CacheEntry>();
          entry->expiry = now + FirmwareRepository::kCacheLifeMs;
          repository.addCache(fidpid, entry);
        }
        (void)repository.getCache(fidpid);
      }
    });
  }
  for (auto& c : callers) c.join();
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (answered < kThreads * kRounds) {
    ASSERT_LT(std::chrono::steady_clock::now(), end)
        << "still waiting for all answers: " << answered << " of " << kThreads * kRounds;
    std::this_thread::sleep_for(5ms);
  }
}

// The server path is chosen once, by the front end, before the repository is
// first used: the repository made afterwards keeps it. (The desktop
// application's --repository was replaced this way by the environment's or
// the built-in URL.)
TEST(RepositoryServerPath, TheChosenPathOutlivesTheRepositoryMadeAfterIt) {
  struct Case {
    const char* given;        // the front end's option; "" when not given
    const char* environment;  // VELORIN_REPOSITORY; nullptr when unset
    std::string expected;
  };
  const std::string builtIn = [] {
    unsetenv("VELORIN_REPOSITORY");
    return Updater::Network::configuredServerPath();
  }();
  const Case cases[] = {
      {"http://127.0.0.1:8001/fw/", "http://127.0.0.1:8002", "http://127.0.0.1:8001/fw"},
      {"", "http://127.0.0.1:8002/", "http://127.0.0.1:8002"},
      {"", nullptr, builtIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    if (c.environment) {
      setenv("VELORIN_REPOSITORY", c.environment, 1);
    } else {
      unsetenv("VELORIN_REPOSITORY");
    }
    EXPECT_EQ(Updater::Network::chooseServerPath(c.given), c.expected);
    // The environment changes after the choice: nothing reads it again.
    setenv("VELORIN_REPOSITORY", "http://127.0.0.1:8003", 1);
    FirmwareRepository repository;
    EXPECT_EQ(Updater::Network::serverPath(), c.expected);
  }
  unsetenv("VELORIN_REPOSITORY");
}

}  // namespace
