/*
 * Takes one snapshot of the live Java threads and turns it into the records of a thread dump.
 * collectThreads suspends the other threads if configured, keeps the JVMTI stack array and makes
 * sure that each live thread has a JvmtiThreadData record in its thread-local storage. The write
 * methods then address threads by an index over the live entries of that array and hand filled
 * records to the client. Threads and monitors are both named by object hash, which lets a reader
 * of the dump match a monitor's owner to its thread. releaseThreads has to follow each collection,
 * after a failed one too, because it frees the JVMTI memory and lets the threads run again.
 */
#include "technology/java/jvmti/thread/JvmtiThread.h"

#include <cstring>
#include <exception>

#include "agent/DebugFlags.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiStackTraceFactory.h"
#include "technology/java/jvmti/thread/JvmtiThreadData.h"
#include "technology/java/jvmti/thread/JvmtiThreadSuspender.h"
#include "technology/java/jvmti/thread/JvmtiThreadSupport.h"
#include "util/Log.h"

namespace technology::java::jvmti::thread {

namespace {

using agent::thread::ThreadDumpClient;

constexpr jint ALIVE = JVMTI_THREAD_STATE_ALIVE;

// JVMTI texts released on every path.
struct Texts {
    jvmtiEnv* jvmti;
    char* items[4] = {nullptr, nullptr, nullptr, nullptr};
    ~Texts() {
        for (char* item : items) deallocate(jvmti, item);
    }
};

// Turns an absent text into an empty one, since a null pointer must not be assigned to the
// records' string fields.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// The mask drops the bits that do not change the Java state, such as sleeping, suspended and in
// native. A sleeping thread, for instance, reports alive 0x01, waiting 0x80, with timeout 0x20 and
// sleeping 0x40, together 0xE1; masked with 0x4B7 this is 0xA1, timed waiting. Combinations
// without a case of their own end as DUMP_STATE_OTHER.
int32_t JvmtiThread::dumpStateOf(jint state) {
    switch (state & STATE_MASK) {
        case 0x000: return DUMP_STATE_NEW;
        case 0x005: return DUMP_STATE_RUNNABLE;
        case 0x401: return DUMP_STATE_BLOCKED;
        case 0x091: return DUMP_STATE_WAITING;
        case 0x0A1: return DUMP_STATE_TIMED_WAITING;
        case 0x002: return DUMP_STATE_TERMINATED;
        default: return DUMP_STATE_OTHER;
    }
}

int32_t JvmtiThread::objectIdOf(jint hash, bool ibm) {
    const uint32_t value = static_cast<uint32_t>(hash);
    // Multiplying by 65537 copies the low 16 bits into the high half: 0x1234 becomes 0x12341234.
    // The largest value that passes the test, 0xFFFF, gives 0xFFFFFFFF, so the unsigned product
    // never overflows. Larger hashes stay as they are.
    if (ibm && value < 0x10000) return static_cast<int32_t>(value * 65537u);
    return hash;
}

bool JvmtiThread::suspendFor(int32_t option, bool flag) {
    // The flag counts only for AUTO; an explicit setting overrides it, and a value that is neither
    // AUTO nor YES means no suspension.
    if (option == JavaConfiguration::AUTO) return !flag;
    return option == JavaConfiguration::YES;
}

JvmtiThread::JvmtiThread(JavaAgent* agent, jvmtiEnv* jvmti) : agent_(agent), jvmti_(jvmti) {}

JvmtiThread::~JvmtiThread() {
    // An exception that left a destructor would end the process, so a failure while releasing or
    // resuming is only logged here.
    try {
        releaseThreads();
    } catch (const std::exception& e) {
        util::Log::logAt(agent_ != nullptr ? agent_->getLog() : nullptr, util::Log::SEVERE,
                         "JvmtiThread::~JvmtiThread() ... %s", e.what());
    }
}

bool JvmtiThread::debug() const {
    agent::Configuration* configuration = agent_ != nullptr ? agent_->getConfiguration() : nullptr;
    return configuration != nullptr && configuration->getDebugFlags()->debugThreadDumpNative;
}

// Compares the vendor text once and keeps the answer in ibm_, where -1 means not yet asked. A
// missing vendor counts as not IBM and is remembered as such.
bool JvmtiThread::isIbm() {
    if (ibm_ == -1) {
        const char* vendor = agent_ != nullptr ? agent_->getVmVendor() : nullptr;
        ibm_ = vendor != nullptr && std::strcmp(vendor, "IBM Corporation") == 0 ? 1 : 0;
    }
    return ibm_ == 1;
}

// Order matters: suspend_ is set first because createThreadSuspender reads it, and the threads are
// stopped before their stacks are read. An exception leaves the suspender and whatever was already
// collected in place until releaseThreads. Calling this twice without a release in between would
// overwrite stackInfo_ and lose the first array.
void JvmtiThread::collectThreads(void* context, bool flag) {
    env_ = static_cast<JNIEnv*>(context);
    JavaConfiguration* configuration = agent_ != nullptr ? agent_->getJavaConfiguration() : nullptr;
    suspend_ = suspendFor(configuration != nullptr ? configuration->getThreadDumpSuspension() : JavaConfiguration::AUTO,
                          flag)
                   ? 1
                   : 0;
    // The cast relies on createThreadSuspender returning a JvmtiThreadSuspender; an override
    // returning another type would break it. suspender_ takes ownership.
    suspender_.reset(static_cast<JvmtiThreadSuspender*>(createThreadSuspender()));
    suspender_->suspendAll(&JvmtiThreadSuspender::suspensionFilter);
    jvmtiError error = jvmti_->GetAllStackTraces(MAX_FRAMES, &stackInfo_, &stackCount_);
    if (error != JVMTI_ERROR_NONE) {
        // Clears the outputs so that releaseThreads does not walk or free an array that was never
        // delivered. count_ is still untouched at this point.
        stackInfo_ = nullptr;
        stackCount_ = 0;
        throw JvmtiError(jvmti_, error, "Error getting all StackTraces");
    }
    isIbm();
    count_ = 0;
    // Counts the live entries and gives a record to those without one. With suspension off, a
    // thread can end between the stack capture and this loop.
    for (jint i = 0; i < stackCount_; ++i) {
        jvmtiStackInfo& info = stackInfo_[i];
        if ((info.state & ALIVE) == 0) continue;
        void* stored = nullptr;
        error = jvmti_->GetThreadLocalStorage(info.thread, &stored);
        if (error == JVMTI_ERROR_THREAD_NOT_ALIVE) {
            // Overwriting the state removes the alive bit, so collected() skips this entry as
            // well. That keeps count_ equal to the number of indexes that can be looked up.
            info.state = JVMTI_THREAD_STATE_TERMINATED;
            continue;
        }
        if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti_, error, "Error getting ThreadLocalStorage");
        // writeThreadInfo treats an empty storage slot as an error, so a thread without a record
        // gets one now. Its id is the agent's start ticks.
        if (stored == nullptr) JvmtiThreadData::attachNew(agent_, jvmti_, env_, info.thread, agent_->getStartTicks());
        ++count_;
    }
}

// Can be called repeatedly and without a collection: the fields are reset as they are released, so
// a second call finds nothing left to free.
void JvmtiThread::releaseThreads() {
    if (stackInfo_ != nullptr) {
        // The array and its frame buffers are one JVMTI allocation, but the thread references in
        // it are separate JNI local references. They have to be deleted while the array can still
        // be read.
        for (jint i = 0; i < stackCount_; ++i) deleteLocal(env_, stackInfo_[i].thread);
    }
    deallocate(jvmti_, stackInfo_);
    stackInfo_ = nullptr;
    stackCount_ = 0;
    deallocate(jvmti_, ownedMonitors_);
    ownedMonitors_ = nullptr;
    ownedCount_ = 0;
    // The suspender resumes in its destructor.
    std::unique_ptr<JvmtiThreadSuspender> suspender(std::move(suspender_));
    // The object already counts as empty before resumeAll runs. If that call throws, the member is
    // null and the local pointer still destroys the suspender.
    count_ = -1;
    if (suspender != nullptr) suspender->resumeAll();
}

// Maps a dump index to an array entry by counting only live entries. If the states are alive,
// ended, alive, index 0 gives entry 0 and index 1 gives entry 2. Each lookup scans from the start,
// and an index outside the live entries ends in the exception. The reference returned is valid
// until releaseThreads.
const jvmtiStackInfo& JvmtiThread::collected(int32_t index) {
    util::Log* log = agent_ != nullptr ? agent_->getLog() : nullptr;
    const bool finer = util::Log::isLoggable(log, util::Log::FINER);
    int32_t n = 0;
    for (jint i = 0; i < stackCount_; ++i) {
        if ((stackInfo_[i].state & ALIVE) == 0) continue;
        if (finer) log->log(util::Log::FINER, "skipping thread %li", static_cast<long>(index));
        if (n == index) return stackInfo_[i];
        ++n;
    }
    throw JvmtiError(jvmti_, JVMTI_ERROR_INVALID_THREAD, "Invalid thread index");
}

// Thread, owner, waiter and monitor ids all come from here, so the same object gets the same id in
// every record of the dump.
int32_t JvmtiThread::objectId(jobject object) {
    jint hash = 0;
    const jvmtiError error = jvmti_->GetObjectHashCode(object, &hash);
    if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti_, error, "Couldn't get Object HashCode");
    return objectIdOf(hash, isIbm());
}

