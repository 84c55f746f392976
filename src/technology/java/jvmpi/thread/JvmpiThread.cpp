/*
 * Writes threads, stacks and Java monitors to a thread dump client. collectThreads has to come
 * first: it disables GC, runs the suspender and requests a monitor dump. The write methods then
 * read that dump or, when it holds no traces, the agent's thread list. An index counts in
 * whichever source was chosen, so it is good only until the release. Threads are identified by the
 * identity hash of their Java thread object, which ties stacks and monitors to the thread records.
 * releaseThreads or the destructor resumes the threads and enables GC.
 */
#include "technology/java/jvmpi/thread/JvmpiThread.h"

#include "technology/java/JavaConfiguration.h"
#include "technology/java/JniUtil.h"
#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"
#include "technology/java/jvmpi/thread/JvmpiMonitorRecords.h"
#include "technology/java/jvmpi/thread/JvmpiThreadData.h"
#include "technology/java/jvmpi/thread/JvmpiThreadStates.h"
#include "technology/java/jvmpi/thread/JvmpiThreadSuspender.h"
#include "util/Log.h"

namespace technology::java::jvmpi::thread {

namespace {

using agent::thread::ThreadDumpClient;

constexpr const char* NO_TEXT = "-";
constexpr const char* NO_SIGNATURE = "()";

const char* orDash(const util::String& text) { return text.isEmpty() ? NO_TEXT : text.c_str(); }

}  // namespace

JvmpiThread::JvmpiThread(JvmpiAgent* agent) : agent_(agent) {}

// An exception leaving a destructor would end the process, so a failed resume is logged here.
// After releaseThreads nothing is left to undo and the call has no effect.
JvmpiThread::~JvmpiThread() {
    try {
        release();
    } catch (const std::exception& error) {
        util::Log::logAt(agent_->getLog(), util::Log::SEVERE, "JvmpiThread::~JvmpiThread(): %s", error.what());
    }
}

void JvmpiThread::collectThreads(void* context, bool flag) {
    // Kept for the JNI calls of the write methods. A JNIEnv is valid only on its own thread, so
    // they have to run on the thread it belongs to.
    env_ = static_cast<JNIEnv*>(context);
    const JavaConfiguration* configuration = agent_->getJavaConfiguration();
    const int32_t option =
        configuration != nullptr ? configuration->getThreadDumpSuspension() : JavaConfiguration::AUTO;
    // AUTO, also used without a configuration, follows the caller: flag true gives no suspension,
    // flag false gives suspension. Of the other settings only YES suspends.
    suspend_ = option == JavaConfiguration::AUTO ? !flag : option == JavaConfiguration::YES;

    platform::host::jvmpi::Interface* jvmpi = agent_->getJvmpi();
    // JVMPI object ids hold only while the collector does not move objects, and the write methods
    // use such ids up to the release. The flag is set at once, so that release enables GC again
    // even if a later step here throws.
    jvmpi->DisableGC();
    gcDisabled_ = true;
    // The member owns the suspender before suspendAll runs, so after a throw from it release can
    // still resume what was stopped.
    suspender_.reset(new JvmpiThreadSuspender(agent_, env_, suspend_));
    suspender_->suspendAll(suspensionFilter);

    monitorResponse_ = std::make_unique<JvmpiMonitorDumpEventResponse>();
    // The request's own result is not used; a dump with at least one trace is what counts as
    // available.
    agent_->getRequestedEvent().requestMonitorDump(jvmpi, *monitorResponse_);
    monitorDumpAvailable_ =
        monitorResponse_->monitorDump != nullptr && monitorResponse_->monitorDump->getNumTraces() > 0;
    if (!monitorDumpAvailable_) ownFrames_.assign(OWN_TRACE_DEPTH, platform::host::jvmpi::CallFrame{0, nullptr});
}

void JvmpiThread::releaseThreads() { release(); }

// The members are emptied before resumeAll can throw, so a second call finds no suspender and no
// disabled GC: each DisableGC is matched by one EnableGC. Threads are resumed before GC is
// enabled, the reverse of collectThreads.
void JvmpiThread::release() {
    monitorResponse_.reset();
    monitorDumpAvailable_ = false;
    // Swapping with an empty vector gives the memory back, which clear need not do. ownTrace_ may
    // point into that buffer, so it is reset as well.
    std::vector<platform::host::jvmpi::CallFrame>().swap(ownFrames_);
    ownTrace_ = platform::host::jvmpi::CallTrace{};
    std::unique_ptr<JvmpiThreadSuspender> suspender = std::move(suspender_);
    const bool enableGc = gcDisabled_;
    gcDisabled_ = false;
    try {
        if (suspender != nullptr) suspender->resumeAll();
    } catch (...) {
        // The suspender is gone and GC enabled again whatever the resume reported.
        if (enableGc) agent_->getJvmpi()->EnableGC();
        throw;
    }
    if (enableGc) agent_->getJvmpi()->EnableGC();
}

int32_t JvmpiThread::getDumpState(int32_t status) { return dumpStateOf(status); }

int32_t JvmpiThread::getThreadCount() {
    // This choice has to match the one in writeThreadInfo and writeStackTrace, which take indexes
    // below this count.
    if (monitorDumpAvailable_) return monitorResponse_->monitorDump->getNumTraces();
    return static_cast<int32_t>(agent_->getThreadDataList().size());
}

JvmpiThreadData* JvmpiThread::listEntry(int32_t index) {
    std::vector<JvmpiThreadData*>& threads = agent_->getThreadDataList();
    // A null entry is refused like an index out of range, so callers may use the result unchecked.
    if (index < 0 || static_cast<size_t>(index) >= threads.size() || threads[index] == nullptr) {
        throw JvmpiError("Couldn't get Thread!");
    }
    return threads[index];
}

void JvmpiThread::writeThreadInfo(ThreadDumpClient* client, int32_t index) {
    platform::host::jvmpi::Interface* jvmpi = agent_->getJvmpi();
    JvmpiThreadData* data = nullptr;
    jint status = 0;
    if (monitorDumpAvailable_) {
        const MonitorDump& dump = *monitorResponse_->monitorDump;
        if (index < 0 || index >= dump.getNumTraces()) throw JvmpiError("Couldn't get Thread!");
        JNIEnv* env = dump.getTrace(index).envId;
        // The agent's record of a thread sits in the machine's thread-local storage, so the JNIEnv
        // of a trace leads straight to it.
        data = static_cast<JvmpiThreadData*>(jvmpi->GetThreadLocalStorage(env));
        if (data == nullptr) {
            // A thread whose start the agent never saw; its end event deletes the record.
            data = new JvmpiThreadData(agent_, env, agent_->getStartTicks());
            // From here the thread's storage holds the record, and a later lookup for this thread
            // finds it instead of making another.
            jvmpi->SetThreadLocalStorage(env, data);
        }
        // The state is the one recorded in the dump along with the stacks, not a newer one.
        status = dump.getThreadState(index);
    } else {
        data = listEntry(index);
        data->refresh();
        status = jvmpi->GetThreadStatus(data->getEnv());
    }
    const platform::host::jvmpi::ObjectId threadObject = jvmpi->GetThreadObject(data->getEnv());
    ThreadDumpClient::ThreadInfo info;
    // The same hash that threadId gives, by which stack headers and monitors refer to this thread.
    info.number = identityHash(env_, threadObject);
    info.name = data->getThreadName();
    info.groupName = data->getThreadGroupName();
    info.value = data->getId();
    // No CPU time is read here, which -1 marks.
    info.cpuTimeNanos = -1;
    info.state = getDumpState(status);
    info.secondValue = priority(env_, threadObject);
    client->sendThreadInfo(info);
}

void JvmpiThread::writeStackTrace(ThreadDumpClient* client, int32_t index) {
    const platform::host::jvmpi::CallTrace* trace = nullptr;
    jint frameCount = 0;
    if (monitorDumpAvailable_) {
        const MonitorDump& dump = *monitorResponse_->monitorDump;
        if (index < 0 || index >= dump.getNumTraces()) throw JvmpiError("Couldn't get Thread!");
        trace = &dump.getTrace(index);
        frameCount = trace->numFrames;
    } else {
        JvmpiThreadData* data = listEntry(index);
        // The buffer must hold OWN_TRACE_DEPTH frames before its address is taken below:
        // GetCallTrace may write that many, and growing the vector can move its data.
        if (ownFrames_.size() < static_cast<size_t>(OWN_TRACE_DEPTH)) {
            ownFrames_.assign(OWN_TRACE_DEPTH, platform::host::jvmpi::CallFrame{0, nullptr});
        }
        ownTrace_.envId = data->getEnv();
        ownTrace_.numFrames = 0;
        ownTrace_.frames = ownFrames_.data();
        agent_->getJvmpi()->GetCallTrace(&ownTrace_, OWN_TRACE_DEPTH);
        trace = &ownTrace_;
        // Never more frames than the buffer holds, whatever the machine reports.
        frameCount = ownTrace_.numFrames > OWN_TRACE_DEPTH ? OWN_TRACE_DEPTH : ownTrace_.numFrames;
    }
    // A negative count or missing frames become an empty stack. The header still goes out, so the
    // thread appears with 0 frames, and otherwise exactly the announced number of frame records
    // follows.
    if (frameCount < 0 || trace->frames == nullptr) frameCount = 0;
    client->sendStackTraceHeader(frameCount, threadId(env_, trace->envId));
    for (jint i = 0; i < frameCount; ++i) {
        ThreadDumpClient::StackFrame record;
        fillFrame(trace->frames[i], record);
        client->sendStackFrame(record);
    }
}

void JvmpiThread::fillFrame(const platform::host::jvmpi::CallFrame& frame, ThreadDumpClient::StackFrame& record) {
    platform::host::jvmpi::Interface* jvmpi = agent_->getJvmpi();
    record.lineNumber = frame.lineNumber;
    const platform::host::jvmpi::ObjectId classId =
        frame.methodId != nullptr ? jvmpi->GetMethodClass(frame.methodId) : nullptr;
    // Without a class neither names nor source can be found, but a record is still filled in,
    // because the header has already announced this frame.
    if (classId == nullptr) {
        util::Log::logAt(agent_->getLog(), util::Log::FINE, "Class not found for this method");
        record.className = NO_TEXT;
        record.sourceFile = NO_TEXT;
        record.methodName = NO_TEXT;
        record.signature = NO_SIGNATURE;
        return;
    }
    JvmpiClassLoadEventResponse response;
    agent_->getRequestedEvent().requestClassLoad(jvmpi, classId, response);
    // What the class data leaves empty is sent as a dash; a class without a known source file
    // still shows its name.
    record.className = orDash(response.className);
    record.sourceFile = orDash(response.sourceName);
    const JvmpiMethod* method = response.findMethod(frame.methodId);
    // Method name and signature are replaced together, so a dash is not paired with a real
    // signature.
    if (method == nullptr || method->name.isEmpty()) {
        record.methodName = NO_TEXT;
        record.signature = NO_SIGNATURE;
    } else {
        record.methodName = method->name;
        record.signature = method->signature;
    }
}

void JvmpiThread::writeMonitors(ThreadDumpClient* client) {
    // The thread list knows nothing of monitors, so without a monitor dump none are written.
    if (!monitorDumpAvailable_) return;
    const util::Bin& bytes = monitorResponse_->monitorDump->getBytes();
    // A dump cut short still yields the monitors before the bad record: the warning is logged and
    // those are sent.
    const MonitorDumpRecords records = parseMonitorDump(bytes.getData(), bytes.getLength());
    if (!records.error.empty()) {
        util::Log::logAt(agent_->getLog(), util::Log::WARNING,
                         "JvmpiThread::writeMonitors(): monitor dump of %u bytes cut short: %s", bytes.getLength(),
                         records.error.c_str());
    }
    for (const JavaMonitorRecord& monitor : records.monitors) {
        ThreadDumpClient::MonitorInfo info;
        const auto object = reinterpret_cast<platform::host::jvmpi::ObjectId>(static_cast<uintptr_t>(monitor.objectId));
        info.id = identityHash(env_, object);
        info.className = objectClassName(object);
        info.owned = monitor.owner != nullptr;
        // Only a held monitor has an owner environment to look up.
        if (info.owned) info.owner = threadId(env_, static_cast<JNIEnv*>(monitor.owner));
        info.entryCount = static_cast<int32_t>(monitor.entryCount);
        info.value = -1;
        // Waiting threads are stored as environments and sent as hashes, so they can be matched
        // with the thread records.
        for (void* waiter : monitor.waiters) info.waiters.add(threadId(env_, static_cast<JNIEnv*>(waiter)));
        for (void* waiter : monitor.notifyWaiters) info.notifyWaiters.add(threadId(env_, static_cast<JNIEnv*>(waiter)));
        client->sendMonitorInfo(info);
    }
}

// Takes two nested requests: the object's allocation data gives the class id, and the class-load
// data gives the name. A dash is returned when either yields nothing.
util::String JvmpiThread::objectClassName(platform::host::jvmpi::ObjectId object) {
    platform::host::jvmpi::Interface* jvmpi = agent_->getJvmpi();
    JvmpiObjectAllocEventResponse alloc;
    if (!agent_->getRequestedEvent().requestObjectAlloc(jvmpi, object, alloc) || alloc.classId == nullptr) {
        return NO_TEXT;
    }
    JvmpiClassLoadEventResponse response;
    agent_->getRequestedEvent().requestClassLoad(jvmpi, alloc.classId, response);
    return orDash(response.className);
}

// System.identityHashCode does not run an overridden hashCode. Application code called here could
// wait for a lock that a suspended thread holds.
int32_t JvmpiThread::identityHash(JNIEnv* env, platform::host::jvmpi::ObjectId object) {
    return callOnObject(env, object, "Couldn't get hashCode of object! %s", [this, env](jobject reference) {
        return JniUtil::callStaticMethod(agent_, env, "java/lang/System", "identityHashCode", "(Ljava/lang/Object;)I",
                                         'i', reference);
    });
}

int32_t JvmpiThread::threadId(JNIEnv* env, JNIEnv* thread) {
    return identityHash(env, agent_->getJvmpi()->GetThreadObject(thread));
}

// Java priorities run from 1 to 10, so the -1 of a failed call cannot be mistaken for one.
int32_t JvmpiThread::priority(JNIEnv* env, platform::host::jvmpi::ObjectId thread) {
    return callOnObject(env, thread, "Couldn't determine thread priority! %s", [this, env](jobject reference) {
        return JniUtil::callMethod(agent_, env, reference, "getPriority", "()I", 'i');
    });
}

// Turns an object id into a JNI reference, runs call on it and gives -1 when either step throws.
// warning is a format string and needs exactly one %s, for the error text.
template <typename Call>
int32_t JvmpiThread::callOnObject(JNIEnv* env, platform::host::jvmpi::ObjectId object, const char* warning, Call call) {
    jobject reference = nullptr;
    int32_t value = -1;
    try {
        reference = agent_->getJvmpi()->jobjectID2jobject(object);
        value = static_cast<int32_t>(call(reference));
    } catch (const std::exception& error) {
        util::Log::logAt(agent_->getLog(), util::Log::WARNING, warning, error.what());
        value = -1;
    }
    // Done after success and failure alike: a dump makes many such references within one native
    // call, and they would pile up until it returns.
    if (reference != nullptr && env != nullptr) env->DeleteLocalRef(reference);
    return value;
}

agent::thread::ThreadSuspender* JvmpiThread::createThreadSuspender() { return createThreadSuspender(env_); }

// Each call makes a new suspender, apart from the one collectThreads keeps, and the caller takes
// it over. It follows the suspension choice of the last collectThreads.
agent::thread::ThreadSuspender* JvmpiThread::createThreadSuspender(JNIEnv* env) {
    return new JvmpiThreadSuspender(agent_, env, suspend_);
}

agent::thread::ThreadData* JvmpiThread::getCurrentThreadData() { return getCurrentThreadData(nullptr); }

agent::thread::ThreadData* JvmpiThread::getCurrentThreadData(JNIEnv* env) {
    platform::host::jvmpi::Interface* jvmpi = agent_->getJvmpi();
    if (jvmpi == nullptr) return nullptr;
    // A null env stands for the calling thread. GetEnv only looks the environment up and does not
    // attach, so an unattached thread gets the warning and null.
    if (env == nullptr) {
        JavaVM* vm = agent_->getJavaVM();
        void* found = nullptr;
        const jint result = vm != nullptr ? vm->GetEnv(&found, JNI_VERSION_1_1) : JNI_ERR;
        if (result != JNI_OK || found == nullptr) {
            util::Log::logAt(agent_->getLog(), util::Log::WARNING, "Couldn't get JNIEnv for current thread! %d",
                             static_cast<int>(result));
            return nullptr;
        }
        env = static_cast<JNIEnv*>(found);
    }
    // Null as well when no record was stored for the thread; unlike writeThreadInfo, this makes
    // none.
    return static_cast<JvmpiThreadData*>(jvmpi->GetThreadLocalStorage(env));
}

}  // namespace technology::java::jvmpi::thread
