// A table from a status number to its text, kept in its own pool.
#pragma once

#include <apr_hash.h>

#include <cstdint>

#include "util/AprPool.h"

namespace util {

// Not locked: fill it before other threads read it (the connection fills its table at
// construction and only reads it afterwards).
class ErrorMapping {
public:
    ErrorMapping();
    virtual ~ErrorMapping() = default;

    ErrorMapping(const ErrorMapping&) = delete;
    ErrorMapping& operator=(const ErrorMapping&) = delete;

    // Copies status and text into the pool. False, changing nothing, when the status is present
    // already or the text is null.
    bool add(int32_t status, const char* text);
    // The text for the status, or null.
    const char* getMessage(int32_t status) const;

private:
    AprPool pool_;
    apr_hash_t* table_;
};

}  // namespace util
