/*
 * Keeps at most one current transaction context for a CICS region and finds it for a message by
 * comparing four bytes. setTransactionContext stores the low 32 bits of the path id as currentKey_
 * beside the new context, and findTransactionContext tests that key before it touches the context.
 * cleanUp lets go of the context and the pool and also serves the destructor.
 */
#include "technology/zagent/model/CicsAddressSpace.h"

#include <cstdio>
#include <cstring>

#include "technology/zagent/context/CicsContext.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/pool/AttachmentPools.h"
#include "util/Log.h"

namespace zagent::model {

CicsAddressSpace::CicsAddressSpace(AddressSpaceHost* host, uint16_t asid)
    : AbstractSubAgentAddressSpace(host, asid, CICS),
      cicsPool_(new protocol::osr::communication::pool::CicsTransactionNodeAttachmentPool(log_, CICS_POOL_CAPACITY)) {}

CicsAddressSpace::~CicsAddressSpace() { cleanUp(); }

void CicsAddressSpace::cleanUp() {
    releaseContext(currentContext_);
    // The pool pointer doubles as the mark that this part is still due: a second call, such as the
    // destructor's after an explicit cleanUp, finds it null and skips it.
    if (cicsPool_ != nullptr) {
        cleanUpSubAgent();
        cicsPool_.reset();
    }
}

void CicsAddressSpace::setTransactionContext(uint64_t pathId) {
    if (currentContext_ != nullptr) {
        if (currentContext_->getPathId() == pathId) return;
        releaseContext(currentContext_);
    }
    currentContext_ = new context::CicsContext(host_);
    currentContext_->reset(pathId, -1);
    // Has to change together with currentContext_: path id 0x1122334455667788 gets the key
    // 0x55667788.
    currentKey_ = static_cast<uint32_t>(pathId);
    util::Log::logAt(log_, util::Log::FINE, "Setting qvaxContext as context, context: %s",
                     currentContext_->getContextPath().c_str());
}

int32_t CicsAddressSpace::formatPath(std::string& text, const uint8_t* pathBytes) {
    if (pathBytes == nullptr) {
        text.clear();
        return 0;
    }
    static const char HEX[] = "0123456789ABCDEF";
    char digits[16];
    for (int i = 0; i < 8; ++i) {
        digits[2 * i] = HEX[pathBytes[i] >> 4];
        digits[2 * i + 1] = HEX[pathBytes[i] & 0x0F];
    }
    text.assign(digits, 16);
    // Copied with memcpy because byte 3 is not aligned for a 32-bit read; the result is in the
    // host's byte order.
    int32_t value;
    std::memcpy(&value, pathBytes + 3, sizeof value);
    return value;
}

context::CicsContext* CicsAddressSpace::findTransactionContext(const uint8_t* pathBytes) {
    if (pathBytes == nullptr) return nullptr;
    // A matching key is not enough: clearTransactionContext drops the context but leaves the key,
    // hence the null test below.
    uint32_t first;
    std::memcpy(&first, pathBytes, sizeof first);
    // The key on the object's first lines: the context is read only when it is the one.
    if (first != currentKey_ || currentContext_ == nullptr) return nullptr;
    if (util::Log::isLoggable(log_, util::Log::FINE)) {
        util::Log::logAt(log_, util::Log::FINE, "Getting  qvaxContext: %s in region %s.",
                         currentContext_->getContextPath().c_str(),
                         protocol::osr::StringConv::toAscii(getSysId()).c_str());
    }
    return currentContext_;
}

}  // namespace zagent::model
