// The sub-agent address spaces: context lookup with its cache, contexts given back and reused, the
// registered method names with the FETCH shortcut, and what the IMS regions add (expiry only with
// "autoimsdisable", the control region's application set, the application region's init and
// connection-pool data).
#include "technology/zagent/model/AbstractSubAgentAddressSpace.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "technology/zagent/context/CicsContext.h"
#include "technology/zagent/model/CicsAddressSpace.h"
#include "technology/zagent/model/ImsAddressSpace.h"
#include "technology/zagent/model/ModelTestHost.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"

namespace {

using zagent::model::AddressSpace;
using testsupport::ModelTestHost;

std::string ebcdic(const std::string& text) { return zagent::protocol::osr::StringConv::toEbcdic(text); }

TEST(SubAgentAddressSpaceTest, ContextLookupCreatesCachesAndFinds) {
    ModelTestHost host;
    host.switches["testdliagg"] = true;
    zagent::model::ImsConnectAddressSpace space(&host, 8);
    space.setDb2RollupEnabled(true);
    EXPECT_EQ(space.getContext(0, 3), nullptr);

    zagent::context::CicsContext* first = space.getContext(0x11, 41);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getExpectedSequenceNumber(), 42);
    EXPECT_EQ(first->getStartSequenceNumber(), 42);
    EXPECT_TRUE(first->isDb2Rollup());
    EXPECT_TRUE(first->isDliRollup());
    EXPECT_EQ(first->getPathId(), 0x11u);

    zagent::context::CicsContext* second = space.getContext(0x22, 0xFFFF);
    EXPECT_EQ(second->getExpectedSequenceNumber(), 0);
    host.clock += 1000;
    EXPECT_EQ(space.getContext(0x11, 0), first);
    EXPECT_EQ(first->getLastActivity(), host.clock);
    EXPECT_EQ(space.getContextCount(), 2u);

    space.releaseContext(first);
    EXPECT_EQ(space.getContextCount(), 1u);
    zagent::context::CicsContext* again = space.getContext(0x11, 5);
    EXPECT_EQ(again->getExpectedSequenceNumber(), 6);
}

// Many transactions at once, every other one ended: each live context is still found by its path
// id and by the slot a message names it by; an ended one's slot names nothing until a new
// transaction reuses it with the context kept as a spare.
TEST(SubAgentAddressSpaceTest, ContextsAreFoundByPathIdAndBySlotWhileOthersEnd) {
    using zagent::context::CicsContext;
    ModelTestHost host;
    zagent::model::CicsAddressSpace space(&host, 8);
    std::vector<CicsContext*> contexts;
    std::vector<uint32_t> slots;
    // Path ids that differ in their high bytes only, as a region's counters do.
    auto pathOf = [](size_t i) { return (static_cast<uint64_t>(i + 1) << 40) | 0x0000C1C2ULL; };
    for (size_t i = 0; i < 300; ++i) {
        contexts.push_back(space.getContext(pathOf(i), 1));
        ASSERT_NE(contexts.back(), nullptr);
        slots.push_back(space.contextSlotOf(contexts.back()));
        ASSERT_NE(slots.back(), 0u);
    }
    for (size_t i = 0; i < contexts.size(); i += 2) space.releaseContext(contexts[i]);
    EXPECT_EQ(space.getContextCount(), 150u);
    for (size_t i = 0; i < contexts.size(); ++i) {
        SCOPED_TRACE(i);
        if (i % 2 == 0) {
            EXPECT_EQ(space.contextAt(slots[i]), nullptr);
            continue;
        }
        EXPECT_EQ(space.contextAt(slots[i]), contexts[i]);
        EXPECT_EQ(space.getContext(pathOf(i), 1), contexts[i]);
        EXPECT_EQ(space.contextSlotOf(contexts[i]), slots[i]);
    }
    // The first ended ones stay as spares, the rest are deleted; the spare kept last serves first.
    const size_t lastSpare = 2 * (zagent::model::AbstractSubAgentAddressSpace::SPARE_CONTEXTS - 1);
    EXPECT_EQ(space.getSpareContextCount(), zagent::model::AbstractSubAgentAddressSpace::SPARE_CONTEXTS);
    CicsContext* reused = space.getContext(0x99, 1);
    EXPECT_EQ(reused, contexts[lastSpare]);
    EXPECT_EQ(space.contextSlotOf(reused), slots[lastSpare]);
    EXPECT_EQ(reused->getPathId(), 0x99u);
    zagent::protocol::osr::communication::PingMessage message;
    zagent::model::setSpaceOf(message, &space);
    zagent::model::setContextOf(message, &space, reused);
    EXPECT_EQ(zagent::model::contextOf(message), reused);
}


