#include "arch/win32/CrashDumpHandler.h"

#include <apr_file_info.h>
#include <apr_file_io.h>

#include <cstring>
#include <exception>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "platform/DumpWriter.h"
#include "util/Apr.h"
#include "util/AprPool.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/OSPerformanceMetrics.h"
#include "util/Path.h"

namespace arch::win32 {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Skips one or more digits from position; -1 when there are none.
int32_t skipDigits(const char* text, int32_t position, int32_t length) {
    int32_t start = position;
    while (position < length && isDigit(text[position])) ++position;
    return position > start ? position : -1;
}

}  // namespace

CrashDumpHandler::CrashDumpHandler(agent::BaseAgent* agent) : agent_(agent) {}

CrashDumpHandler::~CrashDumpHandler() { delete handler_; }

void CrashDumpHandler::install() {
    if (handler_ != nullptr || agent_ == nullptr || agent_->getLog() == nullptr) return;
    util::Log* log = agent_->getLog();
    try {
        util::String directory = util::Path::normalize(log->getDirectory());
        log->log(util::Log::FINE, "Activating windows crash handler");
        platform::CrashCallbacks callbacks;
        callbacks.filter = &CrashDumpHandler::filterCallback;
        callbacks.written = &CrashDumpHandler::writtenCallback;
        callbacks.context = this;
        // The full dump: every stack the writer can reach.
        int error = 0;
        handler_ = platform::CrashHandler::install(directory.c_str(), platform::DUMP_FULL, callbacks, &error);
        if (handler_ == nullptr) {
            log->log(util::Log::WARNING, "Crash handler for '%s' could not be activated: %s", directory.c_str(),
                     util::getAprErrorText(error).c_str());
        }
    } catch (const std::exception& e) {
        log->log(util::Log::WARNING, "Crash handler could not be activated: %s", e.what());
    }
}

bool CrashDumpHandler::filterCallback(void* context, int signal) {
    return util::guardEntry<bool>({"CrashDumpHandler::filterCallback", "src\\arch\\win32\\CrashDumpHandler", __LINE__,
                                   util::EntrySite::STANDARD_ERROR},
                                  util::noLog, false,
                                  [&]() -> bool { return static_cast<CrashDumpHandler*>(context)->filter(signal); });
}

void CrashDumpHandler::writtenCallback(void* context, const char* directory, const char* id, bool succeeded) {
    util::guardEntry({"CrashDumpHandler::writtenCallback", "src\\arch\\win32\\CrashDumpHandler", __LINE__,
                      util::EntrySite::STANDARD_ERROR},
                     util::noLog,
                     [&] { static_cast<CrashDumpHandler*>(context)->dumpWritten(directory, id, succeeded); });
}

bool CrashDumpHandler::readWorkingSet(int64_t& bytes) {
    util::OSPerformanceMetrics* metrics = agent_->getOSPerformanceMetrics();
    int64_t total = 0;
    int64_t used = 0;
    return metrics != nullptr && metrics->getMemoryValues(bytes, total, used) && bytes > 0;
}

bool CrashDumpHandler::readFreeDiskBytes(const util::String& directory, uint64_t& bytes) {
    return platform::getAvailableDiskBytes(directory.c_str(), &bytes);
}

bool CrashDumpHandler::filter(int32_t signal) {
    if (agent_ == nullptr) return false;
    agent::Configuration* configuration = agent_->getConfiguration();
    util::Log* log = agent_->getLog();
    if (configuration == nullptr || configuration->getDebugFlags() == nullptr || log == nullptr ||
        configuration->getDebugFlags()->debugSuppressCrashDumpNative) {
        return false;
    }
    try {
        log->log(util::Log::SEVERE,
                 "An unhandled exception with code %x has occurred. Memorydump file creation initiated",
                 static_cast<unsigned>(signal));
        if (dumpAttempted_) {
            log->log(util::Log::WARNING, "Suppressing repeated memorydump file creation");
            return false;
        }
        dumpAttempted_ = true;
        int64_t workingSet = 0;
        uint64_t freeBytes = 0;
        if (readWorkingSet(workingSet) && readFreeDiskBytes(util::Path::normalize(log->getDirectory()), freeBytes) &&
            workingSet > 0 && freeBytes > 2 * static_cast<uint64_t>(workingSet)) {
            log->log(util::Log::FINE, "Found sufficient disk space for memorydump file creation");
            return true;
        }
        log->log(util::Log::WARNING,
                 "Suppressing memorydump file creation due to insufficient or undeterminable disk space / "
                 "process size");
    } catch (const std::exception&) {
    }
    return false;
}

