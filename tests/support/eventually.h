// Waiting in a test for what another thread brings about: polls a condition
// every millisecond until it holds or about ten seconds passed, so that a
// loaded machine slows a test down instead of failing it.
#pragma once

#include <chrono>
#include <thread>

namespace TestSupport {

template <typename F>
bool Eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace TestSupport
