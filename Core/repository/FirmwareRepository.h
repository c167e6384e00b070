#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/DispatchQueue.h"
#include "repository/Network.h"
#include "repository/Version.h"

namespace Updater {

// The one place through which the system asks for the latest version of a
// pedal type. An answer younger than five seconds is reused; otherwise the
// version is fetched (repository/Network.h) on the repository's own worker
// thread and delivered there.
//
// Threads: callers, who get cache hits on their own thread; the worker,
// which fetches one pedal type at a time and calls back; the harvester, which
// once, a minute after it starts, empties the stale entries. Lock order:
// fetchMutex_ before cacheMutex_; harvesterMutex_ and tasksMutex_ are never
// held with another.
class FirmwareRepository {
 public:
  struct CacheEntry {
    int64_t expiry = 0;                // milliseconds since the system clock's epoch
    std::shared_ptr<Version> version;  // empty: the fetch found none (cached too)
    // Beside the version: whether the repository answered, and why there is
    // no version or that it came from the offline cache.
    bool reached = true;
    std::string problem;
  };

  using VersionCallback = std::function<void(std::shared_ptr<Version>)>;
  using AnswerCallback = std::function<void(const CacheEntry&)>;
  // Milliseconds since the system clock's epoch; replaceable for tests.
  using Clock = std::function<int64_t()>;
  using Fetch = std::function<Network::Lookup(unsigned fidpid, const std::atomic<bool>* abort)>;

  static constexpr int64_t kCacheLifeMs = 5000;
  static constexpr std::chrono::seconds kHarvestDelay{60};

  struct Options {
    std::string serverPath;  // empty: the path already chosen (Network::serverPath)
    Clock clock;             // empty: the system clock
    Fetch fetch;             // empty: Network::lookUpVersion
  };

  // The process-wide repository, made on first use with the configured
  // server path, destroyed at program exit.
  static FirmwareRepository* Instance();

  explicit FirmwareRepository(Options options = {});
  // Ends a running transfer early, drops queued fetches and waits for the
  // worker to leave this object; answers still outstanding are not delivered.
  ~FirmwareRepository();
  FirmwareRepository(const FirmwareRepository&) = delete;
  FirmwareRepository& operator=(const FirmwareRepository&) = delete;

  // Calls back at once from a fresh cache entry (the version may be empty),
  // or later from the worker thread after a fetch.
  void getVersion(int fidpid, VersionCallback callback);
  // The same with the reason beside the version.
  void getAnswer(int fidpid, AnswerCallback callback);

  // The entry when it is fresh; an expired one is emptied and not returned.
  std::shared_ptr<CacheEntry> getCache(int fidpid);
  void addCache(int fidpid, std::shared_ptr<CacheEntry> entry);

  // The next fetch to finish is dropped: not cached, not delivered. Waits
  // for a running fetch, which still delivers. One-shot.
  void cancel();

  void startHarvester();
  void stopHarvester();

 private:
  int64_t now() const;
  void fetch(int fidpid, const AnswerCallback& callback);
  void harvest();
  void taskEnded();

  Clock clock_;
  Fetch fetch_;

  std::mutex cacheMutex_;
  std::mutex harvesterMutex_;
  // Held for the whole of one fetch; cancel() takes it too.
  std::mutex fetchMutex_;
  std::atomic<bool> cancelFlag_{false};
  std::atomic<bool> harvesterRunning_{true};  // written under harvesterMutex_
  std::condition_variable harvesterWake_;
  std::thread harvester_;
  std::map<int, std::shared_ptr<CacheEntry>> cache_;  // guarded by cacheMutex_

  // Set by the destructor: running transfers end, results are dropped.
  std::atomic<bool> stopping_{false};
  // Tasks queued or running that still refer to this object.
  std::mutex tasksMutex_;
  std::condition_variable tasksEnded_;
  int tasks_ = 0;  // guarded by tasksMutex_
  // Each repository has its worker, so that its tasks end before it does.
  DispatchQueue queue_;
};

// Asks the process-wide repository; the returned function makes the answer
// be ignored when it comes (the fetch itself goes on and is cached).
std::function<void()> getRemoteVersion(unsigned short fidpid, std::function<void(std::shared_ptr<Version>)> callback);
std::function<void()> getRemoteVersion(FirmwareRepository& repository, unsigned short fidpid,
                                       std::function<void(std::shared_ptr<Version>)> callback);

}  // namespace Updater
