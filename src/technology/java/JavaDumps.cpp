// The Java agent's weak-reference dumps, thread dumps and metric browse sessions, and its
// refusal of memory dumps on Azul's Zing.
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/communication/MetricBrowseClient.h"
#include "agent/thread/ThreadDumpClient.h"
#include "technology/java/AutoJniLocalFrame.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaHeap.h"
#include "technology/java/JniUtil.h"
#include "util/AprException.h"
#include "util/AutoLock.h"
#include "util/ConnectionError.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/Mutex.h"

namespace technology::java {

namespace {

constexpr const char* SOURCE = "src/technology/java/JavaDumps.cpp";
constexpr jint DUMP_JNI_VERSION = 0x10004;
constexpr const char* AGENT_INSTANCE_SIGNATURE = "()Lcom/quorvanel/diagnostics/agent/AgentInterface;";
constexpr int32_t REPLY_OK = 200;
constexpr int32_t REPLY_REFUSED = 500;

using technology::shared::heap::Heap;

// Picks the kind byte for the dump's start record. A generation other than VM_GENERATION_14 and
// VM_GENERATION_5 gets the undetermined kind instead of failing the dump.
uint8_t weakRefDumpKind(int32_t generation) {
    if (generation == JavaAgent::VM_GENERATION_14) return Heap::DUMP_KIND_JAVA14_WEAK_REFERENCES;
    if (generation == JavaAgent::VM_GENERATION_5) return Heap::DUMP_KIND_JAVA_WEAK_REFERENCES;
    return Heap::DUMP_KIND_UNDETERMINED_WEAK_REFERENCES;
}

// The calling thread's environment; throws when it has none.
JNIEnv* environmentOf(JavaVM* vm) {
    // GetEnv does not attach a thread: for one the virtual machine does not know it returns
    // JNI_EDETACHED, which ends here as an exception. Callers therefore have to run on an attached
    // thread.
    JNIEnv* env = nullptr;
    if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), DUMP_JNI_VERSION) != JNI_OK || env == nullptr) {
        throw util::IllegalStateException("GetEnv returned an error");
    }
    return env;
}

// Calls method (signature "(I)V" with value, or "()V") on the Java side's agent instance.
void callAgentInstance(JavaAgent* agent, JNIEnv* env, const char* method, const char* signature, const jint* value) {
    // callStaticMethod hands the object reference back as a number, so it passes through intptr_t
    // to get pointer width before the cast.
    AutoJniLocalRef<jobject> instance(
        env, reinterpret_cast<jobject>(static_cast<intptr_t>(JniUtil::callStaticMethod(
                 agent, env, JavaAgent::AGENT_CLASS, "getInstance", AGENT_INSTANCE_SIGNATURE, 'l'))));
    // An exception from getInstance has to be dealt with before the next call, because JNI does
    // not allow a method to be invoked while one is pending.
    JniUtil::checkJniException(agent, env);
    if (value != nullptr) {
        JniUtil::callMethod(agent, env, instance.get(), method, signature, 'v', *value);
    } else {
        JniUtil::callMethod(agent, env, instance.get(), method, signature, 'v');
    }
    JniUtil::checkJniException(agent, env);
}

// Under the mutex: the session's last record (send), then the session is closed; logged when
// none is open.
template <typename Send>
void closeBrowseSession(util::Mutex* mutex, std::unique_ptr<agent::communication::MetricBrowseClient>& client,
                        util::Log* log, const char* operation, Send send) {
    // metricBrowse opens no session without the mutex, so there is nothing to close.
    if (mutex == nullptr) return;
    util::AutoLock<util::Mutex> hold(mutex);
    if (client == nullptr) {
        util::Log::logAt(log, util::Log::WARNING, "%s ... no metric browse session is open", operation);
        return;
    }
    // The last record has to go out before the reset, which destroys the client it is sent
    // through. Both happen under the mutex, so no sendMetricBrowseData call can slip in between.
    send(*client);
    client.reset();
}

}  // namespace

// ---- weak-reference dumps -----------------------------------------------------------------

