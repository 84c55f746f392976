// The filter chain of one response: a singly linked list of stages, owned here, run from the head.
// New stages go to the tail; the stages are deleted from the head.
//
// Threads: the one server thread that handles the request.
#pragma once

#include <memory>

#include "technology/webserver/filter/DataStreamFilter.h"
#include "util/String.h"

namespace technology::ws::filter {

class FilterChain {
public:
    FilterChain() = default;
    ~FilterChain() { clear(); }
    FilterChain(const FilterChain&) = delete;
    FilterChain& operator=(const FilterChain&) = delete;

    // Appends stage at the tail and takes it over.
    void append(std::unique_ptr<DataStreamFilter> stage);
    // Deletes every stage from the head.
    void clear();
    DataStreamFilter* head() const { return head_; }
    bool isEmpty() const { return head_ == nullptr; }
    // The stages' describe texts in chain order, joined by "-".
    util::String describe() const;

private:
    DataStreamFilter* head_ = nullptr;
};

}  // namespace technology::ws::filter
