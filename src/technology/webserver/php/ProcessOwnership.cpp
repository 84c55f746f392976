/*
 * Lets one thread run the take-over callback after a process change, chosen by an atomic exchange,
 * while the others poll.
 */
#include "technology/webserver/php/ProcessOwnership.h"

#include <chrono>
#include <exception>
#include <thread>

namespace technology::php {

void ProcessOwnership::claim(uint32_t pid) {
    first_.store(pid);
    second_.store(pid);
}

void ProcessOwnership::check(uint32_t pid, const std::function<void()>& takeOver) {
    if (second_.load() == pid) return;
    const uint32_t held = first_.exchange(0);
    if (held == 0) {
        while (second_.load() != pid) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    if (held == pid) {
        second_.store(pid);
        return;
    }
    std::exception_ptr failure;
    try {
        takeOver();
    } catch (...) {
        failure = std::current_exception();
    }
    // The second word is written last because the polling threads wait on it; by then takeOver has
    // returned or thrown.
    first_.store(pid);
    second_.store(pid);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace technology::php
