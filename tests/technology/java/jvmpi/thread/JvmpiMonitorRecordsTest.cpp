// Monitor-dump records parsed from byte fixtures: Java monitors kept, raw monitors skipped, and
// malformed blocks (counts past the end, cut records, unknown types) stopping the walk with a
// reason and without reading past the bytes.
#include "technology/java/jvmpi/thread/JvmpiMonitorRecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/java/JvmpiRecordBytes.h"

namespace {

using technology::java::jvmpi::thread::MonitorDumpRecords;
using technology::java::jvmpi::thread::parseMonitorDump;

using Bytes = testsupport::JvmpiRecordBytes;

// Turns an id written into a fixture into the pointer form the parsed records hold, for comparison
// alone; the addresses point at nothing and must not be dereferenced.
void* env(uint64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

// Parses from an exactly sized heap copy, so that AddressSanitizer sees any read past the end.
MonitorDumpRecords parseExact(const std::string& bytes, size_t length) {
    std::unique_ptr<char[]> copy(new char[length == 0 ? 1 : length]);
    // Copies just the first length bytes, which is how a case cuts its record short; length must
    // therefore not exceed bytes.size().
    if (length > 0) std::memcpy(copy.get(), bytes.data(), length);
    return parseMonitorDump(copy.get(), length);
}

TEST(JvmpiMonitorRecords, JavaMonitorsKeptRawMonitorsSkipped) {
    Bytes b;
    // A Java record is type 1, object id, owner, u4 entry count and two lists; ids() writes a u4
    // count followed by that many ids.
    b.u1(1).id(0x1111).id(0xE1).u4(2).ids({0xE2, 0xE3}).ids({0xE4});
    // A raw record carries one id more than a Java one. It sits between two Java records, so
    // skipping it by a wrong length would spoil the record after it.
    b.u1(2).id(0xAAAA).id(0xBBBB).id(0xE5).u4(1).ids({0xE6}).ids({});
    // Owner id 0 must come back as nullptr, and an empty waiter list must not swallow the notify
    // list that follows.
    b.u1(1).id(0x2222).id(0).u4(0).ids({}).ids({0xE7, 0xE8});
    const MonitorDumpRecords parsed = parseExact(b.bytes(), b.size());
    EXPECT_EQ("", parsed.error);
    ASSERT_EQ(2u, parsed.monitors.size());
    EXPECT_EQ(0x1111u, parsed.monitors[0].objectId);
    EXPECT_EQ(env(0xE1), parsed.monitors[0].owner);
    EXPECT_EQ(2u, parsed.monitors[0].entryCount);
    EXPECT_EQ((std::vector<void*>{env(0xE2), env(0xE3)}), parsed.monitors[0].waiters);
    EXPECT_EQ((std::vector<void*>{env(0xE4)}), parsed.monitors[0].notifyWaiters);
    EXPECT_EQ(0x2222u, parsed.monitors[1].objectId);
    EXPECT_EQ(nullptr, parsed.monitors[1].owner);
    EXPECT_TRUE(parsed.monitors[1].waiters.empty());
    EXPECT_EQ((std::vector<void*>{env(0xE7), env(0xE8)}), parsed.monitors[1].notifyWaiters);
}

TEST(JvmpiMonitorRecords, MalformedBlocksStopWithAReason) {
    Bytes good;
    // Precedes each malformed tail, to show that an error keeps the monitors parsed before it.
    good.u1(1).id(0x1111).id(0xE1).u4(1).ids({}).ids({});

    struct Case {
        const char* name;
        Bytes tail;
        size_t cut;  // bytes removed from the end
        const char* reason;
    };
    std::vector<Case> cases;
    // "exceed" is the reason for a list count larger than the bytes left, "offset" for a fixed
    // field that is cut. Here no id at all follows the count.
    cases.push_back({"waiter count past the end", Bytes().u1(1).id(2).id(3).u4(0).u4(0x7FFFFFFF), 0, "exceed"});
    cases.push_back({"huge notify count", Bytes().u1(1).id(2).id(3).u4(0).ids({}).u4(0xFFFFFFFF), 0, "exceed"});
    cases.push_back({"raw monitor list past the end", Bytes().u1(2).id(1).id(2).id(3).u4(0).u4(3).id(9), 0, "exceed"});
    cases.push_back({"cut in the object id", Bytes().u1(1).id(2), 3, "offset"});
    // The cut of 9 takes the 4 bytes of the notify count and 5 of the waiter ids, so the waiter
    // count 2 promises more than is left.
    cases.push_back({"cut in a waiter", Bytes().u1(1).id(2).id(3).u4(0).ids({7, 8}).ids({}), 9, "exceed"});
    // Two of the four count bytes remain, so the count itself cannot be read and the reason is
    // "offset", not "exceed".
    cases.push_back({"cut in the notify count", Bytes().u1(1).id(2).id(3).u4(0).ids({7}).ids({}), 2, "offset"});
    cases.push_back({"unknown type", Bytes().u1(9).id(1), 0, "unknown monitor record type 9 at offset"});
    for (Case& c : cases) {
        const std::string bytes = good.bytes() + c.tail.bytes();
        const MonitorDumpRecords parsed = parseExact(bytes, bytes.size() - c.cut);
        EXPECT_NE(std::string::npos, parsed.error.find(c.reason)) << c.name << ": " << parsed.error;
        // Exactly one monitor also means that the bad record leaves no half-filled entry behind.
        ASSERT_EQ(1u, parsed.monitors.size()) << c.name << ": the record before the bad one is kept";
        EXPECT_EQ(0x1111u, parsed.monitors[0].objectId) << c.name;
    }

    // No bytes at all is a valid dump of no monitors, not an error.
    const MonitorDumpRecords empty = parseExact({}, 0);
    EXPECT_EQ("", empty.error);
    EXPECT_TRUE(empty.monitors.empty());
    // A null block yields no monitors even though the length claims 100 bytes.
    EXPECT_TRUE(parseMonitorDump(nullptr, 100).monitors.empty());
}

}  // namespace