bool JavaAgent::startWeakRefDump(JNIEnv* env) {
    // Held for the whole start, so a concurrent writeWeakRefDump waits until the start record has
    // been sent and cannot put its data in front of it.
    std::lock_guard<std::mutex> hold(weakRefMutex_);
    // One dump at a time: a second start is refused and leaves the open one untouched.
    if (weakRefHeap_ != nullptr) return false;
    const agent::DebugFlags* flags = getDebugFlags();
    if (flags != nullptr && flags->debugMemdumpNative) logAt(util::Log::DEBUG, "Starting weakrefdump");
    try {
        weakRefHeap_.reset(new JavaHeap(this, env));
        // The connection has to stand before the start record can go through it. The caller gets
        // true only after both calls have returned, and may then go on with writeWeakRefDump.
        weakRefHeap_->connectClient();
        weakRefHeap_->sendHeapDumpStart(weakRefDumpKind(getVmGeneration()), weakRefHeap_->currentTicks(),
                                        Heap::NO_COUNT);
        return true;
    } catch (const std::bad_alloc&) {
        logAt(util::Log::SEVERE, "BaseAgent::startWeakRefDump(): Out of memory.");
        // Dropping the heap restores the state without an open dump, so a later start is not
        // refused because of this attempt.
        weakRefHeap_.reset();
        return false;
    }
}

void JavaAgent::writeWeakRefDump(const void* bytes, uint64_t length) {
    std::lock_guard<std::mutex> hold(weakRefMutex_);
    // The heap can be gone although the start succeeded, because running out of memory in an
    // earlier write closes the dump. Later writes then end here with a warning.
    if (weakRefHeap_ == nullptr) {
        logAt(util::Log::WARNING, "WeakRefDump tried to write to already closed WeakRefHeap");
        return;
    }
    // The heap takes a 32-bit length. Without this test the cast below would cut 4294967296 to 0
    // and 4294967297 to 1. The block is dropped, but the dump stays open.
    if (length > UINT32_MAX) {
        logAt(util::Log::WARNING, "WeakRefDump: %llu bytes in one write are refused",
              static_cast<unsigned long long>(length));
        return;
    }
    try {
        weakRefHeap_->writeWeakRefDump(bytes, static_cast<uint32_t>(length));
    } catch (const std::bad_alloc&) {
        logAt(util::Log::SEVERE, "BaseAgent::writeWeakRefDump(): Out of memory.");
        weakRefHeap_.reset();
    }
}

void JavaAgent::finishWeakRefDump(JNIEnv* env) {
    std::lock_guard<std::mutex> hold(weakRefMutex_);
    if (weakRefHeap_ == nullptr) {
        logAt(util::Log::WARNING, "WeakRefDump tried to finish already closed WeakRefHeap");
        return;
    }
    try {
        weakRefHeap_->sendJavaHeapDumpEnd(weakRefHeap_->getMemoryValues(env));
    } catch (const std::bad_alloc&) {
        logAt(util::Log::SEVERE, "BaseAgent::finishWeakRefDump(): Out of memory.");
    }
    // Reached after the end record and also after running out of memory while producing it, so the
    // dump is closed in both cases and the next startWeakRefDump is not refused.
    weakRefHeap_.reset();
}

bool JavaAgent::isWeakRefDumpOpen() {
    // The answer is a snapshot: the mutex is released on return, so another thread may open or
    // close a dump before the caller acts on it.
    std::lock_guard<std::mutex> hold(weakRefMutex_);
    return weakRefHeap_ != nullptr;
}

// ---- thread dumps ---------------------------------------------------------------------------

