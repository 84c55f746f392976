// A connection over a pipe file of the portable runtime: a FIFO opened by name, or an inherited
// pipe descriptor. Connected from construction (the pipe is opened or wrapped in the
// constructor, which throws ConnectionError when that fails) until close; the descriptor is
// closed with the connection.
//
// Every failure of a write or of an exact read throws ConnectionError with the runtime status
// (a failed write never leaves a caller retrying a pipe that accepts nothing). A read that times
// out (70007 here; 720258 and 730060 where the runtime reports those) throws "Read timed out"
// without closing when the caller keeps the connection open.
//
// Threads: one listener or processor thread uses a pipe connection at a time.
#pragma once

#include <apr_file_io.h>

#include <cstdint>
#include <string>

#include "util/Connection.h"

namespace util {

class PipeConnection : public Connection {
public:
    static constexpr size_t MAX_NAME_LENGTH = 256;
    // The status of an exact read without a pipe.
    static constexpr apr_status_t NOT_CONNECTED = 108;
    // The statuses that mean a read timed out.
    static bool isTimeout(apr_status_t status) { return status == 70007 || status == 720258 || status == 730060; }

    // How long opening a FIFO for writing waits for its reader.
    static constexpr apr_interval_time_t READER_WAIT = 5000000;
    // Opens the pipe name (at most MAX_NAME_LENGTH characters kept) with the runtime's open flags;
    // a FIFO opened only for writing waits at most READER_WAIT for a reader, then throws ENXIO.
    PipeConnection(Log* log, const char* name, apr_interval_time_t timeout, uint32_t bufferSize, int32_t flags);
    // Wraps the inherited descriptor, which the connection then owns.
    PipeConnection(Log* log, int descriptor, apr_interval_time_t timeout, uint32_t bufferSize, int32_t flags);
    ~PipeConnection() override;

    // 0 at once when the pipe exists; else opens it, throwing (closed) on failure.
    apr_status_t createPipe();
    apr_status_t createPipeFromFd(int descriptor);

    apr_status_t sendTo(const char* bytes, apr_size_t* n) override;
    // One read: 0 and the bytes read in *n, or the runtime status; 108 without a pipe.
    apr_status_t receiveFrom(char* buffer, apr_size_t* n) override;
    bool isConnected() override { return file_ != nullptr; }
    // Flushes the send buffer first unless bytes is that buffer; writes every byte.
    apr_status_t sendExactOnce(const char* bytes, apr_size_t* n) override;
    void receiveExact(char* buffer, apr_size_t n, bool keepOpen) override;
    void close() override;

    // The pipe's time-out (microseconds, negative: none); remembered when the runtime takes it.
    apr_status_t setTimeout(apr_interval_time_t timeout);
    apr_interval_time_t getTimeout() const { return timeout_; }
    const char* getPipeName() const { return pipeName_; }
    int32_t getFlags() const { return flags_; }

protected:
    // The runtime's full read; the tests replace it to meet statuses this platform never gives.
    virtual apr_status_t readFull(char* buffer, apr_size_t n, apr_size_t* read);

private:
    // Closes when asked, then throws ConnectionError "<context>, <status>, <text>".
    [[noreturn]] void fail(apr_status_t status, const char* context, bool closeFirst);
    apr_status_t checkInfo(const char* failure, int descriptor);
    apr_status_t awaitReader();

    char pipeName_[MAX_NAME_LENGTH + 1] = {};
    apr_interval_time_t timeout_;
    int32_t flags_;
    apr_file_t* file_ = nullptr;
};

}  // namespace util
