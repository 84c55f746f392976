// ctest-labels: threads
// The library entry point's thread notifications: a thread that raised its attach is detached
// when it ends, once.
#include <gtest/gtest.h>

#include <qvdotnetagent.h>

#include <cstdint>
#include <thread>

#include "util/OSPerformanceMetrics.h"

namespace {

using util::OSPerformanceMetrics;

uint32_t counter() { return OSPerformanceMetrics::getProcessCounter(); }

TEST(EntryPointThreadsTest, AThreadThatAttachedIsDetachedOnceWhenItEnds) {
    // The main thread's attach keeps the counter above 0, so that a second detach would show.
    EXPECT_EQ(1, DllMain(nullptr, QV_DLL_THREAD_ATTACH, nullptr));
    const uint32_t base = counter();
    ASSERT_GE(base, 1u);

    uint32_t whileAttached = 0;
    std::thread endsAttached([&whileAttached] {
        DllMain(nullptr, QV_DLL_THREAD_ATTACH, nullptr);
        whileAttached = counter();
    });
    endsAttached.join();
    EXPECT_EQ(base + 1, whileAttached);
    EXPECT_EQ(base, counter()) << "the thread's end raised its detach";

    std::thread detachesItself([] {
        DllMain(nullptr, QV_DLL_THREAD_ATTACH, nullptr);
        DllMain(nullptr, QV_DLL_THREAD_DETACH, nullptr);
    });
    detachesItself.join();
    EXPECT_EQ(base, counter()) << "a thread detached already raises nothing when it ends";

    std::thread neverAttached([] {});
    neverAttached.join();
    EXPECT_EQ(base, counter());

    EXPECT_EQ(1, DllMain(nullptr, QV_DLL_THREAD_DETACH, nullptr));
    EXPECT_EQ(base - 1, counter());
}

}  // namespace