void JavaAgent::createThreadDump(bool flag) {
    // Set before anything that can fail and cleared after the outer handler, so a dump that ends
    // in a standard exception does not leave the mark standing.
    setThreadDumpRunning(true);
    try {
        JNIEnv* env = environmentOf(javaVM_);
        AutoJniLocalFrame frame(env);
        // The lock is held from here to unlockAgentThreads. The inner try exists for its sake: its
        // handlers swallow standard exceptions, so control reaches the unlock instead of jumping
        // to the outer handler.
        lockAgentThreadsExclusive();
        try {
            logAt(util::Log::FINE, "JniAgent::createThreadDump() ... start creating dump.");
            {
                // The extra block ends the client's life before the dump is logged as finished and
                // while the thread lock is still held.
                agent::thread::ThreadDumpClient client(this, configuration_);
                const int32_t status = client.connect(agent::Client::REASON_FIRST_CONNECT);
                // Throwing on a failed connect skips writeThreadDump and still passes through the
                // logging and the unlock below.
                if (status != 0) throw util::AprException(status);
                // The flag arrives inverted: createThreadDump(true) hands false to
                // writeThreadDump.
                writeThreadDump(env, &client, getThread(), !flag);
            }
            logAt(util::Log::FINE, "JniAgent::createThreadDump() ... dump finished.");
        } catch (const util::ConnectionError& e) {
            logAt(util::Log::SEVERE, "Error while sending thread dump ... info:<%s>", e.what());
        } catch (const std::exception& e) {
            logAt(util::Log::WARNING, "createThreadDump() ... %s", e.what());
        }
        unlockAgentThreads();
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", SOURCE, __LINE__, e.what());
    }
    setThreadDumpRunning(false);
}

// ---- metric browse --------------------------------------------------------------------------

void JavaAgent::metricBrowse(int32_t kind) {
    // Only kinds 0 and 1 are passed to the Java side. Other values go to the shared agent before
    // the JNI environment or the mutex is looked at.
    if (kind != 0 && kind != 1) {
        SharedAgent::browseMetrics(kind);
        return;
    }
    try {
        JNIEnv* env = environmentOf(javaVM_);
        logAt(util::Log::INFO, "JavaAgent::metricBrowse() ... start metric browse.");
        if (metricBrowseMutex_ == nullptr) {
            logAt(util::Log::WARNING, "JavaAgent::metricBrowse() ... no metric browse mutex, call refused.");
            return;
        }
        // Held from the test for an open session until the Java side has been called, so two
        // concurrent calls cannot both find the client null and each create one.
        util::AutoLock<util::Mutex> hold(metricBrowseMutex_);
        if (metricBrowseClient_ != nullptr) {
            logAt(util::Log::SEVERE,
                  "Only one browse session is allowed but browseclient already exists, aborting call.");
            return;
        }
        try {
            metricBrowseClient_.reset(new agent::communication::MetricBrowseClient(this, configuration_));
            // The channel is connected before the Java side is told to browse, so the data it then
            // produces finds a session to go to.
            const int32_t status = metricBrowseClient_->connect(agent::Client::REASON_FIRST_CONNECT);
            if (status != 0) throw util::ConnectionError("Connect failed.", status);
            callAgentInstance(this, env, "browseMetrics", "(I)V", &kind);
            logAt(util::Log::INFO, "JavaAgent::metricBrowse() ... call sent to java agent.");
        } catch (const util::ConnectionError& e) {
            // A session the Java side never heard of would refuse every later browse.
            metricBrowseClient_.reset();
            logAt(util::Log::SEVERE, "Error while sending metric browse ... info:<%s>", e.what());
        } catch (const std::exception& e) {
            metricBrowseClient_.reset();
            // The failure may stem from the Java call, and an exception left pending would make
            // most further JNI calls on this thread invalid.
            JniUtil::clearPendingException(env);
            logAt(util::Log::WARNING, "metricBrowse() ... %s", e.what());
        }
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", SOURCE, __LINE__, e.what());
    }
}

void JavaAgent::cancelBrowseMetrics() {
    logAt(util::Log::INFO, "JavaAgent::cancelBrowseMetrics()");
    // Declared outside the try block so that the handler can tell a failed environmentOf (still
    // null, nothing to clear) from a failed Java call.
    JNIEnv* env = nullptr;
    try {
        env = environmentOf(javaVM_);
        // This only asks the Java side to stop. The client stays open here and is closed by
        // sendEndMetricBrowse or sendAbortMetricBrowse.
        callAgentInstance(this, env, "cancelBrowseMetrics", "()V", nullptr);
        logAt(util::Log::INFO, "JavaAgent::cancelBrowseMetrics() ... call sent to java agent.");
    } catch (const std::exception& e) {
        if (env != nullptr) JniUtil::clearPendingException(env);
        logAt(util::Log::WARNING, "JavaAgent::cancelBrowseMetrics() ... %s", e.what());
    }
}

