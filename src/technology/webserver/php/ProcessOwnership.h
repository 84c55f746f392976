// Which process owns the extension's process-wide state: after a fork the child's first request
// takes the state over (the sub-agent core re-initialises itself for the new process) while its
// other request threads wait until that is done. Two words: the first is exchanged with 0 by the
// one thread that takes over, the second says which process the state belongs to.
//
// Threads: any; the words change only by atomic operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace technology::php {

class ProcessOwnership {
public:
    // Module start-up: both words become pid.
    void claim(uint32_t pid);
    // Returns at once when pid owns the state. Otherwise one caller runs takeOver and makes pid
    // the owner (also when takeOver throws: the exception is passed on after the owner is set, so
    // the waiting threads are never left behind); the others wait in steps of 1 ms until it has.
    void check(uint32_t pid, const std::function<void()>& takeOver);
    uint32_t owner() const { return second_.load(); }

private:
    std::atomic<uint32_t> first_{0};
    std::atomic<uint32_t> second_{0};
};

}  // namespace technology::php
