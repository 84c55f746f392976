/*
 * Names a run state by indexing a table in enum order, so names and enum values must change
 * together; other numbers are formatted.
 */
#include "util/ProcessState.h"

namespace util {

String ProcessState::toString(int32_t state) {
    static const char* const names[] = {"Unknown", "Idle",    "Running", "Sleeping",
                                        "Wait",    "Stopped", "Zombied", "Terminated"};
    if (state >= UNKNOWN && state <= TERMINATED) return String(names[state]);
    String text;
    text.format("util::ProcessState::Enum(%d)", state);
    return text;
}

}  // namespace util
