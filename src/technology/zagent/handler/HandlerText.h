// Small helpers the message handlers share: log levels, the address space's sub-agent side and
// character set, and texts taken from fixed-width fields.
#pragma once

#include <cstdint>
#include <string>

#include "technology/zagent/handler/Message43Handler.h"
#include "technology/zagent/model/AbstractSubAgentAddressSpace.h"
#include "technology/zagent/model/AddressSpace.h"
#include "technology/zagent/protocol/osr/communication/pool/AttachmentPools.h"
#include "util/StringParam.h"

namespace zagent::handler::text {

enum Level : int32_t { FINEST = 0, FINER = 1, FINE = 2, CONFIG = 3, INFO = 4, WARNING = 5, SEVERE = 6 };

inline util::StringParam param(const std::string& text, uint16_t ccsid) {
    return util::StringParam{text.data(), static_cast<int32_t>(text.size()), ccsid};
}

// The attachment filled from pool (by toNativeAttachment or toSqlAttachment) as the pool's own
// class: a message fills only what it acquired from the pool it was handed, and a pool hands out
// only its class. Null stays null.
template <typename Pooled>
Pooled* pooledOf(protocol::osr::communication::pool::OSRAttachmentPool<Pooled>& /*pool*/, agent::Attachment* filled) {
    return static_cast<Pooled*>(filled);
}

// The address space's character set, the agent's when it has none.
inline uint16_t ccsidOf(const model::AddressSpace* space) {
    return space != nullptr && space->getCcsid() != 0 ? space->getCcsid() : Message43Handler::AGENT_CCSID;
}

// The bytes of a fixed-width EBCDIC field up to its first NUL.
inline std::string untilNul(const std::string& bytes) {
    const size_t end = bytes.find('\0');
    return end == std::string::npos ? bytes : bytes.substr(0, end);
}

// No byte above 0x7F: the text reads the same as ASCII and as UTF-8.
inline bool isSevenBitClean(const std::string& text) {
    for (unsigned char byte : text) {
        if (byte > 0x7F) return false;
    }
    return true;
}

}  // namespace zagent::handler::text
