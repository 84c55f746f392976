// The Java agent's controller: the shared controller with the Java parts. Its command thread
// attaches itself to the virtual machine as the daemon thread "qvcontroller", reports the
// virtual machine's properties, passes a fixed set of commands to the Java side's
// Controller.handleCommand and answers the measure-tag commands (72, 73, 91 to 94), the memory
// statistics (5) and the live-object dump (23) through the Java-side agent instance, and the
// redefinition of loaded classes (7, hot sensor placement) through the JVMTI agent.
//
// Without the agent classes, or after instrumentation was disabled for out-of-memory errors
// (state 7), every command is answered by the generic controller.
//
// Threads: everything runs on the controller thread, which holds the JNI environment, the agent
// instance and the command buffer. Every forwarded command runs inside a JNI local frame that is
// popped on every way out, a Java exception included (the exception ends the command, and the
// generic command loop reconnects).
#pragma once

#include <jni.h>

#include <cstdint>
#include <map>
#include <set>

#include "agent/ControllerClient.h"
#include "technology/shared/SharedController.h"
#include "util/AprPool.h"

namespace util {
class Properties;
}

namespace technology::java {

class ClassRedefiner;
class JavaAgentAccess;
class JavaConfiguration;

class JavaController : public technology::shared::SharedController {
public:
    static constexpr const char* CONTROLLER_THREAD = "qvcontroller";
    static constexpr int32_t MIN_COMMAND_BUFFER = 1024;
    // The instrumentation state after repeated out-of-memory errors.
    static constexpr int32_t STATE_OUT_OF_MEMORY = 7;

    // agent, configuration and java are not owned and outlive the controller.
    JavaController(technology::shared::SharedAgent* agent, JavaConfiguration* configuration, JavaAgentAccess* java);
    ~JavaController() override;

    // The generic status table and "Hot Sensor Placement".
    void printStatus() override;
    // Attaches the thread (JniError with the result code on failure), sets the Java side up and
    // reports the virtual machine's properties.
    void initializeThread() override;
    // Releases the agent instance and the command buffer and detaches the thread (JniError with
    // the result code on failure).
    void uninitializeThread() override;
    agent::ControllerClient* createControllerClient() override;
    // 400 for a command that is not forwarded, or while the Java side cannot take it; else the
    // Java side's result (200 for the measure-tag commands, whose data it has written).
    int32_t handleTechnologyCommand(int32_t command, int32_t value, agent::communication::ByteBuffer& payload) override;
    // Command 23: the live objects through the agent instance (runGc: a collection first).
    void createWeakRefHeapDump(bool runGc) override;
    // Command 5: free and total memory of the agent instance.
    void sendStatistics() override;
    // The generic handling, then the Java side's connect notice.
    void notifyConnected(bool lossReported) override;
    // The generic handling, then the Java side's disconnect notice.
    void cleanup() override;
    // Command 105: the generic host-metrics filters, then "agent.exclude" to the exclusions.
    bool applyHostMetricsFilters(util::Properties* properties) override;

    // Copies n payload bytes into the command buffer, which grows (to at least
    // MIN_COMMAND_BUFFER bytes) when they do not fit, then sets its limit to n, position 0.
    virtual void copyToJavaBuffer(const uint8_t* bytes, int32_t n);
    virtual void resetJavaBuffer(int32_t n);

    // Whether handleTechnologyCommand passes command to the Java side.
    static bool isForwardedCommand(int32_t command);

    // Command 7, hot sensor placement (JavaHotSensorPlacement.cpp): the classes of the payload
    // (value: their count) found through their class loaders and redefined; answered with the
    // freed loaders and the errors, or with the failure reply for a JVMTI failure or a payload
    // that cannot be read; 400 without a redefining Java agent or an attached thread.
    void redefineClasses(agent::communication::ByteBuffer& payload, int32_t value, int32_t command) override;
    // Test seam: the redefiner used instead of the current Java agent; null restores it.
    void setClassRedefiner(ClassRedefiner* redefiner) { redefiner_ = redefiner; }

    JNIEnv* getJniEnvironment() const { return env_; }
    jobject getAgentInstance() const { return agentInstance_; }
    jobject getCommandBuffer() const { return commandBuffer_; }
    int32_t getCommandBufferCapacity() const { return commandBufferCapacity_; }
    JavaAgentAccess* getJavaAccess() const { return java_; }

private:
    void reportVmProperties();
    // Writes the string (null: length -1) on the command channel; the reference is released.
    void sendJavaString(jstring text);
    void sendJavaBytes(jbyteArray bytes);
    bool usesAgentInstance() const;

    JavaAgentAccess* java_;  // not owned
    JavaConfiguration* javaConfiguration_;
    JNIEnv* env_ = nullptr;
    jobject agentInstance_ = nullptr;  // global reference
    jobject commandBuffer_ = nullptr;  // global reference to a direct ByteBuffer
    uint8_t* commandBufferAddress_ = nullptr;
    int32_t commandBufferCapacity_ = 0;
    ClassRedefiner* redefiner_ = nullptr;  // not owned
};

// The Java controller's channel: the generic controller channel that also lists the virtual
// machine's error logs among the log files the collector can fetch.
class JavaControllerClient : public agent::ControllerClient {
public:
    static constexpr const char* HARVESTER_CLASS = "com/quorvanel/diagnostics/agent/sysinfo/JvmErrorLogHarvester";

    JavaControllerClient(technology::shared::SharedAgent* agent, JavaConfiguration* configuration,
                         JavaController* controller, JavaAgentAccess* java);
    ~JavaControllerClient() override;

    // Appends the virtual machine's error-log files (full paths) that can be examined; nothing on
    // a thread that is not attached or without the agent classes. The records live until the
    // next listing.
    void addExtraLogFiles(agent::LogFileRequestHandler::FileInfoList& files) override;

    // The replies of command 7 (int32 big-endian), each flushed: the count of freed loader ids
    // and the ids; 200 without errors, else 500, the count and the (class position, JVMTI error)
    // pairs; the failure: 0, 500, -1 and the error.
    void sendFreedClassLoaders(const std::set<int32_t>& freed);
    void sendRedefinitionErrors(const std::map<int32_t, int32_t>& errors);
    void sendRedefinitionFailure(int32_t error);

private:
    JavaAgentAccess* java_;  // not owned
    util::AprPool listingPool_;
};

}  // namespace technology::java
