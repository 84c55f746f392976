/*
 * Changes SIGPIPE only in the calling thread's mask: a true result from blockSigPipe obliges a
 * later unblockSigPipe on that thread, with the reported pending flag handed back as wasPending.
 */
#include "platform/Signal.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace platform {

namespace {

std::atomic<int> maskFailure{0};

// Returns 0 or an error number, as pthread_sigmask does; an injected failure leaves the mask and
// old untouched.
int setMask(int how, const sigset_t* set, sigset_t* old) {
    int failure = maskFailure.load(std::memory_order_relaxed);
    if (failure != 0) return failure;
    return pthread_sigmask(how, set, old);
}

sigset_t sigPipeSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool isSigPipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

bool blockSigPipe(bool* pending) {
    if (pending != nullptr) *pending = false;
    sigset_t set = sigPipeSet();
    sigset_t old;
    sigemptyset(&old);
    if (setMask(SIG_BLOCK, &set, &old) != 0) return false;
    // Already blocked by an outer caller, whose block must outlive this one.
    if (sigismember(&old, SIGPIPE) == 1) return false;
    if (pending != nullptr) *pending = isSigPipePending();
    return true;
}

void unblockSigPipe(bool wasPending) {
    sigset_t set = sigPipeSet();
    if (!wasPending) {
        // A SIGPIPE raised while blocked would be delivered on unblocking and end the process.
        timespec zero{0, 0};
        // With a zero timeout sigtimedwait never waits: a consumed signal or EINTR leads to
        // another check, EAGAIN ends the loop.
        while (isSigPipePending()) {
            if (sigtimedwait(&set, nullptr, &zero) < 0 && errno != EINTR) break;
        }
    }
    setMask(SIG_UNBLOCK, &set, nullptr);
}

bool isSigPipeBlocked() {
    sigset_t current;
    sigemptyset(&current);
    // A null set only reads the mask; injected failures do not apply here.
    if (pthread_sigmask(SIG_BLOCK, nullptr, &current) != 0) return false;
    return sigismember(&current, SIGPIPE) == 1;
}

void setSignalMaskFailure(int error) { maskFailure.store(error, std::memory_order_relaxed); }

}  // namespace platform
