// The keys of the typed fields of records 0 to 3 as ReportKeys.def lists them: the sub-agents
// write each field and the master reads it by the same name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace technology::ws {

enum ReportKey : uint16_t {
#define QV_REPORT_KEY(name, key, type, record) REPORT_KEY_##name = key,
#include "technology/webserver/report/ReportKeys.def"
};

constexpr bool reportKeysAreUnique() {
    constexpr uint16_t keys[] = {
#define QV_REPORT_KEY(name, key, type, record) key,
#include "technology/webserver/report/ReportKeys.def"
    };
    for (size_t i = 0; i < sizeof(keys) / sizeof(keys[0]); ++i) {
        for (size_t j = i + 1; j < sizeof(keys) / sizeof(keys[0]); ++j) {
            if (keys[i] == keys[j]) return false;
        }
    }
    return true;
}
static_assert(reportKeysAreUnique(), "every key has its own number");

}  // namespace technology::ws
