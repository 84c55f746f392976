/*
 * Maps flag names from the options or the collector to the atomic switches of DebugFlags. One
 * table, generated from the header's macros, pairs a name with a member pointer; setOption and
 * both findFlag overloads search it through lookup and apply the member pointer to their own
 * object.
 */
#include "agent/DebugFlags.h"

#include <cstring>

#include "util/String.h"

namespace agent {

namespace {

struct FlagName {
    const char* name;
    DebugFlag DebugFlags::*field;
};

// Matching order: each flag's own name, then its aliases.
#define QV_FLAG_NAME(field, initial) {#field, &DebugFlags::field},
#define QV_ALIAS_NAME(alias, field) {#alias, &DebugFlags::field},
// The 64 flag names come first and the three aliases after them, 67 entries in all. Name and
// member pointer spring from the same macro line, so a renamed field renames its option too.
const FlagName kNames[] = {QV_DEBUG_FLAGS(QV_FLAG_NAME) QV_DEBUG_FLAG_ALIASES(QV_ALIAS_NAME)};
#undef QV_FLAG_NAME
#undef QV_ALIAS_NAME

constexpr int32_t kNameCount = static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0]));

#define QV_COUNT_FLAG(field, initial) +1
// The macro turns the list into 0 +1 +1 and so on; adding or removing a flag stops the build until
// this number is changed as well.
static_assert(0 QV_DEBUG_FLAGS(QV_COUNT_FLAG) == 64, "the flag table has 64 flags");
#undef QV_COUNT_FLAG

const FlagName* lookup(const char* name) {
    if (name == nullptr) return nullptr;
    // Exact comparison: the names hold no blanks or digit runs, where the string's natural order
    // could differ from byte equality.
    for (const FlagName& entry : kNames) {
        if (std::strcmp(entry.name, name) == 0) return &entry;
    }
    return nullptr;
}

}  // namespace

DebugFlags::DebugFlags(util::Log* log, apr_pool_t* parent) : BaseAgentOptions(log, "debug", parent) {}

DebugFlags::~DebugFlags() = default;

bool DebugFlags::setOption(const char* name, const char* value, bool /*flag*/) {
    const FlagName* entry = lookup(name);
    if (entry == nullptr) {
        util::Log* log = getLog();
        if (util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING, "[AgentOptions] Invalid debug flag: %s",
                     name != nullptr ? name : "");
        }
        return false;
    }
    (this->*(entry->field)).set(util::String(value).equalsIgnoreCase("true"));
    return true;
}

DebugFlag* DebugFlags::findFlag(const char* name) {
    const FlagName* entry = lookup(name);
    return entry != nullptr ? &(this->*(entry->field)) : nullptr;
}

const DebugFlag* DebugFlags::findFlag(const char* name) const {
    const FlagName* entry = lookup(name);
    return entry != nullptr ? &(this->*(entry->field)) : nullptr;
}

int32_t DebugFlags::getNameCount() { return kNameCount; }

const char* DebugFlags::getName(int32_t index) {
    return index >= 0 && index < kNameCount ? kNames[index].name : nullptr;
}

}  // namespace agent
