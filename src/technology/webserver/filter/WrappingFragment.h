// A fragment that wraps the fragment of one pass (wrap ... unwrap) and shows it, changed, to the
// later stages of the chain.
#pragma once

#include "technology/webserver/filter/DataFragment.h"

namespace technology::ws::filter {

class WrappingFragment : public DataFragment {
public:
    static constexpr int64_t DRAIN_BLOCK = 10240;

    // Begins a pass over inner, which must outlive the pass.
    virtual void wrap(DataFragment* inner) = 0;
    // Ends the pass: settles insertions and withheld data into the inner fragment and lets go of it.
    virtual void unwrap() = 0;
    // True when this stage must see the following fragments whatever the later stages answered.
    virtual bool needsMoreFragments() = 0;
    // Short name for the chain description.
    virtual const char* getName() const = 0;

protected:
    // Reads the rest of the pass through this fragment's own read and discards it.
    void drain();
};

}  // namespace technology::ws::filter
