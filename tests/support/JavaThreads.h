// Facts about the embedded JVM's threads, and a bounded wait, for tests of components that run
// Java threads of their own. For tests only.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// The live Java threads of the embedded JVM named name; -1 when they cannot be listed.
int liveJavaThreadsNamed(const char* name);

// Polls condition every 5 ms for up to 10 seconds; true as soon as it holds.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testsupport
