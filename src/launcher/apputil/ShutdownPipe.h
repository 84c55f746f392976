// The pipe over which an outer launcher asks the inner launcher it started to stop: the outer
// side creates it (its handle kept by its WindowsService) and writes the shutdown command; the
// inner side opens it and polls it without blocking. A pipe that breaks tells the inner side
// that the outer launcher is gone. Messages go to the process-wide log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/NamedPipe.h"
#include "util/String.h"

namespace apputil {

class ShutdownPipe {
public:
    using Handle = platform::pipe::Handle;
    static constexpr Handle INVALID = platform::pipe::INVALID_HANDLE;
    static constexpr unsigned char SHUTDOWN_COMMAND = 220;

    // The pipe of id: "quorvanel.<id>" in the runtime directory.
    static util::String name(int32_t id);
    // Creates the pipe of id for writing (invalid on failure: one instance per id). A new pipe
    // is also stored as the shutdown pipe of the process's WindowsService, when there is one.
    static Handle create(int32_t id);
    // Writes the shutdown command. False for an invalid handle (silently) or a failed write.
    static bool sendShutdown(Handle handle, int32_t processId);
    // The same on the shutdown pipe of the process's WindowsService.
    static bool sendShutdown(int32_t processId);
    // The same, but false at once (nothing written) when processId does not hold that pipe open:
    // a child that never reads its pipe is not waited for.
    static bool sendShutdownIfRead(int32_t processId);
    // Opens the pipe of id for non-blocking reads; invalid when there is none.
    static Handle open(int32_t id);
    static bool isValid(Handle handle) { return handle != INVALID; }
    // At most one byte: true with *count 0 or 1 (no data waiting is not a failure); false when
    // the pipe broke (the outer launcher is gone) or failed.
    static bool read(Handle handle, unsigned char* buffer, size_t* count);
    static bool isShutdownCommand(unsigned char byte) { return byte == SHUTDOWN_COMMAND; }
    static void close(Handle handle) { platform::pipe::close(handle); }
};

}  // namespace apputil
