/*
 * Wraps the x86 instructions in functions that still build on other processors, where they answer
 * false or 0.
 */
#include "platform/Cpuid.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace platform {

const Cpuid& Cpuid::system() {
    static const Cpuid instance;
    return instance;
}

bool Cpuid::query(uint32_t leaf, uint32_t subLeaf, CpuidRegisters& result) const {
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // leaf is not compared with the highest one the processor supports; leaf 0 reports that in
    // eax, so a caller checks there first.
    __cpuid_count(leaf, subLeaf, eax, ebx, ecx, edx);
    result.eax = eax;
    result.ebx = ebx;
    result.ecx = ecx;
    result.edx = edx;
    return true;
#else
    (void)leaf;
    (void)subLeaf;
    (void)result;
    return false;
#endif
}

uint64_t readTimestampCounter() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return 0;
#endif
}

bool readPerformanceCounter(uint32_t counter, uint64_t& value) {
    (void)counter;
    (void)value;
    return false;
}

}  // namespace platform
