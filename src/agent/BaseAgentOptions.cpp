/*
 * Keeps a set of named settings in two maps, the values in force and a snapshot of them, and
 * brings the first in line with a received set. Validation and effect belong to the derived class:
 * setDebugOption and applyDefaults hand each pair to its setOption, and setDebugOption stores only
 * what that accepts. The snapshot that apply falls back to is empty until clear has run.
 */
#include "agent/BaseAgentOptions.h"

#include <cstring>
#include <utility>
#include <vector>

#include "util/AutoLock.h"
#include "util/Mutex.h"
#include "util/SecretMasking.h"

namespace agent {

namespace {

using Pairs = std::vector<std::pair<util::String, util::String>>;

// Copies of every entry of map, taken under the map's lock when it has one.
Pairs copyEntries(const util::Properties& map) {
    Pairs pairs;
    util::AutoLock<util::Mutex> guard(map.getMutex());
    for (auto it = map.iterator(); it.hasNext();) {
        const auto* entry = it.next();
        pairs.emplace_back(entry->key, entry->value);
    }
    return pairs;
}

// Byte-for-byte equality.
bool sameText(const util::String& a, const util::String& b) {
    // The length test comes first, so memcmp never reads past the shorter text.
    return a.length() == b.length() && std::memcmp(a.c_str(), b.c_str(), a.length()) == 0;
}

}  // namespace

// pool_ is declared before both maps, so it exists when they are built in it and is destroyed
// after them.
BaseAgentOptions::BaseAgentOptions(util::Log* log, const char* prefix, apr_pool_t* parent)
    : pool_(parent, "BaseAgentOptions_pool"),
      current_(pool_.getPool(), true),
      startup_(pool_.getPool(), false),
      prefix_(prefix),
      log_(log) {}

BaseAgentOptions::~BaseAgentOptions() = default;

bool BaseAgentOptions::isSecretName(const char* name) { return util::isSecretName(name); }

bool BaseAgentOptions::setDebugOption(const char* name, const char* value) {
    if (name == nullptr || !util::String(name).startsWith(prefix_)) return false;
    if (value == nullptr) value = "";
    util::AutoLock<util::Mutex> guard(current_.getMutex());
    if (util::Log::isLoggable(log_, util::Log::INFO)) {
        log_->log(util::Log::INFO, "[AgentOptions] %sagent debug option: %s=%s", "", name,
                  isSecretName(name) ? "***" : value);
    }
    // A refused value is not stored, so it still differs at the next apply and is logged and tried
    // again.
    if (setOption(name, value, false)) current_.put(util::String(name), util::String(value));
    return true;
}

void BaseAgentOptions::clear() {
    util::AutoLock<util::Mutex> guard(current_.getMutex());
    // Emptied first, so that names dropped from the current values do not linger in the snapshot.
    startup_.clear();
    for (const auto& pair : copyEntries(current_)) startup_.put(pair.first, pair.second);
}

void BaseAgentOptions::apply(const util::Properties& properties) {
    // Copied first: the input may be synchronised, and this set's lock is taken only afterwards.
    const Pairs incoming = copyEntries(properties);
    util::AutoLock<util::Mutex> guard(current_.getMutex());

    // Walks a copy, because the body removes and replaces entries of current_. With start-up A=1,
    // current A=0 and B=1, and an input naming neither, A returns to 1 and B is dropped.
    for (const auto& pair : copyEntries(current_)) {
        bool named = false;
        for (const auto& in : incoming) {
            if (sameText(in.first, pair.first)) {
                named = true;
                break;
            }
        }
        if (named) continue;
        const auto* startupEntry = startup_.getEntry(pair.first);
        if (startupEntry == nullptr) {
            current_.remove(pair.first);
        } else if (!sameText(startupEntry->value, pair.second)) {
            const util::String startupValue = startupEntry->value;
            setDebugOption(pair.first.c_str(), startupValue.c_str());
        }
    }

    for (const auto& in : incoming) {
        if (!in.first.startsWith(prefix_)) continue;
        const auto* currentEntry = current_.getEntry(in.first);
        const util::String currentValue = currentEntry != nullptr ? currentEntry->value : util::String();
        // A missing entry compares as empty, so an incoming empty value for an unset name is
        // skipped and not recorded.
        if (!sameText(currentValue, in.second)) setDebugOption(in.first.c_str(), in.second.c_str());
    }
}

void BaseAgentOptions::applyDefaults(bool flag) {
    util::AutoLock<util::Mutex> guard(current_.getMutex());
    defaultsApplied_ = true;
    const Pairs currentValues = copyEntries(current_);
    for (const auto& pair : copyEntries(startup_)) {
        // With start-up A=1, B=2 and current B=3, setOption receives A=1 here and B=3 below; B=2
        // is not passed on.
        if (!current_.containsKey(pair.first)) setOption(pair.first.c_str(), pair.second.c_str(), flag);
    }
    for (const auto& pair : currentValues) setOption(pair.first.c_str(), pair.second.c_str(), flag);
}

}  // namespace agent
