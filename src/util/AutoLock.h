// Scoped holders through which every lock is taken.
#pragma once

#include <exception>

namespace util {

// Takes the lock for the scope. A null lock makes a holder that does nothing.
template <typename T>
class AutoLock {
public:
    explicit AutoLock(T* lock) : lock_(lock) {
        if (lock_ != nullptr) {
            lock_->lock();
            held_ = true;
        }
    }
    AutoLock(T& lock) : AutoLock(&lock) {}
    // The lock must not be null; takes it only when takeNow is set.
    AutoLock(T* lock, bool takeNow) : lock_(lock) {
        if (takeNow) {
            lock_->lock();
            held_ = true;
        }
    }
    virtual ~AutoLock() {
        if (held_) {
            held_ = false;
            try {
                lock_->unlock();
            } catch (const std::exception&) {
            }
        }
    }
    void lock() {
        if (!held_ && lock_ != nullptr) {
            lock_->lock();
            held_ = true;
        }
    }
    // Early release inside the scope.
    void unlock() {
        if (held_) {
            held_ = false;
            lock_->unlock();
        }
    }
    bool isHeld() const { return held_; }

    AutoLock(const AutoLock&) = delete;
    AutoLock& operator=(const AutoLock&) = delete;

private:
    T* lock_;
    bool held_ = false;
};

// Takes the read side of a reader/writer lock for the scope. T has readLock and readUnlock.
template <typename T>
class AutoReadLock {
public:
    explicit AutoReadLock(T* lock) : lock_(lock) {
        if (lock_ != nullptr) {
            lock_->readLock();
            held_ = true;
        }
    }
    AutoReadLock(T* lock, bool takeNow) : lock_(lock) {
        if (takeNow) {
            lock_->readLock();
            held_ = true;
        }
    }
    virtual ~AutoReadLock() {
        if (held_) {
            held_ = false;
            try {
                lock_->readUnlock();
            } catch (const std::exception&) {
            }
        }
    }
    // Re-takes the read lock if not held.
    void lock() {
        if (!held_ && lock_ != nullptr) {
            lock_->readLock();
            held_ = true;
        }
    }
    void unlock() {
        if (held_) {
            held_ = false;
            lock_->readUnlock();
        }
    }
    bool isHeld() const { return held_; }

    AutoReadLock(const AutoReadLock&) = delete;
    AutoReadLock& operator=(const AutoReadLock&) = delete;

private:
    T* lock_;
    bool held_ = false;
};

}  // namespace util
