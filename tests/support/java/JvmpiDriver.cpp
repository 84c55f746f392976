/*
 * Plays the machine's side of the JVMPI interface: the constructor builds a JavaVM and an
 * interface table whose entries are static functions, and these find their way back to the one
 * live driver through currentDriver. load runs the agent against that JavaVM, after which the send
 * functions push events into the NotifyEvent the agent installed, while the agent's own calls
 * arrive at the static functions and are answered from scripted maps. Those maps share mutex_,
 * which is not recursive, so it is released before an event is delivered, because the agent may
 * call back into the interface while handling it.
 */
#include "support/java/JvmpiDriver.h"

#include <qvjavaagent.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/java/EmbeddedJvm.h"

namespace testsupport {

namespace jvmpi = platform::host::jvmpi;

namespace {

std::atomic<JvmpiDriver*> currentDriver{nullptr};

// The interface-type bits of a JVMTI version number.
constexpr jint JVMTI_VERSION_MASK = 0x30000000;

// The interface's records take char*, hence the cast. The pointer is good only while the string
// lives unchanged, so pass strings owned by something that outlasts the event.
char* text(const std::string& value) { return const_cast<char*>(value.c_str()); }

}  // namespace

// A scripted class with the interface's arrays over the spec's strings.
struct JvmpiDriver::ClassRecord {
    explicit ClassRecord(const ClassSpec& classSpec) : spec(classSpec) {}

    // Owns the characters that the three vectors below point into, so its strings must not change
    // once addClass has filled them.
    ClassSpec spec;
    std::vector<jvmpi::Method> methods;
    std::vector<jvmpi::Field> statics;
    std::vector<jvmpi::Field> instances;

    // Copies no text: the record points into this object, which must outlive the delivery. An
    // empty list is given as count 0 with a null array.
    void fill(jvmpi::ClassLoadRecord& out, jvmpi::ObjectId id) {
        out.className = text(spec.name);
        out.sourceName = text(spec.sourceName);
        out.numInterfaces = spec.numInterfaces;
        out.numMethods = static_cast<jint>(methods.size());
        out.methods = methods.empty() ? nullptr : methods.data();
        out.numStaticFields = static_cast<jint>(statics.size());
        out.statics = statics.empty() ? nullptr : statics.data();
        out.numInstanceFields = static_cast<jint>(instances.size());
        out.instances = instances.empty() ? nullptr : instances.data();
        out.classId = id;
    }
};

JvmpiDriver::JvmpiDriver(JavaVM* realVm) : real_(realVm != nullptr ? realVm : EmbeddedJvm::vm()) {
    if (real_ == nullptr) throw std::runtime_error("no JVM: " + EmbeddedJvm::error());
    // The exchange succeeds only from null. When a second driver fails here its destructor does
    // not run, so the pointer keeps naming the first one.
    JvmpiDriver* expected = nullptr;
    if (!currentDriver.compare_exchange_strong(expected, this)) throw std::logic_error("one JvmpiDriver at a time");
    // Starting from the real table keeps its reserved slots; the calls themselves are then
    // replaced. vm_ points into this object, which is one reason a driver cannot be copied.
    invoke_ = *real_->functions;
    invoke_.DestroyJavaVM = &destroyJavaVm;
    invoke_.AttachCurrentThread = &attachCurrentThread;
    invoke_.DetachCurrentThread = &detachCurrentThread;
    invoke_.GetEnv = &getEnv;
    invoke_.AttachCurrentThreadAsDaemon = &attachCurrentThreadAsDaemon;
    vm_.functions = &invoke_;

    interface_.version = jvmpi::VERSION_1;
    interface_.NotifyEvent = &notifyUnset;
    interface_.EnableEvent = &enableEvent;
    interface_.DisableEvent = &disableEvent;
    interface_.RequestEvent = &requestEvent;
    interface_.GetCallTrace = &getCallTrace;
    interface_.GetCurrentThreadCpuTime = &getCurrentThreadCpuTime;
    interface_.RawMonitorCreate = &rawMonitorCreate;
    interface_.RawMonitorEnter = &rawMonitorEnter;
    interface_.RawMonitorExit = &rawMonitorExit;
    interface_.SuspendThreadList = &suspendThreadList;
    interface_.ResumeThreadList = &resumeThreadList;
    interface_.ResumeThread = &resumeThread;
    interface_.GetThreadStatus = &getThreadStatus;
    interface_.SetThreadLocalStorage = &setThreadLocalStorage;
    interface_.GetThreadLocalStorage = &getThreadLocalStorage;
    interface_.DisableGC = &disableGc;
    interface_.EnableGC = &enableGc;
    interface_.RunGC = &runGc;
    interface_.GetThreadObject = &getThreadObject;
    interface_.GetMethodClass = &getMethodClass;
    interface_.jobjectID2jobject = &objectIdToJobject;
}

JvmpiDriver::~JvmpiDriver() {
    // Deleting global references needs a JNIEnv, so destroy the driver on a thread attached to the
    // real machine; on a detached one the loop is skipped.
    if (JNIEnv* env = currentEnv()) {
        for (auto& entry : objects_) env->DeleteGlobalRef(entry.second);
    }
    for (void* block : allocations_) std::free(block);
    // The exchange takes its expected value by reference, hence the local copy of this. It clears
    // the pointer only if it still names this driver.
    JvmpiDriver* self = this;
    currentDriver.compare_exchange_strong(self, nullptr);
}

// Gives the static functions their driver; the result is never null, so callers do not check it.
JvmpiDriver* JvmpiDriver::current() {
    JvmpiDriver* driver = currentDriver.load();
    if (driver == nullptr) std::abort();  // an interface call after the driver went
    return driver;
}

JNIEnv* JvmpiDriver::currentEnv() const {
    JNIEnv* env = nullptr;
    // Asks the real machine directly, so setInterfaceAvailable and setJvmtiAvailable have no
    // effect here. GetEnv does not attach the thread.
    if (real_->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2) != JNI_OK) return nullptr;
    return env;
}

