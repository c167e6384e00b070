#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// A serial task queue with one worker thread of its own. Tasks run one at a
// time, in the order they were queued.
//
// The destructor sets the stop flag, wakes the worker and waits for it:
// queued tasks are dropped, a running task finishes first. So nothing of the
// queue's owner is used by a task after the owner has gone, and no worker is
// left running while the process ends (an update task may be writing a
// pedal's firmware). A task that destroys its own queue is not waited for:
// its worker leaves after it, on the state it shares with the queue.
class DispatchQueue {
 public:
  using Task = std::function<void()>;

  DispatchQueue();
  ~DispatchQueue();

  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  // False, and the task is not queued, once the queue is stopping.
  bool async(Task task);

  // Starts the shutdown that the destructor completes: later async calls are
  // refused and queued tasks are dropped; a running task finishes. Does not
  // wait.
  void stop();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Task> tasks;  // guarded by mutex
    std::atomic<bool> stop{false};
  };
  static void run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread worker_;
};
