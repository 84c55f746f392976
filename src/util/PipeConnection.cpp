/*
 * Carries a Connection's bytes over one runtime file handle, file_, which the constructors open by
 * name or wrap from a descriptor. A null file_ is what marks the connection as closed, so the
 * sending and receiving methods test it before touching the runtime. sendTo and receiveFrom make
 * one attempt and hand back its status, while sendExactOnce and receiveExact move the full count
 * or throw, mostly through fail. Opening a FIFO for writing passes through awaitReader first, so
 * that a missing reader ends in an error and not in an endless wait.
 */
#include "util/PipeConnection.h"

#include <apr_portable.h>
#include <apr_time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/ConnectionError.h"
#include "util/Log.h"

namespace util {

PipeConnection::PipeConnection(Log* log, const char* name, apr_interval_time_t timeout, uint32_t bufferSize,
                               int32_t flags)
    : Connection(log, bufferSize), timeout_(timeout), flags_(flags) {
    // Longer names are cut to 256 characters plus the terminator. A null name leaves pipeName_ as
    // the empty text its initialiser gave it.
    if (name != nullptr) std::snprintf(pipeName_, sizeof pipeName_, "%s", name);
    createPipe();
}

PipeConnection::PipeConnection(Log* log, int descriptor, apr_interval_time_t timeout, uint32_t bufferSize,
                               int32_t flags)
    : Connection(log, bufferSize), timeout_(timeout), flags_(flags) {
    createPipeFromFd(descriptor);
}

PipeConnection::~PipeConnection() {
    // Does not run when a constructor throws, so the failures met during construction ask fail to
    // close first. After close() file_ is null and nothing is closed twice.
    if (file_ != nullptr) apr_file_close(file_);
    file_ = nullptr;
}

// Must not return: checkInfo ends on a call to it without a return value. The second throw keeps
// that promise for a status that throwError lets through.
void PipeConnection::fail(apr_status_t status, const char* context, bool closeFirst) {
    throwError(status, context, closeFirst);
    // A would-block status comes back from throwError; a pipe still fails here.
    throw ConnectionError(context, static_cast<int32_t>(status));
}

apr_status_t PipeConnection::checkInfo(const char* failure, int descriptor) {
    apr_finfo_t info;
    const apr_status_t status = apr_file_info_get(&info, APR_FINFO_TYPE, file_);
    // APR_INCOMPLETE means the handle was examined but some requested detail is unavailable, which
    // still proves that the pipe exists.
    if (status == APR_SUCCESS || status == APR_INCOMPLETE) return APR_SUCCESS;
    if (descriptor < 0) {
        Log::logAt(log_, Log::FINE, "util::PipeConnection::apr_file_info_get() ... pipe does not exist. rv=%d",
                   static_cast<int>(status));
    } else {
        Log::logAt(log_, Log::FINE, "util::PipeConnection::apr_file_info_get() ... pipe does not exist. fd=%i, rv=%d",
                   descriptor, static_cast<int>(status));
    }
    fail(status, failure, true);
}

apr_status_t PipeConnection::createPipe() {
    if (file_ != nullptr) {
        Log::logAt(log_, Log::FINEST, "util::PipeConnection::createPipe(): pipe was already created.");
        return APR_SUCCESS;
    }
    apr_file_t* file = nullptr;
    apr_status_t status = awaitReader();
    // Skipped when awaitReader gives up: its ENXIO stays in status and is thrown below, where a
    // real open would block.
    if (status == APR_SUCCESS) status = apr_file_open(&file, pipeName_, flags_, APR_OS_DEFAULT, pool_.getPool());
    if (status != APR_SUCCESS) {
        Log::logAt(log_, Log::FINE, "util::PipeConnection::createPipe() ... cannot open pipe, name=%s", pipeName_);
        fail(status, "createPipe()/apr_file_open()", true);
    }
    // Stored before the check, so that the close requested by a failed check finds this handle.
    file_ = file;
    checkInfo("createPipeFromFd()/apr_file_info_get()", -1);
    Log::logAt(log_, Log::FINE, "util::PipeConnection::opened pipe from fName=%s, flags=%i", pipeName_, flags_);
    return APR_SUCCESS;
}

// A blocking open of a FIFO for writing waits for a reader for ever (and holds up a stop): the
// reader is awaited here, within a bound, with non-blocking opens that fail while there is none.
apr_status_t PipeConnection::awaitReader() {
    // The wait applies to write-only flags. With APR_FOPEN_READ also set, Linux opens a FIFO at
    // once, as the opener counts as its own reader.
    if ((flags_ & APR_FOPEN_WRITE) == 0 || (flags_ & APR_FOPEN_READ) != 0) return APR_SUCCESS;
    // READER_WAIT is in microseconds: 5000000 is 5 seconds, which with 20 ms pauses allows roughly
    // 250 probes. The deadline is tested after a probe, so at least one is made.
    const apr_time_t deadline = apr_time_now() + READER_WAIT;
    for (;;) {
        apr_file_t* probe = nullptr;
        const apr_status_t status =
            apr_file_open(&probe, pipeName_, APR_FOPEN_WRITE | APR_FOPEN_NONBLOCK, APR_OS_DEFAULT, pool_.getPool());
        if (status == APR_SUCCESS) {
            apr_file_close(probe);
            return APR_SUCCESS;
        }
        // Anything but a FIFO without its reader is the real open's to report.
        if (status != APR_FROM_OS_ERROR(ENXIO)) return APR_SUCCESS;
        if (apr_time_now() >= deadline) {
            Log::logAt(log_, Log::SEVERE, "The pipe %s has no reader after %i seconds; it is not opened.", pipeName_,
                       static_cast<int>(READER_WAIT / 1000000));
            return status;
        }
        apr_sleep(20000);
    }
}

apr_status_t PipeConnection::createPipeFromFd(int descriptor) {
    if (file_ != nullptr) {
        Log::logAt(log_, Log::FINEST, "util::PipeConnection::createPipeFromFd(): pipe was already created.");
        return APR_SUCCESS;
    }
    apr_file_t* file = nullptr;
    apr_os_file_t handle = descriptor;
    // Wraps the descriptor without duplicating it and registers no pool cleanup, so the explicit
    // apr_file_close in close() or the destructor is what ends it. flags_ has no effect on the
    // wrapping; it is kept and logged.
    const apr_status_t status = apr_os_pipe_put(&file, &handle, pool_.getPool());
    if (status != APR_SUCCESS) {
        Log::logAt(log_, Log::FINE, "util::PipeConnection::createPipeFromFd() ... cannot create pipe, fd=%i, rv=%d",
                   descriptor, static_cast<int>(status));
        fail(status, "createPipeFromFd()/apr_os_pipe_put()", true);
    }
    file_ = file;
    checkInfo("createPipeFromFd()/apr_file_info_get()", descriptor);
    Log::logAt(log_, Log::FINE, "util::PipeConnection::created pipe from fd=%i, flags=%i", descriptor, flags_);
    return APR_SUCCESS;
}

apr_status_t PipeConnection::sendTo(const char* bytes, apr_size_t* n) {
    if (file_ == nullptr) {
        *n = 0;
        return SOCKET_NOT_AVAILABLE;
    }
    // A single write, which may take fewer bytes than asked; *n goes in as the length and comes
    // back as the count written.
    return apr_file_write(file_, bytes, n);
}

apr_status_t PipeConnection::receiveFrom(char* buffer, apr_size_t* n) {
    if (file_ == nullptr) {
        *n = 0;
        return NOT_CONNECTED;
    }
    // The read overwrites *n with the count received, so the requested length is saved for the log
    // line.
    const apr_size_t asked = *n;
    const apr_status_t status = apr_file_read(file_, buffer, n);
    // The writer's end being closed also arrives here, as APR_EOF, and is returned like other
    // statuses without closing the pipe.
    if (status != APR_SUCCESS) {
        Log::logAt(log_, Log::FINE, "util::PipeConnection::recvfrom() ... apr_file_read failed, rv=%d",
                   static_cast<int>(status));
        return status;
    }
    Log::logAt(log_, Log::FINER, "util::PipeConnection::recvfrom ... attempted length=%i, bytes_read=%i",
               static_cast<int>(asked), static_cast<int>(*n));
    return APR_SUCCESS;
}

apr_status_t PipeConnection::sendExactOnce(const char* bytes, apr_size_t* n) {
    if (file_ == nullptr) {
        *n = 0;
        fail(SOCKET_NOT_AVAILABLE, "sendExact() ... not connected", true);
    }
    // Bytes buffered earlier have to reach the pipe before these. When bytes is the send buffer
    // itself, flushing first would send the same content ahead of itself.
    if (bytes != reinterpret_cast<const char*>(sendBuffer().getData())) flush();
    apr_size_t written = 0;
    // The count is stored in *n before the status is examined, so it is valid even when this
    // throws: with 100 bytes asked and an error after 60, *n is 60.
    const apr_status_t status = apr_file_write_full(file_, bytes, *n, &written);
    *n = written;
    if (status != APR_SUCCESS) {
        Log::logAt(log_, Log::WARNING, "util::PipeConnection::sendexact() failed, rv=%d", static_cast<int>(status));
        fail(status, "sendExactOnce()", true);
    }
    return APR_SUCCESS;
}

// Does not test file_; receiveExact has done so before calling.
apr_status_t PipeConnection::readFull(char* buffer, apr_size_t n, apr_size_t* read) {
    return apr_file_read_full(file_, buffer, n, read);
}

void PipeConnection::receiveExact(char* buffer, apr_size_t n, bool keepOpen) {
    if (file_ == nullptr) fail(NOT_CONNECTED, "receiveExact() ... not connected", !keepOpen);
    // Comes after the connection test, so a read of 0 bytes still throws on a closed pipe.
    if (n == 0) return;
    Log::logAt(log_, Log::FINER, "util::PipeConnection::receiveExact() ... apr_file_read_full trying to read %i bytes",
               static_cast<int>(n));
    apr_size_t read = 0;
    const apr_status_t status = readFull(buffer, n, &read);
    if (status == APR_SUCCESS && read == n) return;
    Log::logAt(log_, Log::FINER, "util::PipeConnection::receiveExact() ... apr_file_read_full failed, rv=%d",
               static_cast<int>(status));
    // Thrown directly because the fail below closes the pipe. Without keepOpen a time-out takes
    // that path too.
    if (isTimeout(status) && keepOpen) throw ConnectionError("Read timed out", static_cast<int32_t>(status));
    // A short read reported as success becomes APR_EOF, so the exception carries a real error
    // status. Failures other than a time-out close the pipe even when keepOpen is set.
    fail(status == APR_SUCCESS ? APR_EOF : status, "receiveExact()", true);
}

void PipeConnection::close() {
    Log::logAt(log_, Log::FINEST, "PipeConnection::close()");
    if (file_ != nullptr) {
        // A failed close is logged and not thrown; file_ is cleared either way, so calling close
        // again skips the handle.
        if (apr_file_close(file_) != APR_SUCCESS) Log::logAt(log_, Log::SEVERE, "Error while closing pipe.");
    }
    file_ = nullptr;
    Connection::close();
}

apr_status_t PipeConnection::setTimeout(apr_interval_time_t timeout) {
    if (file_ == nullptr) return NOT_CONNECTED;
    const apr_status_t status = apr_file_pipe_timeout_set(file_, timeout);
    if (status == APR_SUCCESS) timeout_ = timeout;
    return status;
}

}  // namespace util