// Name and priority are read afresh through refresh(), while the state is the one stored at
// collection time. A thread that ended since then makes the storage or CPU time call fail, and
// this method throws.
void JvmtiThread::writeThreadInfo(ThreadDumpClient* client, int32_t index) {
    const jvmtiStackInfo& info = collected(index);
    void* stored = nullptr;
    jvmtiError error = jvmti_->GetThreadLocalStorage(info.thread, &stored);
    if (error != JVMTI_ERROR_NONE || stored == nullptr) {
        // An empty slot comes with JVMTI_ERROR_NONE, so an internal error code stands in to keep
        // the exception from reporting success.
        throw JvmtiError(jvmti_, error != JVMTI_ERROR_NONE ? error : JVMTI_ERROR_INTERNAL,
                         "Error getting ThreadLocalStorage");
    }
    auto* data = static_cast<JvmtiThreadData*>(stored);
    data->refresh();
    util::Log* log = agent_ != nullptr ? agent_->getLog() : nullptr;
    if (util::Log::isLoggable(log, util::Log::FINER)) {
        log->log(util::Log::FINER, "Sending ThreadInfo of %s", data->getThreadName().c_str());
    }
    threadRecord_.name = data->getThreadName();
    threadRecord_.groupName = data->getThreadGroupName();
    threadRecord_.value = data->getId();
    threadRecord_.secondValue = data->getPriority();
    jlong cpu = -1;
    error = jvmti_->GetThreadCpuTime(info.thread, &cpu);
    // Without the CPU time capability the record carries -1 instead of failing the whole dump.
    if (error == JVMTI_ERROR_MUST_POSSESS_CAPABILITY) {
        cpu = -1;
    } else if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(jvmti_, error, "Couldn't get Thread CPU Time");
    }
    threadRecord_.cpuTimeNanos = cpu;
    threadRecord_.state = dumpStateOf(info.state);
    threadRecord_.number = objectId(info.thread);
    if (debug() && util::Log::isLoggable(log, util::Log::DEBUG)) {
        log->log(util::Log::DEBUG, "[ThreadDump] %d %s[group: %s, state: %d, index: %d]",
                 static_cast<int>(threadRecord_.number), threadRecord_.name.c_str(), threadRecord_.groupName.c_str(),
                 static_cast<int>(threadRecord_.state), static_cast<int>(index));
    }
    client->sendThreadInfo(threadRecord_);
}

