/*
 * Ties the controller channel to the Java virtual machine: it attaches the controller thread,
 * passes collector commands to Java methods and sends their results back. initializeThread obtains
 * env_ and agentInstance_, which the later calls share and which belong to the controller thread;
 * uninitializeThread gives them up and detaches. A command's payload travels through one reusable
 * direct buffer, and its reply is a code, a string or bytes. When the thread is not attached or
 * the agent classes are absent, the methods fall back to the shared behaviour or do nothing. The
 * client class adds log files named by the Java side to a listing.
 */
#include "technology/java/JavaController.h"

#include <apr_file_info.h>
#include <apr_strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>

#include "agent/communication/ByteBuffer.h"
#include "technology/java/AutoJniLocalFrame.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/AutoJniString.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaAgentAccess.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JniError.h"
#include "technology/java/JniUtil.h"
#include "technology/shared/SharedAgent.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/SocketConnection.h"
#include "util/TimeProvider.h"

namespace technology::java {

namespace {

constexpr const char* CONTROLLER_CLASS = "com/quorvanel/diagnostics/agent/Controller";
constexpr const char* JMX_INTROSPECTION_CLASS = "com/quorvanel/diagnostics/agent/introspection/jmx/JMXIntrospection";
// JNI descriptors for methods taking a ByteBuffer: this one returns a byte array, the next a
// string.
constexpr const char* BUFFER_SIGNATURE = "(Ljava/nio/ByteBuffer;)[B";
constexpr const char* STRING_SIGNATURE = "(Ljava/nio/ByteBuffer;)Ljava/lang/String;";

// The commands the Java side's handleCommand answers, in code order.
constexpr int32_t FORWARDED_COMMANDS[] = {
    1,  14, 19, 20, 24, 25, 26, 28, 29, 31, 33, 34, 35, 37, 38,  39,  40,  42,  49,  51,  52,  54,  55,  56, 57, 58,
    59, 63, 64, 65, 72, 73, 78, 90, 91, 92, 93, 94, 95, 96, 97, 99, 100, 101, 103, 104, 106, 107, 111, 113, 114,
};

// The commands the agent instance answers with data: a string (sent with its length, -1 for
// null) or bytes (sent as they are, nothing for null).
struct MeasureCall {
    int32_t command;
    const char* method;
    const char* signature;
    bool text;
};
// A command listed here must be in FORWARDED_COMMANDS too, because handleTechnologyCommand rejects
// unlisted commands before it looks at this table.
constexpr MeasureCall MEASURE_CALLS[] = {
    {agent::Controller::COMMAND_TEST_METRIC_JMX, "probeMeasure", STRING_SIGNATURE, true},
    {agent::Controller::COMMAND_TEST_METRIC_PMI, "probeMeasure", STRING_SIGNATURE, true},
    {agent::Controller::COMMAND_REQUEST_ALL_MEASUREMENT_TAGS, "getAllMeasureTags", "()[B", false},
    {agent::Controller::COMMAND_REQUEST_ALL_MEASUREMENT_TAGS_OF_BASE_MEASURE, "getBaseMeasureTags", BUFFER_SIGNATURE,
     false},
    {agent::Controller::COMMAND_REQUEST_ALL_MEASUREMENT_TAGS_OF_SUB_MEASURE, "getSubMeasureTags", BUFFER_SIGNATURE,
     false},
    {agent::Controller::COMMAND_REQUEST_MEASUREMENT_TAG_VALUE, "getMeasureTagValue", STRING_SIGNATURE, true},
};

// Null means the command goes to the static handleCommand and not to the agent instance.
const MeasureCall* findMeasureCall(int32_t command) {
    for (const MeasureCall& call : MEASURE_CALLS) {
        if (call.command == command) return &call;
    }
    return nullptr;
}

const char* const VM_PROPERTIES[] = {"java.vm.version", "java.vm.vendor", "java.vm.name",
                                     "java.vm.info",    "java.version",   "java.vendor"};

// Objects come back from the JNI utilities as the reference's address.
template <typename Reference>
Reference asReference(int64_t value) {
    // The step through intptr_t narrows the 64-bit value to the platform's pointer width first.
    // Zero becomes a null reference.
    return reinterpret_cast<Reference>(static_cast<intptr_t>(value));
}

}  // namespace

JavaController::JavaController(technology::shared::SharedAgent* agent, JavaConfiguration* configuration,
                               JavaAgentAccess* java)
    : SharedController(agent, configuration), java_(java), javaConfiguration_(configuration) {}

// Shuts down here and not in a base destructor, since virtual calls made from there would no
// longer reach this class and its members would be gone.
JavaController::~JavaController() { shutdown(); }

bool JavaController::isForwardedCommand(int32_t command) {
    // The binary search needs the table in ascending order; a code inserted out of place could be
    // missed and answered with REPLY_UNKNOWN. As it stands, 20 is found and 21 is not.
    return std::binary_search(std::begin(FORWARDED_COMMANDS), std::end(FORWARDED_COMMANDS), command);
}

// After an out-of-memory state the instance still exists, but the connect and disconnect notices
// are no longer sent to it.
bool JavaController::usesAgentInstance() const {
    return agentInstance_ != nullptr && getAgent()->getInstrumentationState() != STATE_OUT_OF_MEMORY;
}

void JavaController::printStatus() {
    SharedController::printStatus();
    util::Log* log = getLog();
    if (log == nullptr) return;
    const bool available = javaConfiguration_ != nullptr && javaConfiguration_->isRedefinitionAvailable();
    log->logAligned(util::Log::INFO, STATUS_COLUMN, "Hot Sensor Placement", "%s",
                    available ? "available" : "not available");
}

// Must run on the controller thread itself, because the attachment and the resulting JNI
// environment belong to the calling thread. When the agent classes are not defined, the thread is
// still attached and reports the machine's properties, but agentInstance_ stays null.
void JavaController::initializeThread() {
    util::Log* log = getLog();
    const bool debug = isDebugController() && util::Log::isLoggable(log, util::Log::DEBUG);
    if (debug) log->log(util::Log::DEBUG, "Attaching controller thread to JVM");
    JavaVM* vm = java_ != nullptr ? java_->getJavaVM() : nullptr;
    if (vm == nullptr) throw JniError(static_cast<int32_t>(JNI_ERR));
    JavaVMAttachArgs arguments;
    arguments.version = JNI_VERSION_1_2;
    arguments.name = const_cast<char*>(CONTROLLER_THREAD);
    arguments.group = java_->getAgentThreadGroup();
    JNIEnv* env = nullptr;
    // Attached as a daemon so that this thread does not keep the virtual machine from exiting.
    const jint attached = vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &arguments);
    if (attached != JNI_OK) throw JniError(static_cast<int32_t>(attached));
    // Stored as soon as the attach succeeded: a non-null env_ is what tells uninitializeThread
    // that there is a thread to detach, also when a later step here throws.
    env_ = env;
    JavaAgent* agent = JavaAgent::getCurrent();
    if (java_->areAgentClassesDefined()) {
        JniUtil::callStaticMethod(agent, env_, JavaAgent::AGENT_CLASS, "setCurrentThreadIntrospecting", "()V", 'v');
        AutoJniLocalRef<jobject> instance(env_, asReference<jobject>(JniUtil::callStaticMethod(
                                                    agent, env_, JavaAgent::AGENT_CLASS, "getInstance",
                                                    "()Lcom/quorvanel/diagnostics/agent/AgentInterface;", 'l')));
        JniUtil::checkJniException(agent, env_);
        if (instance.get() != nullptr) {
            // The local reference ends with this block, while later commands need the object,
            // hence the global one. A null instance is accepted, and the methods that need it then
            // skip their Java call.
            agentInstance_ = env_->NewGlobalRef(instance.get());
            if (agentInstance_ == nullptr) throw std::bad_alloc();
        }
        JniUtil::callStaticMethod(agent, env_, JMX_INTROSPECTION_CLASS, "setAgentControlStreamThread", "()V", 'v');
    }
    reportVmProperties();
    if (debug) log->log(util::Log::DEBUG, "Controller thread initialized");
}

