/*
 * Starts APR once per process and keeps one root pool for its whole life; each InputPool is a
 * child of it, so destroying one frees only that input's memory.
 */
#include "support/FuzzRuntime.h"

#include <apr_general.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

apr_pool_t* rootPool() {
    static apr_pool_t* pool = [] {
        if (apr_initialize() != APR_SUCCESS) {
            std::fprintf(stderr, "apr_initialize failed\n");
            std::abort();
        }
        apr_pool_t* p = nullptr;
        if (apr_pool_create(&p, nullptr) != APR_SUCCESS) std::abort();
        return p;
    }();
    return pool;
}

InputPool::InputPool() {
    if (apr_pool_create(&pool_, rootPool()) != APR_SUCCESS) std::abort();
}

InputPool::~InputPool() { apr_pool_destroy(pool_); }

}  // namespace fuzz
