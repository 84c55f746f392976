// The message kinds of the mainframe protocol as MessageKinds.def lists them: their event ids,
// the event-name table, which kinds need a registered address space, and the objects of their
// classes. The protocol versions that choose a kind's class are ProtocolVersions.def's.
//
// The handlers' operations are made from the rows too: handle<Kind>Message for every kind with a
// road (Z_IF_HANDLED_<Road> keeps what it is given for those and drops it for UNHANDLED).
//
// Threads: constants only; the makers take no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zagent::protocol::osr::communication {

class MessageHeader;
#define Z_MESSAGE_KIND(Kind, Id, Class, ...) class Class;
#include "technology/zagent/protocol/osr/communication/MessageKinds.def"

// The event id of every kind: EventId::EndPath is 51.
struct EventId {
    enum : uint16_t {
#define Z_MESSAGE_KIND(Kind, Id, ...) Kind = Id,
#include "technology/zagent/protocol/osr/communication/MessageKinds.def"
    };
};

namespace kinds {

// The address space a kind needs (MessageKinds.def's NeedsSpace).
enum class Space : uint8_t { NONE, KNOWN, REGISTERED };

struct Row {
    const char* name = "";
    Space space = Space::REGISTERED;
};

constexpr size_t limit() {
    size_t highest = 0;
#define Z_MESSAGE_KIND(Kind, Id, ...) highest = Id > highest ? Id : highest;
#include "technology/zagent/protocol/osr/communication/MessageKinds.def"
    return highest + 1;
}

// The rows by event id; an id without a row is unnamed and needs a registered address space.
constexpr std::array<Row, limit()> ROWS = [] {
    std::array<Row, limit()> rows{};
#define Z_MESSAGE_KIND(Kind, Id, Class, Name, NeedsSpace, ...) rows[Id] = Row{Name, Space::NeedsSpace};
#include "technology/zagent/protocol/osr/communication/MessageKinds.def"
    return rows;
}();

constexpr Row row(uint16_t id) { return id < ROWS.size() ? ROWS[id] : Row{}; }

}  // namespace kinds

// The name of the event-name table; "" for an id it leaves out.
constexpr const char* eventNameOf(uint16_t id) { return kinds::row(id).name; }
// Whether a message of the kind is read when its package names no address space (with the
// default factory), and whether it is taken while its address space is not registered.
constexpr bool isReadWithoutAddressSpace(uint16_t id) { return kinds::row(id).space == kinds::Space::NONE; }
constexpr bool needsRegisteredAddressSpace(uint16_t id) { return kinds::row(id).space == kinds::Space::REGISTERED; }

// A new object of the kind's class for the kinds with one class in every version; null for the
// others (those the version chooses, and unknown ids). The caller owns it.
MessageHeader* newMessageOfKind(uint16_t eventId);
// A new object of the class that version (a number of ProtocolVersions.def) reads eventId with,
// for the kinds other than the attachment: null when the version or the id is none of the rows.
MessageHeader* newMessageOfVersion(int32_t version, uint16_t eventId);

}  // namespace zagent::protocol::osr::communication

#define Z_IF_HANDLED_PLAIN(...) __VA_ARGS__
#define Z_IF_HANDLED_FILTERED(...) __VA_ARGS__
#define Z_IF_HANDLED_LINKED(...) __VA_ARGS__
#define Z_IF_HANDLED_ENTERED(...) __VA_ARGS__
#define Z_IF_HANDLED_UNHANDLED(...)
