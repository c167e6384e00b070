/*
 * Checks DispatchQueue, which runs submitted tasks on a worker thread of its own, one at a time,
 * in submission order. async() returns whether the task was accepted, and after stop(), which the
 * destructor calls first, it refuses tasks. Destroying the queue waits for the running task and
 * drops tasks not yet started, and a task may destroy the queue it runs on. Every wait is bounded,
 * so a hang fails the test instead of blocking it.
 */
#include "support/DispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(DispatchQueue, RunsTasksOneAtATimeInQueueOrder) {
  DispatchQueue q;
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> done;

  // Three threads queue in turn: the queue order is known, the threads are real.
  for (int producer = 0; producer < 3; ++producer) {
    // Joining each producer before starting the next gives the expected order 0 to 4, 10 to 14, 20
    // to 24.
    std::thread([&, producer] {
      for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(q.async([&, producer, i] {
          // fetch_add returns the count before this task, so any value but zero means another task
          // is running at the same time.
          if (running.fetch_add(1) != 0) overlapped = true;
          // The pause keeps each task running long enough for an overlap to show.
          std::this_thread::sleep_for(1ms);
          {
            std::lock_guard<std::mutex> lock(m);
            order.push_back(producer * 10 + i);
          }
          running.fetch_sub(1);
        }));
      }
    }).join();
  }
  // Queued last, this task runs only after all fifteen before it, so its promise marks the end of
  // the run.
  q.async([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);

  std::vector<int> expected;
  for (int producer = 0; producer < 3; ++producer)
    for (int i = 0; i < 5; ++i) expected.push_back(producer * 10 + i);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped);
}

TEST(DispatchQueue, TasksRunOnTheQueuesOwnThread) {
  DispatchQueue q;
  std::promise<std::thread::id> id;
  q.async([&] { id.set_value(std::this_thread::get_id()); });
  auto f = id.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  // The task must have run on a thread other than the test's own.
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST(DispatchQueue, DestructionWaitsForTheRunningTaskAndDropsQueuedTasks) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> started;
  // Held in shared_ptrs copied into the tasks, so the flags outlive the queue however it ends.
  auto ranLater = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto q = std::make_unique<DispatchQueue>();
  q->async([&started, gate, finished] {
    started.set_value();
    // Blocks the worker inside the first task until release is set, which keeps the second task
    // queued.
    gate.wait();
    *finished = true;
  });
  q->async([ranLater] { *ranLater = true; });
  ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);

  // Destroyed while its worker is blocked in the first task: the destructor
  // returns only once that task has finished.
  auto destroyed = std::async(std::launch::async, [&q] { q.reset(); });
  // Still running after 200 ms shows the destructor is waiting for the blocked task.
  EXPECT_EQ(destroyed.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(destroyed.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(*finished);
  // The task queued behind the running one was dropped, not run.
  EXPECT_FALSE(*ranLater);
}

TEST(DispatchQueue, ATaskMayDestroyItsOwnQueue) {
  // The queue lives in a shared holder that the task copies, so the task can reset it while the
  // holder stays alive.
  auto q = std::make_shared<std::unique_ptr<DispatchQueue>>(std::make_unique<DispatchQueue>());
  std::promise<void> queued;
  std::shared_future<void> inQueue = queued.get_future().share();
  std::promise<void> done;
  (*q)->async([q, inQueue, &done] {
    inQueue.wait();  // async() has returned: nobody else uses the queue
    // Destroys the queue from its own worker thread; done must still be set, so this must not
    // deadlock.
    q->reset();
    done.set_value();
  });
  queued.set_value();
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
}

TEST(DispatchQueue, AsyncOnceStoppingReturnsFalseAndNeverRuns) {
  DispatchQueue q;
  auto ran = std::make_shared<std::atomic<bool>>(false);
  q.stop();  // what the destructor does first
  EXPECT_FALSE(q.async([ran] { *ran = true; }));
  // Gives the worker time to run the task had it been accepted.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(*ran);
}

}  // namespace
