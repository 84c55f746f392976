/*
 * Brackets each pass with wrap and unwrap of the owned fragment, so the next stage reads the data
 * through that fragment and not directly.
 */
#include "technology/webserver/filter/WrappingFilter.h"

#include <utility>

namespace technology::ws::filter {

DataStreamFilter::~DataStreamFilter() {}

WrappingFilter::WrappingFilter(std::unique_ptr<WrappingFragment> fragment) : fragment_(std::move(fragment)) {}

WrappingFilter::~WrappingFilter() {}

int32_t WrappingFilter::process(DataFragment* fragment) {
    fragment_->wrap(fragment);
    if (next == nullptr) {
        fragment_->unwrap();
        return UNINTERESTING;
    }
    int32_t status = next->process(fragment_.get());
    // Asked before unwrap ends the pass; a true answer overrides the next stage's status.
    bool more = fragment_->needsMoreFragments();
    fragment_->unwrap();
    return more ? NEED_MORE_DATA : status;
}

util::String WrappingFilter::describe() { return util::String(fragment_->getName()); }

}  // namespace technology::ws::filter
