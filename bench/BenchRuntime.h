// What the benchmark programs that link the areas share: the portable runtime started for the
// whole program, and wall-clock seconds.
#pragma once

#include <apr_general.h>

#include <chrono>
#include <stdexcept>

namespace bench {

struct AprRuntime {
    AprRuntime() {
        if (apr_initialize() != APR_SUCCESS) throw std::runtime_error("apr_initialize failed");
    }
    ~AprRuntime() { apr_terminate(); }
};

inline const AprRuntime aprRuntime;

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
