/*
 * Gives a Java agent a log file in a directory of its own and, while record is set, diverts its
 * option handling into the published list instead of the JavaAgent implementation.
 */
#include "support/TestJavaAgent.h"

#include <cstdio>
#include <cstdlib>

#include "technology/java/JavaConfiguration.h"
#include "util/Log.h"

namespace testsupport {

TestJavaAgent::TestJavaAgent() : directory_("qvjavaagent") {
    log_->setConsoleLevel(util::Log::NONE);
    log_->setFileLevel(util::Log::FINEST);
    std::string path = directory_.file("agent.log");
    if (log_->setFile(false, path.c_str(), 100000000, false, true) != 0) {
        std::fprintf(stderr, "TestJavaAgent: cannot use %s\n", path.c_str());
        std::abort();
    }
    setJavaConfiguration(new technology::java::JavaConfiguration(log_, "qvagentcore", this));
}

// The file is closed before directory_ goes, because members are destroyed after this body.
TestJavaAgent::~TestJavaAgent() { log_->closeFile(); }

void TestJavaAgent::initAgentOptions(JNIEnv*& env) {
    if (!record) return JavaAgent::initAgentOptions(env);
    lastEnvironment = env;
    published.push_back("init");
}

bool TestJavaAgent::readJavaOption(const char* name, const char* value, JNIEnv*& env, bool debugFlag) {
    if (!record) return JavaAgent::readJavaOption(name, value, env, debugFlag);
    lastEnvironment = env;
    // With debugFlag false, name "a" and value "b" this adds "option a=b"; neither pointer may be
    // null here.
    published.push_back(std::string(debugFlag ? "flag " : "option ") + name + "=" + value);
    return publishResult;
}

std::string TestJavaAgent::logText() {
    // Flushed first, so that the text read back includes what was logged just before.
    log_->flush();
    return readWholeFile(log_->getFileName().c_str());
}

}  // namespace testsupport
