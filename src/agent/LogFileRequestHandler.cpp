/*
 * Answers requests for the agent's log files over a connection: it lists them, then sends the
 * content of a chosen one. listLogFiles scans the log directory, writes an entry per file and
 * records each path in listedPaths_. retrieveLogFile serves only paths in that set, so a listing
 * has to come first, and a new listing replaces what can be fetched. Content goes out through
 * writeFileContent with a fixed announced length. Separately, convertMainframeLogFile turns the
 * EBCDIC content of a received log file into ASCII behind its unchanged header.
 */
#include "agent/LogFileRequestHandler.h"

#include <apr_strings.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include "agent/ControllerClient.h"
#include "agent/communication/ByteBuffer.h"
#include "platform/Thread.h"
#include "util/Apr.h"
#include "util/Bin.h"
#include "util/Connection.h"
#include "util/Log.h"

namespace agent {

namespace {

constexpr apr_int32_t kInfoWanted = APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_CTIME | APR_FINFO_MTIME;

// Directory-read statuses that mean "no more entries".
bool endsScan(apr_status_t status) {
    return status == 2 || APR_STATUS_IS_ENOENT(status) || status == 720002 || status == 720003 ||
           status == 720018 || status == 720110;
}

util::String withForwardSlashes(const util::String& text) {
    util::String copy(text);
    copy.replace('\\', '/');
    return copy;
}

// The error text of status, cut to limit characters.
util::String errorText(apr_status_t status, int32_t limit) {
    util::String text = util::getAprErrorText(status);
    if (text.length() > limit) text.setLength(limit);
    return text;
}

// The path a listing reports for record.
util::String pathOf(const util::String& directory, const apr_finfo_t& record) {
    // A record with fname set brings its full path. Records from scanDirectory have none, so
    // directory "/var/log" and name "a_1.log" give "/var/log/a_1.log".
    if (record.fname != nullptr) return util::String(record.fname);
    util::String path(directory);
    path += "/";
    path += record.name;
    return path;
}

}  // namespace

// Makes a heap copy that does not depend on any APR pool. calloc leaves the fields not copied here
// at zero, and the strings are duplicated, so the result must be released with freeFileInfo.
// Throws std::bad_alloc, after freeing what was already allocated.
apr_finfo_t* LogFileRequestHandler::copyFileInfo(const apr_finfo_t& info) {
    apr_finfo_t* copy = static_cast<apr_finfo_t*>(std::calloc(1, sizeof(apr_finfo_t)));
    if (copy == nullptr) throw std::bad_alloc();
    copy->valid = info.valid;
    copy->filetype = info.filetype;
    copy->size = info.size;
    copy->ctime = info.ctime;
    copy->mtime = info.mtime;
    if (info.fname != nullptr) {
        copy->fname = strdup(info.fname);
        if (copy->fname == nullptr) {
            std::free(copy);
            throw std::bad_alloc();
        }
    }
    if (info.name != nullptr) {
        copy->name = strdup(info.name);
        if (copy->name == nullptr) {
            std::free(const_cast<char*>(copy->fname));
            std::free(copy);
            throw std::bad_alloc();
        }
    }
    return copy;
}

// Only for records whose strings were allocated with malloc, as copyFileInfo does; the records
// scanDirectory makes belong to a pool and must not come here.
void LogFileRequestHandler::freeFileInfo(apr_finfo_t* info) {
    if (info == nullptr) return;
    std::free(const_cast<char*>(info->fname));
    std::free(const_cast<char*>(info->name));
    std::free(info);
}

LogFileRequestHandler::LogFileRequestHandler(util::Log* log)
    : log_(log), pool_(static_cast<apr_pool_t*>(nullptr), "LogFileRequestHandler_mp") {
    listedPaths_ = new util::HashSet<util::String>(pool_.getPool());
}

// The set was built on pool_, so it is deleted here, before the member pool_ is destroyed.
LogFileRequestHandler::~LogFileRequestHandler() { delete listedPaths_; }

void LogFileRequestHandler::prepareFile(const util::String&) {}

// This number is added to the announced count, so it has to equal the number of entries
// writeRemoteFiles writes.
int32_t LogFileRequestHandler::getRemoteFileCount() { return 0; }

int32_t LogFileRequestHandler::getMaxFileSize() { return MAX_FILE_SIZE; }

void LogFileRequestHandler::writeRemoteFiles(util::Connection&) {}

bool LogFileRequestHandler::isRemoteFileName(const util::String&) { return false; }

// Takes ownership of the list and its records and frees both; nothing is kept. The records must be
// heap copies such as copyFileInfo makes.
void LogFileRequestHandler::setRemoteFiles(FileInfoList* files) {
    if (files == nullptr) return;
    for (FileInfoList::Iterator it = files->iterator(); it.hasNext();) freeFileInfo(it.next());
    delete files;
}

// The comparison is by exact text: a different spelling of a listed path does not match.
bool LogFileRequestHandler::isListedPath(const util::String& path) const {
    return listedPaths_ != nullptr && listedPaths_->contains(path);
}

// Accepts names of the form base_pid.log or base_something_pid.log. For base "agent" and process
// 4711, "agent_4711.log" leaves "4711" and "agent_x_4711.log" leaves "x_4711", then "4711"; both
// match. Only the first underscore is cut, so "agent_x_y_4711.log" leaves "y_4711" and is refused.
// With allProcesses the prefix alone decides.
bool LogFileRequestHandler::shouldCollect(const apr_finfo_t& info, const util::String& baseName,
                                          bool allProcesses) const {
    if (info.name == nullptr) return false;
    const util::String name(info.name);
    util::String prefix(baseName);
    prefix += "_";
    if (!name.startsWith(prefix)) return false;
    // The suffix cannot overlap the prefix, which ends with "_".
    util::String rest = name.endsWith(util::String(".log")) ? name.substring(prefix.length(), name.length() - 4)
                                                            : name.substring(prefix.length());
    const int32_t underscore = rest.indexOf('_');
    if (underscore > 0) rest = rest.substring(underscore + 1);
    if (allProcesses) return true;
    return rest.equals(util::String::valueOf(platform::currentProcessId()));
}

// Adds the matching regular files to files. The records live in scanPool, which must outlast their
// use. False means only that the directory could not be opened; an error midway keeps what was
// found so far and still gives true.
bool LogFileRequestHandler::scanDirectory(const util::String& directory, const util::String& baseName,
                                          bool allProcesses, ControllerClient* client, apr_pool_t* scanPool,
                                          FileInfoList& files) {
    apr_dir_t* dir = nullptr;
    apr_status_t status = apr_dir_open(&dir, directory.c_str(), scanPool);
    if (status != APR_SUCCESS) {
        if (util::Log::isLoggable(log_, util::Log::WARNING)) {
            log_->log(util::Log::WARNING, "Unable to list directory %s: %s", directory.c_str(),
                      util::getAprErrorText(status).c_str());
        }
        return false;
    }
    // Clearing running_ ends the scan early, and the entries collected until then are still
    // listed.
    while (running_) {
        apr_finfo_t entry;
        std::memset(&entry, 0, sizeof(entry));
        status = apr_dir_read(&entry, kInfoWanted | APR_FINFO_NAME, dir);
        if (status == APR_SUCCESS) {
            if (entry.filetype != APR_REG || entry.name == nullptr) continue;
            if (util::Log::isLoggable(log_, util::Log::FINE)) {
                log_->log(util::Log::FINE, "Checking whether to collect %s", entry.name);
            }
            // A client, when given, decides in place of the handler's own name rule.
            const bool collect = client != nullptr ? client->isLogFileToCollect(entry, baseName, allProcesses)
                                                   : shouldCollect(entry, baseName, allProcesses);
            if (!collect) continue;
            apr_finfo_t* kept = static_cast<apr_finfo_t*>(apr_pcalloc(scanPool, sizeof(apr_finfo_t)));
            *kept = entry;
            // The name in entry belongs to the directory handle and may be overwritten by the next
            // read, so it is duplicated. fname is cleared so that pathOf builds the path from the
            // directory.
            kept->name = apr_pstrdup(scanPool, entry.name);
            kept->fname = nullptr;
            files.add(kept);
        } else if (endsScan(status)) {
            break;
        } else if (status == APR_INCOMPLETE) {
            // An entry with incomplete details is logged and left out, and the scan goes on,
            // unlike the other failures below.
            if (util::Log::isLoggable(log_, util::Log::WARNING)) {
                log_->log(util::Log::WARNING, "Unable to read directory[%s]: (%i:%s) ", directory.c_str(),
                          static_cast<int>(status), util::getAprErrorText(status).c_str());
            }
        } else {
            if (util::Log::isLoggable(log_, util::Log::FINE)) {
                log_->log(util::Log::FINE, "Log file fetch terminated, unable to read directory[%s]: (%i:%s) ",
                          directory.c_str(), static_cast<int>(status), util::getAprErrorText(status).c_str());
            }
            break;
        }
    }
    apr_dir_close(dir);
    return true;
}

void LogFileRequestHandler::listLogFiles(bool allProcesses, ControllerClient* client) {
    if (connection_ == nullptr) return;
    const util::String directory = log_ != nullptr ? withForwardSlashes(log_->getDirectory()) : util::String();
    util::String baseName = log_ != nullptr ? withForwardSlashes(log_->getConfiguredFileName()) : util::String();
    // Reduces the configured file name to its base: "logs/agent.log" becomes "agent.log", then
    // "agent". Only the last dot counts, so "agent.a.log" gives "agent.a".
    const int32_t slash = baseName.lastIndexOf('/');
    if (slash >= 0) baseName = baseName.substring(slash + 1);
    const int32_t dot = baseName.lastIndexOf('.');
    if (dot >= 0) baseName = baseName.substring(0, dot);

    // Declared before files and kept until the method returns, because the records in files point
    // into this pool.
    util::AprPool scanPool(pool_.getPool(), "LogFileRequestHandler_scan");
    FileInfoList files;
    // A new set per listing: what is served follows what was reported last.
    util::HashSet<util::String>* listed = new util::HashSet<util::String>(pool_.getPool());
    // The old set goes only after the new one exists. If the allocation threw after the delete,
    // listedPaths_ would be left pointing at freed memory.
    delete listedPaths_;
    listedPaths_ = listed;

    if (directory.isEmpty() || !scanDirectory(directory, baseName, allProcesses, client, scanPool, files)) {
        // A count of zero is a complete answer. The path set is already empty by then, so nothing
        // can be retrieved until another listing.
        connection_->writeInt(0);
        return;
    }
    // Extra files must join before the count is written, since the count is taken from files.
    if (client != nullptr) client->addExtraLogFiles(files);

    const int32_t remote = getRemoteFileCount();
    connection_->writeInt(static_cast<int32_t>(files.size()) + remote);
    writeRemoteFiles(*connection_);
    // Every counted entry is written, so the count always matches what follows.
    for (FileInfoList::Iterator it = files.iterator(); it.hasNext();) {
        apr_finfo_t* record = it.next();
        if (record == nullptr) continue;
        const util::String path = pathOf(directory, *record);
        // The values from the scan are the fallback; the opened file's own values replace them
        // when they can be read. A failed open does not drop the entry, because it has already
        // been counted.
        apr_time_t created = record->ctime;
        apr_time_t modified = record->mtime;
        apr_off_t size = record->size;
        apr_file_t* file = nullptr;
        apr_status_t status = apr_file_open(&file, path.c_str(), APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, scanPool);
        if (status != APR_SUCCESS) {
            if (util::Log::isLoggable(log_, util::Log::WARNING)) {
                log_->log(util::Log::WARNING, "Could not open file %s: %s", path.c_str(),
                          util::getAprErrorText(status).c_str());
            }
        } else {
            apr_finfo_t info;
            status = apr_file_info_get(&info, kInfoWanted, file);
            if (status != APR_SUCCESS && status != APR_INCOMPLETE) {
                if (util::Log::isLoggable(log_, util::Log::WARNING)) {
                    log_->log(util::Log::WARNING, "Could not get file information for %s: %s", path.c_str(),
                              util::getAprErrorText(status).c_str());
                }
            } else {
                created = info.ctime;
                modified = info.mtime;
                size = info.size;
            }
            apr_file_close(file);
        }
        // Recorded in the exact form sent below, which is the form retrieveLogFile looks up.
        listed->add(path);
        prepareFile(path);
        if (util::Log::isLoggable(log_, util::Log::FINE)) {
            log_->log(util::Log::FINE, "writeOS, fname=%s", path.c_str());
        }
        connection_->writeString(path.c_str());
        // APR times are in microseconds and the connection carries milliseconds: 1500000 is sent
        // as 1500.
        connection_->writeLong(created / 1000);
        connection_->writeLong(modified / 1000);
        connection_->writeLong(size);
    }
}

// The single byte 0 is the whole answer, in the place where a file that can be sent has the byte
// 1.
void LogFileRequestHandler::writeUnavailable() { connection_->writeByte(0); }

// False means the path names a remote file and nothing was written here. True means the request is
// finished, whether with the file, with the unavailable answer, or with nothing when there is no
// connection.
bool LogFileRequestHandler::retrieveLogFile(communication::ByteBuffer& payload) {
    const util::String path = payload.getString();
    if (isRemoteFileName(path)) {
        if (util::Log::isLoggable(log_, util::Log::FINE)) {
            log_->log(util::Log::FINE, "isRemoteFileName=true: %s", path.c_str());
        }
        return false;
    }
    if (connection_ == nullptr) return true;
    // Checked before the file system is touched; without it, the request could name any file the
    // process can read.
    if (!isListedPath(path)) {
        writeUnavailable();
        return true;
    }
    if (util::Log::isLoggable(log_, util::Log::FINE)) {
        log_->log(util::Log::FINE, "retrieving log file: %s", path.c_str());
    }
    util::AprPool filePool(pool_.getPool(), "LogFileRequestHandler_file");
    apr_file_t* file = nullptr;
    apr_status_t status = apr_file_open(&file, path.c_str(), APR_FOPEN_READ | APR_FOPEN_BINARY,
                                        APR_FPROT_OS_DEFAULT, filePool);
    if (status != APR_SUCCESS) {
        if (util::Log::isLoggable(log_, util::Log::WARNING)) {
            log_->log(util::Log::WARNING, "Could not open file %s: %s", path.c_str(), errorText(status, 1024).c_str());
        }
        writeUnavailable();
        return true;
    }
    apr_finfo_t info;
    status = apr_file_info_get(&info, kInfoWanted, file);
    if (status != APR_SUCCESS && status != APR_INCOMPLETE) {
        if (util::Log::isLoggable(log_, util::Log::WARNING)) {
            log_->log(util::Log::WARNING, "Could not get file information for %s: %s", path.c_str(),
                      errorText(status, 1024).c_str());
        }
        apr_file_close(file);
        writeUnavailable();
        return true;
    }
    try {
        // After this byte the unavailable answer is no longer possible, which is why opening the
        // file and reading its details come first. Later failures either pad the content or throw.
        connection_->writeByte(1);
        connection_->writeString(path.c_str());
        connection_->writeLong(info.ctime / 1000);
        connection_->writeLong(info.mtime / 1000);
        // This is the file's full size; the length of the content that follows may be smaller, as
        // writeFileContent cuts it to the maximum.
        connection_->writeLong(info.size);
        writeFileContent(file, info.size);
    } catch (...) {
        apr_file_close(file);
        throw;
    }
    apr_file_close(file);
    return true;
}

// Writes the length, a check value and then exactly that many bytes, even if the file turns out
// shorter. A file that grows meanwhile is sent only up to the size given.
void LogFileRequestHandler::writeFileContent(apr_file_t* file, int64_t size) {
    const int32_t maximum = getMaxFileSize();
    if (size > maximum) {
        if (util::Log::isLoggable(log_, util::Log::WARNING)) {
            log_->log(util::Log::WARNING, "File larger than %i bytes, truncating", static_cast<int>(maximum));
        }
        // The start of the file is kept and the end dropped. The limit, an int32, also makes the
        // narrowing cast below lossless.
        size = maximum;
    }
    if (size < 0) size = 0;
    const int32_t length = static_cast<int32_t>(size);
    connection_->writeInt(length);
    // XOR with the same constant gives the length back, so the two ints can be checked against
    // each other.
    connection_->writeInt(static_cast<int32_t>(static_cast<uint32_t>(length) ^ CONTENT_PARITY));

    char block[BLOCK_SIZE];
    int64_t remaining = size;
    while (remaining > 0 && file != nullptr) {
        apr_size_t n = remaining < BLOCK_SIZE ? static_cast<apr_size_t>(remaining) : BLOCK_SIZE;
        const apr_status_t status = apr_file_read(file, block, &n);
        // n goes in as the space wanted and comes back as the bytes read. Bytes delivered together
        // with an error status are still sent before the loop stops.
        if (n > 0) {
            connection_->write(block, static_cast<uint32_t>(n));
            remaining -= static_cast<int64_t>(n);
        }
        if (status != APR_SUCCESS || n == 0) break;
    }
    if (remaining <= 0) return;
    if (util::Log::isLoggable(log_, util::Log::WARNING)) {
        log_->log(util::Log::WARNING, "Unable to read file completely, %" PRId64 " bytes remaining", remaining);
    }
    // The length has already been announced, so the missing bytes are made up with zeros;
    // otherwise whatever is written next would be taken for content. If 1000 bytes were announced
    // and 900 read, 100 zeros follow.
    std::memset(block, 0, sizeof(block));
    while (remaining > 0) {
        const uint32_t n = remaining < BLOCK_SIZE ? static_cast<uint32_t>(remaining) : BLOCK_SIZE;
        if (util::Log::isLoggable(log_, util::Log::INFO)) {
            log_->log(util::Log::INFO, "writeFully2, size=%i", static_cast<int>(remaining));
        }
        connection_->write(block, n);
        remaining -= n;
    }
}

// Replaces bytes with the header and the converted content. False means the header was unusable,
// and bytes is left as it was.
bool LogFileRequestHandler::convertMainframeLogFile(util::Bin& bytes) {
    const uint32_t received = bytes.getLength();
    const uint32_t headerBytes = received < MAINFRAME_HEADER_LIMIT ? received : MAINFRAME_HEADER_LIMIT;
    communication::ByteBuffer header(util::Bin(bytes.getData(), headerBytes));
    // The header's fields, in bytes: validity 1, skipped 2, name length 4, the name, skipped 16,
    // a long, content length 4 and one more int.
    constexpr uint32_t NAME_LENGTH_END = 1 + 2 + 4;
    // With a name of k bytes the header takes 7 + k + 32 bytes, so a 20-byte name makes 59.
    constexpr uint32_t AFTER_NAME = 16 + 8 + 4 + 4;
    if (headerBytes >= 1 && !header.getBoolean()) {
        if (util::Log::isLoggable(log_, util::Log::SEVERE)) {
            log_->log(util::Log::SEVERE, "A PellinAgent logFile was retrieved, but the header is corrupt.");
        }
        return false;
    }
    // Stays -1 when there are too few bytes to hold the name length, so that case and a negative
    // length fail the same check.
    int32_t k = -1;
    if (headerBytes >= NAME_LENGTH_END) {
        header.skip(2);
        k = header.getInt();
    }
    // Checks the whole header at once, so none of the reads below can run past its end. The sum is
    // formed in 64 bits.
    if (k < 0 || static_cast<uint64_t>(NAME_LENGTH_END) + static_cast<uint32_t>(k) + AFTER_NAME > headerBytes) {
        if (util::Log::isLoggable(log_, util::Log::SEVERE)) {
            log_->log(util::Log::SEVERE, "A PellinAgent logFile was retrieved, but its header is cut short (%u bytes).",
                      static_cast<unsigned>(headerBytes));
        }
        return false;
    }
    header.skip(static_cast<uint32_t>(k));
    header.skip(16);
    header.getLong();
    const int32_t contentLength = header.getInt();
    header.getInt();
    // The content starts here, at 39 + k; a 20-byte name gives 59.
    const uint32_t h = header.position();

    // With 1000 bytes received and a header of 59, 941 are available, so a content length of 5000
    // is cut to 941.
    const int64_t available = static_cast<int64_t>(received) - h;
    int64_t content = contentLength;
    if (content > available) {
        if (util::Log::isLoggable(log_, util::Log::WARNING)) {
            log_->log(util::Log::WARNING, "File is being truncated from %" PRId64 " to %" PRId64,
                      static_cast<int64_t>(contentLength), available);
        }
        content = available;
    }
    // A negative content length leaves the header alone.
    if (content < 0) content = 0;

    util::Bin converted(bytes.getData(), h + static_cast<uint32_t>(content));
    // Conversion starts behind the header, whose binary fields must not be treated as text.
    char* text = reinterpret_cast<char*>(converted.getData()) + h;
    // A failed conversion is only logged; the result is still stored and the method answers true.
    if (content > 0 && !util::convertEbcdicToAscii(text, static_cast<int32_t>(content))) {
        if (util::Log::isLoggable(log_, util::Log::SEVERE)) {
            log_->log(util::Log::SEVERE,
                      "A PellinAgent logFile was retrieved, but contains characters that can't be displayed as "
                      "ASCII.");
        }
    }
    // Anything received after the stated content is dropped, because converted ends at h +
    // content.
    bytes.set(converted.getData(), converted.getLength());
    return true;
}

}  // namespace agent
