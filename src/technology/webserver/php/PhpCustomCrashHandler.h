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

class PhpCustomCrashHandler : public agent::crashhandler::CustomCrashHandler {
public:
    PhpCustomCrashHandler() = default;
    ~PhpCustomCrashHandler() override;
    void crashed(util::Log* log) override;

    // The process's reader (null: none).
    static void setSiteReader(PhpCrashSiteReader reader);
};

}  // namespace technology::php
