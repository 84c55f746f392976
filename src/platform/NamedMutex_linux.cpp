/*
 * Gives processes on one machine a shared lock found by name, built from a robust pthread mutex in
 * a POSIX shared memory segment. open() turns the name into a segment name, checks the segment's
 * mode, sizes and maps it, and then either initialises the mutex or waits for the opener that
 * does. Lock results pass through fromStatus(), which also repairs a mutex whose holder died.
 * Calls that need the mapping fail with EBADF until open() has succeeded. close() drops this
 * object's mapping, while the segment lives on under its name until remove().
 */
#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace platform {

namespace {

// Shared by every instance in the process: while it is non-zero, open() on an unopened object
// fails with this number before touching any segment.
std::atomic<int> openFailure{0};

// Must be zero: bytes added by ftruncate read as zero, so a fresh segment starts in this state
// without anyone writing it.
constexpr uint32_t STATE_EMPTY = 0;
constexpr uint32_t STATE_INITIALISING = 1;
constexpr uint32_t STATE_READY = 2;
// Linux allows 255 bytes per name; leave room for the leading '/'.
constexpr std::size_t MAX_SEGMENT_NAME = 250;

// Compares plain ASCII ranges, so the locale has no influence. '/' is not accepted, since a
// segment name may hold no slash after the leading one.
bool isNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

// Layout of the segment, which all processes sharing a name must agree on. The mutex may be
// touched only once state is STATE_READY.
struct NamedMutex::Shared {
    std::atomic<uint32_t> state;
    pthread_mutex_t mutex;
};

NamedMutex::~NamedMutex() { close(); }

// Replaces other characters by '_', so "a/b" gives "/qvlock.a_b". Results of up to 250 characters
// stay as they are; the prefix takes 8, which leaves 242 for the name.
std::string NamedMutex::segmentName(const std::string& name) {
    std::string result("/qvlock.");
    for (char c : name) result += isNameCharacter(c) ? c : '_';
    if (result.size() > MAX_SEGMENT_NAME) {
        // FNV-1a of the whole name keeps long names apart.
        uint64_t hash = 1469598103934665603ULL;
        for (char c : name) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 1099511628211ULL;
        }
        char suffix[24];
        std::snprintf(suffix, sizeof(suffix), ".%016llx", static_cast<unsigned long long>(hash));
        // The suffix is a dot and 16 hex digits, 17 characters: cutting to 233 and appending it
        // gives exactly 250.
        result.resize(MAX_SEGMENT_NAME - 17);
        result += suffix;
    }
    return result;
}

bool NamedMutex::open(const std::string& name) {
    // An object that is already open keeps its mapping, whatever name is passed; close() must come
    // first to switch.
    if (shared_ != nullptr) return true;
    error_ = openFailure.load(std::memory_order_relaxed);
    if (error_ != 0) return false;
    const std::string segment = segmentName(name);
    int fd = shm_open(segment.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, SEGMENT_MODE);
    if (fd < 0) {
        error_ = errno;
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        error_ = errno;
        ::close(fd);
        return false;
    }
    // The owner sets the mode exactly (the umask would narrow it, an earlier install may have left
    // it wider); a segment of another owner that allows more than SEGMENT_MODE is refused.
    if ((info.st_mode & 0777) != SEGMENT_MODE) {
        const bool own = info.st_uid == geteuid();
        if ((own && fchmod(fd, SEGMENT_MODE) != 0) || (!own && (info.st_mode & 0777 & ~SEGMENT_MODE) != 0)) {
            error_ = own ? errno : ERROR_UNSAFE_MODE;
            ::close(fd);
            return false;
        }
    }
    // Grows a new segment but never shrinks or clears one in use. Openers racing here set the same
    // size, so the second call changes nothing.
    if (static_cast<std::size_t>(info.st_size) < sizeof(Shared) && ftruncate(fd, sizeof(Shared)) != 0) {
        error_ = errno;
        ::close(fd);
        return false;
    }
    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Saved before closing the descriptor, which may overwrite errno. The mapping stays valid
    // without the descriptor.
    int mapError = errno;
    ::close(fd);
    if (memory == MAP_FAILED) {
        error_ = mapError;
        return false;
    }
    Shared* shared = static_cast<Shared*>(memory);
    uint32_t expected = STATE_EMPTY;
    // The atomic exchange lets one opener move the state from empty to initialising; any other
    // fails the exchange and waits below. Initialising a mutex twice could wipe out a lock already
    // held.
    if (shared->state.compare_exchange_strong(expected, STATE_INITIALISING)) {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        // Robust, so that the death of a holder is reported to the next locker as EOWNERDEAD
        // instead of blocking it forever.
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        int status = pthread_mutex_init(&shared->mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
        if (status != 0) {
            // Back to empty, so that a later open() can try the initialisation again.
            shared->state.store(STATE_EMPTY);
            munmap(memory, sizeof(Shared));
            error_ = status;
            return false;
        }
        // Published last: an opener that reads STATE_READY also sees the finished mutex.
        shared->state.store(STATE_READY);
    } else {
        // Another opener initialises it: wait up to a second in steps of a millisecond.
        for (int i = 0; i < 1000 && shared->state.load() != STATE_READY; ++i) {
            struct timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        }
        if (shared->state.load() != STATE_READY) {
            munmap(memory, sizeof(Shared));
            error_ = EAGAIN;
            return false;
        }
    }
    shared_ = shared;
    error_ = 0;
    return true;
}

// Does not unlock, so a held mutex must be released first. Repeated calls do nothing.
void NamedMutex::close() {
    if (shared_ == nullptr) return;
    munmap(shared_, sizeof(Shared));
    shared_ = nullptr;
}

// Maps a pthread status to a Result and records the error. After both ACQUIRED and ABANDONED the
// caller holds the mutex and owes an unlock(). EOWNERDEAD needs the consistent call before that
// unlock, or the mutex becomes permanently unusable.
NamedMutex::Result NamedMutex::fromStatus(int status) {
    switch (status) {
        case 0:
            error_ = 0;
            return ACQUIRED;
        case EOWNERDEAD:
            // The holder died: the state it protected is taken over as it is.
            pthread_mutex_consistent(&shared_->mutex);
            error_ = 0;
            return ABANDONED;
        case EBUSY:
            error_ = 0;
            return BUSY;
        default:
            error_ = status;
            return FAILED;
    }
}

NamedMutex::Result NamedMutex::lock() {
    if (shared_ == nullptr) {
        error_ = EBADF;
        return FAILED;
    }
    return fromStatus(pthread_mutex_lock(&shared_->mutex));
}

NamedMutex::Result NamedMutex::tryLock() {
    if (shared_ == nullptr) {
        error_ = EBADF;
        return FAILED;
    }
    return fromStatus(pthread_mutex_trylock(&shared_->mutex));
}

bool NamedMutex::unlock() {
    if (shared_ == nullptr) {
        error_ = EBADF;
        return false;
    }
    int status = pthread_mutex_unlock(&shared_->mutex);
    error_ = status;
    return status == 0;
}

// Takes away the name alone: existing mappings keep working, but the next open() creates a
// separate segment that does not exclude their holders.
bool NamedMutex::remove(const std::string& name) { return shm_unlink(segmentName(name).c_str()) == 0; }

void NamedMutex::setOpenFailure(int error) { openFailure.store(error, std::memory_order_relaxed); }

}  // namespace platform
