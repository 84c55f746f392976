/*
 * Writes log lines to standard error and to a size-limited, rotated file, each output with its own
 * level threshold. The logging calls filter by level, format and escape the text and pass it to
 * writeLine, which stamps it and takes mutex_. Under that lock writeLocked folds recurring
 * warnings and severe faults, and writeUnfolded swallows immediate repeats and serves both
 * outputs. setFile only names the file: the first line bound for it opens it, and lines that find
 * no open file wait in preOpenBuffer_. prepareFork must run before a fork, then afterForkParent or
 * afterForkChild in the respective process.
 */
#include "util/Log.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_lib.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "platform/FileHandle.h"
#include "platform/Thread.h"
#include "util/Apr.h"
#include "util/AutoLock.h"
#include "util/MyFinfo.h"
#include "util/Path.h"
#include "util/SortedLinkedList.h"
#include "util/UtcTime.h"
#include "util/Utf8.h"

namespace util {

namespace {

// The position is the level number, as getLevelName and matchLevel index the table by level; a new
// name must go where its number says. The blanks give each name seven characters, so that the
// texts behind them line up.
const char* const LEVEL_NAMES[] = {"finest ", "finer  ", "fine   ", "config ", "info   ",
                                   "warning", "severe ", "debug  ", "none   "};
const char* const ORIGIN_NAMES[] = {"", "native", "java  ", "dotnet"};

bool sameBytes(const String& a, const char* b) {
    int32_t n = static_cast<int32_t>(strlen(b));
    return a.length() == n && memcmp(a.c_str(), b, n) == 0;
}

// An empty prefix matches every text, so a caller that must not match everything has to test for
// it first, as ageDirectory does.
bool startsWithBytes(const char* text, const String& prefix) {
    return strncmp(text, prefix.c_str(), prefix.length()) == 0;
}

bool endsWithBytes(const char* text, const String& suffix) {
    size_t n = strlen(text);
    size_t m = static_cast<size_t>(suffix.length());
    return n >= m && memcmp(text + n - m, suffix.c_str(), m) == 0;
}

// Splits name into base and extension at the last "." behind the last "/"; a "." at position 0
// does not count.
void splitExtension(const String& name, String* base, String* extension) {
    // "logs/app.log" gives "logs/app" and ".log". In "logs.d/app" the dot at 4 lies before the
    // slash at 6, so the whole name is the base. ".log" alone has its dot at 0 and is all base
    // too.
    int32_t dot = name.lastIndexOf('.');
    int32_t slash = name.lastIndexOf('/');
    if (dot > 0 && dot > slash) {
        *base = name.substring(0, dot);
        *extension = name.substring(dot);
    } else {
        *base = name;
        *extension = String();
    }
}

// Exists here means that it can be opened for reading. A file that is there but unreadable gives
// false, which openFile makes good by creating exclusively.
bool fileExists(const char* name) {
    FILE* probe = fopen(name, "r");
    if (probe == nullptr) return false;
    fclose(probe);
    return true;
}

String errnoText(int error) {
    char buffer[256];
    return String(apr_strerror(error, buffer, sizeof(buffer)));
}

// The log writes each line with one system call and learns at once whether it reached the file.
FILE* openUnbuffered(const char* name, const char* mode) {
    FILE* file = fopen(name, mode);
    // The buffering mode has to be set before the first read or write on the stream, hence
    // directly after the open.
    if (file != nullptr) setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// The end of the run from p that a line shows as it is: printable ASCII, tabs, line feeds when
// kept, and valid UTF-8 characters other than the C1 controls U+0080 to U+009F.
const uint8_t* shownAsIs(const uint8_t* p, const uint8_t* end, bool keepLineFeeds) {
    while (p < end) {
        if ((*p >= 0x20 && *p < 0x7F) || *p == '\t' || (*p == '\n' && keepLineFeeds)) {
            ++p;
            continue;
        }
        const uint8_t* next = p;
        // An ASCII byte that gets here is a control character or DEL and ends the run. The C1
        // controls are encoded as C2 80 to C2 9F, so the first two bytes identify them; p[1] is
        // read only after the decoder has found the character valid.
        if (*p < 0x80 || decodeUtf8Char(next, end, nullptr) != UTF8_VALID || (p[0] == 0xC2 && p[1] < 0xA0)) break;
        p = next;
    }
    return p;
}

// Control characters other than the tab, and bytes that are no part of a valid UTF-8 character,
// are shown as "\n", "\r" or "\xHH", so that a text from a file or a peer can neither break the
// line, nor steer a terminal, nor spoil the file's encoding. Returns false, leaving out
// untouched, when nothing needs escaping. Line feeds that end the text are dropped: the line ends
// there anyway.
bool escapeForLine(const char* text, bool keepLineFeeds, String* out) {
    const uint8_t* start = reinterpret_cast<const uint8_t*>(text);
    const uint8_t* textEnd = start + strlen(text);
    const uint8_t* end = textEnd;
    while (end > start && (end[-1] == '\n' || end[-1] == '\r')) --end;
    const uint8_t* p = shownAsIs(start, end, keepLineFeeds);
    // A text that needs no escape but lost line ends still has to be copied, since the caller
    // would otherwise print the original with them.
    if (p == end && end == textEnd) return false;
    std::string escaped(start, p);
    // At each turn p stands on a byte that shownAsIs refused, so one byte is escaped and the
    // acceptable run behind it is copied whole. An escape byte 0x1B, for example, becomes the four
    // characters "\x1b", which with the terminator fill hex exactly.
    while (p < end) {
        const uint8_t c = *p++;
        if (c == '\n') {
            escaped.append("\\n");
        } else if (c == '\r') {
            escaped.append("\\r");
        } else {
            char hex[5];
            apr_snprintf(hex, sizeof(hex), "\\x%02x", c);
            escaped.append(hex);
        }
        const uint8_t* run = shownAsIs(p, end, keepLineFeeds);
        escaped.append(p, run);
        p = run;
    }
    *out = String(escaped.data(), static_cast<int32_t>(escaped.size()));
    return true;
}

}  // namespace

Log::Log(apr_pool_t* parent) {
    pool_ = new AprPool(parent, "Log_mpMemoryPool");
    try {
        // The mutex lives in a pool created without parent as its parent pool, so afterForkChild
        // can leave that pool behind and go on with another one.
        mutexPool_ = new AprPool(static_cast<apr_pool_t*>(nullptr), "Log_mpMutexMemoryPool");
        mutex_ = new Mutex(mutexPool_->getPool(), "LogMutex");
    } catch (const std::exception& e) {
        lastError_.format(
            "Fatal Error in util::Log::Log()! Creation of mutex failed!\n"
            "System Error Message: %s \n",
            e.what());
        // The failure goes straight to standard error, as there is no lock to log under. It also
        // stays in lastError_, which getLastError hands out even without a mutex.
        fprintf(stderr, "%s", lastError_.c_str());
        fflush(stderr);
        // Without its lock the log cannot be used safely: it stays silent.
        enabled_.store(false);
    }
}

// No other thread may use the log any more, since the folds are written without taking the lock.
// They go out before the file is closed, and exceptions stop here because one leaving a destructor
// ends the process. Both mutexes are deleted before the pools they were made in.
Log::~Log() {
    try {
        if (mutex_ != nullptr) flushAllFaultFolds();
    } catch (const std::exception& e) {
        fprintf(stderr, "util::Log::~Log: %s\n", e.what());
    }
    if (file_ != nullptr) {
        fclose(file_);
        file_ = nullptr;
    }
    delete mutex_;
    delete spareMutex_;
    delete mutexPool_;
    delete sparePool_;
    delete pool_;
}

// Holding mutex_ across the fork means that no other thread is in the middle of a line when the
// child's copy of the memory is taken. A second call without an after-fork call in between does
// nothing.
void Log::prepareFork() {
    if (mutex_ == nullptr || mutexPool_ == nullptr || forkLocked_) return;
    try {
        if (spareMutex_ == nullptr) spareMutex_ = new Mutex(mutexPool_->getPool(), "LogMutex");
        // The child's pool for its later spares is made here: in the child, another thread of
        // the parent may have held the allocator's lock at the fork.
        if (sparePool_ == nullptr) sparePool_ = new AprPool(static_cast<apr_pool_t*>(nullptr), "Log_mpMutexMemoryPool");
        // The lock comes last, after everything that may fail to allocate, so an exception never
        // leaves it held. forkLocked_ thus tells the after-fork methods whether there is anything
        // to undo.
        mutex_->lock();
        forkLocked_ = true;
    } catch (const std::exception&) {
        // Without a spare the child keeps the mutex as it is.
    }
}

// The spare mutex and pool stay for the parent's next fork; only a child uses them up. The flag is
// cleared while the lock is still held, so the next thread to get it finds the flag down.
void Log::afterForkParent() {
    if (!forkLocked_) return;
    forkLocked_ = false;
    mutex_->unlock();
}

// The child goes on with the unlocked spare, because the thread that could release the inherited
// mutex does not exist here. With both spare pointers cleared, a fork made by the child itself
// builds new spares from the pool prepared for it.
void Log::afterForkChild() {
    if (!forkLocked_) return;
    forkLocked_ = false;
    // The held copy stays allocated, and so does the pool it lives in (destroying a held mutex is
    // undefined): its owner is a thread of the parent. Later spares come from a pool of its own.
    mutex_ = spareMutex_;
    spareMutex_ = nullptr;
    mutexPool_ = sparePool_;
    sparePool_ = nullptr;
}

void Log::addWrittenBytes(uint64_t n) { writtenSize_ += n; }

// The size is checked before a line is written, not after, so a file may exceed its limit by its
// last text. With a limit of 1000 and 990 bytes written, a line of 50 still goes in and makes
// 1040; the next one rotates first.
void Log::prepareWrite() {
    openPending(true);
    rotateIfFull();
}

// Runs without the lock, so a line that is not wanted costs only a few atomic reads. One output
// that takes the level is enough for true; writeUnfolded asks again for each output. A threshold
// of NONE switches its output off whatever the level.
bool Log::isLoggable(int32_t level) const {
    if (!enabled_.load(std::memory_order_relaxed) || mutex_ == nullptr) return false;
    int32_t console = consoleLevel_.load(std::memory_order_relaxed);
    int32_t file = fileLevel_.load(std::memory_order_relaxed);
    return (console < NONE && level >= console) || (file < NONE && level >= file);
}

void Log::log(int32_t level, const char* format, ...) {
    if (!isLoggable(level)) return;
    va_list args;
    va_start(args, format);
    vlog(level, format, args);
    va_end(args);
}

void Log::logAt(Log* log, int32_t level, const char* format, ...) {
    if (!isLoggable(log, level)) return;
    va_list args;
    va_start(args, format);
    log->vlog(level, format, args);
    va_end(args);
}

// Checks the level itself because it can be called directly. The message is cut to the buffer,
// less its terminator, and escaped only afterwards, so a UTF-8 character split by the cut appears
// as "\xHH". Line feeds are escaped too, which keeps a formatted message on one line.
void Log::vlog(int32_t level, const char* format, va_list args) {
    if (!isLoggable(level)) return;
    char buffer[MESSAGE_BUFFER_SIZE];
    apr_vsnprintf(buffer, sizeof(buffer), format != nullptr ? format : "", args);
    String escaped;
    writeLine(level, escapeForLine(buffer, false, &escaped) ? escaped.c_str() : buffer, ORIGIN_DEFAULT);
}

// Unlike the formatting calls this has no length limit and keeps inner line feeds, so a text of
// several lines is written under a single prefix.
void Log::logText(int32_t level, const char* text, int32_t origin) {
    if (!isLoggable(level)) return;
    if (text == nullptr) text = "";
    String escaped;
    writeLine(level, escapeForLine(text, true, &escaped) ? escaped.c_str() : text, origin);
}

void Log::logText(int32_t level, const String& text, int32_t origin) { logText(level, text.c_str(), origin); }

void Log::logAligned(int32_t level, int32_t column, const char* label, const char* format, ...) {
    if (!isLoggable(level)) return;
    char value[MESSAGE_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    apr_vsnprintf(value, sizeof(value), format != nullptr ? format : "", args);
    va_end(args);

    // The label leaves room for a blank, at least one dot and another blank. With column 20 and
    // label "Port", the blank makes 5 characters, 14 dots make 19 and the last blank 20, so the
    // value starts behind 20 characters. A label of 30 is cut to 17, which leaves one dot.
    int32_t labelMax = column > 3 ? column - 3 : 0;
    String text(label != nullptr ? label : "");
    if (text.length() > labelMax) text.setLength(labelMax);
    text.append(' ');
    while (text.length() < column - 1) text.append('.');
    text.append(' ');
    text.append(value);
    String escaped;
    writeLine(level, escapeForLine(text.c_str(), false, &escaped) ? escaped.c_str() : text.c_str(), ORIGIN_DEFAULT);
}

void Log::makePrefix(int64_t now, char* stamp, size_t stampSize, char* ids, size_t idsSize) const {
    formatUtcStamp(now, stamp, stampSize);
    int64_t flags = flags_.load(std::memory_order_relaxed);
    size_t used = strlen(stamp);
    // Microseconds win when both flags are set. A remainder of 1234 microseconds gives ".001234",
    // or ".001" in milliseconds, where the rest is cut off and not rounded.
    if (flags & FLAG_MICROS) {
        apr_snprintf(stamp + used, stampSize - used, ".%06d", static_cast<int>(now % APR_USEC_PER_SEC));
    } else if (flags & FLAG_MILLIS) {
        apr_snprintf(stamp + used, stampSize - used, ".%03d", static_cast<int>((now % APR_USEC_PER_SEC) / 1000));
    }

    // Every form of ids starts and ends with a blank, down to the single blank without any id,
    // because the line format puts nothing between stamp, ids and level name.
    bool withPid = (flags & FLAG_PID) != 0;
    bool withTid = (flags & FLAG_TID) != 0;
    if (withPid && withTid) {
        apr_snprintf(ids, idsSize, " [%d/%08x] ", platform::currentProcessId(),
                     static_cast<unsigned>(platform::currentThreadId()));
    } else if (withPid) {
        apr_snprintf(ids, idsSize, " [%d] ", platform::currentProcessId());
    } else if (withTid) {
        apr_snprintf(ids, idsSize, " [%08x] ", static_cast<unsigned>(platform::currentThreadId()));
    } else {
        apr_cpystrn(ids, " ", idsSize);
    }
}

// The stamp is made before the lock is taken, which keeps the lock short; lines of different
// threads can therefore land slightly out of time order. Exceptions from the writing end on
// standard error, so that a failing log does not disturb its caller. The lock covers the console
// as well, so lines do not mix there either.
void Log::writeLine(int32_t level, const char* text, int32_t origin) {
    const int64_t now = clock_ != nullptr ? clock_() : static_cast<int64_t>(apr_time_now());
    char stamp[64];
    char ids[32];
    makePrefix(now, stamp, sizeof(stamp), ids, sizeof(ids));
    if (mutex_ == nullptr) return;
    try {
        AutoLock<Mutex> lock(mutex_);
        writeLocked(level, text, origin, stamp, ids, now);
    } catch (const std::exception& e) {
        fprintf(stderr, "util::Log::writeLine: %s\n", e.what());
        fflush(stderr);
    }
}

// Goes to writeUnfolded directly, since a summary passed through writeLocked would itself be
// tracked as a fault. The line carries the current stamp in front and the stamp of the fault's
// last written line behind "since".
void Log::writeFoldSummary(const FaultFold& fold, const char* stamp, const char* ids) {
    String summary;
    summary.format("... \"%s\" repeated %d more time%s since %s ...", fold.text.c_str(), static_cast<int>(fold.count),
                   fold.count == 1 ? "" : "s", fold.stamp.c_str());
    writeUnfolded(fold.level, summary.c_str(), fold.origin, stamp, ids);
}

// Drops the folds whose period is over, or all of them, and writes a summary only for those that
// swallowed something. The survivors move forward in their old order, which writeLocked relies on
// when it gives up the first entry of a full table.
void Log::flushFaultFolds(int64_t now, const char* stamp, const char* ids, bool everything) {
    size_t kept = 0;
    for (size_t i = 0; i < faultFoldCount_; ++i) {
        FaultFold& fold = faultFolds_[i];
        if (everything || now - fold.written >= FAULT_FOLD_MICROS) {
            if (fold.count > 0) writeFoldSummary(fold, stamp, ids);
            continue;
        }
        if (kept != i) faultFolds_[kept] = fold;
        ++kept;
    }
    // The slots behind the survivors are reset so that they do not hold on to old texts.
    for (size_t i = kept; i < faultFoldCount_; ++i) faultFolds_[i] = FaultFold();
    faultFoldCount_ = kept;
}

// The caller holds mutex_. Only warnings and severe lines are folded, by level and exact text; the
// origin is not compared. Other levels are written at once, but first let overdue summaries out,
// so that these do not have to wait for the next fault.
void Log::writeLocked(int32_t level, const char* text, int32_t origin, const char* stamp, const char* ids,
                      int64_t now) {
    if (level != WARNING && level != SEVERE) {
        if (faultFoldCount_ != 0) flushFaultFolds(now, stamp, ids, false);
        writeUnfolded(level, text, origin, stamp, ids);
        return;
    }
    FaultFold* same = nullptr;
    for (size_t i = 0; i < faultFoldCount_ && same == nullptr; ++i) {
        if (faultFolds_[i].level == level && sameBytes(faultFolds_[i].text, text)) same = &faultFolds_[i];
    }
    // The period counts from the last written line and is not extended by repeats, so a constant
    // fault still shows up once per period. With period P and the same fault at 0, 0.3P, 0.6P and
    // 1.1P, the first is written, the next two are counted, and the fourth is written with "(2
    // more times since ...)".
    if (same != nullptr && now - same->written < FAULT_FOLD_MICROS) {
        ++same->count;
        return;
    }
    if (same != nullptr) {
        // The fault again after the period: one line with what was folded since.
        String line;
        if (same->count > 0) {
            line.format("%s (%d more time%s since %s)", text, static_cast<int>(same->count),
                        same->count == 1 ? "" : "s", same->stamp.c_str());
        }
        // The entry is renewed before the flush. Otherwise the flush would take it for expired and
        // report the same count a second time. The flush may move entries, so the pointer must not
        // be used after it.
        same->written = now;
        same->stamp = String(stamp);
        same->count = 0;
        flushFaultFolds(now, stamp, ids, false);
        writeUnfolded(level, line.isEmpty() ? text : line.c_str(), origin, stamp, ids);
        return;
    }
    // Expired entries go first, as that may already make room; an active fold is given up only if
    // the table is still full.
    flushFaultFolds(now, stamp, ids, false);
    if (faultFoldCount_ == MAX_FAULT_FOLDS) {
        // The fault followed longest is let go with its count.
        if (faultFolds_[0].count > 0) writeFoldSummary(faultFolds_[0], stamp, ids);
        for (size_t i = 1; i < faultFoldCount_; ++i) faultFolds_[i - 1] = faultFolds_[i];
        --faultFoldCount_;
    }
    // New faults are added at the end, which keeps the table in the order in which the faults were
    // first followed.
    FaultFold& fold = faultFolds_[faultFoldCount_++];
    fold.text = String(text);
    fold.level = level;
    fold.origin = origin;
    fold.written = now;
    fold.stamp = String(stamp);
    fold.count = 0;
    writeUnfolded(level, text, origin, stamp, ids);
}

// Second stage, for equal texts in direct succession, whatever their level. After MAX_REPEATS
// swallowed repeats the next one gets through and writes the summary and the message again, so an
// endless repetition stays visible. hasLastMessage_ tells an empty last message from none at all.
void Log::writeUnfolded(int32_t level, const char* text, int32_t origin, const char* stamp, const char* ids) {
    // Repeats compare byte for byte, so a message that differs is never swallowed.
    if (hasLastMessage_ && repeatCount_ < MAX_REPEATS && level != DEBUG && sameBytes(lastMessage_, text)) {
        ++repeatCount_;
        return;
    }
    if (repeatCount_ != 0) {
        int32_t count = repeatCount_;
        // Must be zero before the nested call, which would otherwise find the count still set and
        // call itself without end. The summary uses the level of the repeated message and so
        // reaches the same outputs.
        repeatCount_ = 0;
        char summary[96];
        apr_snprintf(summary, sizeof(summary), "... last message repeated %d time%s ...", count, count == 1 ? "" : "s");
        writeUnfolded(lastLevel_, summary, lastOrigin_, stamp, ids);
    }
    if (level == DEBUG) {
        // A debug line is never folded and also breaks a series: the same text before and after it
        // is written both times.
        lastMessage_.clear();
        hasLastMessage_ = false;
    } else {
        lastMessage_ = String(text);
        hasLastMessage_ = true;
        lastLevel_ = level;
        lastOrigin_ = origin;
    }

    const char* levelName = getLevelName(level);
    const char* originName =
        getOriginName(origin != ORIGIN_DEFAULT ? origin : defaultOrigin_.load(std::memory_order_relaxed));
    String line;
    line.format("%s%s%s [%s] %s\n", stamp, ids, levelName, originName, text);

    int32_t console = consoleLevel_.load(std::memory_order_relaxed);
    if (console < NONE && level >= console) {
        fwrite(line.c_str(), 1, static_cast<size_t>(line.length()), stderr);
        fflush(stderr);
    }

    int32_t fileLevel = fileLevel_.load(std::memory_order_relaxed);
    if (fileLevel < NONE && level >= fileLevel) {
        // May open, rotate or fail to open the file, so file_ is looked at only afterwards.
        prepareWrite();
        if (file_ != nullptr) {
            bool written = true;
            // The order is the note about lost lines, the lines kept while no file was open, then
            // this line, each only if the one before was written. The loss counter and the buffer
            // are cleared only after their text has reached the file, so a failure in between
            // keeps them for the next attempt; the current line then counts as lost.
            if (lostLines_ != 0) {
                // The first line that reaches the file again says how many did not.
                char note[128];
                apr_snprintf(note, sizeof(note),
                             "... %" APR_UINT64_T_FMT " line%s lost: the log file could not be written ...", lostLines_,
                             lostLines_ == 1 ? "" : "s");
                String noteLine;
                noteLine.format("%s%s%s [%s] %s\n", stamp, ids, getLevelName(WARNING), originName, note);
                written = writeToFile(noteLine);
                if (written) lostLines_ = 0;
            }
            if (written && !preOpenBuffer_.isEmpty()) {
                written = writeToFile(preOpenBuffer_);
                if (written) preOpenBuffer_.clear();
            }
            if (written) written = writeToFile(line);
            if (!written) ++lostLines_;
        } else {
            // Reached before the first open, after a failed one and after closeFile. Only the
            // newest lines up to the limit are kept, and the cut is moved to a line start.
            preOpenBuffer_.append(line);
            int32_t length = preOpenBuffer_.length();
            if (length > PRE_OPEN_BUFFER_LIMIT) {
                // The line feed before the kept part may sit just ahead of the last 10240.
                int32_t cut = preOpenBuffer_.indexOf('\n', length - PRE_OPEN_BUFFER_LIMIT - 1);
                preOpenBuffer_ = cut < 0 ? String() : preOpenBuffer_.substring(cut + 1);
            }
        }
    }
}

// Returns true only when the whole text was taken. The caller holds the lock, has made sure that
// file_ is open, and counts the lost line itself.
bool Log::writeToFile(const String& text) {
    size_t n = static_cast<size_t>(text.length());
    // Cleared so that a short write that sets no error is not reported with a stale one; the
    // message then falls back to EIO.
    errno = 0;
    int error = 0;
    if (sharedAppend_) {
        // One append of the whole text, so other processes' lines never land inside it.
        error = platform::writeWhole(fileno(file_), text.c_str(), n);
        if (error == 0) {
            addWrittenBytes(n);
            return true;
        }
    } else {
        if (fwrite(text.c_str(), 1, n, file_) == n) {
            addWrittenBytes(n);
            return true;
        }
        error = errno;
        // Takes the error state off the stream, so that the next line starts a fresh attempt.
        clearerr(file_);
    }
    if (lostLines_ == 0) {
        // Once per episode; the lines lost until the file can be written again are counted.
        String message;
        message.format("Cannot write log file '%s': %s; lines are lost until it can be written again\n",
                       currentFileName_.c_str(), errnoText(error != 0 ? error : EIO).c_str());
        reportError(message);
    }
    return false;
}

// Bypasses the log's own outputs, because it is called from the midst of writing and opening,
// where another log line would lead back into the same failure.
void Log::reportError(const String& text) {
    lastError_ = text;
    fprintf(stderr, "%s", text.c_str());
    fflush(stderr);
}

// Only the first successful call counts; later ones return success and change nothing. fileSet_ is
// set at the very end, so a call that could not create the directory may be repeated.
apr_status_t Log::setFile(bool verbose, const String& path, uint64_t maxSize, bool appendPid, bool sizeGiven) {
    if (mutex_ == nullptr) return APR_EGENERAL;
    AutoLock<Mutex> lock(mutex_);
    if (fileSet_) return APR_SUCCESS;

    // An open file would keep openPending from opening the new name, as that acts only while file_
    // is null.
    if (file_ != nullptr) {
        fclose(file_);
        file_ = nullptr;
    }
    configuredFileName_ = path;
    fileName_ = path;
    // With process id 4711 "logs/app.log" becomes "logs/app_4711.log". configuredFileName_ stays
    // without the id, so that ageDirectory also recognises the files of earlier processes.
    if (appendPid) {
        String base;
        String extension;
        int32_t dot = path.lastIndexOf('.');
        int32_t slash = path.lastIndexOf('/');
        if (dot >= 0 && dot > slash) {
            base = path.substring(0, dot);
            extension = path.substring(dot);
        } else {
            base = path;
        }
        fileName_.format("%s_%d%s", base.c_str(), platform::currentProcessId(), extension.c_str());
    }
    {
        // The first file the log will write (unless another process took that name).
        String base;
        String extension;
        splitExtension(fileName_, &base, &extension);
        currentFileName_.format("%s.%i%s", base.c_str(), 0, extension.c_str());
    }
    openPending_ = true;  // also after an earlier file failed to open
    // A size of 0 would rotate at every line and so lose all but the last lines.
    maxFileSize_ = (maxSize > MAX_FILE_SIZE_LIMIT || !sizeGiven || maxSize == 0) ? MAX_FILE_SIZE_LIMIT : maxSize;
    rotationIndex_ = 0;

    // A bare file name lives in the current directory: nothing to create there, and the
    // process's working directory is not aged.
    bool bareName = fileName_.indexOf('/') < 0 && fileName_.indexOf('\\') < 0;
    if (bareName) {
        directory_ = ".";
    } else {
        directory_ = Path::getParent(fileName_);
        apr_status_t status = Path::makeDirectories(directory_, Path::DIRECTORY_PERMISSIONS, pool_->getPool());
        if (status != APR_SUCCESS) {
            String text;
            text.format("Cannot create directory %s: %s\n", directory_.c_str(), getAprErrorText(status).c_str());
            reportError(text);
            return status;
        }
    }
    if (!bareName) ageDirectory(verbose);
    fileSet_ = true;
    return APR_SUCCESS;
}

// On success file_ is open and writtenSize_ holds the size found; on failure file_ is null and the
// reason is in lastError_. "w+" starts a file of this log's own, and in shared mode any request
// turns into an append.
apr_status_t Log::openFile(const char* mode) {
    String base;
    String extension;
    splitExtension(fileName_, &base, &extension);
    bool truncating = strchr(mode, 'w') != nullptr;
    if (sharedAppend_) {
        // Every process appends to base.0.ext, whoever created it.
        mode = "a";
        truncating = false;
        rotationIndex_ = 0;
    }

    if (truncating && rotationIndex_ == 0) {
        // The first file of this log: create it exclusively, so that a second process never
        // truncates the file another one writes; a taken name moves on to base(k).0.ext.
        String candidate;
        candidate.format("%s.%i%s", base.c_str(), 0, extension.c_str());
        uint64_t k = 0;
        for (;;) {
            bool taken = fileExists(candidate.c_str());
            // The "x" makes the creation fail if the file exists, which closes the gap between the
            // probe and the open and catches files the probe could not read. Both cases come back
            // as EEXIST and move on to the next number; any other error ends the search.
            FILE* created = taken ? nullptr : openUnbuffered(candidate.c_str(), "w+x");
            int error = errno;
            if (created != nullptr) {
                file_ = created;
                break;
            }
            if (!taken && error != EEXIST) {
                String text;
                text.format("Cannot open log file '%s': %s\n", candidate.c_str(), errnoText(error).c_str());
                reportError(text);
                return APR_EGENERAL;
            }
            ++k;
            candidate.format("%s(%" APR_UINT64_T_FMT ").%i%s", base.c_str(), k, 0, extension.c_str());
        }
        // The number becomes part of fileName_, so later rotations stay in the same series: if
        // "app.0.log" is taken, this log writes "app(1).0.log" and then "app(1).1.log".
        if (k != 0) {
            String numbered;
            numbered.format("%s(%" APR_UINT64_T_FMT ")", base.c_str(), k);
            base = numbered;
            fileName_ = base + extension;
        }
        currentFileName_ = candidate;
    } else {
        // Reached for rotated files, where "w+" empties whatever an earlier round left under that
        // index, and for appending.
        currentFileName_.format("%s.%i%s", base.c_str(), rotationIndex_, extension.c_str());
        file_ = openUnbuffered(currentFileName_.c_str(), mode);
        if (file_ == nullptr) {
            int error = errno;
            String text;
            text.format("Cannot open log file '%s': %s\n", currentFileName_.c_str(), errnoText(error).c_str());
            reportError(text);
            return APR_EGENERAL;
        }
    }
    if (truncating || sharedAppend_) {
        // fopen leaves the access rights to the process's umask, so they are set explicitly on
        // files this log starts or shares.
        apr_file_perms_set(currentFileName_.c_str(), Path::FILE_PERMISSIONS);
    }

    // A stream opened for appending need not report the end as its position before the first
    // write, so the size is read after an explicit seek.
    long position = -1;
    if (fseek(file_, 0, SEEK_END) == 0) position = ftell(file_);
    if (position < 0) {
        int error = errno;
        String text;
        text.format("Cannot get position in file '%s': %s\n", currentFileName_.c_str(), errnoText(error).c_str());
        reportError(text);
        fclose(file_);
        file_ = nullptr;
        return APR_EGENERAL;
    }
    writtenSize_ = static_cast<uint64_t>(position);
    return APR_SUCCESS;
}

void Log::openPending(bool rotationAllowed) {
    if (!openPending_ || file_ != nullptr || fileName_.isEmpty()) return;
    // Cleared before the attempt, so a file that cannot be opened is not tried again at every
    // line. Lines then gather in preOpenBuffer_, and reopen can still try.
    openPending_ = false;
    // A shared file holds the other processes' lines: it is appended to, not rotated away.
    if (openFile("w+") == APR_SUCCESS && rotationAllowed && writtenSize_ != 0 && !sharedAppend_) rotate();
}

void Log::rotateIfFull() {
    if (sharedAppend_) {
        followSharedFile();
    } else if (file_ != nullptr && writtenSize_ >= maxFileSize_) {
        rotate();
    }
}

// The size is taken from the file itself, since the bytes counted by this process leave out what
// the others have appended.
void Log::followSharedFile() {
    if (file_ == nullptr) return;
    bool same = true;
    if (platform::descriptorIsPath(fileno(file_), currentFileName_.c_str(), same) == 0 && !same) {
        // Another process rotated the file: its later lines go to the new one.
        fclose(file_);
        file_ = nullptr;
        if (openFile("a") != APR_SUCCESS) return;
    }
    uint64_t size = 0;
    if (platform::fileSizeOfDescriptor(fileno(file_), size) == 0) writtenSize_ = size;
    if (writtenSize_ >= maxFileSize_) rotateShared();
}

// The caller must have file_ open. Files move from base.0.ext upwards to base.1.ext and so on, so
// the current file always bears the index 0, unlike in rotate.
void Log::rotateShared() {
    String base;
    String extension;
    splitExtension(fileName_, &base, &extension);
    {
        // Under the lock only one process renames, and only the file that is still base.0.ext
        // and still full: the others find the name taken by a new file and follow it. Without
        // the lock (a directory that cannot be opened) two processes may both rename, which ages
        // the oldest file out sooner but splits no line.
        platform::ExclusiveLock lock(directory_.c_str());
        bool same = false;
        uint64_t size = 0;
        // Checked again under the lock: another process may have rotated since followSharedFile
        // looked, and a second pass would push an almost empty file down the row.
        if (platform::descriptorIsPath(fileno(file_), currentFileName_.c_str(), same) == 0 && same &&
            platform::fileSizeOfDescriptor(fileno(file_), size) == 0 && size >= maxFileSize_) {
            // From the highest index down, so that each target name has just been vacated; the
            // first step replaces the oldest file. A missing file is normal while the row is still
            // filling up.
            for (int32_t index = MAX_ROTATION_INDEX - 1; index >= 0; --index) {
                String from;
                String to;
                from.format("%s.%i%s", base.c_str(), index, extension.c_str());
                to.format("%s.%i%s", base.c_str(), index + 1, extension.c_str());
                if (std::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
                    const int error = errno;
                    String text;
                    text.format("Cannot rename log file '%s': %s\n", from.c_str(), errnoText(error).c_str());
                    reportError(text);
                }
            }
        }
    }
    // Done whether or not this process did the renaming: the descriptor still belongs to the
    // renamed file, and the append opens or creates the current base.0.ext.
    fclose(file_);
    file_ = nullptr;
    openFile("a");
}

// An open file is not reopened here; the new mode applies from the next write, rotation or open.
void Log::setSharedAppend(bool shared) {
    if (mutex_ == nullptr) return;
    AutoLock<Mutex> lock(mutex_);
    sharedAppend_ = shared;
}

void Log::rotate() {
    if (sharedAppend_) {
        if (file_ != nullptr) rotateShared();
        return;
    }
    if (file_ == nullptr) return;
    fclose(file_);
    file_ = nullptr;
    ++rotationIndex_;
    // Goes back to 1, not 0, so the first file with the start of the log is kept. With a highest
    // index of 3 the order is 0, 1, 2, 3, 1, 2 and so on. If the new file cannot be opened, file_
    // stays null and lines are buffered.
    if (rotationIndex_ > MAX_ROTATION_INDEX) rotationIndex_ = 1;
    openFile("w+");
}

// A first pass removes matching files that are too old and adds up the rest; a second removes
// further ones while their total size or number is above its limit. It runs with mutex_ held by
// setFile and still calls log, which takes mutex_ again, so the lock must admit its owning thread
// a second time.
void Log::ageDirectory(bool verbose) {
    AprPool scratch(pool_, "Log_ageDirectory");
    apr_dir_t* dir = nullptr;
    apr_status_t status = apr_dir_open(&dir, directory_.c_str(), scratch);
    if (status != APR_SUCCESS) {
        log(WARNING, "Unable to age log directory %s: %s", directory_.c_str(), getAprErrorText(status).c_str());
        return;
    }

    String component = configuredFileName_;
    int32_t slash = component.lastIndexOf('/');
    if (slash >= 0) component = component.substring(slash + 1);
    String prefix;
    String extension;
    int32_t dot = component.lastIndexOf('.');
    if (dot >= 0) {
        prefix = component.substring(0, dot);
        extension = component.substring(dot);
    } else {
        prefix = component;
    }
    String ownFile = Path::getFileName(currentFileName_);

    apr_time_t now = apr_time_now();
    // One budget for both passes, which bounds the time a start can spend here. Only successful
    // removals use it up.
    int32_t deletionsLeft = AGEING_MAX_DELETIONS;
    uint64_t count = 0;
    int64_t total = 0;
    SortedLinkedList<MyFinfo, age_less> candidates;
    const apr_int32_t wanted =
        APR_FINFO_NAME | APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_MTIME | APR_FINFO_CTIME | APR_FINFO_ATIME;

    while (deletionsLeft > 0) {
        apr_finfo_t info;
        status = apr_dir_read(&info, wanted, dir);
        // An incomplete entry is still usable, because each field is tested in info.valid before
        // it is read.
        if (status != APR_SUCCESS && status != APR_INCOMPLETE) break;
        if (!(info.valid & APR_FINFO_NAME) || info.name == nullptr || info.name[0] == '\0') continue;
        if (!(info.valid & APR_FINFO_TYPE) || info.filetype != APR_REG) continue;
        String path;
        path.format("%s/%s", directory_.c_str(), info.name);
        // An empty prefix would take every file with the extension for an agent log.
        bool ownPattern =
            !prefix.isEmpty() && startsWithBytes(info.name, prefix) && endsWithBytes(info.name, extension);
        bool agentPattern = strncmp(info.name, "qv_", 3) == 0 && endsWithBytes(info.name, ".log");
        if (!ownPattern && !agentPattern) {
            if (verbose) log(DEBUG, "NOT deleting %s as it doesn't look like an agent log", path.c_str());
            continue;
        }
        apr_time_t time;
        if (info.valid & APR_FINFO_MTIME) {
            time = info.mtime;
        } else if (info.valid & APR_FINFO_CTIME) {
            time = info.ctime;
        } else {
            continue;
        }
        // Both times are cut to whole seconds before the subtraction: 10.2 s and 8.9 s give an age
        // of 2, although 1.3 s have passed.
        int64_t age = now / APR_USEC_PER_SEC - time / APR_USEC_PER_SEC;
        int64_t size = (info.valid & APR_FINFO_SIZE) ? static_cast<int64_t>(info.size) : 0;
        if (age < AGEING_MAX_AGE_SECONDS) {
            if (verbose) {
                log(DEBUG, "NOT deleting %s due to age %" APR_INT64_T_FMT "s", path.c_str(), age);
            }
            total += size;
            ++count;
            candidates.add(MyFinfo(String(info.name), path, size, time));
            // More entries than deletions left could not be used, so the list is trimmed at its
            // end while the second pass works from its front. count and total still include the
            // entries trimmed.
            if (count > static_cast<uint64_t>(deletionsLeft)) candidates.removeLast();
        } else {
            if (verbose) {
                log(DEBUG, "deleting %s due to age %" APR_INT64_T_FMT "s", path.c_str(), age);
            }
            if (apr_file_remove(path.c_str(), scratch) == APR_SUCCESS) --deletionsLeft;
        }
    }

    if (verbose) {
        log(DEBUG, "%" APR_UINT64_T_FMT " agent logs remaining with a total size of %" APR_INT64_T_FMT "b", count,
            total);
    }

    TypedLinkedList<MyFinfo>::Iterator it = candidates.iterator();
    // Stops as soon as both limits are met, the budget is spent or the list ends. A file that
    // cannot be removed stays in the totals, so the next candidate is tried in its place.
    while (it.hasNext() && deletionsLeft > 0 &&
           (total > static_cast<int64_t>(AGEING_MAX_TOTAL_SIZE) || count > AGEING_MAX_COUNT)) {
        MyFinfo& record = it.next();
        if (sameBytes(record.name, ownFile.c_str())) continue;  // never this log's own file
        if (verbose) log(DEBUG, "deleting %s due to either size and/or count limit", record.path.c_str());
        if (apr_file_remove(record.path.c_str(), scratch) == APR_SUCCESS) {
            total -= record.size;
            --count;
            --deletionsLeft;
        }
    }
    apr_dir_close(dir);
}

String Log::getDirectory() const {
    if (mutex_ == nullptr) return String();
    AutoLock<Mutex> lock(mutex_);
    return directory_;
}

String Log::getConfiguredFileName() const {
    if (mutex_ == nullptr) return String();
    AutoLock<Mutex> lock(mutex_);
    return configuredFileName_;
}

// Gives the name with index and number as last used or planned, not the configured one; it can
// change with the first open and with each rotation.
String Log::getFileName() const {
    if (mutex_ == nullptr) return String();
    AutoLock<Mutex> lock(mutex_);
    return currentFileName_;
}

String Log::getLastError() const {
    // Without a mutex the constructor has failed, and this is the way its message reaches the
    // caller.
    if (mutex_ == nullptr) return lastError_;
    AutoLock<Mutex> lock(mutex_);
    return lastError_;
}

uint64_t Log::getMaxFileSize() const {
    if (mutex_ == nullptr) return maxFileSize_;
    AutoLock<Mutex> lock(mutex_);
    return maxFileSize_;
}

// Stays false after setFile until a first line for the file has opened it.
bool Log::isOpen() const {
    if (mutex_ == nullptr) return false;
    AutoLock<Mutex> lock(mutex_);
    return file_ != nullptr;
}

bool Log::hasFileName() const {
    if (mutex_ == nullptr) return false;
    AutoLock<Mutex> lock(mutex_);
    return !fileName_.isEmpty();
}

// Concerns the stream only; faults still being folded stay pending.
void Log::flush() {
    if (mutex_ == nullptr) return;
    AutoLock<Mutex> lock(mutex_);
    if (file_ != nullptr) fflush(file_);
}

// The caller holds mutex_ or, as in the destructor, is the last user.
void Log::flushAllFaultFolds() {
    if (faultFoldCount_ == 0) return;
    const int64_t now = clock_ != nullptr ? clock_() : static_cast<int64_t>(apr_time_now());
    char stamp[64];
    char ids[32];
    makePrefix(now, stamp, sizeof(stamp), ids, sizeof(ids));
    flushFaultFolds(now, stamp, ids, true);
}

// Pending folds are written first, while the file can still take them, and a failure there does
// not prevent the closing. Later lines are buffered until reopen, unless an open is still pending.
void Log::closeFile() {
    if (mutex_ == nullptr) return;
    AutoLock<Mutex> lock(mutex_);
    try {
        flushAllFaultFolds();
    } catch (const std::exception& e) {
        fprintf(stderr, "util::Log::closeFile: %s\n", e.what());
    }
    if (file_ != nullptr) {
        fclose(file_);
        file_ = nullptr;
    }
}

void Log::reopen() {
    if (mutex_ == nullptr) return;
    AutoLock<Mutex> lock(mutex_);
    // Before the first open the pending open takes care of it.
    if (fileName_.isEmpty() || file_ != nullptr || openPending_) return;
    // Appends to the file last in use, so a close and reopen loses nothing already written. The
    // buffered lines follow with the next line for the file, not here.
    file_ = openUnbuffered(currentFileName_.c_str(), "a+");
    if (file_ == nullptr) {
        int error = errno;
        String text;
        text.format("Cannot open log file '%s': %s\n", currentFileName_.c_str(), errnoText(error).c_str());
        reportError(text);
        return;
    }
    long position = -1;
    if (fseek(file_, 0, SEEK_END) == 0) position = ftell(file_);
    writtenSize_ = position < 0 ? 0 : static_cast<uint64_t>(position);
}

// Returns INFO both for "info" and for a text it does not know; only found tells them apart.
// "LOG_WARNING" loses its prefix, becomes "warning " and matches position 5.
int32_t Log::matchLevel(const char* text, bool* found) {
    *found = false;
    if (text == nullptr) return INFO;
    while (strncmp(text, "LOG_", 4) == 0) text += 4;
    String value(text);
    value.trim();
    // Padded with blanks and cut to 8 characters, lower case.
    char padded[9];
    int32_t n = value.length() < 8 ? value.length() : 8;
    memcpy(padded, value.c_str(), static_cast<size_t>(n));
    for (int32_t i = n; i < 8; ++i) padded[i] = ' ';
    padded[8] = '\0';
    for (int32_t i = 0; i < 8; ++i) padded[i] = static_cast<char>(apr_tolower(padded[i]));
    // The blank in the comparison makes sure that "off" is a whole word: "offline" does not switch
    // the log off.
    if (strncmp(padded, "off ", 4) == 0) {
        *found = true;
        return NONE;
    }
    for (int32_t level = 0; level <= NONE; ++level) {
        // The comparison skips blanks, so eight padded characters match the seven of the table. As
        // only the first eight count, "warning x" is taken for a warning as well.
        if (apr_strnatcasecmp(padded, LEVEL_NAMES[level]) == 0) {
            *found = true;
            return level;
        }
    }
    return INFO;
}

// An unknown or null text quietly gives INFO; a caller that has to reject it asks isLevelName.
int32_t Log::parseLevel(const char* text) {
    bool found = false;
    return matchLevel(text, &found);
}

bool Log::isLevelName(const char* text) {
    bool found = false;
    matchLevel(text, &found);
    return found;
}

// A level outside the table gives an empty text, so the prefix can be built for any number.
const char* Log::getLevelName(int32_t level) { return isValidLevel(level) ? LEVEL_NAMES[level] : ""; }

const char* Log::getOriginName(int32_t origin) {
    return origin >= 0 && origin <= ORIGIN_DOTNET ? ORIGIN_NAMES[origin] : "";
}

}  // namespace util
