// The agent's log files for the collector: lists the files of the log directory that belong to
// this agent (all its processes or only this one) and streams one of them on the controller
// connection.
//
// Threads: listing and retrieval run on the controller thread. The base keeps no state that
// another thread touches; a subclass that accepts remote files from other threads guards them
// itself (setRemoteFiles, getRemoteFileCount, writeRemoteFiles).
// Failures of the connection throw util::ConnectionError to the caller (the command loop).
#pragma once

#include <apr_file_info.h>
#include <apr_file_io.h>

#include <cstdint>

#include "util/AprPool.h"
#include "util/HashSet.h"
#include "util/String.h"
#include "util/TypedLinkedList.h"

namespace util {
class Bin;
class Connection;
class Log;
}  // namespace util

namespace agent {

class ControllerClient;

namespace communication {
class ByteBuffer;
}

class LogFileRequestHandler {
public:
    // Content is read and written in blocks of this many bytes.
    static constexpr uint32_t BLOCK_SIZE = 15360;
    static constexpr uint32_t CONTENT_PARITY = 0xAAAAAAAA;
    static constexpr int32_t MAX_FILE_SIZE = 2147483647;
    // The header of a mainframe-side log file lies within its first bytes.
    static constexpr uint32_t MAINFRAME_HEADER_LIMIT = 1000;

    // File-information records. A record found in the log directory carries its directory
    // entry name in `name` and no `fname`; a record with `fname` names its file by full path.
    // The list does not own its records: whoever adds one keeps it alive for the listing.
    using FileInfoList = util::TypedLinkedList<apr_finfo_t*>;

    // A heap copy of info (fname, name and the times and size; other fields cleared) that
    // freeFileInfo releases; used for records that change hands (remote files). Throws
    // std::bad_alloc.
    static apr_finfo_t* copyFileInfo(const apr_finfo_t& info);
    // Releases a copyFileInfo record; null is ignored.
    static void freeFileInfo(apr_finfo_t* info);

    // log is not owned and may be null. Throws AprException when the pool cannot be made.
    explicit LogFileRequestHandler(util::Log* log);

    LogFileRequestHandler(const LogFileRequestHandler&) = delete;
    LogFileRequestHandler& operator=(const LogFileRequestHandler&) = delete;

    // Virtual operations, in slot order.

    virtual ~LogFileRequestHandler();
    // Called before a local file's entry is written; nothing here.
    virtual void prepareFile(const util::String& path);
    // Remote files the next listing reports; 0 here.
    virtual int32_t getRemoteFileCount();
    virtual int32_t getMaxFileSize();
    // Writes the remote entries of a listing and forgets them; nothing here.
    virtual void writeRemoteFiles(util::Connection& connection);
    // True for names a sub-agent serves; false here.
    virtual bool isRemoteFileName(const util::String& name);
    // Takes ownership of files and of every record in it (copyFileInfo records). The base
    // reports no remote files, so it releases them at once.
    virtual void setRemoteFiles(FileInfoList* files);

    // Non-virtual operations.

    // The connection the next listing or retrieval writes to (not owned).
    void setConnection(util::Connection* connection) { connection_ = connection; }
    util::Connection* getConnection() const { return connection_; }

    // Writes the log-file list. With a client, its isLogFileToCollect decides which directory
    // entries belong to the agent and its addExtraLogFiles may append files by full path;
    // without one shouldCollect decides. The written local paths become the ones that
    // retrieveLogFile serves.
    void listLogFiles(bool allProcesses, ControllerClient* client);
    // Answers a file request read from payload (a collector string). False, writing nothing,
    // for a remote name (the caller relays it); true when this handler wrote the answer.
    bool retrieveLogFile(communication::ByteBuffer& payload);
    // The collect rule for one directory entry named info.name.
    bool shouldCollect(const apr_finfo_t& info, const util::String& baseName,
                       bool allProcesses) const;
    // The content part of a file answer: length, parity and exactly length bytes, zero-padded
    // when the file ends early or cannot be read.
    void writeFileContent(apr_file_t* file, int64_t size);
    // Turns a mainframe-side log file into header + Latin-1 content cut to the bytes received.
    // False (logged), bytes unchanged, for a header marked invalid or one that runs past the
    // bytes or the header limit.
    bool convertMainframeLogFile(util::Bin& bytes);

    // Whether the latest listing reported path (local files only).
    bool isListedPath(const util::String& path) const;
    void setRunning(bool running) { running_ = running; }
    bool isRunning() const { return running_; }

protected:
    util::Log* getLog() const { return log_; }

private:
    // Writes the status byte 0 of a file answer.
    void writeUnavailable();
    // Scans directory into files (records allocated in scanPool). False when the directory
    // cannot be opened (logged).
    bool scanDirectory(const util::String& directory, const util::String& baseName,
                       bool allProcesses, ControllerClient* client, apr_pool_t* scanPool,
                       FileInfoList& files);

    util::Log* log_;
    util::AprPool pool_;
    util::Connection* connection_ = nullptr;
    bool running_ = true;
    util::HashSet<util::String>* listedPaths_ = nullptr;
};

}  // namespace agent