// Properties are set one by one, so a failure part way keeps those already set. Standard
// exceptions are logged and go no further: the controller thread can work without these values.
void JavaController::reportVmProperties() {
    util::Log* log = getLog();
    if (isDebugController() && util::Log::isLoggable(log, util::Log::DEBUG)) {
        log->log(util::Log::DEBUG, "Getting and adding controller system properties");
    }
    JavaAgent* agent = JavaAgent::getCurrent();
    try {
        for (const char* name : VM_PROPERTIES) {
            std::unique_ptr<char[]> value = java_->getSystemProperty(env_, name);
            // A property the machine does not have is left out and not sent as an empty string.
            if (value != nullptr) setAgentProperty(util::String(name), util::String(value.get()));
        }
        AutoJniLocalRef<jobject> runtime(
            env_, asReference<jobject>(JniUtil::callStaticMethod(agent, env_, "java/lang/Runtime", "getRuntime",
                                                                 "()Ljava/lang/Runtime;", 'l')));
        const int64_t maxMemory = JniUtil::callMethod(agent, env_, runtime.get(), "maxMemory", "()J", 'j');
        util::String text;
        // The limit is sent as decimal bytes: a maximum heap of 256 MiB gives "268435456".
        text.format("%" PRId64, maxMemory);
        setAgentProperty(util::String("runtime.maxmemory"), text);
        util::TimeProvider* time = getAgent()->getTimeProvider();
        // Without a time provider the clock is reported as not high resolution.
        setAgentProperty(util::String("clock.ishires"),
                         util::String(time != nullptr && time->isHighResolution() ? "true" : "false"));
        const bool redefine = javaConfiguration_ != nullptr && javaConfiguration_->isRedefinitionAvailable();
        setAgentProperty(util::String("java.capability.redefineclasses"), util::String(redefine ? "true" : "false"));
    } catch (const std::exception& e) {
        // With a Java exception still pending, most later JNI calls on this thread would not be
        // allowed.
        JniUtil::clearPendingException(env_);
        if (util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING, "Exception getting properties for Controller channel: %s", e.what());
        }
    }
}

