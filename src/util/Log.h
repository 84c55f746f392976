// The agent's logger: one line per message on the standard error stream and in a log file, each
// with its own threshold; repeat suppression, a pre-open buffer, size rotation and ageing of the
// log directory.
#pragma once

#include <apr_errno.h>
#include <apr_pools.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "util/AprPool.h"
#include "util/Mutex.h"
#include "util/String.h"

#if defined(__GNUC__)
#define QV_LOG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define QV_LOG_PRINTF(fmt, args)
#endif

namespace util {

// Thread-safety: any thread may log, set the file or close it; writing, setFile, closeFile,
// reopen and ageing run under the re-entrant "LogMutex". Thresholds, flags, origin and the
// enabled flag are plain atomics read and set without the lock.
// A warning or severe line that repeats one written less than the fault-fold period (a minute)
// ago is not written again, whichever thread writes it: it is counted, and the count goes out in
// one line when the fault comes again after the period ("<text> (<n> more times since <stamp>)")
// or, when it does not, as "... \"<text>\" repeated <n> more times since <stamp> ..." with the
// next line after the period or when the file is closed. So a fault met at every reconnect gives
// at most one line a period.
// Logging never throws for an output problem; internal errors go to the standard error stream.
// Control characters other than the tab and bytes outside valid UTF-8 are shown escaped ("\n",
// "\r", "\x1b"), except the line feeds of a text that logText writes as the caller prepared it
// (a multi-line table). Lines that cannot be written to the file (a full disk) are counted: the
// first of an episode is reported on the standard error stream, and the next line that reaches
// the file is preceded by the number lost.
class Log {
public:
    enum Level : int32_t {
        FINEST = 0,
        FINER = 1,
        FINE = 2,
        CONFIG = 3,
        INFO = 4,
        WARNING = 5,
        SEVERE = 6,
        DEBUG = 7,
        NONE = 8,
    };
    enum Origin : int32_t {
        ORIGIN_DEFAULT = 0,  // use the log's default origin
        ORIGIN_NATIVE = 1,
        ORIGIN_JAVA = 2,
        ORIGIN_DOTNET = 3,
    };
    // Line flags.
    static constexpr int64_t FLAG_MILLIS = 1;
    static constexpr int64_t FLAG_MICROS = 2;  // wins over FLAG_MILLIS
    static constexpr int64_t FLAG_PID = 4;
    static constexpr int64_t FLAG_TID = 8;

    static constexpr uint64_t DEFAULT_MAX_FILE_SIZE = 10485760;  // 10 MiB
    static constexpr int64_t FAULT_FOLD_MICROS = 60000000;
    static constexpr size_t MAX_FAULT_FOLDS = 16;                // distinct faults followed at once
    static constexpr uint64_t MAX_FILE_SIZE_LIMIT = 1073741824;  // 1 GiB
    static constexpr int32_t MESSAGE_BUFFER_SIZE = 16384;        // longer formatted text is cut
    static constexpr int32_t PRE_OPEN_BUFFER_LIMIT = 10240;
    static constexpr int32_t MAX_REPEATS = 100;
    static constexpr int32_t MAX_ROTATION_INDEX = 4;

    // Ageing limits of the log directory.
    static constexpr int64_t AGEING_MAX_AGE_SECONDS = 1209600;  // 14 days
    static constexpr int32_t AGEING_MAX_DELETIONS = 50;
    static constexpr uint64_t AGEING_MAX_TOTAL_SIZE = 1073741824;
    static constexpr uint64_t AGEING_MAX_COUNT = 1000;

    // Creates "Log_mpMemoryPool" under parent and the mutex "LogMutex" in a root pool of its own.
    // If the mutex cannot be made, prints the fatal message and the log stays disabled.
    explicit Log(apr_pool_t* parent);
    virtual ~Log();

    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Written size + n. Called under "LogMutex".
    virtual void addWrittenBytes(uint64_t n);
    // Opens a pending file (rotation allowed) and rotates a full one. Called under "LogMutex".
    virtual void prepareWrite();

    // Hook for a newly created log; does nothing.
    void initialize() {}

