/*
 * Asks JVMPI for a raw trace into a local buffer, then copies the frames left after skipping into
 * the caller's list, which is emptied first and so stays empty when there is no JVMPI interface.
 */
#include "technology/java/jvmpi/JvmpiStackTraceFactory.h"

#include <vector>

#include "platform/host/Jvmpi.h"
#include "technology/java/jvmpi/JvmpiAgent.h"

namespace technology::java::jvmpi {

JavaStackTrace& JvmpiStackTraceFactory::createStackTrace(JavaStackTrace& frames, int32_t frameLimit,
                                                         bool skipAgentFrames, int32_t skipCount) {
    frames.clear();
    platform::host::jvmpi::Interface* jvmpi = agent_->getJvmpi();
    const int32_t limit = frameLimit < 0 ? 0 : (frameLimit > MAX_FRAME_LIMIT ? MAX_FRAME_LIMIT : frameLimit);
    // The extra frames make room for those skipped below: a limit of 10 asks for 26.
    const jint depth = limit + EXTRA_FRAMES;
    if (jvmpi == nullptr) return frames;
    std::vector<platform::host::jvmpi::CallFrame> buffer(static_cast<size_t>(depth), platform::host::jvmpi::CallFrame{0, nullptr});
    platform::host::jvmpi::CallTrace trace{env_, 0, buffer.data()};
    jvmpi->GetCallTrace(&trace, depth);
    const jint count = trace.numFrames < 0 ? 0 : (trace.numFrames > depth ? depth : trace.numFrames);
    jint i = 0;
    if (skipAgentFrames) {
        while (i < count && agent_->isAgentMethodId(buffer[static_cast<size_t>(i)].methodId)) ++i;
    }
    // Comparing with the frames left, not adding first, keeps a huge skipCount from overflowing i.
    if (skipCount > 0) i = skipCount >= count - i ? count : i + skipCount;
    for (; i < count; ++i) {
        frames.add(JavaStackFrame{buffer[static_cast<size_t>(i)].methodId, buffer[static_cast<size_t>(i)].lineNumber});
    }
    return frames;
}

}  // namespace technology::java::jvmpi
