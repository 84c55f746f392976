/*
 * Streams the process's registers, memory map, threads and stacks into a dump file, on request or
 * when a fatal signal arrives. Both ways end in writeDump, which sends its records through a
 * Writer that turns into a no-op after the first failed write. The crash path works on one global
 * CrashState: the signal handler claims it through busyThread, records the fault, asks the service
 * thread over a pair of pipes, writes the dump, reports it, and then puts the old signal actions
 * back. Install fills the state and starts the thread before its first sigaction call, since a
 * crash may arrive right after that call.
 */
#include "platform/DumpWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

namespace platform {

namespace {

// The position in this list is also the index into CrashState::previous, and installedActions
// counts from its start, so all three must stay in step.
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int FATAL_SIGNAL_COUNT = sizeof(FATAL_SIGNALS) / sizeof(FATAL_SIGNALS[0]);
// A leaf function may keep data this far below the stack pointer without moving it, so a stack
// copy that began at the pointer could miss live locals.
constexpr uint64_t RED_ZONE_BYTES = 128;
constexpr uint64_t PAGE_BYTES = 4096;
// Install refuses longer directories, which is what lets dumpPath copy without checking bounds.
constexpr size_t MAX_DIRECTORY_LENGTH = 4000;
constexpr size_t ALT_STACK_BYTES = 256 * 1024;

// Working memory of one dump, allocated before it is needed so that the crash path allocates
// nothing.
struct Scratch {
    // Shared by findMapping, writeModules and the zero fill of putMemory. Each must be done with
    // its contents before the next one runs, so writeStack finishes the mapping lookup before it
    // copies memory.
    char io[64 * 1024];
    // Kept apart from io because writeThreads is still walking these entries while writeStack
    // overwrites io.
    char dents[8192];
    char stat[2048];
    // Holds the longest case: 4000 for the directory, 1 for the slash, 36 for the id and 5 for
    // ".dmp" with its terminator make 4042 of the 4052 bytes.
    char path[MAX_DIRECTORY_LENGTH + DUMP_ID_LENGTH + 16];
};

// The faulting side of a dump.
struct FaultRecord {
    // The zero defaults are what a dump on demand reports, as writeDumpFile sets only the thread
    // id and the context.
    int32_t signal = 0;
    int32_t code = 0;
    int32_t threadId = 0;
    uint64_t address = 0;
    // Has no default value: whoever creates the record must fill it before writeDump reads the
    // registers and the stack pointer from it.
    ucontext_t context;
};

std::atomic<int> dumpOpenFailure{0};

int32_t threadIdNow() { return static_cast<int32_t>(syscall(SYS_gettid)); }

size_t textLength(const char* text) {
    size_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

// Appends the decimal digits of value at out; returns the position after them.
char* appendDecimal(char* out, uint64_t value) {
    // The largest 64-bit value has 20 digits. They come out lowest first, so 407 is stored as 7,
    // 0, 4 and copied backwards; the do-while makes 0 give one digit. No terminator is added.
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *out++ = digits[--n];
    return out;
}

// Copying bytes instead of storing through a cast pointer allows any alignment of the target.
void putU32(char* at, uint32_t value) { memcpy(at, &value, sizeof value); }
void putU64(char* at, uint64_t value) { memcpy(at, &value, sizeof value); }

// Repeats only an interrupted read. End of file (0) and short counts go back to the caller, which
// has to expect both.
ssize_t readRetry(int fd, void* buffer, size_t size) {
    for (;;) {
        ssize_t n = read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// A forced failure looks just like a failed open (-1 with errno set), so callers need one error
// path. O_EXCL guarantees that a returned descriptor belongs to a file created here, which is why
// callers may unlink the path when the dump fails.
int openDumpFile(const char* path) {
    int failure = dumpOpenFailure.load(std::memory_order_relaxed);
    if (failure != 0) {
        errno = failure;
        return -1;
    }
    for (;;) {
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// Sequential writer of one dump file; after the first failed write every call does nothing.
class Writer {
public:
    // Borrows both arguments: the caller closes the descriptor and frees the scratch memory.
    Writer(int fd, Scratch* scratch) : fd_(fd), scratch_(scratch) {}

    bool ok() const { return ok_; }

    void put(const void* data, size_t size) {
        const char* at = static_cast<const char*>(data);
        while (ok_ && size > 0) {
            // The kernel may take fewer bytes than offered, so the loop goes on from where it
            // stopped. A result of 0 counts as failure, because retrying it could spin forever.
            ssize_t n = write(fd_, at, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok_ = false;
                return;
            }
            at += n;
            size -= static_cast<size_t>(n);
        }
    }

    // Writes size bytes of process memory from address; pages the kernel cannot copy
    // (EFAULT) are written as zeros, so the record keeps its declared length.
    void putMemory(uint64_t address, uint64_t size) {
        while (ok_ && size > 0) {
            uint64_t chunk = size < sizeof(scratch_->io) ? size : sizeof(scratch_->io);
            // The raw system call: memory checkers would refuse the poisoned bytes of a
            // stack, which belong in the dump all the same.
            ssize_t n = syscall(SYS_write, fd_, reinterpret_cast<const void*>(address), chunk);
            if (n < 0 && errno == EINTR) continue;
            // A chunk that runs into an unreadable page can come back short; the next round then
            // starts at that page and gets EFAULT.
            if (n > 0) {
                address += static_cast<uint64_t>(n);
                size -= static_cast<uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EFAULT) {
                // Skips to the next page boundary and no further. At an address ending in 0xf80,
                // 128 bytes of zeros are written and copying resumes at the next page; if only 100
                // bytes were still wanted, it writes 100.
                uint64_t toPage = PAGE_BYTES - (address % PAGE_BYTES);
                uint64_t zeros = toPage < size ? toPage : size;
                memset(scratch_->io, 0, zeros);
                put(scratch_->io, zeros);
                address += zeros;
                size -= zeros;
                continue;
            }
            ok_ = false;
        }
    }

    // Writes the head alone. The caller must follow it with exactly length bytes, or a reader
    // would look for the next head in the wrong place.
    void record(uint32_t type, uint64_t length) {
        char head[16];
        putU32(head, type);
        putU32(head + 4, 0);
        putU64(head + 8, length);
        put(head, sizeof head);
    }

private:
    int fd_;
    Scratch* scratch_;
    bool ok_ = true;
};

// The mapping of /proc/self/maps that holds address; false when none does or it is not
// readable.
bool findMapping(Scratch* scratch, uint64_t address, uint64_t* start, uint64_t* end) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The parse state lives outside the read loop because a line can be split between two reads.
    // For "7ffc1000-7ffc3000 rw-p" the digits build low, the dash moves on to high, the blank to
    // the permissions, and the line is judged at its newline.
    int field = 0;  // 0 start, 1 end, 2 permissions, 3 rest of the line
    uint64_t low = 0;
    uint64_t high = 0;
    bool readable = false;
    bool found = false;
    ssize_t n;
    while (!found && (n = readRetry(fd, scratch->io, sizeof(scratch->io))) > 0) {
        for (ssize_t i = 0; i < n && !found; ++i) {
            char c = scratch->io[i];
            if (c == '\n') {
                // The end address is exclusive: in a mapping 7ffc1000-7ffc3000 the address
                // 0x7ffc3000 belongs to whatever follows.
                if (readable && low <= address && address < high) {
                    *start = low;
                    *end = high;
                    found = true;
                }
                field = 0;
                low = high = 0;
                readable = false;
                continue;
            }
            int digit = -1;
            if (c >= '0' && c <= '9') digit = c - '0';
            if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            if (field == 0) {
                if (digit >= 0) {
                    low = low * 16 + static_cast<uint64_t>(digit);
                } else {
                    // An unexpected character sends the parser to the rest of the line with
                    // readable still false, so a malformed line cannot match.
                    field = c == '-' ? 1 : 3;
                }
            } else if (field == 1) {
                if (digit >= 0) {
                    high = high * 16 + static_cast<uint64_t>(digit);
                } else {
                    field = c == ' ' ? 2 : 3;
                }
            } else if (field == 2) {
                // Only the first permission letter counts, so the state moves on after one
                // character.
                readable = c == 'r';
                field = 3;
            }
        }
    }
    close(fd);
    return found;
}

void writeStack(Writer& writer, Scratch* scratch, int32_t threadId, uint64_t stackPointer) {
    uint64_t start = 0;
    uint64_t end = 0;
    // With no stack pointer or no readable mapping the record is left out altogether; it is not
    // written empty.
    if (stackPointer == 0 || !findMapping(scratch, stackPointer, &start, &end)) return;
    uint64_t first = stackPointer - RED_ZONE_BYTES;
    // The first test catches a subtraction that wrapped below zero, the second one that left the
    // mapping. With a pointer of 0x7ffc1040 in a mapping from 0x7ffc1000, first would be
    // 0x7ffc0fc0 and is raised to 0x7ffc1000.
    if (stackPointer < RED_ZONE_BYTES || first < start) first = start;
    uint64_t size = end - first;
    // Cuts the far end, where the oldest frames are: from a pointer 2 MiB below the end of the
    // mapping, the 1 MiB nearest the pointer is kept.
    if (size > MAX_STACK_BYTES) size = MAX_STACK_BYTES;
    char head[16];
    putU32(head, static_cast<uint32_t>(threadId));
    putU32(head + 4, 0);
    putU64(head + 8, first);
    // The length is promised before any byte is copied. That holds even if the mapping changes
    // meanwhile, as putMemory fills refused pages with zeros.
    writer.record(DUMP_RECORD_STACK, sizeof head + size);
    writer.put(head, sizeof head);
    writer.putMemory(first, size);
}

// Stops at the first character that is not a digit or at end, and gives 0 when there are no
// digits.
uint64_t parseUnsigned(const char* at, const char* end) {
    uint64_t value = 0;
    while (at < end && *at >= '0' && *at <= '9') value = value * 10 + static_cast<uint64_t>(*at++ - '0');
    return value;
}

// One THREAD record from /proc/self/task/<tid>/stat; the reported stack pointer in
// *stackPointer (0 when unknown).
void writeThread(Writer& writer, Scratch* scratch, int32_t threadId, uint64_t* stackPointer) {
    char record[40];
    // The record goes out even if stat cannot be read, for example because the thread ended after
    // it was listed. It then keeps these zeros and the state '?'.
    memset(record, 0, sizeof record);
    putU32(record, static_cast<uint32_t>(threadId));
    record[4] = '?';
    *stackPointer = 0;

    // The prefix takes 16 bytes, the number at most 20 and "/stat" with its terminator 6, so 42 of
    // the 64 bytes can be in use.
    char path[64];
    static const char prefix[] = "/proc/self/task/";
    memcpy(path, prefix, sizeof prefix - 1);
    char* at = appendDecimal(path + sizeof prefix - 1, static_cast<uint64_t>(threadId));
    memcpy(at, "/stat", 6);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = readRetry(fd, scratch->stat, sizeof(scratch->stat) - 1);
        close(fd);
        if (n > 0) {
            const char* text = scratch->stat;
            const char* end = text + n;
            // The name may hold blanks and parentheses: it ends at the last ')'.
            const char* nameStart = static_cast<const char*>(memchr(text, '(', static_cast<size_t>(n)));
            const char* nameEnd = nullptr;
            // Searches backwards, so for "42 (a) b) S" the name is "a) b", 4 characters, and not
            // "a".
            for (const char* p = end; p > text; --p) {
                if (p[-1] == ')') {
                    nameEnd = p - 1;
                    break;
                }
            }
            if (nameStart != nullptr && nameEnd != nullptr && nameEnd > nameStart) {
                size_t nameLength = static_cast<size_t>(nameEnd - nameStart - 1);
                // Leaves the last of the 16 name bytes zero, so the stored name is terminated.
                if (nameLength > 15) nameLength = 15;
                memcpy(record + 24, nameStart + 1, nameLength);
                // Fields from the state on (field 3), separated by single blanks.
                const char* field = nameEnd + 2;
                // Two characters past the closing parenthesis lies the state, field 3 of the line.
                // Each blank then advances the count until fields 29 and 30, the stack and
                // instruction pointers. If the text ends earlier, the values not reached stay 0.
                int number = 3;
                uint64_t values[2] = {0, 0};
                while (field < end && number <= 30) {
                    if (number == 3) record[4] = *field;
                    if (number == 29) values[0] = parseUnsigned(field, end);
                    if (number == 30) values[1] = parseUnsigned(field, end);
                    const char* blank = static_cast<const char*>(memchr(field, ' ', static_cast<size_t>(end - field)));
                    if (blank == nullptr) break;
                    field = blank + 1;
                    ++number;
                }
                putU64(record + 8, values[0]);
                putU64(record + 16, values[1]);
                *stackPointer = values[0];
            }
        }
    }
    writer.record(DUMP_RECORD_THREAD, sizeof record);
    writer.put(record, sizeof record);
}

// Matches the kernel's layout for the raw getdents64 call: the name starts at byte 19 and ends
// with a zero byte, and length leads to the next entry.
struct LinuxDirent64 {
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

void writeThreads(Writer& writer, Scratch* scratch, int32_t faultingThread, uint32_t dumpType) {
    int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Without the thread list the dump simply has no THREAD records; the writer is not marked as
    // failed.
    if (fd < 0) return;
    for (;;) {
        long n = syscall(SYS_getdents64, fd, scratch->dents, sizeof(scratch->dents));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (long offset = 0; offset < n && writer.ok();) {
            const LinuxDirent64* entry = reinterpret_cast<const LinuxDirent64*>(scratch->dents + offset);
            // A zero length would never advance offset and would loop forever.
            if (entry->length == 0) break;
            offset += entry->length;
            const char* name = entry->name;
            // Passes over "." and "..", leaving the numeric names, which are thread ids.
            if (name[0] < '0' || name[0] > '9') continue;
            int32_t threadId = static_cast<int32_t>(parseUnsigned(name, name + textLength(name)));
            uint64_t stackPointer = 0;
            writeThread(writer, scratch, threadId, &stackPointer);
            // The faulting thread's stack is left out here because writeDump has already written
            // it, using the pointer from the saved registers.
            if (dumpType == DUMP_FULL && threadId != faultingThread) {
                writeStack(writer, scratch, threadId, stackPointer);
            }
        }
    }
    close(fd);
}

void writeModules(Writer& writer, Scratch* scratch) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n;
    while (writer.ok() && (n = readRetry(fd, scratch->io, sizeof(scratch->io))) > 0) {
        // A record head must state its length before the payload, and the size of the maps text is
        // not known in advance, so each read becomes its own record. A line of the text may
        // therefore span two records.
        writer.record(DUMP_RECORD_MODULES, static_cast<uint64_t>(n));
        writer.put(scratch->io, static_cast<size_t>(n));
    }
    close(fd);
}

// The whole dump into fd. Async-signal-safe. True when every byte was written.
bool writeDump(int fd, Scratch* scratch, const FaultRecord& fault, uint32_t dumpType) {
    Writer writer(fd, scratch);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);

    char header[DUMP_HEADER_SIZE];
    memset(header, 0, sizeof header);
    memcpy(header, DUMP_MAGIC, sizeof DUMP_MAGIC);
    putU32(header + 8, DUMP_VERSION);
    putU32(header + 12, DUMP_HEADER_SIZE);
    putU32(header + 16, static_cast<uint32_t>(getpid()));
    putU32(header + 20, static_cast<uint32_t>(fault.signal));
    putU32(header + 24, static_cast<uint32_t>(fault.code));
    putU32(header + 28, static_cast<uint32_t>(fault.threadId));
    putU64(header + 32, fault.address);
    putU64(header + 40, static_cast<uint64_t>(now.tv_sec));
    putU32(header + 48, static_cast<uint32_t>(now.tv_nsec));
    putU32(header + 52, dumpType);
    writer.put(header, sizeof header);

    // Stays 0 on other processors, where writeStack then writes nothing for the faulting thread.
    uint64_t stackPointer = 0;
#if defined(__x86_64__)
    // On x86-64 this is 23, so the payload is 8 + 23 * 8 = 192 bytes.
    constexpr uint32_t registerCount = NGREG;
    const greg_t* registers = fault.context.uc_mcontext.gregs;
    stackPointer = static_cast<uint64_t>(registers[REG_RSP]);
#else
    // The record is still written, with its 8-byte thread id and count and no registers.
    constexpr uint32_t registerCount = 0;
#endif
    char head[8];
    putU32(head, static_cast<uint32_t>(fault.threadId));
    putU32(head + 4, registerCount);
    writer.record(DUMP_RECORD_REGISTERS, sizeof head + registerCount * 8);
    writer.put(head, sizeof head);
#if defined(__x86_64__)
    for (uint32_t i = 0; i < registerCount; ++i) {
        uint64_t value = static_cast<uint64_t>(registers[i]);
        writer.put(&value, sizeof value);
    }
#endif

    writeModules(writer, scratch);
    writeStack(writer, scratch, fault.threadId, stackPointer);
    writeThreads(writer, scratch, fault.threadId, dumpType);
    // Must come last. After an earlier write failure this call does nothing, so a broken file does
    // not get an END record.
    writer.record(DUMP_RECORD_END, 0);
    return writer.ok();
}

// Builds directory/id.dmp into scratch->path.
const char* dumpPath(Scratch* scratch, const char* directory, const char* id) {
    // The result stays valid through writeDump, which does not touch scratch->path; the crash
    // handler relies on that when it unlinks a failed dump.
    size_t length = textLength(directory);
    char* at = scratch->path;
    memcpy(at, directory, length);
    at += length;
    *at++ = '/';
    memcpy(at, id, DUMP_ID_LENGTH);
    at += DUMP_ID_LENGTH;
    memcpy(at, ".dmp", 5);
    return scratch->path;
}

// The process-wide state of the crash handler. Written by install and the destructor in
// normal context; the crash fields by the crashing thread before it wakes the service thread.
struct CrashState {
    // The claim on this whole structure: install takes it with a compare-and-exchange, and
    // releaseCrashState gives it back last.
    std::atomic<bool> installed{false};
    std::atomic<int> installedActions{0};  // leading entries of previous that are in force
    std::atomic<int> busyThread{0};        // the thread handling a crash, 0 when none
    // Lets the signal handler recognise a crash inside a callback; 0 until the thread has started
    // running.
    std::atomic<int> serviceThread{0};
    std::atomic<bool> serviceStuck{false};  // a request went unanswered
    // The thread that was given altStack, 0 when none. One buffer can serve only one thread.
    std::atomic<int> altStackThread{0};
    // Compared with getpid to tell a forked child, which inherits this state but not the service
    // thread.
    pid_t processId = 0;
    char directory[MAX_DIRECTORY_LENGTH + 1] = {};
    uint32_t dumpType = DUMP_FULL;
    CrashCallbacks callbacks;
    struct sigaction previous[FATAL_SIGNAL_COUNT];
    // The crashing thread and releaseCrashState write to end 1 and the service thread reads end 0;
    // replyPipe runs the other way.
    int requestPipe[2] = {-1, -1};
    int replyPipe[2] = {-1, -1};
    pthread_t service{};
    bool serviceStarted = false;
    Scratch* scratch = nullptr;
    // Numbers the requests so that a reply can be matched to its question.
    uint32_t sequence = 0;
    // The crash being handled.
    FaultRecord fault;
    char id[DUMP_ID_LENGTH + 1] = {};
    bool succeeded = false;
};

CrashState crash;
alignas(16) char altStack[ALT_STACK_BYTES];

struct Message {
    // At 8 bytes a message is far below the size up to which pipe writes are atomic, so messages
    // do not interleave or arrive in pieces.
    uint32_t sequence;
    uint32_t kind;  // request: 'F' filter, 'W' written, 'Q' quit; reply: the filter's answer
};

bool writeMessage(int fd, const Message& message) {
    for (;;) {
        ssize_t n = write(fd, &message, sizeof message);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(sizeof message);
    }
}

void* serviceMain(void*) {
    crash.serviceThread.store(threadIdNow());
    for (;;) {
        Message request{};
        // A closed pipe or a failed read ends the thread, as a quit request does.
        if (readRetry(crash.requestPipe[0], &request, sizeof request) != static_cast<ssize_t>(sizeof request)) break;
        if (request.kind == 'Q') break;
        // A reply is sent even for a callback that is not set, because the asking thread is
        // blocked until one comes.
        Message reply{request.sequence, 0};
        // An exception leaving a thread function would terminate the process before the dump is
        // done and the signal has taken its course. A filter that throws counts as a refusal.
        try {
            if (request.kind == 'F' && crash.callbacks.filter != nullptr) {
                reply.kind = crash.callbacks.filter(crash.callbacks.context, crash.fault.signal) ? 1 : 0;
            } else if (request.kind == 'W' && crash.callbacks.written != nullptr) {
                crash.callbacks.written(crash.callbacks.context, crash.directory, crash.id, crash.succeeded);
            }
        } catch (...) {
            reply.kind = 0;
        }
        writeMessage(crash.replyPipe[1], reply);
    }
    return nullptr;
}

// Uses the monotonic clock so that setting the system time cannot stretch or cut a wait. 12 s and
// 345678901 ns give 12345.
int64_t monotonicMillis() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Asks the service thread and waits for its reply. Async-signal-safe. False when there is no
// service thread in this process or it did not answer in time.
bool askService(uint32_t kind, bool* answer) {
    // The process id test spares a forked child a full timeout on a thread it does not have, and
    // the stuck flag spares later requests a wait on one that hangs.
    if (!crash.serviceStarted || getpid() != crash.processId || crash.serviceStuck.load()) return false;
    uint32_t sequence = ++crash.sequence;
    if (!writeMessage(crash.requestPipe[1], Message{sequence, kind})) return false;
    int64_t deadline = monotonicMillis() + CRASH_REPLY_TIMEOUT_MILLIS;
    for (;;) {
        // Worked out afresh each round, so interruptions and unrelated replies do not extend the
        // total wait.
        int64_t remaining = deadline - monotonicMillis();
        if (remaining <= 0) break;
        pollfd poller{crash.replyPipe[0], POLLIN, 0};
        int ready = poll(&poller, 1, static_cast<int>(remaining));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        Message reply{};
        if (readRetry(crash.replyPipe[0], &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) break;
        if (reply.sequence == sequence) {
            *answer = reply.kind != 0;
            return true;
        }
    }
    // Reached on a timeout as well as on a failed poll or read. The flag also tells
    // releaseCrashState not to join the thread.
    crash.serviceStuck.store(true);
    return false;
}

// Puts back the actions that were in force before install. Async-signal-safe; only the first
// call restores.
void restoreActions() {
    // The exchange hands the count to one caller, so threads crashing together restore once. If
    // install failed at the fourth signal the count is 3, and the entries of previous that were
    // never filled are not used.
    int count = crash.installedActions.exchange(0);
    for (int i = 0; i < count; ++i) sigaction(FATAL_SIGNALS[i], &crash.previous[i], nullptr);
}

// A signal that was sent rather than caused by the instruction would not come back by itself.
void retrigger(int signal, const siginfo_t* info) {
    // Codes of 0 and below mark a signal sent by a process; a real fault has a positive code and
    // recurs when its instruction runs again. The raised signal stays blocked until the handler
    // returns, so restoreActions must have run by then, or it would enter this handler again.
    if (info == nullptr || info->si_code <= 0 || signal == SIGABRT) {
        syscall(SYS_tgkill, getpid(), threadIdNow(), signal);
    }
}

void onFatalSignal(int signal, siginfo_t* info, void* context) {
    int savedErrno = errno;
    int32_t threadId = threadIdNow();
    int expected = 0;
    // The service thread does not try to claim busyThread, since the thread it serves may hold it.
    // When the exchange fails, expected receives the id of the holder.
    if (threadId == crash.serviceThread.load() || !crash.busyThread.compare_exchange_strong(expected, threadId)) {
        // A crash of the service thread itself, or a second crash while one is handled: wait
        // (bounded) for the first to end, then let this one take its course.
        if (threadId != crash.serviceThread.load() && expected != threadId) {
            // Twice the reply timeout, 20 seconds, covers one full wait for the filter and one for
            // the written callback. The service thread skips this wait, as the crashing thread is
            // itself waiting for it.
            int64_t deadline = monotonicMillis() + 2 * CRASH_REPLY_TIMEOUT_MILLIS;
            timespec pause{0, 10 * 1000000L};
            while (crash.busyThread.load() != 0 && monotonicMillis() < deadline) nanosleep(&pause, nullptr);
        }
        restoreActions();
        retrigger(signal, info);
        errno = savedErrno;
        return;
    }

    crash.fault.signal = signal;
    crash.fault.code = info != nullptr ? info->si_code : 0;
    crash.fault.threadId = threadId;
    crash.fault.address = info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    if (context != nullptr) {
        memcpy(&crash.fault.context, context, sizeof(ucontext_t));
    } else {
        // Zero registers mean a zero stack pointer, so no stack is written for this thread.
        memset(&crash.fault.context, 0, sizeof(ucontext_t));
    }

    bool write = true;
    if (crash.callbacks.filter != nullptr) {
        bool answer = false;
        // No answer counts as a refusal; without a filter the dump is written without asking.
        write = askService('F', &answer) && answer;
    }
    if (write && crash.scratch != nullptr) {
        makeDumpId(crash.id);
        const char* path = dumpPath(crash.scratch, crash.directory, crash.id);
        int fd = openDumpFile(path);
        crash.succeeded = false;
        if (fd >= 0) {
            crash.succeeded = writeDump(fd, crash.scratch, crash.fault, crash.dumpType);
            // Closing can report a write error that was held back. EINTR is not counted, because
            // Linux has released the descriptor by then.
            if (close(fd) != 0 && errno != EINTR) crash.succeeded = false;
            if (!crash.succeeded) unlink(path);
        }
        // Also told when the file could not be opened, with succeeded false.
        if (crash.callbacks.written != nullptr) {
            bool ignored = false;
            askService('W', &ignored);
        }
    }
    // The old actions go back before busyThread is cleared, so a thread waiting for that finds
    // them in place, and before retrigger, so the raised signal reaches them.
    restoreActions();
    crash.busyThread.store(0);
    retrigger(signal, info);
    errno = savedErrno;
}

// Resetting the ends to -1 makes this harmless on a pipe that was never opened or is already
// closed.
void closePipe(int* pipe) {
    for (int i = 0; i < 2; ++i) {
        if (pipe[i] >= 0) close(pipe[i]);
        pipe[i] = -1;
    }
}

// Undoes an install, also a partial one. Normal context.
void releaseCrashState() {
    // Comes first so that later signals no longer enter the handler while its pipes and buffers
    // are taken down.
    restoreActions();
    if (crash.serviceStarted && getpid() != crash.processId) {
        // A forked child's copy: the service thread and the other ends of the pipes are the
        // parent's, which must go on serving it; only the child's copies of the pipes close.
        crash.serviceStarted = false;
    }
    if (crash.serviceStarted && crash.serviceStuck.load()) {
        // The service thread hangs in a callback and may still use the pipes and the state:
        // it is left alone, and no handler can be installed again in this process.
        pthread_detach(crash.service);
        crash.serviceStarted = false;
        return;
    }
    if (crash.serviceStarted) {
        if (writeMessage(crash.requestPipe[1], Message{0, 'Q'})) {
            // Waits for the thread to finish before the pipes it reads and writes are closed.
            pthread_join(crash.service, nullptr);
        } else {
            pthread_detach(crash.service);
        }
        crash.serviceStarted = false;
    }
    closePipe(crash.requestPipe);
    closePipe(crash.replyPipe);
    delete crash.scratch;
    crash.scratch = nullptr;
    crash.serviceThread.store(0);
    // sigaltstack acts on the calling thread alone. Released from another thread, altStack stays
    // with its owner, and a later install will not hand it to a second one.
    if (crash.altStackThread.load() == threadIdNow()) {
        stack_t current{};
        // A stack the thread has set for itself since install is left in place.
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == altStack &&
            (current.ss_flags & SS_ONSTACK) == 0) {
            stack_t disable{};
            disable.ss_flags = SS_DISABLE;
            sigaltstack(&disable, nullptr);
        }
        crash.altStackThread.store(0);
    }
    // Last, because another install may start filling the state as soon as this is false.
    crash.installed.store(false);
}

}  // namespace

void makeDumpId(char* buffer) {
    unsigned char bytes[16];
    long got = syscall(SYS_getrandom, bytes, sizeof bytes, 1 /* GRND_NONBLOCK */);
    if (got != static_cast<long>(sizeof bytes)) {
        // No entropy yet: time, ids and a counter still make the name unique in this process.
        static std::atomic<uint32_t> counter{0};
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t mix[2] = {static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec),
                           (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(threadIdNow()) ^
                               (static_cast<uint64_t>(counter.fetch_add(1)) << 16)};
        memcpy(bytes, mix, sizeof bytes);
    }
    // Sets the version (4, random) and variant bits of a UUID: 0xe7 in byte 6 becomes 0x47, and
    // 0x1c in byte 8 becomes 0x9c.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static const char hex[] = "0123456789abcdef";
    char* out = buffer;
    for (int i = 0; i < 16; ++i) {
        // Dashes after 4, 6, 8 and 10 bytes give groups of 8, 4, 4, 4 and 12 digits: 32 digits and
        // 4 dashes make the 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
        *out++ = hex[bytes[i] >> 4];
        *out++ = hex[bytes[i] & 0x0f];
    }
    *out = '\0';
}

int writeDumpFile(const char* path, uint32_t dumpType) {
    if (path == nullptr || *path == '\0') return EINVAL;
    // Allocated on the heap because a Scratch takes about 78 KiB, a lot for a small thread stack.
    Scratch* scratch = new (std::nothrow) Scratch;
    FaultRecord* fault = new (std::nothrow) FaultRecord;
    if (scratch == nullptr || fault == nullptr) {
        delete scratch;
        delete fault;
        return ENOMEM;
    }
    int result = 0;
    // Captures the registers of this very call, so the dumped stack starts at this function's
    // frame, which stays live while writeDump runs.
    if (getcontext(&fault->context) != 0) {
        result = errno;
    } else {
        fault->threadId = threadIdNow();
        int fd = openDumpFile(path);
        if (fd < 0) {
            result = errno;
        } else {
            bool ok = writeDump(fd, scratch, *fault, dumpType);
            // Has to read errno before close and unlink can change it. EIO stands in when a write
            // stopped without setting an error.
            if (!ok) result = errno != 0 ? errno : EIO;
            // A close error is reported only if the writing went well, so the first failure is the
            // one returned.
            if (close(fd) != 0 && ok) {
                ok = false;
                result = errno;
            }
            if (!ok) unlink(path);
        }
    }
    delete scratch;
    delete fault;
    return result;
}

bool getAvailableDiskBytes(const char* path, uint64_t* result) {
    struct statvfs info {};
    if (path == nullptr || result == nullptr || statvfs(path, &info) != 0) return false;
    *result = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
    return true;
}

CrashHandler* CrashHandler::install(const char* directory, uint32_t dumpType, const CrashCallbacks& callbacks,
                                   int* error) {
    auto fail = [error](int code) -> CrashHandler* {
        if (error != nullptr) *error = code;
        return nullptr;
    };
    if (error != nullptr) *error = 0;
    if (directory == nullptr || *directory == '\0' || strlen(directory) > MAX_DIRECTORY_LENGTH) return fail(EINVAL);
    bool expected = false;
    // From here on the state is claimed, so each failure below goes through releaseCrashState,
    // which also copes with a partial set-up.
    if (!crash.installed.compare_exchange_strong(expected, true)) return fail(EBUSY);

    // The zero fill supplies the terminator, as only the characters are copied after it.
    memset(crash.directory, 0, sizeof crash.directory);
    memcpy(crash.directory, directory, strlen(directory));
    // Values other than DUMP_NORMAL are taken as DUMP_FULL, so 1 gives a full dump.
    crash.dumpType = dumpType == DUMP_NORMAL ? DUMP_NORMAL : DUMP_FULL;
    crash.callbacks = callbacks;
    crash.processId = getpid();
    crash.busyThread.store(0);
    crash.serviceStuck.store(false);
    crash.sequence = 0;
    crash.scratch = new (std::nothrow) Scratch;
    CrashHandler* handler = new (std::nothrow) CrashHandler;
    if (crash.scratch == nullptr || handler == nullptr) {
        delete handler;
        releaseCrashState();
        return fail(ENOMEM);
    }

    if (callbacks.filter != nullptr || callbacks.written != nullptr) {
        // The request pipe blocks, so the idle service thread sleeps in read. The reply pipe does
        // not, so neither side can hang on it; the crashing thread waits in poll, which has a
        // timeout.
        if (pipe2(crash.requestPipe, O_CLOEXEC) != 0 || pipe2(crash.replyPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            int code = errno;
            delete handler;
            releaseCrashState();
            return fail(code);
        }
        // The service thread takes no asynchronous signals meant for the application.
        sigset_t all;
        sigset_t saved;
        sigfillset(&all);
        // The fatal signals stay open, because a fault whose signal is blocked kills the process
        // without running any handler.
        for (int signal : FATAL_SIGNALS) sigdelset(&all, signal);
        // A new thread inherits its creator's mask, so the mask is changed just around
        // pthread_create and then put back.
        pthread_sigmask(SIG_SETMASK, &all, &saved);
        int code = pthread_create(&crash.service, nullptr, serviceMain, nullptr);
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        if (code != 0) {
            delete handler;
            releaseCrashState();
            return fail(code);
        }
        crash.serviceStarted = true;
    }

    stack_t current{};
    int owner = 0;
    // A handler cannot run on a stack that has overflowed, so the calling thread gets altStack if
    // it has no alternate stack and the buffer is free. Failing to set it is not an error: the
    // handler then runs on the normal stack.
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0 &&
        crash.altStackThread.compare_exchange_strong(owner, threadIdNow())) {
        stack_t ours{};
        ours.ss_sp = altStack;
        ours.ss_size = sizeof altStack;
        if (sigaltstack(&ours, nullptr) != 0) crash.altStackThread.store(0);
    }

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // Holds back the other fatal signals on this thread until the handler returns.
    for (int signal : FATAL_SIGNALS) sigaddset(&action.sa_mask, signal);
    for (int i = 0; i < FATAL_SIGNAL_COUNT; ++i) {
        if (sigaction(FATAL_SIGNALS[i], &action, &crash.previous[i]) != 0) {
            int code = errno;
            delete handler;
            releaseCrashState();
            return fail(code);
        }
        // Counted one at a time, so a failure or a crash midway restores exactly the actions
        // replaced so far.
        crash.installedActions.store(i + 1);
    }
    return handler;
}

// The object holds nothing itself; it is the owner's handle on the global state.
CrashHandler::~CrashHandler() { releaseCrashState(); }

// The address stays in the state after a crash, so busyThread decides whether it is still current.
uint64_t crashFaultAddress() { return crash.busyThread.load() != 0 ? crash.fault.address : 0; }

int32_t crashThreadId() { return static_cast<int32_t>(crash.busyThread.load()); }

void setDumpOpenFailure(int error) { dumpOpenFailure.store(error, std::memory_order_relaxed); }

}  // namespace platform