    bool isLoggable(int32_t level) const;
    // The form for callers whose log may be missing: nothing is loggable without a log.
    static bool isLoggable(const Log* log, int32_t level) { return log != nullptr && log->isLoggable(level); }

    // Formats with apr_vsnprintf (64-bit values: "%" APR_INT64_T_FMT) and writes with origin 0.
    void log(int32_t level, const char* format, ...) QV_LOG_PRINTF(3, 4);
    void vlog(int32_t level, const char* format, va_list args);
    // log and vlog for callers whose log may be missing (nothing is written then).
    static void logAt(Log* log, int32_t level, const char* format, ...) QV_LOG_PRINTF(3, 4);
    static void vlogAt(Log* log, int32_t level, const char* format, va_list args) {
        if (isLoggable(log, level)) log->vlog(level, format, args);
    }
    // Writes already formatted text, its line feeds kept; origin 0 means the default origin.
    void logText(int32_t level, const char* text, int32_t origin = ORIGIN_DEFAULT);
    void logText(int32_t level, const String& text, int32_t origin = ORIGIN_DEFAULT);
    // The value column of the settings tables that agents write at start.
    static constexpr int32_t LABEL_COLUMN = 30;
    // Label cut to column - 3 characters, a blank, dots up to column - 2, a blank, the value
    // from column on (columns counted from 1).
    void logAligned(int32_t level, int32_t column, const char* label, const char* format, ...) QV_LOG_PRINTF(5, 6);

    void setConsoleLevel(int32_t level) { consoleLevel_.store(level, std::memory_order_relaxed); }
    int32_t getConsoleLevel() const { return consoleLevel_.load(std::memory_order_relaxed); }
    void setFileLevel(int32_t level) { fileLevel_.store(level, std::memory_order_relaxed); }
    int32_t getFileLevel() const { return fileLevel_.load(std::memory_order_relaxed); }
    void setOrigin(int32_t origin) { defaultOrigin_.store(origin, std::memory_order_relaxed); }
    int32_t getOrigin() const { return defaultOrigin_.load(std::memory_order_relaxed); }
    void setFlags(int64_t flags) { flags_.store(flags, std::memory_order_relaxed); }
    int64_t getFlags() const { return flags_.load(std::memory_order_relaxed); }
    void setEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }
    bool isEnabled() const { return enabled_.load(std::memory_order_relaxed); }

    // Sets the log file once: later calls return 0 and change nothing. Creates the directory
    // (0755) and ages it (not for a bare file name, which lives in the current directory); the
    // file opens with the next line that reaches it. appendPid names the
    // file base_<pid>.ext. maxSize is capped at 1 GiB, and is 1 GiB when sizeGiven is false.
    // Returns 0 or the status of the failed directory creation (the log keeps its buffer).
    apr_status_t setFile(bool verbose, const String& path, uint64_t maxSize, bool appendPid, bool sizeGiven);

    // Shared append mode, set before setFile: several processes (one per request of a CGI
    // server) write one file. Each line goes to base.0.ext in one append; a process that finds it
    // full renames base.3.ext to base.4.ext ... base.0.ext to base.1.ext under an advisory lock
    // on the log directory, and every process reopens base.0.ext when it sees the name taken by
    // another file. So the processes share base.0.ext and at most four older files, no file is
    // named after a process, and no line is split or written twice.
    void setSharedAppend(bool shared);

    String getDirectory() const;
    String getConfiguredFileName() const;
    // The file currently written (with its rotation index); before the first open, the first file
    // it will write unless another process took that name.
    String getFileName() const;
    String getLastError() const;
    uint64_t getMaxFileSize() const;

    bool isOpen() const;
    bool hasFileName() const;
    void flush();
    // Closes the file; later lines go to the pre-open buffer until reopen.
    void closeFile();
    // Reopens the current file for appending when a name is set and no file is open.
    void reopen();

    // Around fork: prepareFork takes "LogMutex" (after making a spare mutex once), so that no
    // other thread is writing when the process is copied; afterForkParent releases it, and
    // afterForkChild gives the child the spare (the child's copy of the held mutex belongs to a
    // thread of the parent). Called by the forking thread only.
    void prepareFork();
    void afterForkParent();
    void afterForkChild();

