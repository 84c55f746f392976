#include "util/Signal.h"

#include "platform/Signal.h"

namespace util {
namespace Signal {

AutoBlockSigPipe::AutoBlockSigPipe() { blocked_ = platform::blockSigPipe(&wasPending_); }

AutoBlockSigPipe::~AutoBlockSigPipe() { release(); }

void AutoBlockSigPipe::release() {
    if (!blocked_) return;
    blocked_ = false;
    platform::unblockSigPipe(wasPending_);
}

}  // namespace Signal
}  // namespace util
