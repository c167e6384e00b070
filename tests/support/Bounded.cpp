/*
 * Runs a body on a worker thread and ends the process if it overruns the limit.
 */
#include "Bounded.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace velorin::test {

void finishWithin(std::chrono::seconds limit, const std::string& what, const std::function<void()>& body) {
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  std::thread worker([&body, &finished] {
    body();
    finished.set_value();
  });
  if (done.wait_for(limit) == std::future_status::ready) {
    worker.join();
    return;
  }
  std::fprintf(stderr, "Failure: still waiting after %lld s for %s; ending the test process\n",
               static_cast<long long>(limit.count()), what.c_str());
  // _Exit flushes no stdio buffers, so both streams are flushed first; it also skips the joinable
  // worker's destructor, which would call std::terminate.
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace velorin::test
