// Names the PHP request, file and line in the log when the server process crashes.
//
// The engine state of the crashing thread (its executor globals' current execute data, the
// previous frame's op array and line, $_SERVER's REQUEST_URI or PATH_TRANSLATED) is read by the
// site reader installed for the engine build; without one, or without execute data, the second
// message is logged.
//
// Threads: runs on the crashing thread; reads, formats into a stack buffer and logs one line.
#pragma once

#include <cstdint>

#include "agent/crashhandler/CustomCrashHandler.h"
#include "platform/host/Zend5.h"

namespace technology::php {

struct PhpCrashSite {
    static constexpr int TEXT_SIZE = 1024;
    // Texts end with their 0 byte; the reader cuts longer ones.
    char request[TEXT_SIZE] = {};
    char file[TEXT_SIZE] = {};
    int32_t line = -1;
};

// True with site filled when the thread executes PHP code (execute data and its previous frame).
using PhpCrashSiteReader = bool (*)(PhpCrashSite& site);

// The site from the executor globals of an engine of that layout: the current execute data and
// its previous frame's file and line, $_SERVER's REQUEST_URI, else its PATH_TRANSLATED. The
// state of a crashed engine may be damaged: every read is one that may fail (an unreadable
// text is empty, an unreadable line -1), and the table walks stop after their element count.
bool readCrashSite(const void* executorGlobals, const platform::host::zend::EngineLayout& layout,
                   PhpCrashSite& site);

// Installs the reader over the bound engine's executor globals for this build's layout.
void installEngineSiteReader();

#if QV_ZEND_ZTS
// The engine threads' contexts by kernel thread id, so that the report reads the globals of the
// thread that crashed: noted when a thread's globals are made, forgotten when they go (on that
// thread). A table of THREAD_SLOTS; a thread beyond them is reported without its site.
constexpr int THREAD_SLOTS = 512;
void noteEngineThread(void*** context);
void forgetEngineThread();
#endif

class PhpCustomCrashHandler : public agent::crashhandler::CustomCrashHandler {
public:
    PhpCustomCrashHandler() = default;
    ~PhpCustomCrashHandler() override;
    void crashed(util::Log* log) override;

    // The process's reader (null: none).
    static void setSiteReader(PhpCrashSiteReader reader);
};

}  // namespace technology::php
