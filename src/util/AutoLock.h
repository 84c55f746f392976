// Scoped holders through which every lock is taken.
#pragma once

#include <exception>

namespace util {

// The holder both scoped holders share: with Read set it takes the read side (T has readLock and
// readUnlock). A null lock makes a holder that does nothing.
template <typename T, bool Read>
class ScopedLockHolder {
public:
    explicit ScopedLockHolder(T* lock) : lock_(lock) {
        if (lock_ != nullptr) {
            take();
            held_ = true;
        }
    }
    // The lock must not be null; takes it only when takeNow is set.
    ScopedLockHolder(T* lock, bool takeNow) : lock_(lock) {
        if (takeNow) {
            take();
            held_ = true;
        }
    }
    virtual ~ScopedLockHolder() {
        if (held_) {
            held_ = false;
            try {
                release();
            } catch (const std::exception&) {
            }
        }
    }
    // Re-takes the lock if not held.
    void lock() {
        if (!held_ && lock_ != nullptr) {
            take();
            held_ = true;
        }
    }
    // Early release inside the scope.
    void unlock() {
        if (held_) {
            held_ = false;
            release();
        }
    }
    bool isHeld() const { return held_; }

    ScopedLockHolder(const ScopedLockHolder&) = delete;
    ScopedLockHolder& operator=(const ScopedLockHolder&) = delete;

private:
    void take() {
        if constexpr (Read) {
            lock_->readLock();
        } else {
            lock_->lock();
        }
    }
    void release() {
        if constexpr (Read) {
            lock_->readUnlock();
        } else {
            lock_->unlock();
        }
    }

    T* lock_;
    bool held_ = false;
};

// Takes the lock for the scope.
template <typename T>
class AutoLock : public ScopedLockHolder<T, false> {
public:
    using ScopedLockHolder<T, false>::ScopedLockHolder;
    AutoLock(T& lock) : ScopedLockHolder<T, false>(&lock) {}
};

// Takes the read side of a reader/writer lock for the scope.
template <typename T>
class AutoReadLock : public ScopedLockHolder<T, true> {
public:
    using ScopedLockHolder<T, true>::ScopedLockHolder;
};

}  // namespace util