    // "LOG_" prefixes removed, trimmed, cut to 8 characters, case ignored; "off" and "none" give
    // 8; a text that names no level gives 4 (info).
    static int32_t parseLevel(const char* text);
    static int32_t parseLevel(const String& text) { return parseLevel(text.c_str()); }
    static bool isLevelName(const char* text);
    // The 7-character name of a level 0..8; "" for any other number.
    static const char* getLevelName(int32_t level);
    static bool isValidLevel(int32_t level) { return level >= 0 && level < 9; }

    // Test seam: the clock of the lines and of the fault fold (microseconds since the epoch;
    // null for the system's). Set before lines are written.
    void setClock(int64_t (*clock)()) { clock_ = clock; }
    // The origin's name: "", "native", "java  ", "dotnet"; "" for an unknown number.
    static const char* getOriginName(int32_t origin);

protected:
    // All below run under "LogMutex".
    void writeLine(int32_t level, const char* text, int32_t origin);
    apr_status_t openFile(const char* mode);
    void openPending(bool rotationAllowed);
    void rotateIfFull();
    void rotate();
    void ageDirectory(bool verbose);
    // Shared append mode: reopens base.0.ext when another process renamed it, takes its size,
    // and rotates when it is full.
    void followSharedFile();
    void rotateShared();

private:
    struct FaultFold {
        String text;
        int32_t level = 0;
        int32_t origin = 0;
        int64_t written = 0;  // when the line was last written
        String stamp;         // its time stamp
        int32_t count = 0;    // repeats folded since
    };
    void makePrefix(int64_t now, char* stamp, size_t stampSize, char* ids, size_t idsSize) const;
    void writeLocked(int32_t level, const char* text, int32_t origin, const char* stamp, const char* ids, int64_t now);
    // The consecutive-repeat fold and the output.
    void writeUnfolded(int32_t level, const char* text, int32_t origin, const char* stamp, const char* ids);
    // Writes the counts of the folds whose period is over (all with everything), and drops them.
    void flushFaultFolds(int64_t now, const char* stamp, const char* ids, bool everything);
    void writeFoldSummary(const FaultFold& fold, const char* stamp, const char* ids);
    void flushAllFaultFolds();
    // Writes text to the open file; a failure is reported on the standard error stream when it
    // begins an episode of lost lines.
    bool writeToFile(const String& text);
    void reportError(const String& text);
    static int32_t matchLevel(const char* text, bool* found);

    std::atomic<int32_t> defaultOrigin_{ORIGIN_DEFAULT};
    uint64_t maxFileSize_ = DEFAULT_MAX_FILE_SIZE;
    uint64_t writtenSize_ = 0;
    std::atomic<int64_t> flags_{FLAG_TID};
    String directory_;
    String configuredFileName_;
    String fileName_;
    String currentFileName_;
    String lastError_;
    String preOpenBuffer_;
    String lastMessage_;
    bool hasLastMessage_ = false;  // lastMessage_ holds a message (an empty text is one too)
    int32_t repeatCount_ = 0;
    uint64_t lostLines_ = 0;  // lines that did not reach the file since the last one that did
    int32_t lastLevel_ = 0;
    int32_t lastOrigin_ = 0;
    FILE* file_ = nullptr;
    AprPool* pool_ = nullptr;
    AprPool* mutexPool_ = nullptr;
    Mutex* mutex_ = nullptr;
    Mutex* spareMutex_ = nullptr;   // taken by a forked child
    AprPool* sparePool_ = nullptr;  // a forked child's pool for its own later spares
    bool forkLocked_ = false;
    std::atomic<int32_t> consoleLevel_{INFO};
    std::atomic<int32_t> fileLevel_{INFO};
    int32_t rotationIndex_ = 0;
    bool fileSet_ = false;
    bool openPending_ = true;
    bool sharedAppend_ = false;
    std::atomic<bool> enabled_{true};
    FaultFold faultFolds_[MAX_FAULT_FOLDS];
    size_t faultFoldCount_ = 0;
    int64_t (*clock_)() = nullptr;
};

}  // namespace util
