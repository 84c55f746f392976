// The address space of a monitored subsystem (CICS and the IMS kinds): one sub-agent of the
// remote agent towards the collector. It keeps the transaction contexts by 8-byte path id with a
// one-entry cache, the names of registered methods and transformations, the attachment pools of
// the database, messaging and connection-pool nodes, the last connection-pool registration, and
// reaps timed-out and corrupt contexts and itself when it fell silent.
//
// Threads: the contexts, the cache, the method maps and reaping run on the address space's
// handler worker thread. The connection-pool registration is guarded by the address-space mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/MethodInfo.h"
#include "technology/zagent/model/AddressSpace.h"
#include "technology/zagent/model/ContextTable.h"

namespace zagent::protocol::osr::communication::pool {
class DLIDatabaseNodeAttachmentPool;
class StaticSqlNodeAttachmentPool;
class ConnectionPoolNodeAttachmentPool;
class SqlNodeAttachmentPool;
class MessagingNodeAttachmentPool;
}  // namespace zagent::protocol::osr::communication::pool

namespace zagent::model {

class AbstractSubAgentAddressSpace : public AddressSpace {
public:
    static constexpr uint32_t POOL_CAPACITY = 50;
    static constexpr int TRUNCATED_CONTEXTS = 5;
    // Contexts kept, cleared, for the next transactions; they go with the address space.
    static constexpr size_t SPARE_CONTEXTS = 8;
    // "FETCH" in the mainframe character set.
    static constexpr char FETCH_NAME[] = "\xC6\xC5\xE3\xC3\xC8";

    // A registered name: the interned bytes, their length and character set; the text made on
    // first use; the agent's method id.
    struct RegisteredMethod {
        const std::string* name = nullptr;
        uint32_t length = 0;
        uint16_t ccsid = 0;
        int32_t methodId = 0;
        // The name converted from the mainframe character set, made once.
        const std::string& getName();

    private:
        std::string text_;
    };

    AbstractSubAgentAddressSpace(AddressSpaceHost* host, uint16_t asid, uint8_t subsystemType);
    // Frees the registration and runs cleanUp.
    ~AbstractSubAgentAddressSpace() override;

    bool isSubAgent() const override { return true; }
    AbstractSubAgentAddressSpace* asSubAgentAddressSpace() override { return this; }
    OsrAddressSpace* getDataCollector() const override { return dataCollector_; }
    void setDataCollector(OsrAddressSpace* collector) { dataCollector_ = collector; }

    // (1) the cached path id; (2) findTransactionContext; (3) the map; (4) a new context whose
    // expected and start sequence numbers are sequenceNumber + 1. Null for path id 0 without a
    // cached context.
    context::CicsContext* getContext(uint64_t pathId, uint16_t sequenceNumber) override;
    void releaseContext(context::CicsContext* context) override;
    context::CicsContext* contextAt(uint32_t slot) override { return contexts_.at(slot); }
    uint32_t contextSlotOf(const context::CicsContext* context) const override {
        const uint32_t slot = context == nullptr ? 0 : contexts_.find(context->getPathId());
        return contexts_.at(slot) == context ? slot : 0;
    }
    void reapContexts(int64_t now, int64_t timeout) override;
    void cleanUp() override;
    // Unregisters the address space when it fell silent, then reaps its contexts.
    void reap(int64_t now) override;

    virtual void setTransactionContext(uint64_t /*pathId*/) {}
    virtual void clearTransactionContext() {}
    // The thread name of a path and its thread id; the empty text and 0 here.
    virtual int32_t formatPath(std::string& text, const uint8_t* /*pathBytes*/) {
        text.clear();
        return 0;
    }
    virtual context::CicsContext* findTransactionContext(const uint8_t* /*pathBytes*/) { return nullptr; }

