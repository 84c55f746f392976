// Blocking of the broken-pipe signal around socket calls.
#pragma once

namespace util {
namespace Signal {

// Blocks SIGPIPE for the calling thread for its scope, so a write to a closed peer fails with
// EPIPE instead of ending the process. Release restores the thread's previous mask and discards
// a SIGPIPE raised while blocked. Create, release and destroy on the same thread.
class AutoBlockSigPipe {
public:
    AutoBlockSigPipe();
    virtual ~AutoBlockSigPipe();

    // True when this holder blocked the signal (false when it was blocked already or blocking
    // failed; release then changes nothing).
    bool isBlocked() const { return blocked_; }
    void release();

    AutoBlockSigPipe(const AutoBlockSigPipe&) = delete;
    AutoBlockSigPipe& operator=(const AutoBlockSigPipe&) = delete;

private:
    bool blocked_ = false;
    bool wasPending_ = false;
};

}  // namespace Signal
}  // namespace util
