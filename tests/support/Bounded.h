#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace velorin::test {

// Runs body on a thread of its own and waits for it at most `limit`. A body
// that is still running then is a hang: the test fails with a message saying
// what it was waiting for, and the process ends at once, because a hung
// thread cannot be stopped and would only hang the test until ctest kills it.
// GoogleTest's EXPECT_* work inside body; ASSERT_* leave only the body.
void finishWithin(std::chrono::seconds limit, const std::string& what, const std::function<void()>& body);

}  // namespace velorin::test