TEST(SubAgentAddressSpaceTest, FreedSlotsServeTheNextTransactionsWithoutGrowing) {
    using zagent::context::CicsContext;
    constexpr size_t SPARES = zagent::model::AbstractSubAgentAddressSpace::SPARE_CONTEXTS;
    ModelTestHost host;
    zagent::model::CicsAddressSpace space(&host, 8);
    // Each round opens more transactions than the last and ends them out of order: the spares
    // and the slots whose contexts were deleted are both taken again, one context to a slot.
    for (size_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const size_t count = 2 * SPARES + round;
        std::vector<CicsContext*> open;
        std::vector<uint32_t> slots;
        for (size_t i = 0; i < count; ++i) {
            open.push_back(space.getContext((round << 32) | (i + 1), 1));
            ASSERT_NE(open.back(), nullptr);
            slots.push_back(space.contextSlotOf(open.back()));
            EXPECT_GE(slots.back(), 1u);
            EXPECT_LE(slots.back(), count) << "a freed slot was lost, the table grew";
        }
        for (size_t i = 0; i < count; ++i) {
            for (size_t j = i + 1; j < count; ++j) {
                EXPECT_NE(open[i], open[j]);
                EXPECT_NE(slots[i], slots[j]);
            }
            EXPECT_EQ(space.contextAt(slots[i]), open[i]);
        }
        EXPECT_EQ(space.getSpareContextCount(), 0u);
        for (size_t i = 1; i < count; i += 2) space.releaseContext(open[i]);
        for (size_t i = 0; i < count; i += 2) space.releaseContext(open[i]);
        EXPECT_EQ(space.getContextCount(), 0u);
        EXPECT_EQ(space.getSpareContextCount(), SPARES);
    }
}
TEST(SubAgentAddressSpaceTest, AContextGivenBackIsReusedAsANewOneAndTheSparesGoWithTheAddressSpace) {
    using zagent::context::CicsContext;
    ModelTestHost host;
    auto space = std::make_unique<zagent::model::CicsAddressSpace>(&host, 8);
    CicsContext* first = space->getContext(0x11, 41);
    ASSERT_NE(first, nullptr);
    // A transaction that left state behind: a transaction id, a sensor, open methods, corruption,
    // the number its last end path left.
    const std::string tranId = ebcdic("PAY1");
    first->setTransactionId(tranId.data(), 4, 1047);
    first->setSensorId(7);
    first->setCorrupt(true);
    first->setPreviousSequenceNumber(44);
    for (int32_t id = 1; id <= 3; ++id) {
        CicsContext::MethodEntry* entry = first->takeMethodEntry();
        entry->methodId = id;
        entry->serial = 10 * id;
        first->pushMethod(entry);
    }
    space->releaseContext(first);
    EXPECT_EQ(space->getContextCount(), 0u);
    EXPECT_EQ(space->getSpareContextCount(), 1u);

    space->setDb2RollupEnabled(true);
    host.clock += 5000;
    CicsContext* reused = space->getContext(0x22, 9);
    ASSERT_EQ(reused, first) << "the spare is taken before a new context is made";
    EXPECT_EQ(space->getSpareContextCount(), 0u);
    EXPECT_EQ(reused->getPathId(), 0x22u);
    EXPECT_EQ(reused->getExpectedSequenceNumber(), 10);
    EXPECT_EQ(reused->getStartSequenceNumber(), 10);
    EXPECT_EQ(reused->getMethodDepth(), 0u);
    EXPECT_EQ(reused->getCurrentMethodEntry(), nullptr);
    EXPECT_FALSE(reused->isCorrupt());
    EXPECT_EQ(reused->getSensorId(), 3);
    EXPECT_EQ(std::string(reused->getTransactionIdBytes(), reused->getTransactionIdLength()), "CICS");
    EXPECT_TRUE(reused->isDb2Rollup()) << "the switches of the address space as it is now";
    EXPECT_EQ(reused->getLastActivity(), host.clock);
    EXPECT_EQ(reused->getPreviousSequenceNumber(), 0);
    CicsContext::MethodEntry* entry = reused->takeMethodEntry();
    EXPECT_EQ(entry->methodId, -1) << "a kept method entry comes back cleared";
    EXPECT_EQ(entry->serial, 0);
    EXPECT_EQ(entry->db2, nullptr);
    reused->pushMethod(entry);

    // At most SPARE_CONTEXTS are kept however many transactions end at once.
    std::vector<CicsContext*> open;
    for (uint64_t path = 0x100; path < 0x100 + 2 * zagent::model::AbstractSubAgentAddressSpace::SPARE_CONTEXTS; ++path) {
        open.push_back(space->getContext(path, 0));
    }
    for (CicsContext* context : open) space->releaseContext(context);
    EXPECT_EQ(space->getSpareContextCount(), zagent::model::AbstractSubAgentAddressSpace::SPARE_CONTEXTS);

    // Once the address space ends no spare outlives it (the sanitizer build sees a leak or a later use).
    space->cleanUp();
    EXPECT_EQ(space->getSpareContextCount(), 0u);
    EXPECT_EQ(space->getContextCount(), 0u);
    space.reset();
}

