// The handler of a crash that nothing else in the process handles: it logs the crash, writes a
// dump of the process into its directory, tells its listener, and lets the process end with its
// signal as it would have without it. The dump is written by the platform's fatal-signal handler
// (platform/DumpWriter.h); this class decides and reports, on that handler's service thread.
//
// One handler is active at a time: a new one replaces it, destroying the active one leaves
// none. The installed signal handler stays when its handler is destroyed and then passes every
// crash on. Construct and destroy on one thread; the crash path only reads the active handler.
#pragma once

#include <cstdint>

#include "util/Log.h"
#include "util/String.h"

namespace agent::crashhandler {

class CrashHandler {
public:
    virtual ~CrashHandler() = default;
};

// Implemented by the owner of a handler.
class CrashHandlerConfig {
public:
    virtual ~CrashHandlerConfig() = default;
    // Asked with true when a handler is made: 0 keeps the signal handler from being installed.
    virtual int32_t isCrashHandlerEnabled(bool enabled) = 0;
    // After a crash was handled, before the process ends.
    virtual void onCrash(util::Log* log) = 0;
};

class WindowsCrashHandler : public CrashHandler {
public:
    // log, configuration and listener are not owned; log and listener may be null. An empty
    // directory writes no dump.
    WindowsCrashHandler(util::Log* log, const char* dumpDirectory, CrashHandlerConfig* configuration,
                        CrashHandlerConfig* listener);
    ~WindowsCrashHandler() override;
    WindowsCrashHandler(const WindowsCrashHandler&) = delete;
    WindowsCrashHandler& operator=(const WindowsCrashHandler&) = delete;

    // The crash with signal at address: logged; true when a dump is to be written (a log and a
    // directory are there). Without a dump the listener is told at once.
    bool handleException(int32_t signal, uint64_t address);
    // After the dump was tried as path: logged, and the listener told.
    void dumpWritten(const char* path, bool succeeded);

    const util::String& getDumpDirectory() const { return dumpDirectory_; }
    // True when a signal handler is installed in this process (by any handler).
    static bool isFilterInstalled();
    static WindowsCrashHandler* getActive();

private:
    void notifyListener();

    util::Log* log_;
    util::String dumpDirectory_;
    CrashHandlerConfig* listener_;
};

}  // namespace agent::crashhandler
