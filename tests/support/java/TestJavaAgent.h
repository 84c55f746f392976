// A Java agent for tests: its own log writes every level to a scratch file (the console stays
// silent), it has a Java configuration, and the publication to the Java side is recorded instead
// of calling the Java-side agent classes (which come from the collector). For tests only.
#pragma once

#include <string>
#include <vector>

#include "support/base/ScratchDirectory.h"
#include "technology/java/JavaAgent.h"

namespace testsupport {

class TestJavaAgent : public technology::java::JavaAgent {
public:
    TestJavaAgent();
    ~TestJavaAgent() override;

    // Recorded: "init", and "flag name=value" or "option name=value"; with record false the
    // Java agent's own calls of the Java side run instead.
    void initAgentOptions(JNIEnv*& env) override;
    bool readJavaOption(const char* name, const char* value, JNIEnv*& env, bool debugFlag) override;

    // Not owned; null for none (set it back to null before the agent goes).
    void setEventSender(agent::communication::EventSender* sender) { eventSender_ = sender; }

    // The scratch directory of the agent's log, removed with the agent.
    const std::string& directory() const { return directory_.path(); }
    // Everything the agent logged so far.
    std::string logText();
    bool logContains(const std::string& fragment) { return logText().find(fragment) != std::string::npos; }

    bool record = true;
    std::vector<std::string> published;
    // What readJavaOption answers.
    bool publishResult = true;
    // The environment readJavaOption saw last.
    JNIEnv* lastEnvironment = nullptr;

private:
    ScratchDirectory directory_;
};

}  // namespace testsupport
