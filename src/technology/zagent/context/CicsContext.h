// The transaction context of one path of a sub-agent address space: the chainlet the path became
// on the agent side, the stack of open method entries, the attachments and captured arguments
// waiting for the next event, the transaction id, the expected message sequence numbers, and the
// DB2 statements and DL/I calls rolled up into one aggregate per distinct call within the
// enclosing method.
//
// Threads: used only on the handler worker thread of its address space; takes no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/CapturedArgument.h"
#include "agent/Chainlet.h"
#include "agent/communication/event/SendArguments.h"
#include "technology/zagent/event/PooledAttachmentList.h"

namespace agent {
class SQLNodeAttachment;
}
namespace zagent::model {
class AddressSpace;
class AddressSpaceHost;
}
namespace zagent::protocol::osr::communication::pool {
class AbstractOSRAttachmentPool;
}

namespace zagent::context {

// The 17-character text of a path id: its eight bytes in memory order as upper-case hexadecimal
// digits, a point after the fourth byte.
std::string formatContextPath(uint64_t pathId);

// One distinct DB2 statement or DL/I call within one method entry.
struct DB2Aggregate {
    enum Block { ELAPSED, CPU, EXCEPTION_ELAPSED, EXCEPTION_CPU, BLOCKS };
    static constexpr int EXTRA_ENTRIES = 2;
    struct Statistics {
        int32_t count = 0;
        int64_t sum = 0;
        int64_t minimum = 0;
        int64_t maximum = 0;
        void add(int64_t value);
    };

    Statistics blocks[BLOCKS];
    agent::Chainlet::ExtraEntry extras[EXTRA_ENTRIES] = {};
    std::string name;
    int32_t poolId = 0;
    uint8_t databaseCall = 0;
};

// 64-bit key to aggregate, in key order; owns its aggregates.
using AggregateMap = std::map<uint64_t, std::unique_ptr<DB2Aggregate>>;

class CicsContext {
public:
    static constexpr uint16_t DEFAULT_TRANSACTION_CCSID = 367;
    static constexpr uint16_t RESETS_BEFORE_SHRINK = 100;
    static constexpr size_t LIST_CAPACITY = 16;

    // One open method, made by the enter handler.
    struct MethodEntry {
        int32_t methodId = -1;
        int32_t serial = 0;
        uint8_t flags = 0;
        bool hasAttachment = false;
        int32_t poolId = 0;
        std::unique_ptr<AggregateMap> db2;
        std::unique_ptr<AggregateMap> dli;
        // Values zeroed and maps deleted (their aggregates unsent).
        void clear();
    };

    // The key of an 8-byte chainlet key; no tag id of its own.
    class ChainletId : public agent::ChainletId {
    public:
        explicit ChainletId(const uint8_t* bytes);
        const void* getBytes() const override { return bytes_; }
        int32_t getLength() const override { return 8; }
        agent::ChainletId* clone() const override { return new ChainletId(bytes_); }

    private:

        uint8_t bytes_[8];
    };

    // A per-address-space counter in the first four bytes, the key's last four (the sub-agent id)
    // in the others; the counter is the tag id it asks for.
    class Chainlet51Id : public agent::ChainletId {
    public:
        Chainlet51Id(uint32_t counter, const uint8_t* key);
        const void* getBytes() const override { return bytes_; }
        int32_t getLength() const override { return 8; }
        int32_t getAgentId() const override { return static_cast<int32_t>(counter_); }
        agent::ChainletId* clone() const override { return new Chainlet51Id(counter_, bytes_); }

    private:
        uint32_t counter_;
        uint8_t bytes_[8];
    };

    // host is not owned and outlives the context.
    explicit CicsContext(model::AddressSpaceHost* host);
    virtual ~CicsContext();

    CicsContext(const CicsContext&) = delete;
    CicsContext& operator=(const CicsContext&) = delete;

    // Empties the context for a new path; every 100th reset also gives back the attachment and
    // captured-argument lists.
    void reset(uint64_t pathId, int32_t subAgentId);
    // Releases what the context holds; with a host, its chainlet leaves the agent's registry.
    // The rollup flags, the path id and the sequence numbers stay.
    void clear(model::AddressSpaceHost* agent);

    // The fresh start of a corrupt context: its path leaves the agent's registry (so no chainlet
    // is left behind), then clear and reset with the same path id and sub-agent id; the rollup
    // flags stay.
    void resetCorrupt(model::AddressSpaceHost* agent);

    const std::string& getContextPath();
    // The transaction id text, "<  >" when it is empty.
    std::string getTransactionId() const;
    void setTransactionIdText(const std::string& text) { transactionIdText_ = text; }
    // Copies the id bytes; ccsid 0 is 367.
    void setTransactionId(const char* bytes, uint32_t length, uint16_t ccsid);
    const char* getTransactionIdBytes() const { return transactionIdView_; }
    uint32_t getTransactionIdLength() const { return transactionIdLength_; }
    uint16_t getTransactionIdCcsid() const { return transactionIdCcsid_; }

