/*
 * Implements a named interprocess mutex and a retry loop over it. WinProcessMutex opens the system
 * object at the first attempt and records the outcome in locked_, busy_ and lastError_.
 * ProcessLock::acquire repeats tryLock while the mutex is busy, then turns those fields into a
 * status code, so they must describe the latest attempt.
 */
#include "util/ProcessLock.h"

#include <apr_time.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/NamedMutex.h"
#include "util/Log.h"

namespace util {

String getSystemErrorText(int32_t code) {
    if (code == 0) return String("No error");
    char buffer[256];
    buffer[0] = 0;
    // The GNU form returns the text, which need not be in buffer.
    const char* text = strerror_r(code, buffer, sizeof(buffer));
    return String(text != nullptr ? text : buffer);
}

ProcessLock WinProcessMutex::create(const String& name) {
    try {
        return ProcessLock(std::unique_ptr<ProcessMutexBase>(new WinProcessMutex(name)));
    } catch (...) {
        // A failed construction yields a lock without a mutex: isCreated is false and acquire
        // answers STATUS_NO_LOCK.
        return ProcessLock();
    }
}

WinProcessMutex::WinProcessMutex(const String& name) : ProcessMutexBase(name) {}

WinProcessMutex::~WinProcessMutex() {
    if (open_) {
        // Must come before handle_.reset(), since the release goes through the handle. After
        // reset() open_ is false and this block is skipped; handle_ is then destroyed as a member.
        unlock();
        handle_.reset();
    }
    open_ = false;
    clearStatus();
}

bool WinProcessMutex::openSystemObject() {
    if (open_) return true;
    // A handle forgotten by reset is closed first.
    handle_.reset();
    std::unique_ptr<platform::NamedMutex> handle(new (std::nothrow) platform::NamedMutex());
    if (handle == nullptr) {
        lastError_ = ENOMEM;
        return false;
    }
    if (!handle->open(std::string(name_.c_str()))) {
        lastError_ = handle->getError();
        return false;
    }
    // Stored only once open has succeeded, so a failed attempt leaves open_ false and the next
    // lock or tryLock starts afresh.
    handle_ = std::move(handle);
    open_ = true;
    return true;
}

bool WinProcessMutex::acquire(bool wait) {
    // Acquiring again takes no second system lock, so a single unlock releases it however often
    // lock was called.
    if (locked_) return true;
    if (!openSystemObject()) return false;
    platform::NamedMutex::Result result = wait ? handle_->lock() : handle_->tryLock();
    clearStatus();
    // ABANDONED also gives ownership: the previous holder ended without unlocking.
    locked_ = result == platform::NamedMutex::ACQUIRED || result == platform::NamedMutex::ABANDONED;
    if (result == platform::NamedMutex::BUSY) {
        busy_ = true;
    } else if (!locked_) {
        // A busy mutex leaves lastError_ at 0; ProcessLock::acquire relies on this to tell waiting
        // from failure.
        lastError_ = handle_->getError();
    }
    return locked_;
}

bool WinProcessMutex::lock() { return acquire(true); }

bool WinProcessMutex::tryLock() { return acquire(false); }

bool WinProcessMutex::unlock() {
    if (!locked_) return true;
    if (!open_ || handle_ == nullptr) {
        lastError_ = ERROR_NOT_LOCKED;
        return false;
    }
    bool released = handle_->unlock();
    int32_t error = handle_->getError();
    clearStatus();
    // clearStatus has just set locked_ to false. A failed release sets it back to true and stores
    // the error afterwards, so the mutex still counts as held and unlock can be tried again.
    locked_ = !released;
    if (locked_) lastError_ = error;
    return !locked_;
}

void WinProcessMutex::reset() {
    // The platform object is kept until the next open closes it.
    ProcessMutexBase::reset();
}

int32_t ProcessLock::acquire(int32_t tries, int64_t waitMicroseconds, Log* log) {
    const bool debug = Log::isLoggable(log, Log::DEBUG);
    String name = getName();
    if (debug) log->log(Log::DEBUG, "Try to acquire interprocess lock for %s", name.c_str());
    apr_time_t stamp = apr_time_now();
    // Only a busy mutex is retried; success, a missing mutex or an error ends the loop. With 3
    // tries and 500000 microseconds, a mutex that stays busy costs three sleeps, 1.5 s in total.
    for (int32_t i = 1; i <= tries; ++i) {
        if (mutex_ == nullptr) break;
        if (mutex_->tryLock()) break;
        if (!mutex_->isBusy()) break;
        if (debug) {
            log->log(Log::DEBUG, "Interprocess lock busy (%d. try). Try again in %.3fs... (lock: %s, time-stamp: %lu)",
                     static_cast<int>(i), static_cast<double>(waitMicroseconds) / 1000000.0, name.c_str(),
                     static_cast<unsigned long>(stamp));
        }
        // The division drops part milliseconds: 1999 sleeps 1000 microseconds, and 999 gives a
        // sleep of 0.
        apr_sleep(static_cast<apr_interval_time_t>(waitMicroseconds / 1000) * 1000);
        stamp = apr_time_now();
    }
    unsigned long shownStamp = static_cast<unsigned long>(stamp);
    if (mutex_ == nullptr) {
        if (debug) {
            log->log(Log::DEBUG, "Interprocess lock failed to be created - lock not active! (lock: %s, time-stamp: %lu)",
                     name.c_str(), shownStamp);
        }
        return STATUS_NO_LOCK;
    }
    // Judged by the mutex state rather than by the loop, so a mutex already held gives 0 even when
    // tries is 0.
    if (mutex_->isLocked()) {
        if (debug) {
            log->log(Log::DEBUG, "Interprocess lock successfully armed. (lock: %s, time-stamp: %lu)", name.c_str(),
                     shownStamp);
        }
        return 0;
    }
    int32_t error = mutex_->getLastError();
    if (!mutex_->isBusy() && error != 0) {
        if (debug) {
            log->log(Log::DEBUG,
                     "Interprocess lock failed with error - lock not active! Error: %s (%d) (lock: %s, time-stamp: %lu)",
                     getSystemErrorText(error).c_str(), static_cast<int>(error), name.c_str(), shownStamp);
        }
        // Error 13, for example, becomes 720013.
        return SYSTEM_ERROR_OFFSET + error;
    }
    if (debug) {
        log->log(Log::DEBUG,
                 "Interprocess lock failed to be acquired %d times - lock not active! (lock: %s, time-stamp: %lu)",
                 static_cast<int>(tries), name.c_str(), shownStamp);
    }
    return STATUS_BUSY;
}

}  // namespace util
