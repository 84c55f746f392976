/*
 * Changes running settings by name. The constructor fills three maps from key to target field, for
 * booleans, integers and texts, and apply asks them in that order until one knows the key. Each
 * step writes its field only when the value differs, and logs the old and new value. The maps are
 * not changed after construction; their mutexes serialise the writers.
 */
#include "technology/zagent/proxy/PellinDynamicConfig.h"

#include <cctype>
#include <cinttypes>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "agent/DebugFlags.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "util/Log.h"

namespace zagent::proxy {

namespace {

constexpr int64_t MICROS_PER_SECOND = 1000000;

// A decimal 64-bit number; 0 when the text holds none.
int64_t parseNumber(const std::string& text) {
    // strtoll reports overflow only through errno, which it does not clear on success. A number
    // beyond 64 bits thus gives 0 instead of the nearest limit; "12abc" gives 12.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return errno == 0 ? static_cast<int64_t>(value) : 0;
}

const char* onOff(bool value) { return value ? "on" : "off"; }

}  // namespace

// The maps keep pointers into the configuration, so it must outlive this object.
PellinDynamicConfig::PellinDynamicConfig(base::ZConfiguration* configuration, util::Log* log) : log_(log) {
    if (configuration != nullptr && configuration->getDebugFlags() != nullptr) {
        agent::DebugFlags* flags = configuration->getDebugFlags();
        booleans_["debugpingnative"] = &flags->debugPingNative;
        booleans_["debugpellinoutboundnative"] = &flags->debugPellinOutboundNative;
    }
    if (configuration != nullptr) {
        for (const char* key : {"transactiontimeout", "plnlatencytimeout", HEARTBEAT_KEY}) {
            int64_t* field = configuration->runtimeField(key);
            // A key without a runtime field is left out, and apply then answers false for it.
            if (field != nullptr) integers_[key] = field;
        }
    }
    texts_[VERSION_KEY] = &versionText_;
}

bool PellinDynamicConfig::apply(const std::string& key, const std::string& value) {
    util::Log::logAt(log_, util::Log::INFO, "Processing control setting %s=%s", key.c_str(), value.c_str());
    return applyBoolean(key, value) || applyInteger(key, value) || applyText(key, value);
}

bool PellinDynamicConfig::applyBoolean(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(booleanMutex_);
    const auto found = booleans_.find(key);
    if (found == booleans_.end()) return false;
    std::string lower(value);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "ON", "True" and "5" switch on; whatever else, such as "0", "-1" or "yes", switches off.
    const bool on = lower == "on" || lower == "true" || parseNumber(lower) > 0;
    const bool old = found->second->get();
    if (on != old) {
        found->second->set(on);
        util::Log::logAt(log_, util::Log::INFO, "%s changed from %s to %s", key.c_str(), onOff(old), onOff(on));
    }
    return true;
}

bool PellinDynamicConfig::applyInteger(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(integerMutex_);
    const auto found = integers_.find(key);
    if (found == integers_.end()) return false;
    const int64_t number = parseNumber(value);
    const bool inSeconds = key == HEARTBEAT_KEY;
    // Checked before the multiplication, since signed overflow is undefined.
    if (inSeconds && (number > INT64_MAX / MICROS_PER_SECOND || number < INT64_MIN / MICROS_PER_SECOND)) {
        util::Log::logAt(log_, util::Log::WARNING, "%s=%s is out of range; the setting stays unchanged.", key.c_str(),
                         value.c_str());
        // The key is known, so the search must not go on to the texts.
        return true;
    }
    const int64_t old = *found->second;
    // Compared in whole seconds: a stored 30500000 counts as 30, so a value of "30" leaves it
    // alone, while "31" stores 31000000.
    const int64_t current = inSeconds ? old / MICROS_PER_SECOND : old;
    if (number != current) {
        const int64_t stored = inSeconds ? number * MICROS_PER_SECOND : number;
        *found->second = stored;
        util::Log::logAt(log_, util::Log::INFO, "%s changed from %" PRId64 " to %" PRId64, key.c_str(), old,
                         stored);
    }
    return true;
}

bool PellinDynamicConfig::applyText(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(textMutex_);
    const auto found = texts_.find(key);
    if (found == texts_.end()) return false;
    if (*found->second != value) {
        // Copied because the next line overwrites the text that the log line still needs.
        const std::string old = *found->second;
        *found->second = value;
        util::Log::logAt(log_, util::Log::INFO, "%s changed from %s to %s", key.c_str(), old.c_str(), value.c_str());
    }
    return true;
}

std::string PellinDynamicConfig::getVersionText() const {
    std::lock_guard<std::mutex> lock(textMutex_);
    return versionText_;
}

}  // namespace zagent::proxy