// Has to run on the thread that was attached, since the detach acts on the calling thread. The
// global references go first because deleting them needs a valid environment.
void JavaController::uninitializeThread() {
    // Null means that the attach did not succeed or that this method already ran, so a repeated
    // call does nothing.
    if (env_ == nullptr) return;
    if (agentInstance_ != nullptr) env_->DeleteGlobalRef(agentInstance_);
    agentInstance_ = nullptr;
    if (commandBuffer_ != nullptr) env_->DeleteGlobalRef(commandBuffer_);
    commandBuffer_ = nullptr;
    commandBufferAddress_ = nullptr;
    commandBufferCapacity_ = 0;
    // Cleared before the detach, which ends the environment's validity; if the detach fails and
    // throws, no stale pointer remains.
    env_ = nullptr;
    // A thread that ends attached leaves its Java thread behind: it always detaches.
    const jint detached = java_->getJavaVM()->DetachCurrentThread();
    if (detached != JNI_OK) throw JniError(static_cast<int32_t>(detached));
}

agent::ControllerClient* JavaController::createControllerClient() {
    return new JavaControllerClient(getSharedAgent(), javaConfiguration_, this, java_);
}

// Expects n above zero. The buffer is kept between commands and replaced when a payload exceeds
// its capacity; it does not shrink.
void JavaController::copyToJavaBuffer(const uint8_t* bytes, int32_t n) {
    if (n > commandBufferCapacity_) {
        if (commandBuffer_ != nullptr) env_->DeleteGlobalRef(commandBuffer_);
        // The fields are reset before the new allocation, so that a throw below leaves a
        // consistent empty state and the next command tries again.
        commandBuffer_ = nullptr;
        commandBufferAddress_ = nullptr;
        commandBufferCapacity_ = 0;
        const int32_t capacity = std::max(n, MIN_COMMAND_BUFFER);
        JavaAgent* agent = JavaAgent::getCurrent();
        AutoJniLocalRef<jobject> buffer(
            env_, asReference<jobject>(JniUtil::callStaticMethod(agent, env_, "java/nio/ByteBuffer", "allocateDirect",
                                                                 "(I)Ljava/nio/ByteBuffer;", 'l', capacity)));
        JniUtil::checkJniException(agent, env_);
        // JNI returns null here if the object is not a direct buffer or the machine does not
        // support direct access.
        void* address = buffer.get() != nullptr ? env_->GetDirectBufferAddress(buffer.get()) : nullptr;
        if (address == nullptr) throw JniError("Could not get the address of the command buffer");
        // The global reference also keeps the buffer's native memory alive; commandBufferAddress_
        // is valid just as long as this reference is held.
        jobject global = env_->NewGlobalRef(buffer.get());
        if (global == nullptr) throw std::bad_alloc();
        commandBuffer_ = global;
        commandBufferAddress_ = static_cast<uint8_t*>(address);
        commandBufferCapacity_ = capacity;
    }
    std::memcpy(commandBufferAddress_, bytes, static_cast<size_t>(n));
    resetJavaBuffer(n);
}

