/*
 * Writes one aggregated database statement: its fixed fields, then the statistics blocks and the
 * extra entries back to back. Elements vary in size, and their leading kind tells how much
 * follows.
 */
#include "technology/shared/event/DBStatementAggregateEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventPayload;

template <>
void DBStatementAggregateEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    buffer.putInt3(a.tagId, a.sequenceNumber, 0);
    buffer.putUTF8(a.statement.c_str(), a.statement.length());
    buffer.putInt(a.poolId);
    buffer.putBytes2(a.kind, 0);
    const int32_t blocks = a.blocks != nullptr ? a.blockCount : 0;
    for (int32_t i = 0; i < blocks; ++i) {
        const Arguments::StatisticsBlock& block = a.blocks[i];
        buffer.putInt(block.kind);
        // A block of kind 0 takes 4 bytes in all, kind 1 takes 4 + 8 = 12, and kind 2 or 3 takes 4
        // + 24 = 28.
        if (block.kind == 1) {
            buffer.putLong(block.values[0]);
        } else if (block.kind >= 2) {
            buffer.putLong3(block.values[0], block.values[1], block.values[2]);
        }
    }
    const int32_t entries = a.entries != nullptr ? a.entryCount : 0;
    for (int32_t i = 0; i < entries; ++i) {
        const Arguments::ExtraEntry& entry = a.entries[i];
        buffer.putInt(entry.kind);
        // An entry of kind 5 takes 4 + 8 + 8 = 20 bytes, one of kind 0 only the 4 of its kind.
        if (entry.kind > 0) {
            buffer.putLong(entry.value);
            buffer.putInt2(entry.first, entry.second);
        }
    }
}

}  // namespace event
}  // namespace shared
}  // namespace technology
