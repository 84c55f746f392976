// The mainframe transports that never run here (data space, memory object) and the
// registration array's search.
#include <gtest/gtest.h>

#include "support/base/LogCapture.h"
#include "technology/zagent/model/OsrConnection.h"
#include "technology/zagent/model/RegistrationArray.h"

namespace {

TEST(TransportTest, RegistrationArrayFind) {
    // A row with code 0 ends the table, so this array loads as empty. Looking up 0 must still give
    // null: the end row is a marker and never an entry.
    const zagent::model::RegistrationArray::Row empty[] = {{0, nullptr}};
    zagent::model::RegistrationArray none;
    none.load(empty);
    EXPECT_EQ(none.find(0), nullptr);

    const zagent::model::RegistrationArray::Row one[] = {{7, "seven"}, {0, nullptr}};
    zagent::model::RegistrationArray single;
    single.load(one);
    ASSERT_NE(single.find(7), nullptr);
    EXPECT_STREQ(single.find(7)->text, "seven");
    EXPECT_EQ(single.find(7)->field, 0u);

    const zagent::model::RegistrationArray::Row rows[] = {{1, "a"}, {3, "b"}, {5, "c"}, {8, "d"}, {13, "e"}, {0, nullptr}};
    zagent::model::RegistrationArray masked(0x100);
    masked.load(rows);
    // The mask is part of the stored key: row code 5 is found under 0x105, and a look-up with the
    // bare 5 finds nothing.
    for (const zagent::model::RegistrationArray::Row* row = rows; row->code != 0; ++row) {
        ASSERT_NE(masked.find(row->code | 0x100), nullptr) << row->code;
        EXPECT_STREQ(masked.find(row->code | 0x100)->text, row->text);
        EXPECT_EQ(masked.find(row->code), nullptr) << "the key carries the mask";
    }
    // The absent keys probe the edges of the search: 0x100 is the mask with the end row's code 0,
    // 0x102 falls between 0x101 and 0x103, 0x10E is one past the last key 0x10D, and 0x200 is far
    // beyond it.
    for (uint32_t absent : {0x100u, 0x102u, 0x10Eu, 0x200u}) EXPECT_EQ(masked.find(absent), nullptr) << absent;
}

TEST(TransportTest, DataSpaceConnectionNeverCarriesData) {
    testsupport::LogCapture log;
    zagent::model::DataSpaceConnection connection(log.get(), 1024, 3);
    EXPECT_FALSE(connection.isConnected());
    EXPECT_EQ(connection.getOption(), 3);
    char buffer[8];
    apr_size_t n = sizeof buffer;
    EXPECT_EQ(connection.receiveFrom(buffer, &n), -1);
    EXPECT_TRUE(log.contains("Attempting to recvfrom the data space, and it is not currently running."));
    EXPECT_EQ(connection.sendTo(buffer, &n), -1);
    EXPECT_EQ(connection.sendExactOnce(buffer, &n), -1);
    // Closing a connection that never connected must leave it in the same state.
    connection.close();
    EXPECT_FALSE(connection.isConnected());
}

TEST(TransportTest, MainframeOnlyTransportsNeverRun) {
    testsupport::LogCapture log;
    char bytes[4];
    apr_size_t n = sizeof bytes;

    zagent::model::DataSpaceConnection dataSpace(log.get(), 64);
    EXPECT_EQ(dataSpace.receiveFrom(bytes, &n), -1);
    EXPECT_TRUE(log.hasLineEndingWith("Attempting to recvfrom the data space, and it is not currently running."));
    EXPECT_FALSE(dataSpace.isConnected());

    zagent::model::MemoryObjectConnection memoryObject(log.get(), 64, 0x4000);
    // The result of start does not tell whether the transport can be used: it is true here
    // although nothing is connected. A caller has to ask isConnected, or it meets the -1 of each
    // transfer below.
    EXPECT_TRUE(memoryObject.start());
    EXPECT_TRUE(log.hasLineEndingWith("Memory Object Connection is not supported for non-zOS platforms."));
    EXPECT_FALSE(memoryObject.isConnected());
    EXPECT_EQ(memoryObject.getHandle(), -1);
    EXPECT_EQ(memoryObject.receiveFrom(bytes, &n), -1);
    EXPECT_TRUE(log.hasLineEndingWith("Attempting to wait from the memory object connection, and it is not currently running."));
    EXPECT_EQ(memoryObject.sendTo("x", &n), -1);
}

}  // namespace