TEST(SubAgentAddressSpaceTest, RegisteredNamesAndTheFetchShortcut) {
    ModelTestHost host;
    zagent::model::CicsAddressSpace space(&host, 8);
    const std::string fetch = ebcdic("FETCH");
    const std::string program = ebcdic("PAYROLL");
    space.registerTransformation(fetch.data(), 5, 1047, 300, 0xC4000004);
    space.registerTransformation(program.data(), 7, 1047, 301, 17);
    space.registerTransformation(program.data(), 7, 1047, 302, 17);  // replaces the earlier entry
    EXPECT_EQ(space.getMethodName(0xC4000004), "FETCH");
    EXPECT_EQ(space.findRegisteredMethod(0xC4000004), 300);
    EXPECT_EQ(space.getMethodName(17), "PAYROLL");
    EXPECT_EQ(space.findRegisteredMethod(17), 302);
    EXPECT_EQ(space.getMethodName(18), "");
    EXPECT_EQ(space.findRegisteredMethod(18), 0);

    const std::string enter = ebcdic("CUSTOMER");
    const std::string copy = enter;  // another buffer with the same bytes
    EXPECT_EQ(space.registerMethod(enter.data(), 8, 1047), 0);
    EXPECT_TRUE(space.registerMethodIfAbsent(enter.data(), 8, 1047, 400));
    EXPECT_FALSE(space.registerMethodIfAbsent(copy.data(), 8, 1047, 401));
    EXPECT_EQ(space.registerMethod(copy.data(), 8, 1047), 400);
    EXPECT_EQ(space.registerMethod(copy.data(), 8, 37), 0);
    EXPECT_EQ(space.getExitMethodName(400), "CUSTOMER");
    EXPECT_EQ(space.getExitMethodName(302), "PAYROLL");
    EXPECT_EQ(space.getExitMethodName(999), "");
}


