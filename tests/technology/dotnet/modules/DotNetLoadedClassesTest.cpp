// The .NET agent's small records: the loaded-classes table by module, the managed agent's callback
// sets and the application domains.
#include <gtest/gtest.h>

#include <string>

#include "technology/dotnet/managed/AgentCallbacks.h"
#include "technology/dotnet/runtime/AppDomainInfo.h"
#include "technology/dotnet/modules/DotNetLoadedClasses.h"
#include "technology/shared/ClassInfo.h"
#include "util/ArrayList.h"

namespace {

using technology::dotnet::managed::AgentCallbacks;
using technology::dotnet::runtime::AppDomainInfo;
using technology::dotnet::modules::DotNetLoadedClasses;
using technology::shared::ClassInfo;

// The upper halves of the two ids are equal and the lower ones are 5 and 6, which are the loader
// ids the tests look up.
constexpr uint64_t MODULE_A = 0x00007FF100000005ull;
constexpr uint64_t MODULE_B = 0x00007FF100000006ull;

// The value must be set before registration, because it is what places the class under its
// module's loader. The record is not deleted here; a result other than -1 means that the table
// took it.
void registerClass(DotNetLoadedClasses& table, const std::string& name, uint64_t module) {
    util::ArrayList<util::String> interfaces;
    auto* info = new ClassInfo(name.c_str(), nullptr, 0, "", interfaces, 0);
    info->setValue(DotNetLoadedClasses::loaderIdOf(module));
    ASSERT_NE(-1, table.registerClass(info));
}

// Three classes of module A and one of B make 4. Removing A must leave 1 and drop loader 5 as a
// whole, while loader 6 still finds its class. Removing B a second time shows that an unknown
// module is simply ignored.
TEST(DotNetLoadedClassesTest, RemovingAModuleDropsItsClassesOnly) {
    DotNetLoadedClasses table(nullptr);
    for (const char* name : {"Shop.Cart", "Shop.Order", "Shop.Item"}) registerClass(table, name, MODULE_A);
    registerClass(table, "Billing.Invoice", MODULE_B);
    ASSERT_EQ(4, table.getClassCount());
    EXPECT_EQ(5, DotNetLoadedClasses::loaderIdOf(MODULE_A));

    // A module whose records never arrived changes nothing.
    table.removeModule(0x00007FF100000007ull);
    EXPECT_EQ(4, table.getClassCount());

    table.removeModule(MODULE_A);
    EXPECT_EQ(1, table.getClassCount());
    EXPECT_EQ(nullptr, table.getClassLoader(5));
    ASSERT_NE(nullptr, table.getClassLoader(6));
    EXPECT_NE(nullptr, table.getClassLoader(6)->findClass("Billing.Invoice"));

    table.removeModule(MODULE_B);
    EXPECT_EQ(0, table.getClassCount());
    EXPECT_EQ(nullptr, table.getClassLoader(6));
    table.removeModule(MODULE_B);
    EXPECT_EQ(0, table.getClassCount());
}

// Neither function is called; the equality test needs only two different addresses.
void first() {}
void second() {}

TEST(AgentCallbacksTest, EqualityComparesTheSevenFunctionsNotTheId) {
    AgentCallbacks empty;
    EXPECT_EQ(-1, empty.id);
    for (AgentCallbacks::Function function : empty.callbacks) EXPECT_EQ(nullptr, function);

    AgentCallbacks registered;
    registered.id = 3;
    for (AgentCallbacks::Function& function : registered.callbacks) function = &first;
    AgentCallbacks copy(registered);
    EXPECT_EQ(3, copy.id);
    copy.id = 9;
    EXPECT_TRUE(copy == registered);
    // Changes one slot at a time, so a comparison that left out a slot would fail in exactly that
    // round, and the trace names it. The changed id of copy above must not matter.
    for (int32_t slot = 0; slot < AgentCallbacks::COUNT; ++slot) {
        SCOPED_TRACE("callback " + std::to_string(slot));
        AgentCallbacks other(registered);
        other.callbacks[slot] = &second;
        EXPECT_FALSE(other == registered);
        EXPECT_TRUE(other != registered);
    }
    EXPECT_FALSE(empty == registered);
}

TEST(AppDomainInfoTest, KeepsIdAndNames) {
    const AppDomainInfo domain(0x7FF100001234ull, "/LM/W3SVC/1/ROOT-1-1309", "_LM_W3SVC_1_ROOT-1-1309");
    AppDomainInfo copy(domain);
    EXPECT_EQ(0x7FF100001234ull, copy.getId());
    EXPECT_STREQ("/LM/W3SVC/1/ROOT-1-1309", copy.getName().c_str());
    EXPECT_STREQ("_LM_W3SVC_1_ROOT-1-1309", copy.getCounterName().c_str());
    // Null names are allowed and become empty strings, so c_str() can be used without a check.
    const AppDomainInfo unnamed(1, nullptr, nullptr);
    EXPECT_STREQ("", unnamed.getName().c_str());
    EXPECT_STREQ("", unnamed.getCounterName().c_str());
}

}  // namespace