    // Appends one register-connection-pool package per pool the agent registered for this
    // sub-agent to the event dump; answers the dump's handle.
    void* writeConnectionPoolRecords(void* file);
    void registerConnectionPool(const char* bytes, uint32_t length, uint16_t ccsid);
    std::string getConnectionPoolData() const;
    uint16_t getConnectionPoolCcsid() const;
    // The name map and the id map.
    void registerTransformation(const char* name, uint32_t length, uint16_t ccsid, int32_t agentMethodId,
                                uint32_t subAgentMethodId);
    int32_t registerMethod(const char* name, uint32_t length, uint16_t ccsid);
    bool registerMethodIfAbsent(const char* name, uint32_t length, uint16_t ccsid, int32_t agentMethodId);
    int32_t findRegisteredMethod(uint32_t subAgentMethodId) const;
    std::string getMethodName(uint32_t subAgentMethodId);
    std::string getExitMethodName(int32_t agentMethodId);
    // The address space's copy of a text; equal texts share one copy.
    const std::string* intern(const char* bytes, size_t length);

    bool isDb2RollupEnabled() const { return db2RollupEnabled_; }
    void setDb2RollupEnabled(bool value) { db2RollupEnabled_ = value; }
    bool isDliRollupEnabled() const { return dliRollupEnabled_; }
    void setDliRollupEnabled(bool value) { dliRollupEnabled_ = value; }
    int32_t getDliConnectionPoolId() const { return dliConnectionPoolId_; }
    void setDliConnectionPoolId(int32_t id) { dliConnectionPoolId_ = id; }
    size_t getContextCount() const { return contexts_.size(); }
    size_t getSpareContextCount() const { return contexts_.spareCount(); }
    // The argument types of the address space's methods, filled by the enter handler.
    std::vector<agent::CaptureType>& getCaptureTypes() { return captureTypes_; }

    protocol::osr::communication::pool::DLIDatabaseNodeAttachmentPool* getDliPool() const { return dliPool_.get(); }
    protocol::osr::communication::pool::StaticSqlNodeAttachmentPool* getStaticSqlPool() const { return staticSqlPool_.get(); }
    protocol::osr::communication::pool::ConnectionPoolNodeAttachmentPool* getConnectionPoolPool() const {
        return connectionPoolPool_.get();
    }
    protocol::osr::communication::pool::SqlNodeAttachmentPool* getSqlPool() const { return sqlPool_.get(); }
    protocol::osr::communication::pool::MessagingNodeAttachmentPool* getMessagingPool() const { return messagingPool_.get(); }

protected:
    // The base clean-up; subclasses call it from their own.
    void cleanUpSubAgent();

private:
    struct NameKey {
        const std::string* name;
        uint32_t length;
        uint16_t ccsid;
        bool operator==(const NameKey& other) const {
            return name == other.name && length == other.length && ccsid == other.ccsid;
        }
    };
    struct NameKeyHash {
        size_t operator()(const NameKey& key) const {
            return std::hash<const void*>()(key.name) ^ (static_cast<size_t>(key.length) << 16) ^ key.ccsid;
        }
    };

    // The context table and the switches a new context takes lie on the base's first lines.
    std::unique_ptr<protocol::osr::communication::pool::DLIDatabaseNodeAttachmentPool> dliPool_;
    std::unique_ptr<protocol::osr::communication::pool::StaticSqlNodeAttachmentPool> staticSqlPool_;
    std::unique_ptr<protocol::osr::communication::pool::ConnectionPoolNodeAttachmentPool> connectionPoolPool_;
    std::unique_ptr<protocol::osr::communication::pool::SqlNodeAttachmentPool> sqlPool_;
    std::unique_ptr<protocol::osr::communication::pool::MessagingNodeAttachmentPool> messagingPool_;
    std::vector<agent::CaptureType> captureTypes_;
    std::unordered_set<std::string> strings_;
    mutable std::mutex mutex_;
    std::string connectionPoolData_;
    uint16_t connectionPoolCcsid_ = 0;
    std::unordered_map<NameKey, RegisteredMethod, NameKeyHash> nameMap_;
    std::unordered_map<uint32_t, RegisteredMethod> idMap_;
    OsrAddressSpace* dataCollector_ = nullptr;
    uint32_t fetchMethodId_ = 0;
    std::string fetchName_;
    int32_t dliConnectionPoolId_ = 0;
    bool cleanedUp_ = false;
};

}  // namespace zagent::model
