// The collector's change to one module's metadata, replayed record by record through the
// module's metadata-emit interfaces while the module loads. Every record names the token its row
// must get; a row that comes out with another token fails the delta. Method bodies are not
// emitted: they wait in the transformed-method map for their method's first compilation.
//
// The delta: a compressed record count, then the records, each a little-endian 32-bit token
// whose high byte is the kind, followed by the kind's fields. Every read is checked against the
// delta's length; a read past the end throws util::OutOfRangeException ("Out of range").
//
// Threads: the runtime thread that loads the module; one object per module load.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/Clr.h"

namespace util {
class Bin;
class Log;
}  // namespace util
namespace agent {
class BaseAgent;
}

namespace technology::dotnet::modules {

class TransformedMethodMap;

// A cursor over delta bytes.
class DeltaReader {
public:
    DeltaReader(const uint8_t* data, uint32_t length) : data_(data), length_(length) {}

    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    // The compressed unsigned integer: 1, 2 or 4 bytes by the first byte's high bits; a first
    // byte 111xxxxx gives 0 after two bytes.
    uint32_t compressed();
    // A compressed length and that many bytes, by pointer into the delta.
    struct Blob {
        const uint8_t* data;
        uint32_t length;
    };
    Blob blob();
    // A blob of UTF-16LE characters that holds a terminating 0 character; the characters up to it.
    std::u16string text();

    uint32_t position() const { return position_; }

private:
    void need(uint32_t count) const;

    const uint8_t* data_;
    uint32_t length_;
    uint32_t position_ = 0;
};

class MetadataDelta {
public:
    static constexpr const char* CORE_LIBRARY_MODULE = "qvagentcore.dll";
    // Longest agent library path a module reference is rewritten to, in UTF-16 units.
    static constexpr size_t MAX_AGENT_PATH_UNITS = 4096;

    // Takes ownership of delta. agent is not owned (its configuration and debug flags are used).
    MetadataDelta(agent::BaseAgent* agent, util::Bin* delta);
    ~MetadataDelta();
    MetadataDelta(const MetadataDelta&) = delete;
    MetadataDelta& operator=(const MetadataDelta&) = delete;

    // S_OK when every record was applied (or there is none), E_FAIL otherwise; records applied
    // before a failure stay. Throws util::OutOfRangeException for a delta that ends early.
    platform::host::clr::HRESULT apply(util::Log* log, platform::host::clr::ICorProfilerInfo* info,
                                       platform::host::clr::ModuleID moduleId, TransformedMethodMap* map);

private:
    class Replay;

    agent::BaseAgent* agent_;
    util::Bin* delta_;
};

}  // namespace technology::dotnet::modules
