#include "technology/java/jvmpi/heap/JvmpiHeap.h"

#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/thread/JvmpiThreadStates.h"
#include "technology/java/jvmpi/thread/JvmpiThreadSuspender.h"
#include "technology/shared/heap/MemDumpClient.h"
#include "util/ConnectionError.h"

namespace technology::java::jvmpi::heap {

JvmpiHeap::JvmpiHeap(JvmpiAgent* agent, JNIEnv* env, platform::jvmpi::Interface* jvmpi)
    : JavaHeap(agent, env), agent_(agent), jvmpi_(jvmpi) {}

JvmpiHeap::~JvmpiHeap() {
    jvmpi_ = nullptr;
    deleteClient();
}

int32_t JvmpiHeap::HeapElementDump(const char*, jint) { return 0; }

void JvmpiHeap::giveUp(int32_t code) {
    if (connectClient() == 0) sendAbortDump(code);
    deleteClient();
}

std::unique_ptr<thread::JvmpiThreadSuspender> JvmpiHeap::suspendOtherThreads() {
    auto suspender = std::make_unique<thread::JvmpiThreadSuspender>(agent_, getEnv(), true);
    suspender->suspendAll(thread::suspensionFilter);
    return suspender;
}

int32_t JvmpiHeap::sendEnd() { return sendJavaHeapDumpEnd(getMemoryValues(getEnv())); }

util::String JvmpiHeap::lastErrorText() const {
    technology::shared::heap::MemDumpClient* client = getClient();
    return client != nullptr ? util::String(client->getLastError().getMessage()) : util::String("no client");
}

}  // namespace technology::java::jvmpi::heap
