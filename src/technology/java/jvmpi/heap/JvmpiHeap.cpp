/*
 * Supplies the steps a JVMPI heap dump needs around its own record loop: checking the input,
 * suspending threads, and ending or aborting the client connection. The checking and suspending
 * helpers report their own failure through giveUp, so a caller that gets false or null just
 * returns.
 */
#include "technology/java/jvmpi/heap/JvmpiHeap.h"

#include <apr.h>

#include <new>

#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/heap/JvmpiLevel0Dump.h"
#include "technology/java/jvmpi/thread/JvmpiThreadStates.h"
#include "technology/java/jvmpi/thread/JvmpiThreadSuspender.h"
#include "technology/shared/heap/MemDumpClient.h"
#include "util/ConnectionError.h"
#include "util/Log.h"

namespace technology::java::jvmpi::heap {

JvmpiHeap::JvmpiHeap(JvmpiAgent* agent, JNIEnv* env, platform::host::jvmpi::Interface* jvmpi)
    : JavaHeap(agent, env), agent_(agent), jvmpi_(jvmpi) {}

JvmpiHeap::~JvmpiHeap() {
    jvmpi_ = nullptr;
    deleteClient();
}

int32_t JvmpiHeap::HeapElementDump(const char*, jint) { return 0; }

// Meant for failures before the dump has a client: it connects just to deliver the code, and
// deletes the client whether or not that worked.
void JvmpiHeap::giveUp(int32_t code) {
    if (connectClient() == 0) sendAbortDump(code);
    deleteClient();
}

void JvmpiHeap::abortDump(int32_t code) {
    technology::shared::heap::MemDumpClient* client = getClient();
    // A client that has lost its connection is dropped before the abort code is sent.
    if (client != nullptr && !client->isConnected()) deleteClient();
    sendAbortDump(code);
}

bool JvmpiHeap::isDumpUsable(const char* name, char* begin, char* end) {
    util::Log* log = agent_->getLog();
    // Tested in order, so only the first missing pointer is named in the log.
    const char* missing = jvmpi_ == nullptr  ? "JVMPI pointer is NULL"
                          : begin == nullptr ? "begin pointer is NULL"
                          : end == nullptr   ? "end pointer is NULL"
                                             : nullptr;
    if (missing != nullptr) {
        util::Log::logAt(log, util::Log::WARNING, "%s::HeapDump(): Could not get Memory Dump. %s", name, missing);
        giveUp(ABORT_NO_DUMP);
        return false;
    }
    // This instance serves the check alone; the caller builds its own for the dump.
    const JvmpiLevel0Dump dump(begin, end);
    if (dump.isMalformed()) {
        util::Log::logAt(log, util::Log::WARNING,
                         "%s::HeapDump(): level-0 dump of %" APR_UINT64_T_FMT " bytes is not a whole number of records",
                         name, static_cast<apr_uint64_t>(dump.byteLength()));
        giveUp(ABORT_NO_DUMP);
        return false;
    }
    return true;
}

std::unique_ptr<thread::JvmpiThreadSuspender> JvmpiHeap::suspendOrGiveUp(const char* name) {
    try {
        // If suspendAll throws, unwinding destroys the suspender before the handler calls giveUp.
        auto suspender = std::make_unique<thread::JvmpiThreadSuspender>(agent_, getEnv(), true);
        suspender->suspendAll(thread::suspensionFilter);
        return suspender;
    } catch (const std::bad_alloc&) {
        // Passed on so that the caller can record it as running out of memory, not as a failed
        // suspension.
        throw;
    } catch (const std::exception& error) {
        util::Log::logAt(agent_->getLog(), util::Log::WARNING, "%s::HeapDump(): %s", name, error.what());
        giveUp(ABORT_SUSPEND_FAILED);
        return nullptr;
    }
}

void JvmpiHeap::finishDump() {
    // The end record needs the connection, so it goes out before the client is deleted.
    sendJavaHeapDumpEnd(getMemoryValues(getEnv()));
    deleteClient();
    util::Log::logAt(agent_->getLog(), util::Log::INFO, "Finished Heapdump");
}

util::String JvmpiHeap::lastErrorText() const {
    technology::shared::heap::MemDumpClient* client = getClient();
    return client != nullptr ? util::String(client->getLastError().getMessage()) : util::String("no client");
}

}  // namespace technology::java::jvmpi::heap