jint JvmpiDriver::load(const std::string& options) {
    // JVM_OnLoad takes a writable char*, so it gets a terminated copy, which is gone once this
    // call returns. Empty options become a lone terminator, not null.
    std::vector<char> copy(options.begin(), options.end());
    copy.push_back('\0');
    return JVM_OnLoad(vm(), copy.data(), nullptr);
}

// Takes mutex_ itself, so call it before locking; calling it with the lock held would deadlock.
void JvmpiDriver::record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
}

std::vector<std::string> JvmpiDriver::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void JvmpiDriver::clearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

bool JvmpiDriver::isEnabled(jint eventType) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_.count(eventType) != 0;
}

// A SUCCESS code changes nothing: enableEvent then goes on to its normal range check.
void JvmpiDriver::setEnableResult(jint eventType, jint code) {
    std::lock_guard<std::mutex> lock(mutex_);
    enableResults_[eventType] = code;
}

void JvmpiDriver::setRequestHandler(jint eventType, RequestHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    requestHandlers_[eventType] = std::move(handler);
}

jvmpi::ObjectId JvmpiDriver::addClass(const ClassSpec& spec) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = std::make_unique<ClassRecord>(spec);
    // Ids step by 0x10 from 0x1000 and are advanced before use, so none is null. On a new driver
    // the first class gets 0x1010 and its first method without an id gets 0x1020. Classes, methods
    // and objects draw from the same counter, so generated ids do not collide.
    const jvmpi::ObjectId id = reinterpret_cast<jvmpi::ObjectId>(nextId_ += 0x10);
    // Works on the record's own copy of the spec, so the text pointers stay good after the
    // caller's spec is gone. Moving the unique_ptr into classes_ leaves the record where it is.
    for (MethodSpec& method : entry->spec.methods) {
        if (method.methodId == nullptr) method.methodId = reinterpret_cast<jmethodID>(nextId_ += 0x10);
        // If a test gives the same methodId to two classes, the later one answers GetMethodClass.
        methodClasses_[method.methodId] = id;
        entry->methods.push_back(
            {text(method.name), text(method.signature), method.startLine, method.endLine, method.methodId});
    }
    for (auto& field : entry->spec.statics) entry->statics.push_back({text(field.first), text(field.second)});
    for (auto& field : entry->spec.instances) entry->instances.push_back({text(field.first), text(field.second)});
    classes_[id] = std::move(entry);
    return id;
}

