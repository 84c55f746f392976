// A processor described by hand: CPUID leaves from a table, or a query that fails.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>

#include "platform/Cpuid.h"

namespace testsupport {

class FakeCpuid : public platform::Cpuid {
public:
    bool query(uint32_t leaf, uint32_t subLeaf, platform::CpuidRegisters& result) const override {
        (void)subLeaf;
        if (fails) return false;
        auto found = leaves.find(leaf);
        result = found != leaves.end() ? found->second : platform::CpuidRegisters();
        return true;
    }

    // Leaf 0 with the highest leaf and the twelve vendor bytes (EBX, EDX, ECX).
    FakeCpuid& vendor(const char* text, uint32_t highestLeaf) {
        platform::CpuidRegisters& r = leaves[0];
        r.eax = highestLeaf;
        std::memcpy(&r.ebx, text, 4);
        std::memcpy(&r.edx, text + 4, 4);
        std::memcpy(&r.ecx, text + 8, 4);
        return *this;
    }
    // Leaf 1 EAX from its fields.
    FakeCpuid& signature(uint32_t family, uint32_t model, uint32_t stepping, uint32_t extendedModel = 0,
                         uint32_t extendedFamily = 0) {
        leaves[1].eax = stepping | (model << 4) | (family << 8) | (extendedModel << 16) | (extendedFamily << 20);
        return *this;
    }
    FakeCpuid& leaf(uint32_t number, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
        leaves[number] = platform::CpuidRegisters{eax, ebx, ecx, edx};
        return *this;
    }

    static FakeCpuid invariantIntel() {
        FakeCpuid cpu;
        cpu.vendor("GenuineIntel", 0x16).signature(6, 0xE, 3, 9);  // model 0x9E
        return cpu;
    }
    static FakeCpuid variantIntel() {
        FakeCpuid cpu;
        cpu.vendor("GenuineIntel", 0x0A).signature(6, 0xD, 8);  // model 0x0D
        return cpu;
    }

    std::map<uint32_t, platform::CpuidRegisters> leaves;
    bool fails = false;
};

}  // namespace testsupport
