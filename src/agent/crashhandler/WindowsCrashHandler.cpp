/*
 * Connects one process-wide signal handler to whichever crash handler object is active. The
 * constructor may install the signal handler, then publishes the object in an atomic pointer that
 * both callbacks load. On a crash the filter callback asks handleException to log it and decide on
 * a dump. If a dump is tried, the written callback leads to dumpWritten, which reports the outcome
 * and tells the listener.
 */
#include "agent/crashhandler/WindowsCrashHandler.h"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <mutex>

#include "platform/DumpWriter.h"
#include "platform/Thread.h"
#include "util/EntryGuard.h"

namespace agent::crashhandler {

namespace {

// Atomic rather than guarded by installMutex, so the crash callbacks never wait for a lock held by
// an installing thread.
std::atomic<WindowsCrashHandler*> active{nullptr};

// The one signal handler of the process, installed by the first handler that asks for it and
// kept for the life of the process; a later installing handler with another directory moves it.
std::mutex installMutex;
// These three change together under installMutex; the directory and process mean something only
// while installed is not null.
platform::CrashHandler* installed = nullptr;
util::String installedDirectory;
int32_t installedProcess = 0;

// A handler without a dump directory writes nothing; the signal handler still needs one.
constexpr const char* NO_DUMP_DIRECTORY = ".";

// The object comes from active and not from the context argument, because the signal handler can
// outlive the object that installed it. With none active the answer is false.
bool filterCallback(void*, int signal) {
    return util::guardEntry<bool>(
        {"filterCallback", "src\\agent\\crashhandler\\WindowsCrashHandler", __LINE__, util::EntrySite::STANDARD_ERROR},
        util::noLog, false, [&]() -> bool {
            WindowsCrashHandler* handler = active.load();
            return handler != nullptr && handler->handleException(signal, platform::crashFaultAddress());
        });
}

void writtenCallback(void*, const char* directory, const char* id, bool succeeded) {
    util::guardEntry(
        {"writtenCallback", "src\\agent\\crashhandler\\WindowsCrashHandler", __LINE__, util::EntrySite::STANDARD_ERROR},
        util::noLog, [&] {
            WindowsCrashHandler* handler = active.load();
            if (handler == nullptr || directory == nullptr || id == nullptr) return;
            util::String path;
            // Directory "/tmp/dumps" and id "ab12" give "/tmp/dumps/ab12.dmp".
            path.format("%s/%s.dmp", directory, id);
            handler->dumpWritten(path.c_str(), succeeded);
        });
}

void installFilter(util::Log* log, const util::String& dumpDirectory) {
    const util::String directory = dumpDirectory.isEmpty() ? util::String(NO_DUMP_DIRECTORY) : dumpDirectory;
    std::lock_guard<std::mutex> lock(installMutex);
    // A forked child inherits the handler without its service thread, and installs its own.
    const int32_t process = platform::currentProcessId();
    if (installed != nullptr && installedDirectory.equals(directory) && installedProcess == process) return;
    // The old handler goes before the new one is installed. Clearing the pointer makes a failed
    // installation leave null, so isFilterInstalled answers false and the next enabled handler
    // tries again.
    delete installed;
    installed = nullptr;
    platform::CrashCallbacks callbacks;
    callbacks.filter = &filterCallback;
    callbacks.written = &writtenCallback;
    int error = 0;
    installed = platform::CrashHandler::install(directory.c_str(), platform::DUMP_FULL, callbacks, &error);
    if (installed != nullptr) {
        installedDirectory = directory;
        installedProcess = process;
    } else {
        util::Log::logAt(log, util::Log::WARNING, "Crash handler for '%s' could not be installed: %s",
                         directory.c_str(), std::strerror(error));
    }
}

}  // namespace

WindowsCrashHandler::WindowsCrashHandler(util::Log* log, const char* dumpDirectory, CrashHandlerConfig* configuration,
                                         CrashHandlerConfig* listener)
    : log_(log), dumpDirectory_(dumpDirectory != nullptr ? dumpDirectory : ""), listener_(listener) {
    // A disabled handler still becomes active below, and so serves a signal handler that an
    // earlier one installed.
    if (configuration != nullptr && configuration->isCrashHandlerEnabled(true) != 0) installFilter(log, dumpDirectory_);
    // Published last, when the members are set; until then a crash reaches the previous handler,
    // if there is one.
    active.store(this);
}

WindowsCrashHandler::~WindowsCrashHandler() {
    WindowsCrashHandler* self = this;
    // Clears the pointer only if it still names this object: when B has replaced A, destroying A
    // leaves B active.
    active.compare_exchange_strong(self, nullptr);
}

bool WindowsCrashHandler::isFilterInstalled() {
    std::lock_guard<std::mutex> lock(installMutex);
    return installed != nullptr;
}

WindowsCrashHandler* WindowsCrashHandler::getActive() { return active.load(); }

bool WindowsCrashHandler::handleException(int32_t signal, uint64_t address) {
    if (util::Log::isLoggable(log_, util::Log::SEVERE)) {
        log_->log(util::Log::SEVERE, "An exception occurred. Error code: 0x%x, Address: 0x%" PRIx64 "\n",
                  static_cast<unsigned>(signal), address);
    }
    if (log_ == nullptr) return false;
    if (dumpDirectory_.isEmpty()) {
        notifyListener();
        return false;
    }
    // The listener is not told yet on this path; dumpWritten does that once the dump has been
    // tried.
    return true;
}

void WindowsCrashHandler::dumpWritten(const char* path, bool succeeded) {
    if (succeeded) {
        util::Log::logAt(log_, util::Log::INFO, "Wrote minidump to %s", path);
    } else {
        util::Log::logAt(log_, util::Log::SEVERE, "Failed to write minidump to %s.", dumpDirectory_.c_str());
    }
    notifyListener();
}

void WindowsCrashHandler::notifyListener() {
    if (listener_ != nullptr) listener_->onCrash(log_);
    // Flushed after the listener has run, so that its lines are written out too before the process
    // ends.
    if (log_ != nullptr) log_->flush();
}

}  // namespace agent::crashhandler
