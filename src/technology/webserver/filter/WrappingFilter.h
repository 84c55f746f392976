// The stage that puts its own wrapping fragment around the fragment it is given and passes that
// on to the next stage.
#pragma once

#include <memory>

#include "technology/webserver/filter/DataStreamFilter.h"
#include "technology/webserver/filter/WrappingFragment.h"

namespace technology::ws::filter {

class WrappingFilter : public DataStreamFilter {
public:
    explicit WrappingFilter(std::unique_ptr<WrappingFragment> fragment);
    ~WrappingFilter() override;

    // Without a next stage the pass ends at once with UNINTERESTING; otherwise the next stage's
    // status, or NEED_MORE_DATA while the own fragment needs more fragments.
    int32_t process(DataFragment* fragment) override;
    // The fragment's name.
    util::String describe() override;

    WrappingFragment* getFragment() const { return fragment_.get(); }

private:
    std::unique_ptr<WrappingFragment> fragment_;
};

}  // namespace technology::ws::filter
