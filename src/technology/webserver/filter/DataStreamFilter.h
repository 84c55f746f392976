// One stage of a request's response filter chain; the chain is run once for every response
// fragment, from its first stage, and each stage may hand the next one a fragment of its own that
// wraps the given one.
//
// Ownership: next is not owned by the stage; the chain's owner deletes the stages (FilterChain).
#pragma once

#include <cstdint>

#include "technology/webserver/filter/DataFragment.h"
#include "util/String.h"

namespace technology::ws::filter {

// The bytes a stage reads from a fragment at a time.
constexpr int64_t READ_CHUNK = 1024;

class DataStreamFilter {
public:
    // Statuses of process.
    static constexpr int32_t NEED_MORE_DATA = 1;  // call the chain again with the next fragment
    static constexpr int32_t INJECTED = 2;
    static constexpr int32_t UNINTERESTING = 3;  // no further stage, or the injector gave up

    virtual int32_t process(DataFragment* fragment) = 0;
    virtual ~DataStreamFilter();
    // Short description for the chain's debug line.
    virtual util::String describe() = 0;

    DataStreamFilter* next = nullptr;
};

}  // namespace technology::ws::filter
