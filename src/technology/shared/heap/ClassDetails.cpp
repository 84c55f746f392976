/*
 * Keeps a class name as a pool copy, so the caller's text may change afterwards.
 */
#include "technology/shared/heap/ClassDetails.h"

#include <apr_strings.h>

namespace technology {
namespace shared {
namespace heap {

void ClassDetails::setName(const char* text, apr_pool_t* pool) {
    // A null pool also clears the name. A replaced copy stays in its pool until that pool is
    // cleared or destroyed.
    name_ = (text == nullptr || pool == nullptr) ? nullptr : apr_pstrdup(pool, text);
}

}  // namespace heap
}  // namespace shared
}  // namespace technology