// The last name found answers the next look-up without the maps: short names (compared with the
// copy kept beside the id) and longer ones that share their first bytes must each keep their own
// id, whichever was looked up before.
TEST(SubAgentAddressSpaceTest, TheLastNameFoundAnswersOnlyForItself) {
    ModelTestHost host;
    zagent::model::CicsAddressSpace space(&host, 8);
    const struct {
        const char* name;
        int32_t id;
    } names[] = {{"PAYROLL", 501}, {"PAYROLL1", 502}, {"PAYROLL12", 503}, {"PAYROLL1234567", 504}, {"PAYROLL2", 505}};
    for (const auto& entry : names) {
        const std::string bytes = ebcdic(entry.name);
        ASSERT_TRUE(space.registerMethodIfAbsent(bytes.data(), static_cast<uint32_t>(bytes.size()), 1047, entry.id));
    }
    const char* order[] = {"PAYROLL1", "PAYROLL1", "PAYROLL12", "PAYROLL1", "PAYROLL",  "PAYROLL1234567",
                           "PAYROLL12", "PAYROLL2", "PAYROLL1", "PAYROLL9", "PAYROLL123", "PAYROLL12"};
    for (const char* name : order) {
        SCOPED_TRACE(name);
        int32_t expected = 0;
        for (const auto& entry : names) {
            if (std::string(entry.name) == name) expected = entry.id;
        }
        const std::string bytes = ebcdic(name);
        EXPECT_EQ(space.registerMethod(bytes.data(), static_cast<uint32_t>(bytes.size()), 1047), expected);
        // The same bytes in another character set are another name.
        EXPECT_EQ(space.registerMethod(bytes.data(), static_cast<uint32_t>(bytes.size()), 37), 0);
    }
}
TEST(SubAgentAddressSpaceTest, ImsRegionsExpireOnlyWithAutoImsDisable) {
    for (bool tracking : {true, false}) {
        SCOPED_TRACE(tracking);
        ModelTestHost host;
        host.switches["autoimsdisable"] = tracking;
        zagent::model::ImsDependentAddressSpace application(&host, 9);
        zagent::model::CicsAddressSpace region(&host, 10);
        const int64_t hour = 3600000000LL;
        EXPECT_FALSE(application.isExpired(host.clock + AddressSpace::TIMEOUT));
        EXPECT_EQ(application.isExpired(host.clock + AddressSpace::TIMEOUT + 1), tracking);
        EXPECT_EQ(application.isExpired(host.clock + hour), tracking);
        EXPECT_TRUE(region.isExpired(host.clock + hour));
    }
}

TEST(SubAgentAddressSpaceTest, ControlRegionTracksOnlyApplicationRegions) {
    ModelTestHost host;
    zagent::model::ImsControlAddressSpace control(&host, 20);
    zagent::model::ImsDependentAddressSpace application(&host, 21);
    zagent::model::ImsConnectAddressSpace connect(&host, 22);
    zagent::model::CicsAddressSpace region(&host, 23);
    control.subAgentRegistered(&connect);
    control.subAgentRegistered(&region);
    EXPECT_TRUE(control.getDependents().empty());
    control.subAgentRegistered(&application);
    EXPECT_EQ(control.getDependents(), AddressSpace::Dependents{&application});
    control.mergeDependents(nullptr);
    AddressSpace::Dependents mixed{&connect, &application};
    control.mergeDependents(&mixed);
    EXPECT_EQ(control.getDependents(), AddressSpace::Dependents{&application});
    control.subAgentUnregistered(&application);
    EXPECT_TRUE(control.getDependents().empty());
}

TEST(SubAgentAddressSpaceTest, ApplicationRegionInitAndConnectionPoolData) {
    ModelTestHost host;
    zagent::model::ImsDependentAddressSpace application(&host, 21);
    application.setCcsid(1047);
    const std::string sysId = ebcdic("IMSA");
    application.setSysId(sysId.data(), sysId.size());
    EXPECT_EQ(application.getConnectionPoolData(), sysId);
    EXPECT_EQ(application.getConnectionPoolCcsid(), 1047);
    application.setRegionId(77);
    std::unique_ptr<zagent::protocol::osr::communication::MutableInit63Message> init(application.createInitMessage());
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init->getRegionId(), 77);
    EXPECT_EQ(init->getSubsystem(), sysId);
}

}  // namespace