bool CrashDumpHandler::dumpWritten(const char* directory, const char* id, bool succeeded) {
    if (agent_ == nullptr || agent_->getLog() == nullptr || directory == nullptr || id == nullptr) return false;
    util::Log* log = agent_->getLog();
    try {
        util::String written = util::Path::normalize(util::String(directory) + "/" + id + ".dmp");
        util::String logDirectory = util::Path::normalize(log->getDirectory());
        if (!succeeded) {
            log->log(util::Log::WARNING, "Memorydump file '%s' could not be created (log file directory is '%s')",
                     written.c_str(), logDirectory.c_str());
            return false;
        }
        pruneEarlierDump(logDirectory);
        util::String final = util::Path::normalize(log->getFileName()) + ".dmp";
        util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "CrashDumpHandler_rename");
        if (apr_file_rename(written.c_str(), final.c_str(), pool) != APR_SUCCESS) {
            log->log(util::Log::WARNING, "Memorydump file '%s' could not be renamed to '%s'", written.c_str(),
                     final.c_str());
        } else {
            log->log(util::Log::INFO, "Memorydump file '%s' has been created", final.c_str());
        }
    } catch (const std::exception&) {
    }
    return false;
}

void CrashDumpHandler::pruneEarlierDump(const util::String& logDirectory) {
    util::Log* log = agent_->getLog();
    util::String configured = util::Path::getFileName(log->getConfiguredFileName());
    if (logDirectory.isEmpty() || configured.isEmpty()) return;
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "CrashDumpHandler_prune");
    apr_dir_t* dir = nullptr;
    if (apr_dir_open(&dir, logDirectory.c_str(), pool) != APR_SUCCESS) return;
    apr_finfo_t info;
    while (apr_dir_read(&info, APR_FINFO_NAME | APR_FINFO_TYPE, dir) == APR_SUCCESS) {
        if (info.filetype != APR_REG || info.name == nullptr || !isDumpOfAgent(info.name, configured)) continue;
        util::String path = logDirectory + "/" + info.name;
        log->log(util::Log::FINE, "Deleting previous memorydump file '%s'", path.c_str());
        if (apr_file_remove(path.c_str(), pool) != APR_SUCCESS) {
            log->log(util::Log::WARNING, "Previous memorydump file '%s' could not be deleted", path.c_str());
        }
        break;
    }
    apr_dir_close(dir);
}

bool CrashDumpHandler::isDumpOfAgent(const util::String& fileName, const util::String& configuredFileName) {
    static const char suffix[] = ".dmp";
    const int32_t suffixLength = sizeof suffix - 1;
    if (configuredFileName.isEmpty() || !fileName.endsWith(suffix)) return false;
    // The log file names the log gives: stem "_" pid ["(" n ")"] ["." rotation] extension.
    int32_t dot = configuredFileName.lastIndexOf('.');
    util::String stem = dot > 0 ? configuredFileName.substring(0, dot) : configuredFileName;
    util::String extension = dot > 0 ? configuredFileName.substring(dot) : util::String();
    const char* text = fileName.c_str();
    int32_t length = fileName.length() - suffixLength;
    int32_t position = stem.length();
    if (position + 1 > length || strncmp(text, stem.c_str(), static_cast<size_t>(position)) != 0 ||
        text[position] != '_') {
        return false;
    }
    position = skipDigits(text, position + 1, length);
    if (position < 0) return false;
    if (position < length && text[position] == '(') {
        position = skipDigits(text, position + 1, length);
        if (position < 0 || position >= length || text[position] != ')') return false;
        ++position;
    }
    auto restIsExtension = [&](int32_t from) {
        return length - from == extension.length() &&
               strncmp(text + from, extension.c_str(), static_cast<size_t>(extension.length())) == 0;
    };
    if (restIsExtension(position)) return true;
    if (position < length && text[position] == '.') {
        int32_t rotation = skipDigits(text, position + 1, length);
        return rotation >= 0 && restIsExtension(rotation);
    }
    return false;
}

}  // namespace arch::win32