void JvmtiThread::writeStackTrace(ThreadDumpClient* client, int32_t index) {
    const jvmtiStackInfo& info = collected(index);
    // The header announces the frame count before the frames follow. writeFrame therefore sends
    // exactly one frame or throws; it never leaves one out silently.
    client->sendStackTraceHeader(info.frame_count, objectId(info.thread));
    for (jint i = 0; i < info.frame_count; ++i) writeFrame(client, info.frame_buffer[i]);
}

// Resolves one frame to class, method, source file and line. Details that may be missing, the line
// and the source file, fall back to -1 and an empty text; a failure to get the class or method
// name throws.
void JvmtiThread::writeFrame(ThreadDumpClient* client, const jvmtiFrameInfo& frame) {
    util::Log* log = agent_ != nullptr ? agent_->getLog() : nullptr;
    int32_t line = -1;
    // JVMTI gives native methods the location -1, and they have no line table to search.
    if (frame.location != -1) {
        jint entries = 0;
        jvmtiLineNumberEntry* table = nullptr;
        const jvmtiError error = jvmti_->GetLineNumberTable(frame.method, &entries, &table);
        if (error == JVMTI_ERROR_NONE) {
            line = JvmtiStackTraceFactory::lineLookup(entries, table, frame.location);
            deallocate(jvmti_, table);
            // The three errors tolerated below mean that line data is not obtainable for this
            // method, so the frame goes out with line -1.
            if (line == -1) util::Log::logAt(log, util::Log::FINE, "Couldn't find line number in table!");
        } else if (error != JVMTI_ERROR_MUST_POSSESS_CAPABILITY && error != JVMTI_ERROR_ABSENT_INFORMATION &&
                   error != JVMTI_ERROR_NATIVE_METHOD) {
            throw JvmtiError(jvmti_, error, "Couldn't get Line Number Table");
        }
    }
    jclass declaring = nullptr;
    jvmtiError error = jvmti_->GetMethodDeclaringClass(frame.method, &declaring);
    if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti_, error, "Couldn't get Method of Class");
    // The declaring class is a new local reference for each frame. Holding it in a scope object
    // keeps a deep stack, up to MAX_FRAMES entries, from piling up references.
    AutoJniLocalRef<jclass> local(env_, declaring);
    Texts texts{jvmti_};
    // These names are references into texts.items, so JVMTI writes its pointers straight into the
    // slots that the destructor frees, also when a later call throws.
    char*& signature = texts.items[0];
    char*& source = texts.items[1];
    char*& method = texts.items[2];
    char*& methodSignature = texts.items[3];
    error = jvmti_->GetClassSignature(declaring, &signature, nullptr);
    if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti_, error, "Couldn't get Class Signature");
    error = jvmti_->GetSourceFileName(declaring, &source);
    if (error != JVMTI_ERROR_NONE) {
        // Resets the pointer after a failure so that neither orEmpty nor the destructor of texts
        // uses an undefined value.
        source = nullptr;
        if (error != JVMTI_ERROR_MUST_POSSESS_CAPABILITY && error != JVMTI_ERROR_ABSENT_INFORMATION) {
            throw JvmtiError(jvmti_, error, "Couldn't get SourceFileName");
        }
    }
    error = jvmti_->GetMethodName(frame.method, &method, &methodSignature, nullptr);
    if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti_, error, "Couldn't get Method Name");
    frameRecord_.className = orEmpty(signature);
    frameRecord_.methodName = orEmpty(method);
    frameRecord_.signature = orEmpty(methodSignature);
    frameRecord_.sourceFile = orEmpty(source);
    frameRecord_.lineNumber = line;
    client->sendStackFrame(frameRecord_);
}

