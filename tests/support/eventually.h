#pragma once
// Polls a condition until it holds or the limit passes; for tests that wait
// on another thread or process without sleeping a fixed time. A costly
// condition (one that runs a program) polls less often.
#include <chrono>
#include <thread>

namespace wf::test {

template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace wf::test
