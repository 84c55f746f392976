/*
 * Wraps scheduling, sleeping, thread and process ids, fork hooks and pthread keys. The two ids are
 * cached with 0 meaning not yet read; a fork handler resets them in the child, so the next request
 * there asks the kernel again. The key methods all check valid_, which makes them harmless before
 * create and after destroy.
 */
#include "platform/Thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

void yieldProcessor() { sched_yield(); }

void sleepMillis(uint32_t millis) {
    // 1500 ms becomes 1 s and 500000000 ns; the nanosecond part has to stay below one second or
    // nanosleep rejects it.
    timespec remaining{static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1000000L};
    // An interrupted call stores the time left in remaining, so the retry sleeps only the rest.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

namespace {

// Both ids asked for on every log line and request: read from the kernel once, forgotten in a
// forked child (whose only thread is the one that forked).
std::atomic<int32_t> processId{0};
thread_local int32_t threadId = 0;

void forgetIdsInChild() {
    processId.store(0, std::memory_order_relaxed);
    threadId = 0;
}

void watchForks() {
    // A function-local static is initialized once even when threads race, so the handler is not
    // registered repeatedly.
    static const bool registered = pthread_atfork(nullptr, nullptr, &forgetIdsInChild) == 0;
    (void)registered;
}

}  // namespace

int32_t currentThreadId() {
    if (threadId == 0) {
        watchForks();
        threadId = static_cast<int32_t>(syscall(SYS_gettid));
    }
    return threadId;
}

int32_t currentProcessId() {
    int32_t id = processId.load(std::memory_order_relaxed);
    if (id == 0) {
        // Registered before the id is cached, so a fork after the store finds the handler in
        // place.
        watchForks();
        id = static_cast<int32_t>(getpid());
        processId.store(id, std::memory_order_relaxed);
    }
    return id;
}

bool registerForkHooks(void (*prepare)(), void (*parent)(), void (*child)()) {
    return pthread_atfork(prepare, parent, child) == 0;
}

static_assert(sizeof(pthread_key_t) <= sizeof(unsigned int), "a pthread key fits the key's field");

bool ThreadExitKey::create(Hook hook) {
    pthread_key_t key;
    valid_ = pthread_key_create(&key, hook) == 0;
    if (valid_) key_ = static_cast<unsigned int>(key);
    return valid_;
}

void ThreadExitKey::destroy() {
    if (valid_) pthread_key_delete(static_cast<pthread_key_t>(key_));
    // Cleared so that a second destroy cannot delete a key number the system may have given out
    // again.
    valid_ = false;
}

void ThreadExitKey::set(void* value) {
    if (valid_) pthread_setspecific(static_cast<pthread_key_t>(key_), value);
}

void* ThreadExitKey::get() const { return valid_ ? pthread_getspecific(static_cast<pthread_key_t>(key_)) : nullptr; }

}  // namespace platform
