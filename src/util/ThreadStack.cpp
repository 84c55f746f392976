#include "util/ThreadStack.h"

namespace util {

apr_size_t getRequiredThreadStackSize() { return 1048576; }

apr_status_t applyThreadStackSize(apr_threadattr_t* /*attributes*/, apr_size_t /*size*/) {
    // No minimum stack size is known on this platform: threads keep the runtime's default.
    return APR_SUCCESS;
}

}  // namespace util
