// DBStatementAggregate (82): i32 tagId; i32 sequence number; i32 0; the statement as UTF-8 with a
// budget of its length; i32 pool id; u8 kind; u8 0; each statistics block (i32 kind, then no value
// for a kind of 0 or less, one i64 for 1, three i64 for 2 or more); each extra entry (i32 kind
// and, when it is above 0, i64 value and two i32). The counts are not sent; a null list or a
// negative count is an empty list.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"
#include "util/String.h"

namespace technology {
namespace shared {
namespace event {

using DBStatementAggregateEventProvider =
    PayloadEventProvider<agent::communication::event::EVENT_DB_STATEMENT_AGGREGATE,
                         agent::communication::event::DBStatementAggregateArguments>;
template <>
void DBStatementAggregateEventProvider::writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

}  // namespace event
}  // namespace shared
}  // namespace technology