// For each thread, sends the monitor it is blocked on, then the monitors it owns. A monitor owned
// by one thread and contended by another is therefore sent more than once. While nothing is
// collected, count_ is -1 and the loop does not run.
void JvmtiThread::writeMonitors(ThreadDumpClient* client) {
    util::Log* log = agent_ != nullptr ? agent_->getLog() : nullptr;
    const bool debugging = debug() && util::Log::isLoggable(log, util::Log::DEBUG);
    for (int32_t index = 0; index < count_; ++index) {
        const jvmtiStackInfo& info = collected(index);
        // Frees an array that an earlier call may have left in the member when it threw part way.
        deallocate(jvmti_, ownedMonitors_);
        ownedMonitors_ = nullptr;
        ownedCount_ = 0;
        jvmtiError error = jvmti_->GetOwnedMonitorInfo(info.thread, &ownedCount_, &ownedMonitors_);
        if (error != JVMTI_ERROR_NONE) {
            ownedMonitors_ = nullptr;
            ownedCount_ = 0;
            if (debugging) {
                log->log(util::Log::DEBUG, "[ThreadDump] Could not get monitor info for Thread with index %d (%d)",
                         static_cast<int>(index), static_cast<int>(error));
            }
            // Without this capability the thread is skipped entirely, its contended monitor
            // included. When only the contended monitor query lacks its capability, the owned
            // monitors are still written.
            if (error == JVMTI_ERROR_MUST_POSSESS_CAPABILITY) continue;
            throw JvmtiError(jvmti_, error, "Could not get Owned Monitor Info");
        }
        jobject contended = nullptr;
        error = jvmti_->GetCurrentContendedMonitor(info.thread, &contended);
        if (error == JVMTI_ERROR_MUST_POSSESS_CAPABILITY) {
            contended = nullptr;
        } else if (error != JVMTI_ERROR_NONE) {
            throw JvmtiError(jvmti_, error, "Could not get Current Contended Monitor");
        }
        AutoJniLocalRef<jobject> local(env_, contended);
        if (debugging) {
            log->log(util::Log::DEBUG, "[ThreadDump] Thread with index %d (%d): hasContended: %s, owns: %d",
                     static_cast<int>(index), static_cast<int>(objectId(info.thread)),
                     contended != nullptr ? "true" : "false", static_cast<int>(ownedCount_));
        }
        // Only the contended monitor passes the thread along, so that writeMonitor can make sure
        // it appears among the waiters. Owned monitors pass null, as their owner comes from the
        // monitor usage.
        if (contended != nullptr) writeMonitor(client, contended, info.thread);
        for (jint i = 0; i < ownedCount_; ++i) writeMonitor(client, ownedMonitors_[i], nullptr);
        for (jint i = 0; i < ownedCount_; ++i) deleteLocal(env_, ownedMonitors_[i]);
        deallocate(jvmti_, ownedMonitors_);
        ownedMonitors_ = nullptr;
        ownedCount_ = 0;
    }
}

