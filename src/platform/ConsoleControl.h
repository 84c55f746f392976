// Console control events: SIGINT arrives as Ctrl+C (event 0) and SIGTERM as close (event 2).
// The handler runs on a thread of this layer ("consoleControl"), never in the signal handler,
// so it may lock, log and wait. One handler per process.
#pragma once

#include <cstdint>

namespace platform {

namespace console {

enum Event : int32_t {
    CTRL_C = 0,
    CTRL_BREAK = 1,
    CLOSE = 2,
};

// Answers true when it handled the event.
using ControlHandler = bool (*)(int32_t event);

// Installs handler for SIGINT and SIGTERM, replacing an earlier one. 0 or the error number.
// Blocks both in the calling thread, so that the threads it starts afterwards inherit the block
// and the signals sent to the process reach the dispatch thread alone: install it before any
// thread starts. A signal raised at one thread (raise, pthread_kill) waits there. A forked child
// runs with the actions and the mask of before.
int setControlHandler(ControlHandler handler);
// Restores the signal actions in force before, waits for a running handler call to return and
// ends the thread; unblocks in the calling thread what the installation blocked. Not from the
// handler.
void removeControlHandler();

}  // namespace console

}  // namespace platform
