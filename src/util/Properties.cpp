/*
 * Reads typed values from a string map and copies one map into another. The reads look the entry
 * up under the map's lock and finish with it before letting go, since an entry pointer is good
 * only while the table cannot change. Text that does not parse gives the caller's default, just
 * like a missing key.
 */
#include "util/Properties.h"

#include <cerrno>
#include <cstdlib>

#include "util/ArrayList.h"
#include "util/AutoLock.h"
#include "util/Pair.h"

namespace util {

Properties::Properties(apr_pool_t* parent, bool synchronised)
    : HashMap<String, String>(parent, synchronised, "Property_Properties") {}

Properties::~Properties() {}

const char* Properties::getString(const String& key, const char* defaultValue) const {
    AutoLock<Mutex> guard(getMutex());
    const Entry* entry = getEntry(key);
    return entry != nullptr ? entry->value.c_str() : defaultValue;
}

String Properties::getStringCopy(const String& key, const char* defaultValue) const {
    AutoLock<Mutex> guard(getMutex());
    const Entry* entry = getEntry(key);
    // The returned String is built before the guard is destroyed, so the copy is complete when the
    // lock goes.
    return entry != nullptr ? entry->value : String(defaultValue);
}

int32_t Properties::getInt(const String& key, int32_t defaultValue) const {
    AutoLock<Mutex> guard(getMutex());
    const Entry* entry = getEntry(key);
    if (entry == nullptr) return defaultValue;
    const char* text = entry->value.c_str();
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 0);
    // The end check refuses trailing characters: "0x10" gives 16 and "010" gives 8, but "12 "
    // stops at the space and gives the default.
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX || end != text + entry->value.length()) {
        return defaultValue;
    }
    return static_cast<int32_t>(value);
}

bool Properties::getBoolean(const String& key, bool defaultValue) const {
    String lowered;
    {
        AutoLock<Mutex> guard(getMutex());
        const Entry* entry = getEntry(key);
        if (entry == nullptr) return defaultValue;
        // Lowering a copy leaves the stored value's case unchanged and keeps that work outside the
        // lock.
        lowered = entry->value;
    }
    lowered.toLowerCase();
    if (lowered.equals("true")) return true;
    if (lowered.equals("false")) return false;
    return defaultValue;
}

void Properties::putAll(const Properties& other) {
    ArrayList<KeyValuePair<String, String>> copies(other.size());
    {
        AutoLock<Mutex> guard(other.getMutex());
        for (Iterator it(other); it.hasNext();) {
            const Entry* entry = it.next();
            copies.add(KeyValuePair<String, String>(entry->key, entry->value));
        }
    }
    // The two locks are not nested here, so two threads copying maps into each other cannot
    // deadlock.
    for (uint64_t i = 0; i < copies.size(); ++i) put(copies[i].key, copies[i].value);
}

String Properties::toString() const {
    String text;
    for (Iterator it(*this); it.hasNext();) {
        const Entry* entry = it.next();
        text += " ";
        text += entry->key.c_str();
        text += "=";
        text += entry->value.c_str();
    }
    return text;
}

}  // namespace util
