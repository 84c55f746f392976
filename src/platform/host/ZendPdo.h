// The PDO extension's records as the PHP agent reads them (this project's own form): a
// PDOStatement object's store record holds the statement's query text and length, its table of
// bound parameters (values: PdoBoundParameter*) and its database handle, the store record of the
// PDO object it was prepared on. The PHP 5.3 builds keep these fields at other offsets than 5.4
// to 5.6; one row per form. The engine's zend_object_store_get_object gives an object's record.
#pragma once

#include <cstddef>
#include <cstring>
#include <cstdint>

#include "platform/host/Zend5.h"

namespace platform::host::zend {

namespace names {
inline constexpr const char* OBJECT_STORE_GET_OBJECT = "zend_object_store_get_object";
}  // namespace names

using ObjectStoreGetObject = void* (*)(const zval* object QV_ZEND_TS_PARAM);

// One bound parameter: its position (-1 for a named one), its name (may be null) and the value.
struct PdoBoundParameter {
    long position;
    const char* name;
    int nameLength;
    zval* value;
};

struct PdoStatementLayout {
    size_t queryTextOffset;    // const char*
    size_t queryLengthOffset;  // int
    size_t boundParametersOffset;  // HashTable*
    size_t databaseHandleOffset;   // void*, the PDO object's store record
};

// 0: 5.3; 1: 5.4 to 5.6.
inline constexpr PdoStatementLayout PDO_STATEMENT_LAYOUTS[] = {
    {56, 64, 40, 48},
    {72, 80, 48, 64},
};

inline constexpr int pdoLayoutIndex(EngineVersion version) { return version == EngineVersion::PHP53 ? 0 : 1; }

template <typename T>
inline T pdoField(const void* record, size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const char*>(record) + offset, sizeof value);
    return value;
}

}  // namespace platform::host::zend
