// The suspension filter of dumps, the thread-dump state of a JVMPI status and the sample state
// with its interrupted bit.
#include "technology/java/jvmpi/thread/JvmpiThreadStates.h"

#include <gtest/gtest.h>

namespace {

namespace jt = technology::java::jvmpi::thread;

// Without the flag nothing is suspended. With it, two kinds of thread in the group "system" are
// spared: names starting with "GC Helper", and the exact name "DG event write thread". A null name
// or group matches neither exemption, so the thread is suspended.
TEST(JvmpiThreadStates, SuspensionFilter) {
    struct Case {
        bool suspend;
        const char* name;
        const char* group;
        bool suspended;
    };
    const Case cases[] = {
        {false, "main", "main", false},
        {false, "GC Helper 1", "system", false},
        {true, "main", "main", true},
        {true, "Reference Handler", "system", true},
        {true, "GC Helper", "system", false},
        {true, "GC Helper thread 3", "system", false},
        {true, "GC Helpe", "system", true},
        {true, "GC Helper 1", "main", true},  // the name protects only in the "system" group
        {true, "DG event write thread", "system", false},
        {true, "DG event write thread 2", "system", true},
        {true, "DG event write thread", "main", true},
        {true, "GC Helper 1", "systemx", true},
        {true, nullptr, "system", true},
        {true, "GC Helper 1", nullptr, true},
    };
    for (const Case& c : cases) {
        // Null texts are replaced before streaming, since writing a null char pointer to a stream
        // is undefined.
        EXPECT_EQ(c.suspended, jt::suspensionFilter(c.suspend, c.name, c.group))
            << (c.name ? c.name : "(null)") << " in " << (c.group ? c.group : "(null)") << " suspend " << c.suspend;
    }
}

// The bits 0x8000 and 0x4000 are cleared first, then 1, 2 and 3 become 2, 3 and 4, and 0 stays 0.
// So 0xC002 leaves 2 and gives 3, while 0x10001 keeps a foreign bit and gives 255, the value for
// unknown statuses.
TEST(JvmpiThreadStates, DumpStateClearsTheSuspendedAndInterruptedBits) {
    struct Case {
        int32_t status;
        int32_t state;
    };
    const Case cases[] = {
        {0, 0},      {1, 2},      {2, 3},      {3, 4},      {4, 255},    {-1, 255},
        {0x8001, 2}, {0x4001, 2}, {0xC002, 3}, {0x8003, 4}, {0x8000, 0}, {0x10001, 255},
    };
    for (const Case& c : cases) EXPECT_EQ(c.state, jt::dumpStateOf(c.status)) << std::hex << c.status;
}

// The base state is 3 for status 2, 1 for status 3 and 0 otherwise; bit 0x4000 adds 64 and bit
// 0x8000 is ignored. So 0xC002 gives 3 + 64 = 67. Unlike the dump state, an unknown status such as
// 7 gives 0.
TEST(JvmpiThreadStates, SampleStateWithTheInterruptedBit) {
    struct Case {
        int32_t status;
        int32_t state;
    };
    const Case cases[] = {
        {1, 0},
        {2, 3},
        {3, 1},
        {0, 0},
        {7, 0},
        {0x4001, 64},
        {0x4002, 67},
        {0x4003, 65},
        {0x4000, 64},
        // The sampler suspends the thread before it reads the status.
        {0x8002, 3},
        {0x8003, 1},
        {0xC002, 67},
        {0x8001, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.state, jt::sampleStateOf(c.status)) << std::hex << c.status;
}

}  // namespace
