/*
 * Keeps one thread's record and rereads its names by asking the machine to replay the thread's
 * start event, bracketed by a disabled collector.
 */
#include "technology/java/jvmpi/thread/JvmpiThreadData.h"

#include "technology/java/jvmpi/JvmpiAgent.h"

namespace technology::java::jvmpi::thread {

JvmpiThreadData::JvmpiThreadData(JvmpiAgent* agent, JNIEnv* env, int64_t id)
    : agent::thread::ThreadData(agent, env, id), jvmpiAgent_(agent) {
    setValue(-1);
}

JvmpiThreadData::~JvmpiThreadData() = default;

void JvmpiThreadData::refresh() {
    // Set ahead of the interface check and the request, so the flag stays set even when neither
    // yields a name.
    setGroupFetched(true);
    platform::host::jvmpi::Interface* jvmpi = jvmpiAgent_->getJvmpi();
    if (jvmpi == nullptr) return;
    // The object id stays valid only while the collector cannot move the object.
    jvmpi->DisableGC();
    platform::host::jvmpi::ObjectId thread = jvmpi->GetThreadObject(getEnv());
    JvmpiThreadStartEventResponse response;
    try {
        jvmpiAgent_->getRequestedEvent().requestThreadStart(jvmpi, thread, response);
    } catch (...) {
        // Without this second EnableGC a throwing request would leave the collector disabled.
        jvmpi->EnableGC();
        throw;
    }
    jvmpi->EnableGC();
}

}  // namespace technology::java::jvmpi::thread
