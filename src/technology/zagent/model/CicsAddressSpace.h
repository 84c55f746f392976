// A CICS region (subsystem type 1): a sub-agent address space with the CICS transaction-node
// pool and the current context of the QVAX transaction, which lives outside the context map and
// answers every message whose first four path bytes match its path id.
//
// Threads: as AbstractSubAgentAddressSpace.
#pragma once

#include <memory>

#include "technology/zagent/model/AbstractSubAgentAddressSpace.h"

namespace zagent::protocol::osr::communication::pool {
class CicsTransactionNodeAttachmentPool;
}

namespace zagent::model {

class CicsAddressSpace : public AbstractSubAgentAddressSpace {
public:
    static constexpr uint32_t CICS_POOL_CAPACITY = 400;

    CicsAddressSpace(AddressSpaceHost* host, uint16_t asid);
    ~CicsAddressSpace() override;

    CicsAddressSpace* asCicsAddressSpace() override { return this; }
    context::CicsContext* getCurrentContext() override { return currentContext_; }
    void cleanUp() override;
    // Keeps the current context for the same path id; otherwise releases it and makes a new one.
    void setTransactionContext(uint64_t pathId) override;
    void clearTransactionContext() override { currentContext_ = nullptr; }
    // The 16 hexadecimal digits of the path; answers path bytes 3 to 6 as a 32-bit value.
    int32_t formatPath(std::string& text, const uint8_t* pathBytes) override;
    // The current context when the first four path bytes equal its path id's low 32 bits.
    context::CicsContext* findTransactionContext(const uint8_t* pathBytes) override;
    protocol::osr::communication::pool::CicsTransactionNodeAttachmentPool* getCicsPool() const { return cicsPool_.get(); }

private:
    std::unique_ptr<protocol::osr::communication::pool::CicsTransactionNodeAttachmentPool> cicsPool_;
    // Owned; released through releaseContext. The low 32 bits of its path id are currentKey_.
    context::CicsContext* currentContext_ = nullptr;
};

}  // namespace zagent::model
