// A bounded wait on a condition, for tests.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls condition every 5 ms until it holds or bound has passed; its last answer.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testsupport
