/*
 * Reads the current thread's stack through JVMTI and turns single frames into text.
 * createStackTrace fetches raw frames, drops those at the top that the caller does not want, and
 * finds a line for each remaining one with lineLookup. parseFrameJVMTI works separately on one
 * stored frame and needs no factory. Memory that JVMTI hands out is given back through deallocate,
 * for texts by way of takeText.
 */
#include "technology/java/jvmti/JvmtiStackTraceFactory.h"

#include <memory>
#include <new>
#include <vector>

#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiUtil.h"
#include "util/Log.h"

namespace technology::java::jvmti {

namespace {

void deallocate(jvmtiEnv* jvmti, void* memory) {
    if (memory != nullptr) jvmti->Deallocate(static_cast<unsigned char*>(memory));
}

// Copies the JVMTI text into out and deallocates it, also when the copy runs out of memory
// (logged; std::bad_alloc goes on).
void takeText(jvmtiEnv* jvmti, util::Log* log, char* text, util::String& out) {
    // JVMTI's text must be freed exactly once, either in the handler before the exception goes on
    // or after the copy.
    try {
        out = util::String(text);
    } catch (const std::bad_alloc&) {
        util::Log::logAt(log, util::Log::WARNING, "::parseFrameJVMTI(): Out of memory.");
        deallocate(jvmti, text);
        throw;
    }
    deallocate(jvmti, text);
}

}  // namespace

JvmtiStackTraceFactory::JvmtiStackTraceFactory(jvmtiEnv* jvmti, AgentMethodTest isAgentMethod)
    : jvmti_(jvmti), isAgentMethod_(std::move(isAgentMethod)) {}

JavaStackTrace& JvmtiStackTraceFactory::createStackTrace(JavaStackTrace& frames, int32_t frameLimit,
                                                         bool skipAgentFrames, int32_t skipCount) {
    // A limit of zero or less still requests the 16 extra frames. The result is not cut to the
    // limit: with limit 50, 66 frames are requested, and after 3 agent frames and a skip of 2 up
    // to 61 remain.
    const int64_t wanted = static_cast<int64_t>(frameLimit > 0 ? frameLimit : 0) + EXTRA_FRAMES;
    std::vector<jvmtiFrameInfo> buffer(static_cast<size_t>(wanted));
    jint count = 0;
    // The null thread stands for the current one, and depth 0 is its topmost frame. A shallow
    // stack gives a count below the number requested.
    jvmtiError error = jvmti_->GetStackTrace(nullptr, 0, static_cast<jint>(wanted), buffer.data(), &count);
    if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti_, error, "Could not get StackTrace");
    jint index = 0;
    // Only the unbroken run of agent methods at the top is passed over; an agent method further
    // down stays in the trace.
    if (skipAgentFrames && isAgentMethod_) {
        while (index < count && isAgentMethod_(buffer[static_cast<size_t>(index)].method)) ++index;
    }
    // Comparing with the frames left avoids overflow in index + skipCount. With count 10 and index
    // 3, a skip of 4 continues at 7, and a skip of 7 or more leaves an empty trace.
    if (skipCount > 0) index = skipCount >= count - index ? count : index + skipCount;
    // Frames are collected here first, so that a throw in the loop leaves the caller's list as it
    // was.
    std::vector<JavaStackFrame> working;
    working.reserve(static_cast<size_t>(count - index));
    for (; index < count; ++index) {
        const jvmtiFrameInfo& info = buffer[static_cast<size_t>(index)];
        JavaStackFrame frame;
        frame.methodId = info.method;
        jint entries = 0;
        jvmtiLineNumberEntry* table = nullptr;
        error = jvmti_->GetLineNumberTable(info.method, &entries, &table);
        if (error == JVMTI_ERROR_NONE) {
            frame.lineNumber = lineLookup(entries, table, info.location);
            deallocate(jvmti_, table);
        } else if (error != JVMTI_ERROR_ABSENT_INFORMATION && error != JVMTI_ERROR_MUST_POSSESS_CAPABILITY &&
                   error != JVMTI_ERROR_NATIVE_METHOD) {
            throw JvmtiError(jvmti_, error, "Could not get LineNumberTable");
        }
        // A frame without line information is kept, with the line number it was constructed with.
        working.push_back(frame);
    }
    frames.clear();
    frames.ensureCapacity(working.size());
    for (const JavaStackFrame& frame : working) frames.add(frame);
    return frames;
}

