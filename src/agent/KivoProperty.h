// One end-user monitored application as the collector describes it. Copying copies every
// string and list element by element.
#pragma once

#include <cstdint>

#include "agent/SensorPatterns.h"
#include "util/ArrayList.h"
#include "util/String.h"

namespace agent {

struct KivoProperty {
    static constexpr int32_t MODE_ACTIVE = 1;       // server and user side
    static constexpr int32_t MODE_SERVER_ONLY = 2;
    static constexpr int32_t MODE_OFF = 3;
    static constexpr int32_t STRATEGY_SYNC = 1;
    static constexpr const char* DEFAULT_MONITOR_NAME = "quorVanelMonitor";

    int32_t mode = MODE_OFF;
    util::String name;
    bool isDefaultApplication = false;
    bool debug = false;
    int32_t injectionStrategy = STRATEGY_SYNC;
    util::String text1;
    // The agent URI is agentPath + agentKey + ".js".
    util::String agentPath;
    util::String text4;
    util::String agentKey;
    // Pieces separated by "|", one of them "reportUrl=" with the monitor name.
    util::String options;
    // true: every client address except the listed ranges; false: only the listed ranges.
    bool includeAllIps = true;
    // Pairwise bounds of the address ranges; always of equal length.
    util::ArrayList<ByteArray<16>> ipRangeStarts{16};
    util::ArrayList<ByteArray<16>> ipRangeEnds{16};
    bool browserMatcherFlag = false;
    util::ArrayList<BrowserMatcherDesc> browserMatchers{16};
    int64_t value64 = 0;
    bool patternFlag = false;
    util::ArrayList<SensorPatterns> patterns{16};
    bool flagB = false;
    bool flagC = false;
    int32_t int1 = 0;
    int32_t captureMobileLifecycles = 0;
    int32_t captureMobileCrashes = 0;
    int32_t captureMobileErrors = 0;
    int32_t int5 = 0;
    util::String monitorName{DEFAULT_MONITOR_NAME};
    util::String versionPrefix;
    util::String versionSuffix;
    bool secureCookie = false;
};

}  // namespace agent