    // The context's chainlet, asked of the agent for the 8-byte key on first use; null when the
    // agent has none.
    agent::Chainlet* getOrCreateChainletId(model::AddressSpaceHost* agent, const uint8_t* key,
                                           model::AddressSpace* space);
    bool isPathActive() const { return chainlet_ != nullptr && chainlet_->isStarted(); }
    agent::Chainlet* getPath() const { return chainlet_; }
    const agent::ChainletId* getChainletKey() const { return chainletKey_.get(); }
    // Removes the chainlet from the agent's registry and forgets it.
    void releasePath(model::AddressSpaceHost* agent);

    // A cleared entry for pushMethod: one given back to this context, or a new one.
    MethodEntry* takeMethodEntry();
    // Takes an entry that left the stack (deleted, or kept for takeMethodEntry up to
    // LIST_CAPACITY of them).
    void giveBackMethodEntry(MethodEntry* entry);
    // Takes entry (owned from now) and makes it current.
    void pushMethod(MethodEntry* entry);
    // The current entry's aggregates go unsent; the last entry moves into out (out cleared when
    // the list is empty); the new last entry becomes current.
    void pop(MethodEntry* out);
    void setHasAttachment();
    MethodEntry* getCurrentMethodEntry() const { return currentEntry_; }
    size_t getMethodDepth() const { return methodStack_.size(); }
    // Throws util::OutOfRangeException past the end.
    MethodEntry* getMethodEntry(size_t index) const;

    // Appends a copy of argument.
    void getCapturedArguments(const agent::CapturedArgument& argument);
    // Frees owned values (type bit 0x80: a text made with new[]), then empties the list.
    void clearCapturedArguments();
    const std::vector<agent::CapturedArgument>* getCapturedArgumentList() const { return capturedArguments_.get(); }
    // Adds attachment (owned from now) in type order; owner is the pool that takes it back.
    void getAttachmentList(agent::Attachment* attachment, protocol::osr::communication::pool::AbstractOSRAttachmentPool* owner);
    // Gives the attachments back to their pools; kept while a rolled-up DB2 or DL/I call is
    // pending: they came before the call and belong to the enclosing method's next event.
    void releaseAttachments();
    const event::PooledAttachmentList* getAttachments() const { return attachments_.get(); }

    // A connection pool of the transaction: remembered by the current method entry, sent through
    // the chainlet when there is one, and marked reported (SQL, DL/I, DL/I DC).
    void addAttachment(int32_t subAgentId, const agent::communication::event::ConnectionPoolArguments& pool);
    void addDliAttachment(int32_t subAgentId, const agent::communication::event::ConnectionPoolArguments& pool);
    void addDliDcAttachment(int32_t subAgentId, const agent::communication::event::ConnectionPoolArguments& pool);

    // Rollup. program is the statement's program name interned by the address space (its bytes
    // in the mainframe character set); attachment (from owner) is deleted while DB2 rollup is on.
    void setStaticSqlStatement(const std::string* program, uint32_t line, uint16_t section, uint16_t statementType,
                               agent::SQLNodeAttachment* attachment,
                               protocol::osr::communication::pool::AbstractOSRAttachmentPool* owner,
                               const std::string& statementValue);
    void setDliCall(const std::string& function);
    bool rollupPendingCalls(int64_t endElapsed, int64_t endCpu, bool byException);
    bool flushAggregates(MethodEntry* entry);
    void stopRollup();
    // The 64-bit aggregate keys.
    static uint64_t db2Key(uint32_t line, uint16_t section, uint16_t statementType);
    static uint64_t dliKey(uint32_t number, const std::string& function);
    void setDb2StartTimes(int64_t elapsed, int64_t cpu) {
        db2StartElapsed_ = elapsed;
        db2StartCpu_ = cpu;
    }
    void setDliStartTimes(int64_t elapsed, int64_t cpu) {
        dliStartElapsed_ = elapsed;
        dliStartCpu_ = cpu;
    }
    bool hasPendingDb2() const { return db2StartElapsed_ != 0; }
    bool hasPendingDli() const { return dliStartElapsed_ != 0; }
    uint32_t getDliCallNumber() const { return dliNumber_; }
    const std::string& getDliFunction() const { return dliFunction_; }

