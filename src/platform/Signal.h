// The broken-pipe signal of the calling thread.
#pragma once

namespace platform {

// Blocks SIGPIPE in the calling thread. True when this call blocked it; false when it was
// blocked already or the mask could not be changed. pending tells whether a SIGPIPE was
// pending for the thread before the call.
bool blockSigPipe(bool* pending);
// Discards a SIGPIPE pending for the calling thread unless one was pending before the block
// (wasPending), then unblocks it. Only for a thread whose blockSigPipe returned true.
void unblockSigPipe(bool wasPending);
// True when SIGPIPE is blocked in the calling thread.
bool isSigPipeBlocked();

// Test seam: a non-zero value makes the next mask changes fail with that error; 0 restores.
void setSignalMaskFailure(int error);

}  // namespace platform
