// The log-file handler of the controller channel: adds the remote files (log files of
// sub-agents that an agent with sub-agents hands over), each reported by one listing only, and
// recognises their names ("!" marks a remote name).
//
// Threads: listing and retrieval run on the controller thread; setRemoteFiles may come from any
// thread. Every access to the remote files takes remoteFilesLock.
#pragma once

#include <cstdint>

#include "agent/ControllerClient.h"
#include "agent/LogFileRequestHandler.h"

namespace util {
class Mutex;
}

namespace agent {

class ControllerClient::ControllerLogFileRequestHandler : public LogFileRequestHandler {
public:
    // log is not owned and may be null; the lock is made in pool. Throws AprException or
    // std::bad_alloc.
    ControllerLogFileRequestHandler(util::Log* log, apr_pool_t* pool);
    // Frees the remote files under the lock, then the list and the lock.
    ~ControllerLogFileRequestHandler() override;

    int32_t getRemoteFileCount() override;
    // Path (fname), then creation time, modification time and size as int64, exactly as
    // stored, for each remote file in order; the files are forgotten afterwards. Throws
    // util::ConnectionError; the files not yet written stay.
    void writeRemoteFiles(util::Connection& connection) override;
    // True when name contains "!".
    bool isRemoteFileName(const util::String& name) override;
    // Replaces the remote files by those of files (copyFileInfo records), taking ownership of
    // the records and deleting the list object. Null is ignored.
    void setRemoteFiles(FileInfoList* files) override;

private:
    // Frees every remote file; under the lock.
    void clearRemoteFiles();

    FileInfoList* remoteFiles_ = nullptr;
    util::Mutex* remoteFilesLock_ = nullptr;
};

}  // namespace agent