// The returned spec includes the method ids that addClass generated. The reference outlives the
// lock because records are not removed before the driver goes; an unknown id throws
// std::out_of_range.
const JvmpiDriver::ClassSpec& JvmpiDriver::classSpec(jvmpi::ObjectId classId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return classes_.at(classId)->spec;
}

jvmpi::ObjectId JvmpiDriver::addObject(jobject object) {
    JNIEnv* env = currentEnv();
    std::lock_guard<std::mutex> lock(mutex_);
    const jvmpi::ObjectId id = reinterpret_cast<jvmpi::ObjectId>(nextId_ += 0x10);
    // The global reference keeps the object alive and usable from other threads. Added from a
    // detached thread, the id maps to null and objectIdToJobject answers null for it.
    objects_[id] = env != nullptr ? env->NewGlobalRef(object) : nullptr;
    return id;
}

void JvmpiDriver::setThreadObject(JNIEnv* env, jvmpi::ObjectId object) {
    std::lock_guard<std::mutex> lock(mutex_);
    threadObjects_[env] = object;
}

void JvmpiDriver::setThreadStatus(JNIEnv* env, jint status) {
    std::lock_guard<std::mutex> lock(mutex_);
    threadStatus_[env] = status;
}

// Replaces the earlier frames for env. Monitor dumps read the same map, so they show these frames
// too.
void JvmpiDriver::setCallTrace(JNIEnv* env, std::vector<jvmpi::CallFrame> frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    callTraces_[env] = std::move(frames);
}

// Null means either that nothing was stored for env or that null was stored.
void* JvmpiDriver::threadLocalStorage(JNIEnv* env) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = threadLocalStorage_.find(env);
    return found != threadLocalStorage_.end() ? found->second : nullptr;
}

int JvmpiDriver::rawMonitorCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(monitors_.size());
}

// ---------------------------------------------------------------------------------------------
// Events

bool JvmpiDriver::send(jvmpi::Event& event) {
    if (interface_.NotifyEvent == &notifyUnset || interface_.NotifyEvent == nullptr) return false;
    // Writes into the caller's event, so an event that is sent again from another thread keeps the
    // first thread's env.
    if (event.envId == nullptr) event.envId = currentEnv();
    interface_.NotifyEvent(&event);
    return true;
}

bool JvmpiDriver::sendType(jint eventType, JNIEnv* env) {
    jvmpi::Event event{};
    event.eventType = eventType;
    event.envId = env;
    return send(event);
}

bool JvmpiDriver::sendThreadStart(JNIEnv* env, const char* name, const char* group, const char* parent) {
    jvmpi::Event event{};
    event.eventType = jvmpi::EVENT_THREAD_START;
    event.envId = env;
    event.u.threadStart.threadName = const_cast<char*>(name);
    event.u.threadStart.groupName = const_cast<char*>(group);
    event.u.threadStart.parentName = const_cast<char*>(parent);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The thread id comes from setThreadObject for env, and stays null if none was scripted.
        // The lookup and threadEnvId use env as given; only envId gets the default in send.
        auto found = threadObjects_.find(env);
        event.u.threadStart.threadId = found != threadObjects_.end() ? found->second : nullptr;
    }
    event.u.threadStart.threadEnvId = env;
    return send(event);
}

bool JvmpiDriver::sendThreadEnd(JNIEnv* env) { return sendType(jvmpi::EVENT_THREAD_END, env); }

