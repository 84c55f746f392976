// The web-server debug flags: a table of named bits switched by "qvwsagent.ini" directives or by
// options, held in two process-wide words, the current flags and the flags saved at the last
// configuration read (both DEFAULT_FLAGS at start).
//
// Threads: the words are written while a configuration is read, before request threads read
// them; they are atomic words read and written with relaxed ordering.
#pragma once

#include <cstdint>

#include "agent/config/ConfigFile.h"
#include "util/ArrayList.h"
#include "util/Log.h"
#include "util/String.h"

namespace technology::ws {

// One row of the table; an inverted row's directive value true clears its bit.
struct WebserverDebugFlagsSpec {
    const char* name;
    uint64_t mask;
    bool inverted;
};

class WebserverDebugFlags {
public:
    static constexpr uint64_t DEBUG_INJECTION = 0x1;
    static constexpr uint64_t DEBUG_REQUESTS = 0x2;
    static constexpr uint64_t DEBUG_REPORT_PROTOCOL = 0x4;
    static constexpr uint64_t DEBUG_SKIPPED_EVENTS = 0x8;
    static constexpr uint64_t DEBUG_MODULE = 0x20;
    static constexpr uint64_t DEBUG_TRAFFIC = 0x1000;
    static constexpr uint64_t DEBUG_REQUEST_PARAMETERS = 0x10000;
    static constexpr uint64_t DEBUG_SUPPRESS_HEADER_MODIFICATION = 0x200000;
    static constexpr uint64_t DEBUG_ENABLE_SUBAGENT_DEREGISTRATION = 0x100;
    static constexpr uint64_t DEBUG_SUPPRESS_CRASH_DUMP = 0x800;
    static constexpr uint64_t DEFAULT_FLAGS = DEBUG_ENABLE_SUBAGENT_DEREGISTRATION | DEBUG_SUPPRESS_CRASH_DUMP;

    // The rows in table order, and their number.
    static const WebserverDebugFlagsSpec* getTable();
    static int32_t getTableSize();

    // Registers every row's name as a known directive.
    static void registerDirectives(agent::config::ConfigFile& file);
    // Sets each row present below root from its boolean directive (debug lines to log when it takes
    // them), then saves the current flags. Without a root nothing happens.
    static void apply(util::Log* log, const agent::config::ConfigNode* root);
    // name lower-cased begins with "debug" and, without a trailing "native", names a row.
    static bool isKnownFlag(const char* name);
    // Sets the named row's bit when value is "true" (any case), clears it otherwise; an unknown
    // name changes nothing. The saved flags stay.
    static void setFromOption(const char* name, const char* value);
    static bool isSet(uint64_t mask);
    static void set(uint64_t mask, bool on);
    static uint64_t getFlags();
    static uint64_t getSavedFlags();
    // Current flags := saved flags.
    static void restore();
    // Current and saved flags := DEFAULT_FLAGS.
    static void reset();

    // The collector's list of "<name>Native=<true|false>" entries over the saved flags: the
    // current flags start from the saved ones, each entry sets or clears its row's bit, and the
    // changes against the flags before are logged. Malformed entries are logged and skipped.
    static void applyDebugFlags(const util::ArrayList<util::String>& entries, util::Log* log);
    // Logs "Enabling debug flag '<name>'" for each row bit set now and clear in before, then
    // "Disabling ..." for each the other way round (debug level).
    static void logDebugFlagChanges(util::Log* log, uint64_t before);
};

// True when the debug-flag word and mask share a bit.
inline bool isDebugFlagSet(uint64_t mask) { return WebserverDebugFlags::isSet(mask); }

}  // namespace technology::ws
