// The loaded-classes registry: registration per loader, the single and map forms of a loader,
// removals and their counts, iteration over empty loaders, deep copies for resending, and
// concurrent registration and copying.
// ctest-labels: threads
#include "technology/shared/LoadedClasses.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/agent/SharedChannelAgent.h"
#include "support/base/Eventually.h"
#include "technology/shared/ClassInfo.h"
#include "util/Bin.h"

namespace {

using technology::shared::ClassInfo;
using technology::shared::LoadedClasses;
using testsupport::SharedChannelAgent;

// A class of loader with a digest and byte code derived from its name.
ClassInfo* makeClass(const std::string& name, int32_t loader) {
    util::ArrayList<util::String> interfaces;
    interfaces.add("java/lang/Runnable");
    uint8_t digest[ClassInfo::DIGEST_SIZE] = {};
    for (size_t i = 0; i < name.size() && i < sizeof(digest); ++i) digest[i] = static_cast<uint8_t>(name[i]);
    ClassInfo* info = new ClassInfo(name.c_str(), digest, static_cast<int32_t>(name.size() * 10),
                                    (name + ".java").c_str(), interfaces, 0x21);
    info->setValue(loader);
    info->setBytecode(new util::Bin(name.data(), static_cast<uint32_t>(name.size())));
    return info;
}

// Every class the iterator returns, by name; nulls counts the null results.
std::multiset<std::string> iterateNames(LoadedClasses& registry, int* nulls = nullptr) {
    std::multiset<std::string> names;
    int empty = 0;
    auto it = LoadedClasses::Iterator::create(&registry);
    for (int guard = 0; it->hasNext() && guard < 10000; ++guard) {
        ClassInfo* info = it->next();
        if (info == nullptr) {
            ++empty;
        } else {
            names.insert(info->getName().c_str());
        }
    }
    if (nulls != nullptr) *nulls = empty;
    return names;
}

class LoadedClassesTest : public ::testing::Test {
protected:
    // Registers name for loader and expects it taken.
    void add(const std::string& name, int32_t loader) {
        ClassInfo* info = makeClass(name, loader);
        ASSERT_EQ(loader, registry.registerClass(info)) << name;
    }

