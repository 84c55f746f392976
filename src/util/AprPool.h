// Named memory pools of the portable runtime. Every long-lived object owns one.
#pragma once

#include <apr_pools.h>

#include "util/String.h"

namespace util {

class AprPool {
public:
    // A child of parent, or a root pool when parent is null. Throws BadAllocation (a
    // std::bad_alloc, "bad allocation") on failure.
    AprPool(apr_pool_t* parent, const char* name);
    AprPool(AprPool* parent, const char* name);
    virtual ~AprPool();

    AprPool(const AprPool&) = delete;
    AprPool& operator=(const AprPool&) = delete;

    apr_pool_t* getPool() const { return pool_; }
    operator apr_pool_t*() const { return pool_; }
    const String& getName() const { return name_; }

private:
    apr_pool_t* pool_ = nullptr;
    String name_;
};

// apr_pool_create_ex; without an abort function, checkPoolAllocation becomes the pool's.
apr_status_t createPool(apr_pool_t** result, apr_pool_t* parent, apr_abortfunc_t abortFunction,
                        apr_allocator_t* allocator);

// Out of memory (status 12) throws BadAllocation; any other status is returned.
int checkPoolAllocation(int status);

}  // namespace util
