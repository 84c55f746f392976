// A system-wide mutex found by name: a robust, process-shared pthread mutex in a POSIX
// shared-memory object. A holder that dies leaves the mutex to the next locker, which is told
// that it was abandoned. The object stays in the system (one small segment per name).
//
// Threads: one NamedMutex is used by one thread; the mutex is owned by the thread that locked it.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <string>

namespace platform {

class NamedMutex {
public:
    enum Result {
        ACQUIRED = 0,   // this thread holds the mutex
        ABANDONED = 1,  // held now; its previous holder died holding it
        BUSY = 2,       // another owner holds it (tryLock only)
        FAILED = 3,     // a system error; see getError
    };

    // Access of the segment: owner and group (the accounts that share the agent storage) may
    // lock; others have no access.
    static constexpr unsigned SEGMENT_MODE = 0660;
    // open's error for a segment of another owner whose mode allows more than SEGMENT_MODE.
    static constexpr int ERROR_UNSAFE_MODE = EACCES;

    NamedMutex() = default;
    // Closes without unlocking: a mutex still held is released by the system as abandoned.
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // The segment name for a lock name: "/qvlock." and the name with every character outside
    // [A-Za-z0-9._-] replaced by '_'; a name too long for the system is shortened to its head
    // and a hash of the whole.
    static std::string segmentName(const std::string& name);

    // Creates or opens the segment of name and maps it; an existing segment that another process
    // is still initialising is waited for about one second. An own segment is given SEGMENT_MODE;
    // one of another owner with a wider mode fails with ERROR_UNSAFE_MODE. True when open; else
    // getError.
    bool open(const std::string& name);
    bool isOpen() const { return shared_ != nullptr; }
    // Unmaps and closes (does not unlock).
    void close();

    Result lock();
    Result tryLock();
    // True when released; else getError (EPERM when this thread does not hold it).
    bool unlock();

    // errno of the last failure, 0 when none.
    int getError() const { return error_; }

    // Removes the segment of name from the system (tests); processes that have it open keep it.
    static bool remove(const std::string& name);

    // Test seam: a non-zero value makes every open fail with that error; 0 restores.
    static void setOpenFailure(int error);

private:
    struct Shared;
    Result fromStatus(int status);

    Shared* shared_ = nullptr;
    int error_ = 0;
};

}  // namespace platform