bool JvmpiDriver::sendGcFinish(jlong usedObjects, jlong usedObjectSpace) {
    jvmpi::Event event{};
    event.eventType = jvmpi::EVENT_GC_FINISH;
    event.u.gc.usedObjects = usedObjects;
    event.u.gc.usedObjectSpace = usedObjectSpace;
    // Total equals used, so the agent sees a heap with no free space.
    event.u.gc.totalObjectSpace = usedObjectSpace;
    return send(event);
}

bool JvmpiDriver::sendClassLoad(jvmpi::ObjectId classId) {
    jvmpi::Event event{};
    event.eventType = jvmpi::EVENT_CLASS_LOAD;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An unknown id throws std::out_of_range. The filled pointers stay valid after the lock is
        // released, since the record stays in classes_.
        classes_.at(classId)->fill(event.u.classLoad, classId);
    }
    return send(event);
}

bool JvmpiDriver::sendClassUnload(jvmpi::ObjectId classId) {
    jvmpi::Event event{};
    event.eventType = jvmpi::EVENT_CLASS_UNLOAD;
    event.u.classUnload.classId = classId;
    return send(event);
}

std::string JvmpiDriver::sendClassLoadHook(const std::string& bytes) {
    // A writable copy, kept alive until the result has been read, so the agent may hand back this
    // same buffer.
    std::vector<unsigned char> data(bytes.begin(), bytes.end());
    jvmpi::Event event{};
    event.eventType = jvmpi::EVENT_CLASS_LOAD_HOOK;
    event.u.classLoadHook.classData = data.data();
    event.u.classLoadHook.classDataLength = static_cast<jint>(data.size());
    // Captures nothing so that it converts to a plain function pointer, and therefore finds the
    // driver through current(). Size 0 still asks for one byte. Blocks are kept until the
    // destructor frees them.
    event.u.classLoadHook.allocate = [](unsigned int size) -> void* {
        void* block = std::malloc(size != 0 ? size : 1);
        JvmpiDriver* driver = current();
        std::lock_guard<std::mutex> lock(driver->mutex_);
        driver->allocations_.push_back(block);
        return block;
    };
    send(event);
    const jvmpi::ClassLoadHookRecord& hook = event.u.classLoadHook;
    // The agent has to set newClassData even to keep the class as it was; left null, the result is
    // an empty string.
    if (hook.newClassData == nullptr || hook.newClassDataLength < 0) return std::string();
    return std::string(reinterpret_cast<const char*>(hook.newClassData), static_cast<size_t>(hook.newClassDataLength));
}

jint JvmpiDriver::request(jint eventType, void* arg) {
    record("RequestEvent " + std::to_string(eventType));
    // The handler is copied out and run without the lock, so it may itself call the driver's
    // scripting functions.
    RequestHandler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = requestHandlers_.find(eventType);
        if (found != requestHandlers_.end()) handler = found->second;
    }
    jvmpi::Event reply{};
    jint result = jvmpi::FAILURE;
    // Owns the memory a dump reply points into, so it has to live past the NotifyEvent call below.
    auto delivery = std::make_unique<Delivery>();
    if (handler) {
        result = handler(arg, reply);
    } else if (eventType == jvmpi::EVENT_CLASS_LOAD) {
        result = answerClassLoad(arg, reply);
    } else {
        // The returned bool is not needed: for a type it does not know, answerDump leaves result
        // at FAILURE.
        answerDump(eventType, arg, reply, *delivery, result);
    }
    if (result != jvmpi::SUCCESS) return result;
    // Set after the answer, so a handler's own eventType or envId is overwritten. The event is
    // delivered on the requesting thread before the request returns.
    reply.eventType = eventType | jvmpi::REQUESTED;
    reply.envId = currentEnv();
    interface_.NotifyEvent(&reply);
    return jvmpi::SUCCESS;
}

