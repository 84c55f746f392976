// The interprocess lock: a system-wide mutex found by its name, released when its holder unlocks
// it, destroys its handle or dies. The bootstrap serialises the download of one library file
// between processes with it.
//
// Threads: the lock is owned by the thread that acquired it and must be released there; one
// ProcessLock is used by one thread. No operation throws.
#pragma once

#include <cstdint>
#include <memory>

#include "util/String.h"

namespace platform {
class NamedMutex;
}

namespace util {

class Log;

// The system's message for an error number; "No error" for 0.
String getSystemErrorText(int32_t code);

// The abstract interprocess mutex: name and status of the last attempt.
class ProcessMutexBase {
public:
    // No lock held (unlock without an open system object).
    static constexpr int32_t ERROR_NOT_LOCKED = 158;

    explicit ProcessMutexBase(const String& name) : name_(name) {}
    virtual ~ProcessMutexBase() {}
    ProcessMutexBase(const ProcessMutexBase&) = delete;
    ProcessMutexBase& operator=(const ProcessMutexBase&) = delete;

    // Blocking acquisition; true at once when held already. A mutex left by a dead holder counts
    // as acquired.
    virtual bool lock() = 0;
    // As lock without waiting; a mutex held elsewhere sets busy and leaves lastError 0.
    virtual bool tryLock() = 0;
    // True when not held afterwards; without an open system object lastError = ERROR_NOT_LOCKED.
    virtual bool unlock() = 0;
    virtual void clearStatus() {
        locked_ = false;
        busy_ = false;
        lastError_ = 0;
    }
    // Forgets the system object without closing it.
    virtual void reset() {
        open_ = false;
        clearStatus();
    }

    const String& getName() const { return name_; }
    bool isLocked() const { return locked_; }
    bool isBusy() const { return busy_; }
    int32_t getLastError() const { return lastError_; }
    bool isOpen() const { return open_; }

protected:
    String name_;
    bool locked_ = false;
    bool busy_ = false;
    int32_t lastError_ = 0;
    bool open_ = false;
};

class ProcessLock;

// The named system mutex of this platform (platform::NamedMutex). The system object is created or
// opened by the first lock or tryLock.
class WinProcessMutex : public ProcessMutexBase {
public:
    // A lock of that name, not yet created in the system.
    static ProcessLock create(const String& name);

    explicit WinProcessMutex(const String& name);
    // Unlocks when held and closes the system object.
    ~WinProcessMutex() override;

    bool lock() override;
    bool tryLock() override;
    bool unlock() override;
    void reset() override;

private:
    bool openSystemObject();
    bool acquire(bool wait);

    std::unique_ptr<platform::NamedMutex> handle_;
};

// The owning handle through which callers use an interprocess mutex.
class ProcessLock {
public:
    // Status when there is no mutex.
    static constexpr int32_t STATUS_NO_LOCK = 20009;
    // Offset of a system error number in a status.
    static constexpr int32_t SYSTEM_ERROR_OFFSET = 720000;
    // Status when the lock stayed busy through every try, or no try was made.
    static constexpr int32_t STATUS_BUSY = 20014;

    ProcessLock() = default;
    explicit ProcessLock(std::unique_ptr<ProcessMutexBase> mutex)
        : mutex_(std::move(mutex)), created_(mutex_ != nullptr) {}
    ProcessLock(ProcessLock&&) = default;
    ProcessLock& operator=(ProcessLock&&) = default;

    // Up to tries attempts without blocking, sleeping waitMicroseconds (in whole milliseconds)
    // after each busy one, the last included. Debug lines go to log when it takes them. 0 when
    // held; STATUS_NO_LOCK without a mutex; SYSTEM_ERROR_OFFSET + the error for a system failure;
    // STATUS_BUSY otherwise.
    int32_t acquire(int32_t tries, int64_t waitMicroseconds, Log* log);
    bool tryLock() { return mutex_ != nullptr && mutex_->tryLock(); }

    bool isCreated() const { return created_; }
    String getName() const { return mutex_ != nullptr ? mutex_->getName() : String(); }
    bool isLocked() const { return mutex_ != nullptr && mutex_->isLocked(); }
    bool isBusy() const { return mutex_ != nullptr && mutex_->isBusy(); }
    int32_t getLastError() const { return mutex_ != nullptr ? mutex_->getLastError() : -1; }
    ProcessMutexBase* getMutex() const { return mutex_.get(); }

private:
    std::unique_ptr<ProcessMutexBase> mutex_;
    bool created_ = false;
};

}  // namespace util
