/*
 * Switches named debug bits in a 64-bit current word, through one table that links a name to its
 * mask. Reading the configuration sets bits in that word and then copies it to a saved word, the
 * baseline for later changes. A received list of entries is laid over that baseline, so a flag
 * that one list turned on falls back when the next list omits it. Options change the current word
 * alone, until the next configuration read saves it or the baseline is loaded over it.
 */
#include "technology/webserver/foundation/WebserverDebugFlags.h"

#include <atomic>
#include <iterator>

#include "agent/config/ConfigFile.h"
#include "util/Log.h"
#include "util/String.h"

namespace technology::ws {

namespace {

// Names must stay lower case, because findRow compares them with text that normalizedName has
// lowered. Each mask is a single bit of its own, so switching one row leaves the others alone;
// 0x20000 belongs to no row. The masks from 0x100000000 up are why the words need 64 bits.
constexpr WebserverDebugFlagsSpec TABLE[] = {
    {"debuginjection", 0x1, false},
    {"debugrequests", 0x2, false},
    {"debugreportprotocol", 0x4, false},
    {"debugskippedevents", 0x8, false},
    {"debugdisableiis7requestpropagation", 0x10, false},
    {"debugmodule", 0x20, false},
    {"debughttpfilterwrapper", 0x40, false},
    {"debugmethodenterplusexitevents", 0x80, false},
    {"debugenablesubagentderegistration", 0x100, false},
    {"debugautosensor", 0x200, false},
    {"debugoverrideautosensorrate", 0x400, false},
    {"debugsuppresscrashdump", 0x800, false},
    {"debugtraffic", 0x1000, false},
    {"debugdisableiisinjectionspeedup", 0x2000, false},
    {"debugapacheagentshoulduseworkerthreads", 0x4000, false},
    {"debugsuppressopcodemanipulation", 0x8000, false},
    {"debugrequestparameters", 0x10000, false},
    {"debugkivomobilestatus60", 0x40000, false},
    {"debugbucketbrigade", 0x80000, false},
    {"debugfiltertimings", 0x100000, false},
    {"debugsuppresswebrequestheadermodification", 0x200000, false},
    {"debugtimeprovideronsubagent", 0x400000, false},
    {"debugiissuppresspecialrequestresponseflush", 0x800000, false},
    {"debugiisexperimental1", 0x1000000, false},
    {"debugiisexperimental2", 0x2000000, false},
    {"debugiisexperimental3", 0x4000000, false},
    {"debugiisexperimental4", 0x8000000, false},
    {"debugiisexperimental5", 0x10000000, false},
    {"debugiisexperimental6", 0x20000000, false},
    {"debugiisexperimental7", 0x40000000, false},
    {"debugiisexperimental8", 0x80000000, false},
    {"debugiisexperimental9", 0x100000000, false},
    {"debugsuppressinjectionresponseheader", 0x200000000, false},
    {"debugiisforcecachedsetresponseheader", 0x400000000, false},
    {"debugdisablenginxurlencodeuripath", 0x800000000, false},
    {"debugdisablejsagentcorsdownload", 0x1000000000, false},
};

std::atomic<uint64_t> currentFlags{WebserverDebugFlags::DEFAULT_FLAGS};
std::atomic<uint64_t> savedFlags{WebserverDebugFlags::DEFAULT_FLAGS};

// The row named name (already lower case, "native" removed); null when none.
const WebserverDebugFlagsSpec* findRow(const util::String& name) {
    for (const WebserverDebugFlagsSpec& row : TABLE) {
        if (name.equals(row.name)) return &row;
    }
    return nullptr;
}

// Brings an option's spelling to the form of the table: debugTrafficNative becomes debugtraffic,
// and null becomes an empty text that matches no row.
util::String normalizedName(const char* name) {
    util::String text(name != nullptr ? name : "");
    text.toLowerCase();
    if (text.endsWith("native")) text.setLength(text.length() - 6);
    return text;
}

}  // namespace

const WebserverDebugFlagsSpec* WebserverDebugFlags::getTable() { return TABLE; }

int32_t WebserverDebugFlags::getTableSize() { return static_cast<int32_t>(std::size(TABLE)); }

void WebserverDebugFlags::registerDirectives(agent::config::ConfigFile& file) {
    for (const WebserverDebugFlagsSpec& row : TABLE) file.registerDirective(row.name, false, false);
}

void WebserverDebugFlags::apply(util::Log* log, const agent::config::ConfigNode* root) {
    if (root == nullptr) return;
    for (const WebserverDebugFlagsSpec& row : TABLE) {
        const agent::config::ConfigNode* node = root->findChild(row.name);
        if (node == nullptr) continue;
        // Turns the bit into the directive's terms to serve as the default of the read; the next
        // line turns the answer back. With the bit of an inverted row set, state is false, and a
        // directive value of true gives on = false. A row without a directive was skipped above
        // and keeps its bit.
        bool state = isSet(row.mask) != row.inverted;
        bool on = node->getBooleanValue(state) != row.inverted;
        set(row.mask, on);
        util::Log::logAt(log, util::Log::DEBUG, "setting webserver debug flag '%s' to %s", row.name,
                         on ? "true" : "false");
    }
    // Saved after the last row, so that the baseline holds the complete outcome, including bits
    // that were set before this call.
    savedFlags.store(currentFlags.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

bool WebserverDebugFlags::isKnownFlag(const char* name) {
    util::String text = normalizedName(name);
    return text.startsWith("debug") && findRow(text) != nullptr;
}

void WebserverDebugFlags::setFromOption(const char* name, const char* value) {
    const WebserverDebugFlagsSpec* row = findRow(normalizedName(name));
    if (row == nullptr) return;
    set(row->mask, util::String(value != nullptr ? value : "").equalsIgnoreCase("true"));
}

bool WebserverDebugFlags::isSet(uint64_t mask) { return (currentFlags.load(std::memory_order_relaxed) & mask) != 0; }

void WebserverDebugFlags::set(uint64_t mask, bool on) {
    // Each branch is one atomic read-modify-write, so concurrent calls for different bits cannot
    // lose each other's change, as a separate load and store could.
    if (on) {
        currentFlags.fetch_or(mask, std::memory_order_relaxed);
    } else {
        currentFlags.fetch_and(~mask, std::memory_order_relaxed);
    }
}

uint64_t WebserverDebugFlags::getFlags() { return currentFlags.load(std::memory_order_relaxed); }

uint64_t WebserverDebugFlags::getSavedFlags() { return savedFlags.load(std::memory_order_relaxed); }

void WebserverDebugFlags::restore() {
    currentFlags.store(savedFlags.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void WebserverDebugFlags::reset() {
    currentFlags.store(DEFAULT_FLAGS, std::memory_order_relaxed);
    savedFlags.store(DEFAULT_FLAGS, std::memory_order_relaxed);
}

namespace {

// The first row whose name followed by "Native" equals key, ignoring case.
const WebserverDebugFlagsSpec* findNativeRow(const util::String& key) {
    for (const WebserverDebugFlagsSpec& row : TABLE) {
        util::String name(row.name);
        name += "Native";
        // The suffix is required here, unlike in normalizedName: debugtraffic alone finds no row.
        if (name.length() == key.length() && name.equalsIgnoreCase(key)) return &row;
    }
    return nullptr;
}

void applyDebugFlag(const util::String& key, bool value, util::Log* log) {
    const WebserverDebugFlagsSpec* row = findNativeRow(key);
    if (row == nullptr) {
        // Testing without the N covers keys ending in Native as well as native; other unknown keys
        // are dropped without a message.
        if (key.endsWith("ative")) {
            util::Log::logAt(log, util::Log::WARNING, "Unknown debug flag received: %s=%s", key.c_str(),
                             value ? "true" : "false");
        }
        return;
    }
    WebserverDebugFlags::set(row->mask, value != row->inverted);
}

}  // namespace

void WebserverDebugFlags::applyDebugFlags(const util::ArrayList<util::String>& entries, util::Log* log) {
    // Taken before the baseline is loaded, so that the log shows the net change: a flag that the
    // load clears and an entry sets again is not reported.
    const uint64_t before = getFlags();
    currentFlags.store(getSavedFlags(), std::memory_order_relaxed);
    for (uint64_t i = 0; i < entries.size(); ++i) {
        const util::String& entry = entries.get(i);
        const int32_t equals = entry.indexOf('=');
        // A missing '=' or an empty key gives an index of 0 or less, and an empty value puts '='
        // last. Such an entry is skipped and the later ones still count.
        if (equals <= 0 || equals == entry.length() - 1) {
            util::Log::logAt(log, util::Log::WARNING, "Unparsable debug flag received: %s", entry.c_str());
            continue;
        }
        const util::String key(entry.c_str(), equals);
        // For debugTrafficNative=true, equals is 18 and the length 23, which leaves 23 - 18 - 1 =
        // 4 characters.
        const util::String value(entry.c_str() + equals + 1, entry.length() - equals - 1);
        bool on = false;
        if (!util::String::parseBoolean(value.c_str(), on)) {
            util::Log::logAt(log, util::Log::WARNING, "Unparsable debug flag value received: %s=%s", key.c_str(),
                             value.c_str());
            continue;
        }
        applyDebugFlag(key, on, log);
    }
    logDebugFlagChanges(log, before);
}

void WebserverDebugFlags::logDebugFlagChanges(util::Log* log, uint64_t before) {
    const uint64_t now = getFlags();
    for (bool enabling : {true, false}) {
        // With before 0x900 and now 0x1900, the enabling pass gets 0x1000 and logs debugtraffic,
        // and the disabling pass gets 0 and logs nothing.
        const uint64_t changed = enabling ? now & ~before : before & ~now;
        for (const WebserverDebugFlagsSpec& row : TABLE) {
            if ((changed & row.mask) == 0) continue;
            util::Log::logAt(log, util::Log::DEBUG, "%s debug flag '%s'", enabling ? "Enabling" : "Disabling", row.name);
        }
    }
}

}  // namespace technology::ws
