// Waiting for a condition with a deadline, the one way tests wait: no
// sleep-then-assert.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls f() every `every` until it holds or `limit` has passed; whether it
// held (a last look is taken at the deadline). The default limit is long
// enough for a loaded two-core machine; a test that expects a condition
// never to hold passes a short one.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(every);
  }
  return f();
}

}  // namespace testsupport
