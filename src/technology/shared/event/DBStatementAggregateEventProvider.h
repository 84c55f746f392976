// DBStatementAggregate (82): i32 tagId; i32 sequence number; i32 0; the statement as UTF-8 with a
// budget of its length; i32 pool id; u8 kind; u8 0; each statistics block (i32 kind, then no value
// for a kind of 0 or less, one i64 for 1, three i64 for 2 or more); each extra entry (i32 kind
// and, when it is above 0, i64 value and two i32). The counts are not sent; a null list or a
// negative count is an empty list.
#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "util/String.h"

namespace agent {
class BaseAgent;
namespace communication {
class EventBuffer;
}
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

class DBStatementAggregateEventProvider : public agent::communication::event::EventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_DB_STATEMENT_AGGREGATE;

    struct Arguments : agent::communication::event::EventArguments {
        Arguments() : EventArguments(EVENT_TYPE) {}
        struct StatisticsBlock {
            int32_t kind;
            int64_t values[3];
        };
        struct ExtraEntry {
            int32_t kind;
            int64_t value;
            int32_t first;
            int32_t second;
        };

        int32_t tagId = 0;
        int32_t sequenceNumber = 0;
        util::String statement;
        int32_t poolId = 0;
        uint8_t kind = 0;
        // blockCount and entryCount items; borrowed.
        int32_t blockCount = 0;
        const StatisticsBlock* blocks = nullptr;
        int32_t entryCount = 0;
        const ExtraEntry* entries = nullptr;
    };


    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return EVENT_TYPE; }
};

}  // namespace event
}  // namespace shared
}  // namespace technology