// Makes bytes 0 to n - 1 the readable range. After a 100-byte command, one of 8 bytes gets limit 8
// and position 0, which hides the 92 stale bytes and undoes the reads Java made. n must not exceed
// the buffer's capacity. Both Java methods return a buffer reference, which is wrapped so that it
// gets released.
void JavaController::resetJavaBuffer(int32_t n) {
    JavaAgent* agent = JavaAgent::getCurrent();
    AutoJniLocalRef<jobject> limited(env_, asReference<jobject>(JniUtil::callMethod(
                                               agent, env_, commandBuffer_, "limit", "(I)Ljava/nio/Buffer;", 'l', n)));
    AutoJniLocalRef<jobject> positioned(
        env_, asReference<jobject>(
                  JniUtil::callMethod(agent, env_, commandBuffer_, "position", "(I)Ljava/nio/Buffer;", 'l', 0)));
}

void JavaController::sendJavaString(jstring text) {
    // Takes over the local reference. Being declared before chars, it is destroyed after it, so
    // the string is still referenced while its characters are in use.
    AutoJniLocalRef<jstring> reference(env_, text);
    AutoJniString chars(JavaAgent::getCurrent(), env_, text);
    getControllerClient()->getConnection()->writeString(chars.getCharacters());
}

void JavaController::sendJavaBytes(jbyteArray bytes) {
    AutoJniLocalRef<jbyteArray> reference(env_, bytes);
    if (bytes == nullptr) return;
    const jsize length = env_->GetArrayLength(bytes);
    jbyte* elements = env_->GetByteArrayElements(bytes, nullptr);
    // Null means the machine could not provide the elements. The pending Java exception is cleared
    // because the C++ one takes its place.
    if (elements == nullptr) {
        JniUtil::clearPendingException(env_);
        throw std::bad_alloc();
    }
    try {
        getControllerClient()->sendBytes(elements, static_cast<uint32_t>(length));
    } catch (...) {
        // The elements were only read, so JNI_ABORT frees them without copying them back. Both
        // this path and the normal one must release them, or the copy or pin would remain.
        env_->ReleaseByteArrayElements(bytes, elements, JNI_ABORT);
        throw;
    }
    env_->ReleaseByteArrayElements(bytes, elements, JNI_ABORT);
}

