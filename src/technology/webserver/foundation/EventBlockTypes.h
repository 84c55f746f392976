// The event types of a report's event block (record 4), one row each:
// X(NAME, number, overflow name).
//
//   NAME           the constant technology::ws::EVENT_BLOCK_##NAME, and the name the PHP writer
//                  (technology::php::PhpEventWriter) and the master's reader
//                  (agent::wsmaster::LightweightChainletParser) use for it
//   number         the i32 that opens the event in the block
//   overflow name  the name in the writer's line for an event that does not fit a block
//
// The sub-agent that writes a block and the master that replays it both take the numbers from
// these rows, so neither keeps a list of its own.
#pragma once

#include <cstdint>

// clang-format off
#define QV_EVENT_BLOCK_TYPES(X)                                                   \
    X(METHOD_ENTER,              1, "MethodEnterEvent")                           \
    X(METHOD_EXIT,               2, "MethodExitEvent")                            \
    X(METHOD_EXCEPTION,          3, "MethodExceptionEvent")                       \
    X(METHOD_ENTER_BY_ID,        4, "MethodEnterEvent")                           \
    X(LOG,                      20, "LogEvent")                                   \
    X(EXCEPTION,                27, "ExceptionEvent")                             \
    X(EXCEPTION_WITH_ERROR_TYPE, 28, "ExceptionEvent")                            \
    X(INSERT_LINK,              36, "InsertLinkEvent")                            \
    X(INSERT_ASYNC_LINK,        37, "InsertLinkEvent")                            \
    X(START_ROOT_PATH,          38, "StartRootPath Event")                        \
    X(START_PATH,               39, "StartPathEvent")                             \
    X(END_PATH,                 40, "EndPathEvent")                               \
    X(START_LINKED_ROOT_PATH,   42, "StartLinkedRootPathEvent")                   \
    X(STACK_TRACE,              65, "Event")                                      \
    X(CONNECTION_POOL,          68, "ConnectionPoolEvent")                        \
    X(COMPILATION_TIME,         83, "MethodEnterEvent")
// clang-format on

// An enumerator NAME = number of a row, for an enum of a class's own scope.
#define QV_EVENT_BLOCK_ENUMERATOR(name, number, overflowName) name = number,

namespace technology::ws {

enum EventBlockType : int32_t {
#define QV_EVENT_BLOCK_CONSTANT(name, number, overflowName) EVENT_BLOCK_##name = number,
    QV_EVENT_BLOCK_TYPES(QV_EVENT_BLOCK_CONSTANT)
#undef QV_EVENT_BLOCK_CONSTANT
};

// The largest event type a block may carry.
constexpr int32_t MAX_EVENT_BLOCK_TYPE = 127;

// The overflow name of a row's type; "Event" for any other.
constexpr const char* eventBlockOverflowName(int32_t type) {
#define QV_EVENT_BLOCK_NAME(name, number, overflowName) \
    if (type == number) return overflowName;
    QV_EVENT_BLOCK_TYPES(QV_EVENT_BLOCK_NAME)
#undef QV_EVENT_BLOCK_NAME
    return "Event";
}

}  // namespace technology::ws
