#pragma once
// Polls a condition until it holds or the limit passes; for tests that wait
// on another thread or process without sleeping a fixed time.
#include <chrono>
#include <thread>

namespace wf::test {

template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace wf::test
