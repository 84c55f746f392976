// The IMS address spaces: the base with the IMS transaction and transaction-execution pools,
// which expires only while "autoimsdisable" is on; the control region (type 3) with its
// synchronised set of application regions, which a busy control region keeps alive; the
// application (dependent) region (type 5) with its region id and DL/I DC pool id; IMS Connect
// (type 6).
//
// Threads: as AbstractSubAgentAddressSpace; the control region's set has a mutex, since the data
// collector changes it while the region's handler thread touches its application regions.
#pragma once

#include <memory>
#include <mutex>

#include "technology/zagent/model/AbstractSubAgentAddressSpace.h"

namespace zagent::protocol::osr::communication::pool {
class ImsTransactionNodeAttachmentPool;
class ImsTransactionExecutionNodeAttachmentPool;
}

namespace zagent::model {

class ImsAddressSpace : public AbstractSubAgentAddressSpace {
public:
    static constexpr uint32_t IMS_POOL_CAPACITY = 400;

    ImsAddressSpace(AddressSpaceHost* host, uint16_t asid, uint8_t subsystemType);
    ~ImsAddressSpace() override;

    bool isExpired(int64_t now) override;
    void cleanUp() override;
    ImsAddressSpace* asImsAddressSpace() override { return this; }
    protocol::osr::communication::pool::ImsTransactionNodeAttachmentPool* getTransactionPool() const {
        return transactionPool_.get();
    }
    protocol::osr::communication::pool::ImsTransactionExecutionNodeAttachmentPool* getExecutionPool() const {
        return executionPool_.get();
    }

private:
    std::unique_ptr<protocol::osr::communication::pool::ImsTransactionNodeAttachmentPool> transactionPool_;
    std::unique_ptr<protocol::osr::communication::pool::ImsTransactionExecutionNodeAttachmentPool> executionPool_;
};

class ImsControlAddressSpace : public ImsAddressSpace {
public:
    ImsControlAddressSpace(AddressSpaceHost* host, uint16_t asid);
    ~ImsControlAddressSpace() override;

    // With flag, every tracked application region takes the same last-message time.
    void touch(bool flag) override;
    void subAgentRegistered(AddressSpace* space) override;
    void subAgentUnregistered(AddressSpace* space) override;
    void clearDependents() override;
    void mergeDependents(const Dependents* dependents) override;
    Dependents getDependents() const override;
    // "%s-%s": the 16 hexadecimal digits and the path as a clock time "%Y%m%d@%H%M%S"; answers 0.
    int32_t formatPath(std::string& text, const uint8_t* pathBytes) override;

private:
    void track(AddressSpace* space);

    mutable std::mutex dependentsMutex_;
    Dependents dependents_;
};

class ImsDependentAddressSpace : public ImsAddressSpace {
public:
    ImsDependentAddressSpace(AddressSpaceHost* host, uint16_t asid);

    ImsDependentAddressSpace* asImsDependentAddressSpace() override { return this; }
    protocol::osr::communication::MutableInit63Message* createInitMessage() override;
    // Also the address space's connection-pool data.
    void setSysId(const char* bytes, size_t length) override;
    // 8 hexadecimal digits, a point, 8 digits; answers 0.
    int32_t formatPath(std::string& text, const uint8_t* pathBytes) override;
    uint16_t getRegionId() const { return regionId_; }
    void setRegionId(uint16_t id) { regionId_ = id; }
    int32_t getDliDcConnectionPoolId() const { return dliDcConnectionPoolId_; }
    void setDliDcConnectionPoolId(int32_t id) { dliDcConnectionPoolId_ = id; }

private:
    uint16_t regionId_ = 0;
    int32_t dliDcConnectionPoolId_ = 0;
};

class ImsConnectAddressSpace : public ImsAddressSpace {
public:
    ImsConnectAddressSpace(AddressSpaceHost* host, uint16_t asid) : ImsAddressSpace(host, asid, IMS_CONNECT) {}
};

}  // namespace zagent::model
