// The base of the mainframe-only transports (data spaces and memory objects), so that listeners,
// block readers and outbound processors treat every transport alike. On this platform they never
// reach the running state and never carry data.
//
// Threads: one thread uses a transport at a time; no lock is taken.
#pragma once

#include <cstdint>

#include "util/Connection.h"

namespace zagent::model {

class OsrConnection : public util::Connection {
public:
    // log is not owned (may be null).
    OsrConnection(util::Log* log, uint32_t bufferSize, int32_t option = 0);

    apr_status_t sendTo(const char* bytes, apr_size_t* n) override;
    bool isConnected() override { return running_; }
    apr_status_t sendExactOnce(const char* bytes, apr_size_t* n) override;
    void receiveExact(char* /*buffer*/, apr_size_t /*n*/, bool /*keepOpen*/) override {}
    // Clears the running flag, then Connection::close.
    void close() override;

    int32_t getOption() const { return option_; }
    bool isRunning() const { return running_; }

protected:
    util::Log* log() const { return log_; }
    void setRunning(bool running) { running_ = running; }

private:
    util::Log* log_;
    int32_t option_;
    bool running_ = false;
};

class DataSpaceConnection : public OsrConnection {
public:
    DataSpaceConnection(util::Log* log, uint32_t bufferSize, int32_t option = 0) : OsrConnection(log, bufferSize, option) {}
    // Warns when not running; answers -1 in every case.
    apr_status_t receiveFrom(char* buffer, apr_size_t* n) override;
};

// The memory-object transport: start reports that it is not supported here and leaves the
// connection not running.
class MemoryObjectConnection : public OsrConnection {
public:
    MemoryObjectConnection(util::Log* log, uint32_t bufferSize, int32_t option = 0) : OsrConnection(log, bufferSize, option) {}
    // Warns when not running; answers -1 in every case.
    apr_status_t receiveFrom(char* buffer, apr_size_t* n) override;
    // Logs that memory objects are not supported on this platform; answers true, still not running.
    bool start();
    void stop() { setRunning(false); }
    // -1: no memory object.
    int64_t getHandle() const { return -1; }
};

}  // namespace zagent::model