// A halving search finds a starting entry at or before location, then a scan forward settles the
// answer. For starts 0, 4, 9, 15, 20 and location 10, it probes entry 2 (9, kept), then entry 3
// (15, too far), and scans from entry 2 to return its line.
int32_t JvmtiStackTraceFactory::lineLookup(jint count, const jvmtiLineNumberEntry* table, jlocation location) {
    if (count <= 0 || table == nullptr) return -1;
    jint start = 0;
    if (count >= 2) {
        jint base = 0;
        jint step = count / 2;
        while (true) {
            // The halved steps add up to less than count, so candidate stays inside the table.
            const jint candidate = base + step;
            if (table[candidate].start_location < location) {
                start = candidate;
            } else if (table[candidate].start_location == location) {
                start = candidate;
                break;
            } else {
                // base is either 0 or an entry already known to start before location, so the
                // search falls back to it.
                start = base;
            }
            if (step == 1) break;
            base = start;
            step /= 2;
        }
    }
    int32_t line = -1;
    // The scan is needed because halving rounds down and can stop early: with 3 entries only entry
    // 1 is probed. Among entries with the same start the last one wins.
    for (jint i = start; i < count && table[i].start_location <= location; ++i) line = table[i].line_number;
    return line;
}

void JvmtiStackTraceFactory::parseFrameJVMTI(jvmtiEnv* jvmti, JNIEnv* env, util::Log* log,
                                             const JavaStackFrame& frame, util::String& classText,
                                             util::String& methodText, util::String& sourceText,
                                             util::String& lineText) {
    char* name = nullptr;
    jvmtiError error = jvmti->GetMethodName(frame.methodId, &name, nullptr, nullptr);
    if (!JvmtiUtil::logIfError(log, util::Log::WARNING, jvmti, error, "Could not get MethodName", true)) {
        takeText(jvmti, log, name, methodText);
    }
    // Needs no JVMTI call, so the line text is set even when the method's name or class cannot be
    // found.
    lineText.format("%i", static_cast<int>(frame.lineNumber));
    jclass declaring = nullptr;
    error = jvmti->GetMethodDeclaringClass(frame.methodId, &declaring);
    if (JvmtiUtil::logIfError(log, util::Log::WARNING, jvmti, error, "Error during GetMethodDeclaringClass", true)) {
        // Source file and signature are both asked of the declaring class, so without it neither
        // can be filled.
        return;
    }
    // The declaring class's local reference goes on every path.
    struct LocalClass {
        JNIEnv* env;
        jclass clazz;
        ~LocalClass() {
            // The destructor also runs when takeText throws. A null env means the reference is
            // left alone.
            if (env != nullptr) env->DeleteLocalRef(clazz);
        }
    } local{env, declaring};
    char* source = nullptr;
    error = jvmti->GetSourceFileName(declaring, &source);
    if (error == JVMTI_ERROR_NONE) {
        takeText(jvmti, log, source, sourceText);
    } else if (error != JVMTI_ERROR_ABSENT_INFORMATION) {
        JvmtiUtil::logIfError(log, util::Log::WARNING, jvmti, error, "Error during GetSourceFileName", true);
    }
    char* signature = nullptr;
    error = jvmti->GetClassSignature(declaring, &signature, nullptr);
    if (!JvmtiUtil::logIfError(log, util::Log::WARNING, jvmti, error, "Error during GetClassSignature", true)) {
        takeText(jvmti, log, signature, classText);
    }
}

}  // namespace technology::java::jvmti
