/*
 * Ties runtime pools to C++ objects and turns failed allocations into BadAllocation.
 */
#include "util/AprPool.h"

#include <cerrno>

#include "util/Memory.h"

namespace util {

AprPool::AprPool(apr_pool_t* parent, const char* name) : name_(name != nullptr ? name : "") {
    if (apr_pool_create_ex(&pool_, parent, nullptr, nullptr) != APR_SUCCESS || pool_ == nullptr) {
        throw BadAllocation();
    }
}

AprPool::AprPool(AprPool* parent, const char* name)
    : AprPool(parent != nullptr ? parent->getPool() : nullptr, name) {}

// Destroying a pool also destroys its child pools, so an AprPool made from this one must be gone
// first, or its destructor would destroy its pool twice.
AprPool::~AprPool() { apr_pool_destroy(pool_); }

apr_status_t createPool(apr_pool_t** result, apr_pool_t* parent, apr_abortfunc_t abortFunction,
                        apr_allocator_t* allocator) {
    apr_status_t status = apr_pool_create_ex(result, parent, abortFunction, allocator);
    // Installed only once the pool exists, so a failed creation comes back as a status.
    if (status == APR_SUCCESS && abortFunction == nullptr) apr_pool_abort_set(checkPoolAllocation, *result);
    return status;
}

int checkPoolAllocation(int status) {
    if (status == ENOMEM) throw BadAllocation();
    return status;
}

}  // namespace util