    uint64_t getPathId() const { return pathId_; }
    int32_t getSubAgentId() const { return subAgentId_; }
    void setSubAgentId(int32_t id) { subAgentId_ = id; }
    int64_t getLastActivity() const { return lastActivity_; }
    void setLastActivity(int64_t time) { lastActivity_ = time; }
    bool isCorrupt() const { return corrupt_; }
    void setCorrupt(bool value) { corrupt_ = value; }
    bool isDb2Rollup() const { return db2Rollup_; }
    void setDb2Rollup(bool value) { db2Rollup_ = value; }
    bool isDliRollup() const { return dliRollup_; }
    void setDliRollup(bool value) { dliRollup_ = value; }
    // Set by an enter of the program that marks a transaction's last node.
    bool isLastNode() const { return lastNode_; }
    void setLastNode(bool value) { lastNode_ = value; }
    bool isPathStart() const { return pathStart_; }
    void setPathStart(bool value) { pathStart_ = value; }
    bool isSqlPoolReported() const { return sqlPoolReported_; }
    bool isDliPoolReported() const { return dliPoolReported_; }
    bool isDliDcPoolReported() const { return dliDcPoolReported_; }
    bool isDatabaseCall() const { return databaseCall_; }
    void setDatabaseCall(bool value) { databaseCall_ = value; }
    bool isProgramCall() const { return programCall_; }
    void setProgramCall(bool value) { programCall_ = value; }
    uint8_t getSensorId() const { return sensorId_; }
    void setSensorId(uint8_t id) { sensorId_ = id; }
    // A cleared context made ready for another transaction of its address space: what neither
    // clear nor reset sets goes back to a new context's value.
    void renew();
    uint16_t getExpectedSequenceNumber() const { return expectedSequenceNumber_; }
    void setExpectedSequenceNumber(uint16_t number) { expectedSequenceNumber_ = number; }
    uint16_t getStartSequenceNumber() const { return startSequenceNumber_; }
    void setStartSequenceNumber(uint16_t number) { startSequenceNumber_ = number; }
    uint16_t getResetCount() const { return resetCounter_; }
    void setPathData(const uint8_t* bytes, size_t length) { pathData_.assign(bytes, bytes + length); }
    const std::vector<uint8_t>& getPathData() const { return pathData_; }
    // The expected sequence number as the last end path left it, for the start that follows.
    uint16_t getPreviousSequenceNumber() const { return previousSequenceNumber_; }
    void setPreviousSequenceNumber(uint16_t number) { previousSequenceNumber_ = number; }
    model::AddressSpaceHost* getHost() const { return host_; }

private:
    void releaseAllAttachments();
    void reportPool(const agent::communication::event::ConnectionPoolArguments& pool);
    // Sends and deletes the aggregates of one map.
    void flushMap(AggregateMap& map, bool db2);
    void forgetCaches();

    model::AddressSpaceHost* host_;
    MethodEntry* currentEntry_ = nullptr;
    const char* transactionIdView_ = "CICS";
    uint32_t transactionIdLength_ = 4;
    uint16_t transactionIdCcsid_ = DEFAULT_TRANSACTION_CCSID;
    std::vector<char> transactionIdBytes_;
    agent::Chainlet* chainlet_ = nullptr;
    std::unique_ptr<agent::ChainletId> chainletKey_;
    int64_t lastActivity_ = 0;
    std::vector<uint8_t> pathData_;
    std::string transactionIdText_;
    uint64_t pathId_ = 0;
    bool pathStart_ = false;
    bool lastNode_ = false;
    bool corrupt_ = false;
    bool db2Rollup_ = false;
    bool dliRollup_ = false;
    bool sqlPoolReported_ = false;
    bool dliDcPoolReported_ = false;
    bool dliPoolReported_ = false;
    bool databaseCall_ = false;
    bool programCall_ = false;
    uint16_t blockCount_ = DB2Aggregate::BLOCKS;
    uint16_t extraCount_ = DB2Aggregate::EXTRA_ENTRIES;
    std::unique_ptr<std::vector<agent::CapturedArgument>> capturedArguments_;
    std::unique_ptr<event::PooledAttachmentList> attachments_;
    uint8_t sensorId_ = 3;
    int32_t subAgentId_ = -1;
    uint32_t db2Line_ = 0;
    uint16_t db2StatementType_ = 0;
    std::string db2Program_;
    uint16_t db2Section_ = 0;
    uint32_t dliNumber_ = 0;
    std::string dliFunction_;
    int64_t db2StartElapsed_ = 0;
    int64_t db2StartCpu_ = 0;
    int64_t dliStartElapsed_ = 0;
    int64_t dliStartCpu_ = 0;
    // The one-entry caches know the method entry their aggregate belongs to, so a like call
    // under a newer entry gets an aggregate of its own.
    DB2Aggregate* lastDb2_ = nullptr;
    uint64_t lastDb2Key_ = 0;
    const MethodEntry* lastDb2Entry_ = nullptr;
    DB2Aggregate* lastDli_ = nullptr;
    uint64_t lastDliKey_ = 0;
    const MethodEntry* lastDliEntry_ = nullptr;
    std::string contextPath_;
    uint16_t resetCounter_ = 0;
    std::vector<MethodEntry*> methodStack_;
    std::vector<MethodEntry*> spareEntries_;
    uint16_t expectedSequenceNumber_ = 0;
    uint16_t startSequenceNumber_ = 1;
    uint16_t previousSequenceNumber_ = 0;
};

}  // namespace zagent::context
