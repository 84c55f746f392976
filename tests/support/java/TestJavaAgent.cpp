/*
 * Sets up a Java agent that logs to a scratch file and, while record is true, notes option
 * publications in a list instead of passing them to the base agent.
 */
#include "support/java/TestJavaAgent.h"

#include "support/base/LogCapture.h"
#include "technology/java/JavaConfiguration.h"
#include "util/Log.h"

namespace testsupport {

TestJavaAgent::TestJavaAgent() : directory_("qvjavaagent") {
    LogCapture::writeEverythingTo(*log_, directory_.file("agent.log"));
    setJavaConfiguration(new technology::java::JavaConfiguration(log_, "qvagentcore", this));
}

// Closed here because directory_, which holds the log file, is destroyed after this body has run.
TestJavaAgent::~TestJavaAgent() { log_->closeFile(); }

void TestJavaAgent::initAgentOptions(JNIEnv*& env) {
    if (!record) return JavaAgent::initAgentOptions(env);
    lastEnvironment = env;
    published.push_back("init");
}

bool TestJavaAgent::readJavaOption(const char* name, const char* value, JNIEnv*& env, bool debugFlag) {
    if (!record) return JavaAgent::readJavaOption(name, value, env, debugFlag);
    lastEnvironment = env;
    published.push_back(std::string(debugFlag ? "flag " : "option ") + name + "=" + value);
    return publishResult;
}

std::string TestJavaAgent::logText() {
    // Brings buffered lines into the file before it is read back.
    log_->flush();
    return readWholeFile(log_->getFileName().c_str());
}

}  // namespace testsupport