// Returns REPLY_UNKNOWN for a command that Java does not answer or cannot answer now. Measure
// commands go to the agent instance and reply with data; the others go to the static
// handleCommand, whose return value is the reply code.
int32_t JavaController::handleTechnologyCommand(int32_t command, int32_t value,
                                                agent::communication::ByteBuffer& payload) {
    if (!isForwardedCommand(command)) return REPLY_UNKNOWN;
    // A thread that could not attach cannot call into Java.
    if (env_ == nullptr || !java_->areAgentClassesDefined() ||
        getAgent()->getInstrumentationState() == STATE_OUT_OF_MEMORY) {
        return REPLY_UNKNOWN;
    }
    const MeasureCall* measure = findMeasureCall(command);
    // handleCommand is static and works without the instance, so this stops measure commands
    // alone.
    if (measure != nullptr && agentInstance_ == nullptr) return REPLY_UNKNOWN;
    jobject buffer = nullptr;
    const uint32_t size = payload.remaining();
    if (size > 0) {
        // Copies from the payload's position to its end: with 12 bytes and position 4, the 8 bytes
        // from offset 4. An empty payload leaves buffer null, and Java receives null.
        copyToJavaBuffer(payload.array() + payload.position(), static_cast<int32_t>(size));
        buffer = commandBuffer_;
    }
    JavaAgent* agent = JavaAgent::getCurrent();
    // This thread does not return into Java between commands, which is when local references would
    // be freed by themselves; the frame releases those of this command.
    AutoJniLocalFrame frame(env_);
    if (measure != nullptr) {
        // A method without parameters ignores the buffer passed along.
        const int64_t result =
            JniUtil::callMethod(agent, env_, agentInstance_, measure->method, measure->signature, 'l', buffer);
        if (measure->text) {
            sendJavaString(asReference<jstring>(result));
        } else {
            sendJavaBytes(asReference<jbyteArray>(result));
        }
        return REPLY_OK;
    }
    // The arguments after 'i' must match the descriptor in number and order: two ints, then the
    // buffer.
    const int64_t result = JniUtil::callStaticMethod(agent, env_, CONTROLLER_CLASS, "handleCommand",
                                                     "(IILjava/nio/ByteBuffer;)I", 'i', command, value, buffer);
    JniUtil::checkJniException(agent, env_);
    return static_cast<int32_t>(result);
}

// The two figures come from separate calls, so a collection in between can make them describe
// slightly different moments. Without an attached thread or instance the shared statistics are
// sent instead.
void JavaController::sendStatistics() {
    if (env_ == nullptr || agentInstance_ == nullptr) {
        SharedController::sendStatistics();
        return;
    }
    JavaAgent* agent = JavaAgent::getCurrent();
    const int64_t free = JniUtil::callMethod(agent, env_, agentInstance_, "getFreeMemory", "()J", 'j');
    const int64_t total = JniUtil::callMethod(agent, env_, agentInstance_, "getTotalMemory", "()J", 'j');
    getControllerClient()->sendStatistics(free, total);
}

void JavaController::createWeakRefHeapDump(bool runGc) {
    util::Log* log = getLog();
    // Checked before the collection, so that disabled instrumentation does not cost a garbage
    // collector run.
    if (getAgent()->getInstrumentationState() != 0) {
        if (util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING, "Writing live objects is not available (instrumentation is disabled)");
        }
        return;
    }
    if (runGc) {
        if (util::Log::isLoggable(log, util::Log::INFO)) log->log(util::Log::INFO, "Run Garbage Collector");
        // Comes before the dump so that objects freed by the collection are not written.
        getAgent()->runGarbageCollector();
    }
    // Without the instance the method ends here silently, after a requested collection has already
    // run.
    if (env_ == nullptr || agentInstance_ == nullptr) return;
    JniUtil::callMethod(JavaAgent::getCurrent(), env_, agentInstance_, "writeLiveObjects", "()V", 'v');
}

void JavaController::notifyConnected(bool lossReported) {
    SharedController::notifyConnected(lossReported);
    if (env_ == nullptr || !usesAgentInstance()) return;
    // The flag is passed as a jint, the type to which a jboolean is promoted in a variadic call.
    JniUtil::callMethod(JavaAgent::getCurrent(), env_, agentInstance_, "controlChannelConnected", "(Z)V", 'v',
                        static_cast<jint>(lossReported ? JNI_TRUE : JNI_FALSE));
}

// Has to run before uninitializeThread: once env_ is cleared, the Java side is not told of the
// disconnect.
void JavaController::cleanup() {
    SharedController::cleanup();
    if (env_ == nullptr || !usesAgentInstance()) return;
    JniUtil::callMethod(JavaAgent::getCurrent(), env_, agentInstance_, "controlChannelDisconnected", "()V", 'v');
}