// Sends one monitor with its owner, entry count and waiting threads. Nothing is sent when the
// capability for monitor usage is missing; other errors from that query throw.
void JvmtiThread::writeMonitor(ThreadDumpClient* client, jobject monitor, jthread contender) {
    util::Log* log = agent_ != nullptr ? agent_->getLog() : nullptr;
    const bool debugging = debug() && util::Log::isLoggable(log, util::Log::DEBUG);
    jvmtiMonitorUsage usage{};
    const jvmtiError error = jvmti_->GetObjectMonitorUsage(monitor, &usage);
    if (error != JVMTI_ERROR_NONE) {
        if (debugging) log->log(util::Log::DEBUG, "[ThreadDump] error getting monitor usage: %d", static_cast<int>(error));
        if (error == JVMTI_ERROR_MUST_POSSESS_CAPABILITY) return;
        throw JvmtiError(jvmti_, error, "Couldn't get Object Monitor Usage");
    }
    // The usage's arrays and references go on every path.
    struct Usage {
        jvmtiEnv* jvmti;
        JNIEnv* env;
        jvmtiMonitorUsage& usage;
        // Deletes the references before freeing the arrays that hold them. The objectId calls
        // below may throw, which is why this sits in a destructor.
        ~Usage() {
            deleteLocal(env, usage.owner);
            for (jint i = 0; usage.waiters != nullptr && i < usage.waiter_count; ++i) deleteLocal(env, usage.waiters[i]);
            for (jint i = 0; usage.notify_waiters != nullptr && i < usage.notify_waiter_count; ++i) {
                deleteLocal(env, usage.notify_waiters[i]);
            }
            deallocate(jvmti, usage.waiters);
            deallocate(jvmti, usage.notify_waiters);
        }
    } held{jvmti_, env_, usage};
    ThreadDumpClient::MonitorInfo& record = monitorRecord_;
    record.id = objectId(monitor);
    record.className = "";
    jclass clazz = env_->GetObjectClass(monitor);
    if (clazz != nullptr) {
        char* signature = nullptr;
        // The class name is optional here: if the signature cannot be read, the record keeps the
        // empty name and is still sent.
        if (jvmti_->GetClassSignature(clazz, &signature, nullptr) == JVMTI_ERROR_NONE) {
            record.className = orEmpty(signature);
            deallocate(jvmti_, signature);
        }
        env_->DeleteLocalRef(clazz);
    }
    record.owned = usage.owner != nullptr;
    // An owner of 0 stands for no owner; record.owned states it explicitly.
    record.owner = usage.owner != nullptr ? objectId(usage.owner) : 0;
    record.value = -1;
    record.entryCount = usage.entry_count;
    // monitorRecord_ is reused for every monitor, so without clearing, the waiters of the previous
    // one would be sent again.
    record.waiters.clear();
    record.notifyWaiters.clear();
    for (jint i = 0; i < usage.waiter_count; ++i) record.waiters.add(objectId(usage.waiters[i]));
    for (jint i = 0; i < usage.notify_waiter_count; ++i) record.notifyWaiters.add(objectId(usage.notify_waiters[i]));
    if (debugging) {
        log->log(util::Log::DEBUG, "[ThreadDump] Monitor %d with %s [%s owned by %d]", static_cast<int>(record.id),
                 record.owned ? "owner" : "no owner", record.className.c_str(), static_cast<int>(record.owner));
        for (uint64_t i = 0; i < record.waiters.size(); ++i) {
            log->log(util::Log::DEBUG, "[ThreadDump] \t waiter[%d/%d]: %d", static_cast<int>(i),
                     static_cast<int>(record.waiters.size()), static_cast<int>(record.waiters.get(i)));
        }
    }
    // The contended monitor and the monitor usage come from separate JVMTI calls and can disagree.
    // Both lists are searched because JVMTI also reports a monitor as contended for a thread in
    // Object.wait. With waiters 7 and 9, contender 9 changes nothing, while contender 12, if not a
    // notify waiter either, is appended to give 7, 9, 12.
    if (contender != nullptr) {
        const int32_t id = objectId(contender);
        bool listed = false;
        for (uint64_t i = 0; i < record.waiters.size() && !listed; ++i) listed = record.waiters.get(i) == id;
        for (uint64_t i = 0; i < record.notifyWaiters.size() && !listed; ++i) listed = record.notifyWaiters.get(i) == id;
        if (!listed) {
            record.waiters.add(id);
            if (debugging) {
                log->log(util::Log::DEBUG, "[ThreadDump] Monitor %d has owner but no waiter / notify waiter",
                         static_cast<int>(record.id));
            }
            util::Log::logAt(log, util::Log::FINE,
                             "Thread has contended monitor, but monitor usage shows now wanting / notify waiting threads!");
        }
    }
    client->sendMonitorInfo(record);
}

