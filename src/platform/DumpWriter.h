// Process dump files of the system's own format, written on demand or from the fatal-signal
// handler.
//
// File format (version 1). All integers are little-endian, as the machine stores them.
//
//   Header, 56 bytes:
//      0  char[8]  magic "QVDUMP\0\0"
//      8  u32      version (1)
//     12  u32      header size (56)
//     16  i32      process id
//     20  i32      signal number (0 for a dump written on demand)
//     24  i32      signal code (si_code; 0 on demand)
//     28  i32      kernel id of the faulting (on demand: the calling) thread
//     32  u64      fault address (si_addr; 0 on demand)
//     40  i64      time of the dump, seconds since the epoch
//     48  u32      nanoseconds of that time
//     52  u32      dump type (DUMP_NORMAL or DUMP_FULL)
//
//   Records follow, each a 16-byte head (u32 type, u32 reserved 0, u64 payload length) and the
//   payload. A reader skips types it does not know.
//     1 REGISTERS  i32 thread id, u32 count, count x u64 general registers of the faulting
//                  thread in the machine context's order (x86-64: r8 r9 r10 r11 r12 r13 r14
//                  r15 rdi rsi rbp rbx rdx rax rcx rsp rip eflags csgsfs err trapno oldmask cr2).
//     2 THREAD     40 bytes: i32 thread id, char state (from proc stat, "?" when unreadable),
//                  3 zero bytes, u64 stack pointer and u64 instruction pointer as the kernel
//                  reports them (0 when it does not), char[16] name (zero-padded).
//                  One record per thread of /proc/self/task.
//     3 MODULES    a chunk of the text of /proc/self/maps; the chunks in file order make the
//                  whole text.
//     4 STACK      i32 thread id, u32 0, u64 address of the first byte, then the raw bytes of
//                  that thread's stack from its stack pointer (less the 128-byte red zone) up
//                  to the end of the mapping, at most MAX_STACK_BYTES. Bytes the kernel refused
//                  to copy read as zero. The faulting thread's stack always; with DUMP_FULL
//                  also every other thread whose stack pointer the kernel reports.
//     5 END        empty; the last record. A file without it is incomplete.
//
// Everything on the crash path (the signal handler and the dump it writes) is
// async-signal-safe: raw system calls (open, read, write, close, getdents64, clock_gettime,
// getrandom) over buffers allocated when the handler is installed. What the owner decides and
// reports (CrashCallbacks) runs on a service thread of the handler in normal context, while the
// crashing thread waits for it at most CRASH_REPLY_TIMEOUT_MILLIS.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

constexpr char DUMP_MAGIC[8] = {'Q', 'V', 'D', 'U', 'M', 'P', '\0', '\0'};
constexpr uint32_t DUMP_VERSION = 1;
constexpr uint32_t DUMP_HEADER_SIZE = 56;

enum DumpRecordType : uint32_t {
    DUMP_RECORD_REGISTERS = 1,
    DUMP_RECORD_THREAD = 2,
    DUMP_RECORD_MODULES = 3,
    DUMP_RECORD_STACK = 4,
    DUMP_RECORD_END = 5,
};

enum DumpType : uint32_t {
    DUMP_NORMAL = 0,  // the faulting thread's stack only
    DUMP_FULL = 2,    // every stack the writer can reach
};

constexpr uint64_t MAX_STACK_BYTES = 1024 * 1024;
constexpr int32_t CRASH_REPLY_TIMEOUT_MILLIS = 10000;
// The length of a dump id, without its terminator ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx").
constexpr size_t DUMP_ID_LENGTH = 36;

// A fresh random id in the form above into buffer (at least DUMP_ID_LENGTH + 1 bytes).
// Async-signal-safe.
void makeDumpId(char* buffer);

// Writes a dump of the running process to path (created, never overwritten: an existing file
// fails with EEXIST), with the calling thread as the faulting thread and signal 0. Normal
// context only (it allocates its buffer). 0 on success, else the error number; a partly
// written file is removed.
int writeDumpFile(const char* path, uint32_t dumpType = DUMP_FULL);

// The bytes the calling user may still write on the file system that holds path. False when
// statvfs fails.
bool getAvailableDiskBytes(const char* path, uint64_t* result);

// What the owner of a crash handler decides and is told. Both run on the handler's service
// thread in normal context (they may log and allocate) while the crashing thread waits; if one
// does not answer within CRASH_REPLY_TIMEOUT_MILLIS the crash goes on without it (no dump when
// the filter did not answer).
struct CrashCallbacks {
    // True to write the dump for the crash with this signal number. Null: always write.
    bool (*filter)(void* context, int signal) = nullptr;
    // After the write was tried: the dump is directory/id.dmp, succeeded tells whether it was
    // written whole. Null: nothing is told.
    void (*written)(void* context, const char* directory, const char* id, bool succeeded) = nullptr;
    void* context = nullptr;
};

// The fatal-signal handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. One per process.
// On a crash it writes directory/<fresh id>.dmp (when the filter agrees), restores the signal
// actions that were in place before install and lets the signal take its course: a fault
// re-runs under the previous action, a sent signal (and SIGABRT) is raised again, so the
// previous handler runs or the process dies with its signal. Only the first crash is handled.
// A process forked after install has no service thread: its crashes write no dump when a filter
// is set, until it deletes the inherited handler (which leaves the parent's service thread
// alone) and installs one of its own.
class CrashHandler {
public:
    // Installs the handler. Null with *error set (when error is not null) to EBUSY when a
    // handler exists, EINVAL for a null or too long directory, or the error of the failed set-up
    // (nothing stays installed then). Any thread; the alternate signal stack is set for the
    // calling thread when it has none.
    static CrashHandler* install(const char* directory, uint32_t dumpType,
                                 const CrashCallbacks& callbacks, int* error);

    // Restores the previous signal actions (unless a crash did already), stops the service
    // thread (in a forked child only forgets the parent's) and frees the handler's buffers. Not
    // from a signal handler.
    ~CrashHandler();

    CrashHandler(const CrashHandler&) = delete;
    CrashHandler& operator=(const CrashHandler&) = delete;

private:
    CrashHandler() = default;
};

// The fault address (si_addr) of the crash being handled: valid in the callbacks, 0 otherwise.
uint64_t crashFaultAddress();
// The kernel id of the thread whose crash is being handled: valid in the callbacks, 0 otherwise.
int32_t crashThreadId();

// Test seam: a non-zero value makes every dump-file open fail with that error (on demand and
// on the crash path); 0 restores.
void setDumpOpenFailure(int error);

}  // namespace platform
