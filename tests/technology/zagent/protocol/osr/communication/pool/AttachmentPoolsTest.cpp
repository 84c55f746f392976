// The attachment pools: their sizes per node type, an attachment given back through its own
// release (found through the base class, as the transaction code does) exactly once, and a pool
// destroyed while some of its attachments are out.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "technology/zagent/protocol/osr/communication/pool/AttachmentPools.h"

namespace {

namespace pool = zagent::protocol::osr::communication::pool;

// The capacity and limit of a new pool of type P.
template <typename P, typename... Capacity>
std::pair<uint32_t, uint32_t> sizesOf(Capacity... capacity) {
    P made(nullptr, capacity...);
    return {made.capacity(), made.limit()};
}

TEST(AttachmentPoolsTest, CapacityAndLimitPerNodeType) {
    struct Case {
        const char* name;
        std::pair<uint32_t, uint32_t> made;
        std::pair<uint32_t, uint32_t> expected;
    };
    const std::vector<Case> cases = {
        {"messaging", sizesOf<pool::MessagingNodeAttachmentPool>(), {50, 128}},
        {"sql", sizesOf<pool::SqlNodeAttachmentPool>(), {50, 128}},
        {"static sql", sizesOf<pool::StaticSqlNodeAttachmentPool>(), {50, 128}},
        {"connection pool", sizesOf<pool::ConnectionPoolNodeAttachmentPool>(), {50, 128}},
        {"dl/i", sizesOf<pool::DLIDatabaseNodeAttachmentPool>(), {50, 128}},
        {"cics", sizesOf<pool::CicsTransactionNodeAttachmentPool>(), {400, 800}},
        {"ims", sizesOf<pool::ImsTransactionNodeAttachmentPool>(), {400, 800}},
        {"ims execution", sizesOf<pool::ImsTransactionExecutionNodeAttachmentPool>(), {400, 800}},
        {"0 as 1", sizesOf<pool::SqlNodeAttachmentPool>(0u), {1, 128}},
        {"200", sizesOf<pool::SqlNodeAttachmentPool>(200u), {200, 400}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.made, c.expected) << c.name;
}

TEST(AttachmentPoolsTest, AnAttachmentGoesBackToItsPoolOnceCleared) {
    pool::CicsTransactionNodeAttachmentPool cics(nullptr);
    pool::CicsTransactionNodeAttachmentPool other(nullptr);

    // An empty pool makes a new attachment, owned by the pool while it is out.
    auto* first = static_cast<pool::CicsTransactionNodePooledAttachment*>(cics.acquire());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getOwner(), &cics);
    EXPECT_EQ(cics.size(), 0u);
    first->setTaskId(77);
    first->setSystemId("CICA");

    EXPECT_FALSE(other.release(first)) << "a pool takes back only what it handed out";
    agent::Attachment* asTransactionSees = first;
    EXPECT_TRUE(asTransactionSees->release());
    EXPECT_EQ(cics.size(), 1u);
    EXPECT_EQ(first->getOwner(), nullptr);
    EXPECT_EQ(first->getTaskId(), 0u) << "cleared when given back";
    EXPECT_FALSE(asTransactionSees->release()) << "a second release must not put it on the stack twice";
    EXPECT_FALSE(cics.release(first));
    EXPECT_EQ(cics.size(), 1u);

    // The same object comes out again, cleared, owned again; then a second one is made.
    auto* again = static_cast<pool::CicsTransactionNodePooledAttachment*>(cics.acquire());
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->getOwner(), &cics);
    EXPECT_TRUE(again->getSystemId().empty());
    auto* second = static_cast<pool::CicsTransactionNodePooledAttachment*>(cics.acquire());
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->release());
    EXPECT_TRUE(again->release());
    EXPECT_EQ(cics.size(), 2u);

    pool::CicsTransactionNodePooledAttachment loose;
    EXPECT_FALSE(loose.release()) << "an attachment outside any pool";
    agent::Attachment* plain = &loose;
    EXPECT_FALSE(cics.release(plain));
}

TEST(AttachmentPoolsTest, DestroyingAPoolDeletesOnlyTheAttachmentsItHolds) {
    std::vector<agent::Attachment*> out;
    {
        pool::SqlNodeAttachmentPool sql(nullptr, 2);
        std::vector<agent::Attachment*> taken;
        for (int i = 0; i < 7; ++i) taken.push_back(sql.acquire());
        // Given back out of order: the first, the last and one in the middle stay out.
        for (int i : {3, 1, 5, 2}) EXPECT_TRUE(taken[i]->release());
        EXPECT_EQ(sql.size(), 4u);
        out = {taken[0], taken[4], taken[6]};
    }
    // Their pool is gone: they answer as attachments outside any pool, and their holder deletes them.
    for (agent::Attachment* attachment : out) {
        EXPECT_EQ(static_cast<pool::SQLNodePooledAttachment*>(attachment)->getOwner(), nullptr);
        EXPECT_FALSE(attachment->release());
        delete attachment;
    }
}

}  // namespace
