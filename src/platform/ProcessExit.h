// Whether a library's destructor runs because the process is ending or because the library is
// unloaded. The system runs a library's destructors in both cases; when the process ends, the
// library's threads (and everyone else's) may still be running.
#pragma once

namespace platform {

class ProcessExitMarker {
public:
    // Registers an exit handler that marks the process as ending. The marker and its handler
    // belong to no library, so they outlive an unload of the caller; the marker is never freed.
    // Null when it cannot be made. Call from a library's constructor.
    static ProcessExitMarker* create();

    // True once the process has begun to end (its exit handlers have run). Call from the
    // library's destructor.
    bool isProcessExiting();

private:
    ProcessExitMarker() = default;
};

}  // namespace platform
