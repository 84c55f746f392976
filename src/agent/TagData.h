// Per-path data that a trace tag keeps for its technology (the native kit's captured values).
#pragma once

namespace agent {

// Owned by the trace tag that holds it: reset with the tag, deleted with it.
class TagData {
public:
    // Back to the state of a new path.
    virtual void reset() = 0;
    virtual ~TagData() = default;
};

// Creates the tag data of new per-thread tags; the caller owns what create returns.
class TagDataFactory {
public:
    virtual TagData* create() = 0;
    virtual ~TagDataFactory() = default;
};

}  // namespace agent
