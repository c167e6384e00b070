/*
 * Runs queued tasks on one worker thread that shares a State with the queue. The worker holds its
 * own reference, so State outlives a queue destroyed by its own task.
 */
#include "support/DispatchQueue.h"

#include <thread>

// state_ is declared before worker_, so it exists when the thread starts with its copy.
DispatchQueue::DispatchQueue() : state_(std::make_shared<State>()), worker_(&DispatchQueue::run, state_) {}

DispatchQueue::~DispatchQueue() {
  stop();
  if (!worker_.joinable()) return;
  // A thread cannot join itself, so a queue destroyed by its own task detaches instead.
  if (worker_.get_id() == std::this_thread::get_id())
    worker_.detach();
  else
    worker_.join();
}

void DispatchQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
  }
  state_->cv.notify_all();
}

bool DispatchQueue::async(Task task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stop) return false;
    state_->tasks.push_back(std::move(task));
  }
  state_->cv.notify_one();
  return true;
}

void DispatchQueue::run(std::shared_ptr<State> state) {
  while (!state->stop) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->cv.wait(lock, [&] { return state->stop || !state->tasks.empty(); });
      if (state->stop) break;
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    if (task) task();
  }
  // Drop what was never run while the state is still ours alone to touch.
  std::lock_guard<std::mutex> lock(state->mutex);
  state->tasks.clear();
}
