// The string property map: util::String keys and values, optionally synchronised.
//
// The typed reads hold the map's lock only while they look the key up and read the value.
#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "util/HashMap.h"
#include "util/String.h"

namespace util {

class Properties : public HashMap<String, String> {
public:
    // A child pool of parent named "Property_Properties". Failures propagate.
    Properties(apr_pool_t* parent, bool synchronised);
    ~Properties() override;

    // The stored value's characters, or defaultValue when the key is absent. The characters stay
    // valid only while the entry is neither replaced nor removed: where other threads change the
    // map, use getStringCopy.
    const char* getString(const String& key, const char* defaultValue) const;

    // A copy of the value taken under the lock, or defaultValue (empty for null) when absent.
    String getStringCopy(const String& key, const char* defaultValue) const;

    // The value read by strtol in base 0 (decimal, 0x hexadecimal, leading-zero octal; leading
    // white space allowed), used only when it is in the signed 32-bit range and the whole text is
    // consumed (so an empty value gives 0); otherwise, and for a missing key, defaultValue.
    int32_t getInt(const String& key, int32_t defaultValue) const;

    // "true" gives true and "false" false, in any case; anything else and a missing key give
    // defaultValue.
    bool getBoolean(const String& key, bool defaultValue) const;

    // Puts a copy of every key and value of other into this map. The copies are taken under
    // other's lock, and this map's lock is taken only after other's is released.
    void putAll(const Properties& other);

    // " key=value" for every entry in the table's order ("%s %s=%s" applied to the text so far, the
    // key and the value); an empty map gives the empty String. Takes no lock: the map must not
    // change meanwhile.
    String toString() const;
};

}  // namespace util