    SharedChannelAgent agent;
    LoadedClasses registry{&agent};
    LoadedClasses::AutoLock hold{&registry};
};

// Classes are kept per loader: the same name may live in two loaders, but only once in each; a
// refused registration leaves the caller its ClassInfo and the counts unchanged.
TEST_F(LoadedClassesTest, RegistersOncePerLoader) {
    add("a/A", 1);
    add("a/B", 1);
    add("a/A", 2);
    ClassInfo* duplicate = makeClass("a/A", 1);
    EXPECT_EQ(-1, registry.registerClass(duplicate));
    delete duplicate;
    EXPECT_EQ(-1, registry.registerClass(nullptr));

    EXPECT_EQ(3, registry.getClassCount());
    EXPECT_EQ(3, registry.getCount());
    ASSERT_NE(nullptr, registry.getClassLoader(1));
    EXPECT_EQ(2, registry.getClassLoader(1)->getClassCount());
    EXPECT_EQ(1, registry.getClassLoader(2)->getClassCount());
    EXPECT_EQ(nullptr, registry.getClassLoader(3));
    EXPECT_NE(nullptr, registry.getClassLoader(2)->findClass("a/A"));
    EXPECT_EQ(nullptr, registry.getClassLoader(2)->findClass("a/B"));
    EXPECT_EQ(nullptr, registry.getClassLoader(2)->findClass("a/"));
    EXPECT_EQ((std::multiset<std::string>{"a/A", "a/A", "a/B"}), iterateNames(registry));
}

// A loader with one class has no map; the second class, or an iteration, switches it to the map
// form with every class kept.
TEST_F(LoadedClassesTest, SecondClassOrIterationSwitchesToTheMapForm) {
    add("one/Only", 1);
    add("two/First", 2);
    EXPECT_FALSE(registry.getClassLoader(1)->isMapForm());
    EXPECT_FALSE(registry.getClassLoader(2)->isMapForm());

    add("two/Second", 2);
    LoadedClasses::ClassLoader* two = registry.getClassLoader(2);
    EXPECT_TRUE(two->isMapForm());
    EXPECT_NE(nullptr, two->findClass("two/First"));
    EXPECT_NE(nullptr, two->findClass("two/Second"));

    LoadedClasses::ClassLoader* one = registry.getClassLoader(1);
    one->iterate();
    EXPECT_TRUE(one->isMapForm());
    EXPECT_EQ(1, one->getClassCount());
    EXPECT_NE(nullptr, one->findClass("one/Only"));
}

struct RemovalCase {
    const char* name;
    std::function<void(LoadedClasses&)> removal;
    int32_t classCount;
    std::multiset<std::string> remaining;
};

class LoadedClassesRemovalTest : public LoadedClassesTest, public ::testing::WithParamInterface<RemovalCase> {};

// Removals lower the class count by what they destroyed and never the registration count;
// iteration then returns exactly the remaining classes, also past emptied loaders.
TEST_P(LoadedClassesRemovalTest, CountsAndIterationFollowTheRemovals) {
    const RemovalCase& c = GetParam();
    add("m/X", 1);
    add("m/Y", 1);
    add("s/Z", 2);
    add("t/W", 3);
    c.removal(registry);
    EXPECT_EQ(c.classCount, registry.getClassCount());
    EXPECT_EQ(4, registry.getCount());
    EXPECT_EQ(c.remaining, iterateNames(registry));
}

INSTANTIATE_TEST_SUITE_P(
    Removals, LoadedClassesRemovalTest,
    ::testing::Values(
        RemovalCase{"OneClassOfAMap", [](LoadedClasses& r) { r.removeClass("m/X", 1); }, 3, {"m/Y", "s/Z", "t/W"}},
        RemovalCase{"WholeMapEmptied",
                    [](LoadedClasses& r) {
                        r.removeClass("m/X", 1);
                        r.removeClass("m/Y", 1);
                    },
                    2, {"s/Z", "t/W"}},
        RemovalCase{"SingleClass", [](LoadedClasses& r) { r.removeClass("s/Z", 2); }, 3, {"m/X", "m/Y", "t/W"}},
        RemovalCase{"EveryLoaderEmptiedButOne",
                    [](LoadedClasses& r) {
                        r.removeClass("m/X", 1);
                        r.removeClass("m/Y", 1);
                        r.removeClass("s/Z", 2);
                    },
                    1, {"t/W"}},
        RemovalCase{"UnknownNameOrLoader",
                    [](LoadedClasses& r) {
                        r.removeClass("m/Q", 1);
                        r.removeClass("m/X", 9);
                        r.removeClassLoader(9);
                    },
                    4, {"m/X", "m/Y", "s/Z", "t/W"}},
        RemovalCase{"MapLoader", [](LoadedClasses& r) { r.removeClassLoader(1); }, 2, {"s/Z", "t/W"}},
        RemovalCase{"SingleLoader", [](LoadedClasses& r) { r.removeClassLoader(2); }, 3, {"m/X", "m/Y", "t/W"}}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

TEST_F(LoadedClassesTest, RemovingALoaderIsLoggedAndClearingResetsBothCounts) {
    add("m/X", 1);
    add("s/Z", 7);
    registry.removeClassLoader(7);
    EXPECT_EQ(nullptr, registry.getClassLoader(7));
    EXPECT_EQ(1, agent.countLogLines("LoadedClasses::removeClassLoader() ... Removing ClassLoader with id 7"));

    registry.clearClassLoaders();
    EXPECT_EQ(0, registry.getClassCount());
    EXPECT_EQ(0, registry.getCount());
    EXPECT_EQ(nullptr, registry.getClassLoader(1));
    EXPECT_TRUE(iterateNames(registry).empty());
    add("m/X", 1);
    EXPECT_EQ(1, registry.getCount());
}

// The copy owns its classes: every field and the byte code survive the registry destroying
// the originals.
TEST_F(LoadedClassesTest, CopiesOutliveTheRegistry) {
    add("c/Copied", 4);
    add("c/Other", 4);
    add("c/Gone", 5);
    registry.removeClass("c/Gone", 5);
    LoadedClasses::Copy copy;
    registry.copyClasses(copy);
    registry.clearClassLoaders();

    EXPECT_EQ(3, copy.registrationCount);
    EXPECT_EQ(2, copy.classCount);
    ASSERT_EQ(2u, copy.classes.size());
    std::unique_ptr<ClassInfo> expected(makeClass("c/Copied", 4));
    const ClassInfo* found = nullptr;
    for (const auto& info : copy.classes) {
        if (info->getName().equals("c/Copied")) found = info.get();
    }
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(4, found->getValue());
    EXPECT_EQ(expected->getLength(), found->getLength());
    EXPECT_EQ(0, memcmp(expected->getBytes(), found->getBytes(), ClassInfo::DIGEST_SIZE));
    EXPECT_STREQ("c/Copied.java", found->getSourceName().c_str());
    ASSERT_EQ(1u, found->getInterfaces().size());
    EXPECT_STREQ("java/lang/Runnable", found->getInterfaces().get(0).c_str());
    EXPECT_EQ(0x21, found->getModifiers());
    ASSERT_NE(nullptr, found->getBytecode());
    EXPECT_EQ(std::string("c/Copied"), std::string(reinterpret_cast<const char*>(found->getBytecode()->getData()),
                                                   found->getBytecode()->getLength()));
}

// A registry whose count says more than its loaders hold.
class MiscountedClasses : public LoadedClasses {
public:
    using LoadedClasses::LoadedClasses;
    void overcount() { classCount_ += 5; }
};

// The iteration ends with the loaders even when the count disagrees with them, so that a
// resend never loops for ever; the copy holds what was found.
TEST(LoadedClassesIterationTest, EndsWithTheLoadersWhateverTheCount) {
    SharedChannelAgent agent;
    MiscountedClasses registry(&agent);
    LoadedClasses::AutoLock hold(&registry);
    ASSERT_EQ(2, registry.registerClass(makeClass("x/Real", 2)));
    registry.overcount();
    int calls = 0;
    auto it = LoadedClasses::Iterator::create(&registry);
    while (it->hasNext() && calls < 100) {
        it->next();
        ++calls;
    }
    EXPECT_LT(calls, 100);
    LoadedClasses::Copy copy;
    registry.copyClasses(copy);
    EXPECT_EQ(1u, copy.classes.size());
}

// Writers register and remove classes under the registry's lock while a reader copies the
// table: every copy is consistent (as many records as classes counted, no name twice in a
// loader) and the final table holds exactly what was registered and not removed. Halfway, each
// writer waits until the reader has taken copies since, so that copies of a table in the making
// are taken however the threads are scheduled.
TEST(LoadedClassesConcurrencyTest, CopiesStayConsistentWhileClassesArrive) {
    SharedChannelAgent agent;
    LoadedClasses registry(&agent);
    constexpr int kWriters = 4;
    constexpr int kClasses = 150;
    constexpr int kCopiesHalfway = 3;
    std::atomic<bool> done{false};
    std::atomic<int> inconsistent{0};
    std::atomic<int> copies{0};
    std::atomic<int> unmet{0};
    std::thread reader([&] {
        while (!done) {
            LoadedClasses::Copy copy;
            registry.copyClasses(copy);
            std::set<std::pair<int32_t, std::string>> seen;
            for (const auto& info : copy.classes) seen.insert({info->getValue(), info->getName().c_str()});
            if (static_cast<int32_t>(copy.classes.size()) != copy.classCount || seen.size() != copy.classes.size() ||
                copy.registrationCount < copy.classCount) {
                ++inconsistent;
            }
            ++copies;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kClasses; ++i) {
                if (i == kClasses / 2) {
                    const int from = copies.load();
                    if (!testsupport::eventually([&] { return copies.load() >= from + kCopiesHalfway; })) ++unmet;
                }
                const int32_t loader = w % 2;
                const std::string name = "w" + std::to_string(w) + "/C" + std::to_string(i);
                LoadedClasses::AutoLock hold(&registry);
                if (registry.registerClass(makeClass(name, loader)) != loader) continue;
                if (i % 3 == 0) registry.removeClass(name.c_str(), loader);
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    done = true;
    reader.join();
    EXPECT_EQ(0, unmet.load()) << "the reader took no copies while the writers waited halfway";
    EXPECT_GT(copies.load(), 0);
    EXPECT_EQ(0, inconsistent.load());
    LoadedClasses::AutoLock hold(&registry);
    EXPECT_EQ(kWriters * kClasses, registry.getCount());
    EXPECT_EQ(kWriters * (kClasses - kClasses / 3), registry.getClassCount());
    EXPECT_EQ(static_cast<size_t>(registry.getClassCount()), iterateNames(registry).size());
}

}  // namespace
