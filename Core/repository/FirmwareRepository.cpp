#include "repository/FirmwareRepository.h"

#include <utility>

namespace Updater {
namespace {

int64_t systemMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

FirmwareRepository* FirmwareRepository::Instance() {
  static FirmwareRepository repository;
  return &repository;
}

FirmwareRepository::FirmwareRepository(Options options)
    : clock_(options.clock ? std::move(options.clock) : Clock(systemMilliseconds)),
      fetch_(options.fetch ? std::move(options.fetch) : Fetch(Network::lookUpVersion)) {
  // The process-wide repository is made on first use, after a front end
  // chose the server path: it must not choose again.
  if (!options.serverPath.empty()) Network::setServerPath(options.serverPath);
  startHarvester();
}

FirmwareRepository::~FirmwareRepository() {
  stopHarvester();
  stopping_ = true;
  queue_.stop();
  std::unique_lock<std::mutex> lock(tasksMutex_);
  tasksEnded_.wait(lock, [this] { return tasks_ == 0; });
}

int64_t FirmwareRepository::now() const { return clock_(); }

void FirmwareRepository::getVersion(int fidpid, VersionCallback callback) {
  getAnswer(fidpid, [callback = std::move(callback)](const CacheEntry& entry) { callback(entry.version); });
}

void FirmwareRepository::getAnswer(int fidpid, AnswerCallback callback) {
  if (const std::shared_ptr<CacheEntry> entry = getCache(fidpid)) {
    callback(*entry);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(tasksMutex_);
    ++tasks_;
  }
  // The token ends the task's claim on this object whether the task runs or
  // the queue drops it unrun.
  auto token = std::shared_ptr<void>(nullptr, [this](void*) { taskEnded(); });
  queue_.async([this, fidpid, callback = std::move(callback), token] { fetch(fidpid, callback); });
}

void FirmwareRepository::taskEnded() {
  // Notified under the lock: the destructor may return as soon as it sees 0.
  std::lock_guard<std::mutex> lock(tasksMutex_);
  --tasks_;
  tasksEnded_.notify_all();
}

void FirmwareRepository::fetch(int fidpid, const AnswerCallback& callback) {
  auto entry = std::make_shared<CacheEntry>();
  {
    std::lock_guard<std::mutex> lock(fetchMutex_);
    Network::Lookup found = fetch_(static_cast<unsigned>(fidpid), &stopping_);
    if (stopping_) return;
    if (cancelFlag_.exchange(false)) return;
    entry->expiry = now() + kCacheLifeMs;
    entry->version = std::move(found.version);
    entry->reached = found.reached;
    entry->problem = std::move(found.problem);
    addCache(fidpid, entry);
  }
  // Outside the fetch lock, so that a callback may call cancel() without
  // waiting for itself.
  callback(*entry);
}

std::shared_ptr<FirmwareRepository::CacheEntry> FirmwareRepository::getCache(int fidpid) {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  const auto it = cache_.find(fidpid);
  if (it == cache_.end()) return nullptr;
  if (it->second && it->second->expiry < now()) it->second = nullptr;
  return it->second;
}

void FirmwareRepository::addCache(int fidpid, std::shared_ptr<CacheEntry> entry) {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  cache_[fidpid] = std::move(entry);
}

void FirmwareRepository::cancel() {
  std::lock_guard<std::mutex> lock(fetchMutex_);
  cancelFlag_ = true;
}

void FirmwareRepository::startHarvester() {
  // A thread from an earlier start ends first: assigning over a joinable
  // std::thread would end the program.
  stopHarvester();
  {
    std::lock_guard<std::mutex> lock(harvesterMutex_);
    harvesterRunning_ = true;
  }
  harvester_ = std::thread([this] { harvest(); });
}

void FirmwareRepository::stopHarvester() {
  {
    std::lock_guard<std::mutex> lock(harvesterMutex_);
    harvesterRunning_ = false;
  }
  harvesterWake_.notify_all();
  if (harvester_.joinable()) harvester_.join();
}

void FirmwareRepository::harvest() {
  {
    std::unique_lock<std::mutex> lock(harvesterMutex_);
    if (harvesterWake_.wait_for(lock, kHarvestDelay, [this] { return !harvesterRunning_; })) return;
  }
  std::lock_guard<std::mutex> lock(cacheMutex_);
  const int64_t at = now();
  for (auto& [fidpid, entry] : cache_) {
    if (entry && entry->expiry < at) entry = nullptr;
  }
}

std::function<void()> getRemoteVersion(FirmwareRepository& repository, unsigned short fidpid,
                                       std::function<void(std::shared_ptr<Version>)> callback) {
  auto ignore = std::make_shared<std::atomic<bool>>(false);
  repository.getVersion(fidpid, [ignore, callback = std::move(callback)](std::shared_ptr<Version> version) {
    if (!*ignore) callback(std::move(version));
  });
  return [ignore] { *ignore = true; };
}

std::function<void()> getRemoteVersion(unsigned short fidpid, std::function<void(std::shared_ptr<Version>)> callback) {
  return getRemoteVersion(*FirmwareRepository::Instance(), fidpid, std::move(callback));
}

}  // namespace Updater