// The live count is not stored in count_, because a value of 0 or more there means that a
// collection is held.
int32_t JvmtiThread::getThreadCount() {
    if (count_ >= 0) return count_;
    jint count = 0;
    jthread* threads = nullptr;
    const jvmtiError error = jvmti_->GetAllThreads(&count, &threads);
    if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti_, error, "Error getting all Threads");
    JNIEnv* env = currentEnvOrNull(agent_);
    // GetAllThreads returns a local reference for each thread, and freeing the array alone would
    // leave them behind.
    for (jint i = 0; i < count; ++i) deleteLocal(env, threads[i]);
    deallocate(jvmti_, threads);
    return count;
}

// The caller owns the returned object. Before the first collection suspend_ is still 1, so a
// suspender made then is set to suspend.
agent::thread::ThreadSuspender* JvmtiThread::createThreadSuspender() {
    return new JvmtiThreadSuspender(agent_, jvmti_, suspend_ != 0);
}

agent::thread::ThreadData* JvmtiThread::getCurrentThreadData() {
    void* stored = nullptr;
    // A null thread means the calling one. No record is created here, in contrast to
    // JvmtiThreadData::getOrCreate.
    if (jvmti_->GetThreadLocalStorage(nullptr, &stored) != JVMTI_ERROR_NONE) return nullptr;
    // The slot holds a JvmtiThreadData pointer as void*, so it must be cast back to that very type
    // before it converts to the base class.
    return static_cast<JvmtiThreadData*>(stored);
}

}  // namespace technology::java::jvmti::thread
