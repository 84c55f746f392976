/*
 * Translates a runtime suspension reason through one constant table that yields both the agent's
 * collection reason and the reason's name; an unknown reason gives 0 and null.
 */
#include "technology/dotnet/runtime/RuntimeSuspension.h"

namespace technology::dotnet::runtime {

namespace {

struct Reason {
    int32_t runtime;
    const char* name;
    int32_t gc;
};

// The runtime values have a gap at 5, so rows are searched for and not indexed: 4 gives 5, 6 gives
// 6, and 5 finds nothing.
const Reason REASONS[] = {
    {0, "COR_PRF_SUSPEND_OTHER", 1},
    {1, "COR_PRF_SUSPEND_FOR_GC", 2},
    {2, "COR_PRF_SUSPEND_FOR_APPDOMAIN_SHUTDOWN", 3},
    {3, "COR_PRF_SUSPEND_FOR_CODE_PITCHING", 4},
    {4, "COR_PRF_SUSPEND_FOR_SHUTDOWN", 5},
    {6, "COR_PRF_SUSPEND_FOR_INPROC_DEBUGGER", 6},
    {7, "COR_PRF_SUSPEND_FOR_GC_PREP", 7},
};

const Reason* find(int32_t suspendReason) {
    for (const Reason& reason : REASONS) {
        if (reason.runtime == suspendReason) return &reason;
    }
    return nullptr;
}

}  // namespace

int32_t gcReasonOf(int32_t suspendReason) {
    const Reason* reason = find(suspendReason);
    return reason != nullptr ? reason->gc : 0;
}

const char* suspendReasonName(int32_t suspendReason) {
    const Reason* reason = find(suspendReason);
    return reason != nullptr ? reason->name : nullptr;
}

}  // namespace technology::dotnet::runtime
