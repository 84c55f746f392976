// The processor's identification and counter instructions: CPUID, RDTSC and RDPMC.
#pragma once

#include <cstdint>

namespace platform {

struct CpuidRegisters {
    uint32_t eax = 0;
    uint32_t ebx = 0;
    uint32_t ecx = 0;
    uint32_t edx = 0;
};

// CPUID through a virtual call so that a test double can describe another processor or fail.
// Thread-safe.
class Cpuid {
public:
    virtual ~Cpuid() = default;

    // The instance over the executing processor.
    static const Cpuid& system();

    // Executes leaf with sub-leaf; false when the processor has no CPUID instruction (or, in a
    // double, when the query is made to fail).
    virtual bool query(uint32_t leaf, uint32_t subLeaf, CpuidRegisters& result) const;
};

// The processor's time-stamp counter (RDTSC); 0 on processors without one.
uint64_t readTimestampCounter();

// RDPMC of counter. A user process may only execute it where the kernel allows user-mode counter
// reads and the counter number is valid; an invalid read raises a fault that ends the process.
// No such guarantee can be given here, so this answers false and never executes the instruction.
bool readPerformanceCounter(uint32_t counter, uint64_t& value);

}  // namespace platform