int32_t JavaAgent::sendStartMetricBrowse(int32_t value, int32_t count) {
    logAt(util::Log::INFO, "JavaAgent::sendStartMetricBrowse() ... items: <%d>", static_cast<int>(count));
    // A missing mutex and a missing session give the same status, so callers need a single test
    // for having no channel.
    if (metricBrowseMutex_ == nullptr) return agent::communication::MetricBrowseClient::STATUS_NOT_CONNECTED;
    util::AutoLock<util::Mutex> hold(metricBrowseMutex_);
    if (metricBrowseClient_ == nullptr) {
        logAt(util::Log::WARNING, "JavaAgent::sendStartMetricBrowse() ... no metric browse session is open");
        return agent::communication::MetricBrowseClient::STATUS_NOT_CONNECTED;
    }
    return metricBrowseClient_->sendStartBrowse(value, count);
}

bool JavaAgent::sendMetricBrowseData(const void* bytes, int32_t length) {
    logAt(util::Log::FINER, "JavaAgent::sendMetricBrowseData() ... sending data, length: <%d>",
          static_cast<int>(length));
    if (metricBrowseMutex_ == nullptr) return false;
    util::AutoLock<util::Mutex> hold(metricBrowseMutex_);
    if (metricBrowseClient_ == nullptr) {
        logAt(util::Log::WARNING, "JavaAgent::sendMetricBrowseData() ... no metric browse session is open");
        return false;
    }
    // An empty block may come with null bytes. A negative length has to be stopped before the cast
    // below, which would turn -1 into 4294967295.
    if (length < 0 || (bytes == nullptr && length > 0)) {
        logAt(util::Log::WARNING, "JavaAgent::sendMetricBrowseData() ... invalid data, length: <%d>",
              static_cast<int>(length));
        return false;
    }
    metricBrowseClient_->sendBytes(bytes, static_cast<uint32_t>(length));
    return true;
}

void JavaAgent::sendEndMetricBrowse() {
    logAt(util::Log::INFO, "JavaAgent::sendEndMetricBrowse()");
    // The session is gone afterwards, so sendMetricBrowseData returns false until metricBrowse
    // opens another one.
    closeBrowseSession(metricBrowseMutex_, metricBrowseClient_, log_, "JavaAgent::sendEndMetricBrowse()",
                       [](agent::communication::MetricBrowseClient& client) { client.sendEndBrowse(); });
}

void JavaAgent::sendAbortMetricBrowse(uint8_t reason) {
    logAt(util::Log::INFO, "JavaAgent::sendAbortMetricBrowse()");
    // Closes the session in the same way as sendEndMetricBrowse, but the last record is a cancel
    // that carries the reason.
    closeBrowseSession(metricBrowseMutex_, metricBrowseClient_, log_, "JavaAgent::sendAbortMetricBrowse()",
                       [reason](agent::communication::MetricBrowseClient& client) { client.sendCancelBrowse(reason); });
}

bool JavaAgent::isMetricBrowseOpen() {
    if (metricBrowseMutex_ == nullptr) return false;
    util::AutoLock<util::Mutex> hold(metricBrowseMutex_);
    return metricBrowseClient_ != nullptr;
}

// ---- memory dumps ---------------------------------------------------------------------------

int32_t JavaAgent::prepareMemoryDump() {
    // Tells the caller through a reply code whether a dump may go ahead: 500 on Zing, 200 on other
    // virtual machines.
    if (isZingVm()) {
        logAt(util::Log::WARNING, "Prevented memory dump due to Java vendor Azul Systems, Inc. (Zing VM)");
        return REPLY_REFUSED;
    }
    return REPLY_OK;
}

}  // namespace technology::java
