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
int setControlHandler(ControlHandler handler);
// Restores the signal actions in force before, waits for a running handler call to return and
// ends the thread. Not from the handler.
void removeControlHandler();

}  // namespace console

}  // namespace platform