// Returns the shared result; passing on the exclusions does not affect it.
bool JavaController::applyHostMetricsFilters(util::Properties* properties) {
    const bool applied = SharedController::applyHostMetricsFilters(properties);
    if (properties != nullptr && java_ != nullptr) {
        const util::String exclusions = properties->getStringCopy(util::String("agent.exclude"), nullptr);
        // The presence test separates an emptied setting from a missing one: an empty value is
        // passed on and replaces the former exclusions, whereas a missing key leaves them alone.
        if (properties->containsKey(util::String("agent.exclude"))) java_->setExclusions(exclusions.c_str());
    }
    return applied;
}

// ---------------------------------------------------------------------------------------------

JavaControllerClient::JavaControllerClient(technology::shared::SharedAgent* agent, JavaConfiguration* configuration,
                                           JavaController* controller, JavaAgentAccess* java)
    : ControllerClient(agent, configuration, controller),
      java_(java),
      listingPool_(static_cast<apr_pool_t*>(nullptr), "JavaControllerClient_listing") {}

JavaControllerClient::~JavaControllerClient() = default;

// The records added to files are allocated in listingPool_, so they are valid until the next call
// or until this client is destroyed.
void JavaControllerClient::addExtraLogFiles(agent::LogFileRequestHandler::FileInfoList& files) {
    JavaVM* vm = java_ != nullptr ? java_->getJavaVM() : nullptr;
    JNIEnv* env = nullptr;
    // GetEnv does not attach: on a thread the virtual machine does not know it fails, and no files
    // are added.
    if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK) return;
    util::Log* log = getLog();
    if (!java_->areAgentClassesDefined()) {
        if (util::Log::isLoggable(log, util::Log::INFO)) {
            log->log(util::Log::INFO, "No special logfiles are harvested because the java agent is not present.");
        }
        return;
    }
    // The records of the previous listing are no longer used.
    apr_pool_clear(listingPool_.getPool());
    JavaAgent* agent = JavaAgent::getCurrent();
    try {
        AutoJniLocalRef<jobjectArray> names(
            env, asReference<jobjectArray>(JniUtil::callStaticMethod(agent, env, HARVESTER_CLASS, "getErrorLogFilenames",
                                                                     "()[Ljava/lang/String;", 'l')));
        JniUtil::checkJniException(agent, env);
        const jsize count = names.get() != nullptr ? env->GetArrayLength(names.get()) : 0;
        for (jsize i = 0; i < count; ++i) {
            // The reference is released at the end of each round, so a long array does not fill
            // the local reference table.
            AutoJniLocalRef<jstring> name(env, static_cast<jstring>(env->GetObjectArrayElement(names.get(), i)));
            JniUtil::checkJniException(agent, env);
            if (name.get() == nullptr) continue;
            const char* path = env->GetStringUTFChars(name.get(), nullptr);
            if (path == nullptr) {
                // Cleared so that the loop can go on with the next name.
                JniUtil::clearPendingException(env);
                continue;
            }
            apr_pool_t* pool = listingPool_.getPool();
            apr_finfo_t* record = static_cast<apr_finfo_t*>(apr_pcalloc(pool, sizeof(apr_finfo_t)));
            const apr_status_t status =
                record != nullptr ? apr_stat(record, path, APR_FINFO_NAME | APR_FINFO_TYPE | APR_FINFO_MTIME |
                                                               APR_FINFO_CTIME | APR_FINFO_SIZE,
                                             pool)
                                  : APR_ENOMEM;
            // An incomplete status means that some requested fields are unavailable on this
            // platform; the record is still listed. A file that cannot be examined, for example
            // because it no longer exists, is skipped without a message.
            if (status == APR_SUCCESS || APR_STATUS_IS_INCOMPLETE(status)) {
                // apr_stat can leave the caller's pointer in fname, and path is released just
                // below, so the name is copied into the pool that holds the record.
                record->fname = apr_pstrdup(pool, path);
                files.add(record);
            }
            env->ReleaseStringUTFChars(name.get(), path);
        }
    } catch (const std::exception& e) {
        // Files added before the exception stay in the list.
        JniUtil::clearPendingException(env);
        if (util::Log::isLoggable(log, util::Log::INFO)) {
            log->log(util::Log::INFO, "Exception occurred while listing special logfiles: %s", e.what());
        }
    }
}

}  // namespace technology::java
