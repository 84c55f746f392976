// The eight builds of the PHP agent: one source, built for each engine version in a thread-safe
// and a non-thread-safe form. What differs is one row of BUILDS; the shared code asks thisBuild()
// for its build's row (defined by the build's own unit, php/version/PhpVersionUnit.cpp).
#pragma once

#include <cstdint>

#include "platform/host/Zend5.h"

namespace technology::php {

using platform::host::zend::EngineVersion;

struct PhpBuild {
    EngineVersion version;
    bool threadSafe;
    const char* library;  // the deliverable's name
    unsigned int apiNumber;
    const char* buildId;
    const char* agentName;
    int32_t technology;
    // The export name of the saved previous execute hook.
    const char* savedExecuteHook;
};

inline constexpr PhpBuild BUILDS[] = {
    {EngineVersion::PHP53, true, "qvphpagent53_ts", 20090626, "API20090626,TS,VC9", "qvphpagent53", 9,
     "original_zend_execute"},
    {EngineVersion::PHP54, true, "qvphpagent54_ts", 20100525, "API20100525,TS,VC9", "qvphpagent54", 10,
     "original_zend_execute"},
    {EngineVersion::PHP55, true, "qvphpagent55_ts", 20121212, "API20121212,TS,VC11", "qvphpagent55", 11,
     "original_zend_execute_ex"},
    {EngineVersion::PHP56, true, "qvphpagent56_ts", 20131226, "API20131226,TS,VC11", "qvphpagent56", 12,
     "original_zend_execute_ex"},
    {EngineVersion::PHP53, false, "qvphpagent53", 20090626, "API20090626,NTS,VC9", "qvphpagent53", 9,
     "original_zend_execute"},
    {EngineVersion::PHP54, false, "qvphpagent54", 20100525, "API20100525,NTS,VC9", "qvphpagent54", 10,
     "original_zend_execute"},
    {EngineVersion::PHP55, false, "qvphpagent55", 20121212, "API20121212,NTS,VC11", "qvphpagent55", 11,
     "original_zend_execute_ex"},
    {EngineVersion::PHP56, false, "qvphpagent56", 20131226, "API20131226,NTS,VC11", "qvphpagent56", 12,
     "original_zend_execute_ex"},
};

constexpr const PhpBuild& buildOf(EngineVersion version, bool threadSafe) {
    for (const PhpBuild& row : BUILDS) {
        if (row.version == version && row.threadSafe == threadSafe) return row;
    }
    return BUILDS[0];
}

// The row of the build this code is linked into.
const PhpBuild& thisBuild();

// The build's execute hook installer: saves the engine's execute hook under the build's export
// name and installs its pass-through hook. False when the engine has no such hook variable.
bool installExecuteHook(void* engineVariable);

}  // namespace technology::php