jint JvmpiDriver::answerClassLoad(void* arg, jvmpi::Event& reply) {
    const jvmpi::ObjectId id = static_cast<jvmpi::ObjectId>(arg);
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = classes_.find(id);
    if (found == classes_.end()) return jvmpi::FAILURE;
    found->second->fill(reply.u.classLoad, id);
    return jvmpi::SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// The interface's functions

void JvmpiDriver::notifyUnset(jvmpi::Event*) {}

jint JvmpiDriver::enableEvent(jint eventType, void*) {
    JvmpiDriver* driver = current();
    driver->record("EnableEvent " + std::to_string(eventType));
    std::lock_guard<std::mutex> lock(driver->mutex_);
    auto scripted = driver->enableResults_.find(eventType);
    // A scripted error comes before the range check and leaves enabled_ untouched, so an event
    // enabled earlier stays enabled.
    if (scripted != driver->enableResults_.end() && scripted->second != jvmpi::SUCCESS) return scripted->second;
    if (eventType < jvmpi::FIRST_EVENT || eventType > jvmpi::LAST_EVENT) return jvmpi::NOT_AVAILABLE;
    driver->enabled_.insert(eventType);
    return jvmpi::SUCCESS;
}

jint JvmpiDriver::disableEvent(jint eventType, void*) {
    JvmpiDriver* driver = current();
    driver->record("DisableEvent " + std::to_string(eventType));
    std::lock_guard<std::mutex> lock(driver->mutex_);
    driver->enabled_.erase(eventType);
    return jvmpi::SUCCESS;
}

jint JvmpiDriver::requestEvent(jint eventType, void* arg) { return current()->request(eventType, arg); }

void JvmpiDriver::getCallTrace(jvmpi::CallTrace* trace, jint depth) {
    JvmpiDriver* driver = current();
    std::lock_guard<std::mutex> lock(driver->mutex_);
    trace->numFrames = 0;
    // Counts the call even when no frames are scripted for the thread.
    ++driver->callTraceCounts_[trace->envId];
    auto found = driver->callTraces_.find(trace->envId);
    if (found == driver->callTraces_.end()) return;
    for (const jvmpi::CallFrame& frame : found->second) {
        // Copies at most depth frames, from the front of the scripted list: with three scripted
        // and depth 2, the first two are copied and numFrames is 2. The caller's array must have
        // room for depth entries.
        if (trace->numFrames >= depth) break;
        trace->frames[trace->numFrames++] = frame;
    }
}

jlong JvmpiDriver::getCurrentThreadCpuTime() {
    const jlong scripted = current()->threadCpuTime_.load();
    // Zero is a valid scripted time; only a negative value selects the real clock.
    if (scripted >= 0) return scripted;
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Seconds become nanoseconds: 2 s and 5 ns give 2000000005.
    return static_cast<jlong>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

jvmpi::RawMonitor JvmpiDriver::rawMonitorCreate(char* name) {
    JvmpiDriver* driver = current();
    driver->record(std::string("RawMonitorCreate ") + (name != nullptr ? name : "(null)"));
    std::lock_guard<std::mutex> lock(driver->mutex_);
    // Each mutex is allocated on its own, so the handle stays valid as the vector grows, until the
    // driver is destroyed. It is recursive, so a thread may enter a monitor it already holds, with
    // one exit for each enter.
    driver->monitors_.push_back(std::make_unique<std::recursive_mutex>());
    return reinterpret_cast<jvmpi::RawMonitor>(driver->monitors_.back().get());
}

void JvmpiDriver::rawMonitorEnter(jvmpi::RawMonitor monitor) {
    // Waits without holding mutex_; otherwise a thread blocked here would stall the other
    // interface calls, including those of the monitor's owner.
    reinterpret_cast<std::recursive_mutex*>(monitor)->lock();
}

void JvmpiDriver::rawMonitorExit(jvmpi::RawMonitor monitor) {
    // Must run on the thread that entered the monitor, as std::recursive_mutex requires.
    reinterpret_cast<std::recursive_mutex*>(monitor)->unlock();
}


jint JvmpiDriver::getThreadStatus(JNIEnv* env) {
    JvmpiDriver* driver = current();
    std::lock_guard<std::mutex> lock(driver->mutex_);
    auto found = driver->threadStatus_.find(env);
    return found != driver->threadStatus_.end() ? found->second : jvmpi::THREAD_RUNNABLE;
}

void JvmpiDriver::setThreadLocalStorage(JNIEnv* env, void* data) {
    JvmpiDriver* driver = current();
    std::lock_guard<std::mutex> lock(driver->mutex_);
    driver->threadLocalStorage_[env] = data;
}

void* JvmpiDriver::getThreadLocalStorage(JNIEnv* env) { return current()->threadLocalStorage(env); }

void JvmpiDriver::disableGc() { current()->record("DisableGC"); }

void JvmpiDriver::enableGc() { current()->record("EnableGC"); }

void JvmpiDriver::runGc() { current()->record("RunGC"); }

jvmpi::ObjectId JvmpiDriver::getThreadObject(JNIEnv* env) {
    JvmpiDriver* driver = current();
    std::lock_guard<std::mutex> lock(driver->mutex_);
    auto found = driver->threadObjects_.find(env);
    return found != driver->threadObjects_.end() ? found->second : nullptr;
}

jvmpi::ObjectId JvmpiDriver::getMethodClass(jmethodID method) {
    JvmpiDriver* driver = current();
    std::lock_guard<std::mutex> lock(driver->mutex_);
    auto found = driver->methodClasses_.find(method);
    return found != driver->methodClasses_.end() ? found->second : nullptr;
}

jobject JvmpiDriver::objectIdToJobject(jvmpi::ObjectId object) {
    JvmpiDriver* driver = current();
    jobject global = nullptr;
    {
        std::lock_guard<std::mutex> lock(driver->mutex_);
        auto found = driver->objects_.find(object);
        if (found != driver->objects_.end()) global = found->second;
    }
    JNIEnv* env = driver->currentEnv();
    // The local reference belongs to the calling thread's env; the global one stays with the
    // driver.
    return global != nullptr && env != nullptr ? env->NewLocalRef(global) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The invocation interface

jint JNICALL JvmpiDriver::destroyJavaVm(JavaVM*) {
    // The real machine must receive its own JavaVM pointer, not the driver's vm_ that the agent
    // passed in; the other forwarding functions do the same.
    JavaVM* real = current()->real_;
    return real->functions->DestroyJavaVM(real);
}

jint JNICALL JvmpiDriver::attachCurrentThread(JavaVM*, void** penv, void* args) {
    JavaVM* real = current()->real_;
    return real->functions->AttachCurrentThread(real, penv, args);
}

jint JNICALL JvmpiDriver::detachCurrentThread(JavaVM*) {
    JavaVM* real = current()->real_;
    return real->functions->DetachCurrentThread(real);
}

jint JNICALL JvmpiDriver::getEnv(JavaVM*, void** penv, jint version) {
    JvmpiDriver* driver = current();
    if (version == jvmpi::VERSION_1) {
        if (!driver->available_) {
            *penv = nullptr;
            return JNI_EVERSION;
        }
        *penv = &driver->interface_;
        return JNI_OK;
    }
    // Both mask bits must be set: 0x30010000 matches, while JNI_VERSION_1_2 (0x00010002) does not
    // and goes on to the real machine.
    if ((version & JVMTI_VERSION_MASK) == JVMTI_VERSION_MASK && !driver->jvmtiAvailable_) {
        *penv = nullptr;
        return JNI_EVERSION;
    }
    return driver->real_->functions->GetEnv(driver->real_, penv, version);
}

jint JNICALL JvmpiDriver::attachCurrentThreadAsDaemon(JavaVM*, void** penv, void* args) {
    JavaVM* real = current()->real_;
    return real->functions->AttachCurrentThreadAsDaemon(real, penv, args);
}

}  // namespace testsupport
