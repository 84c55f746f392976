// The process-wide table of address space ids: each address space takes a slot when it is made
// and gives it back when it goes, the slot's generation then advancing, so that an id a message
// still carries names no address space rather than the next one in that slot.
//
// Threads: take and give back are serialised by the table's mutex; find takes no lock (slots are
// never moved, and a slot's space and generation are atomic).
#pragma once

#include <cstdint>

#include "technology/zagent/protocol/osr/communication/MessageHeader.h"

namespace zagent::model {

class AddressSpace;

class AddressSpaceIds {
public:
    using SpaceId = protocol::osr::communication::SpaceId;

    // A free slot for space; none once every slot is taken.
    static SpaceId take(AddressSpace* space);
    // Frees id's slot for a later take; an id that is not current is left alone.
    static void giveBack(SpaceId id);
    // The address space that holds id; null for none, a released space or an out-of-range slot.
    static AddressSpace* find(SpaceId id);
};

}  // namespace zagent::model
