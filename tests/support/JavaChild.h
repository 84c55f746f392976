// What the tests that run a JVM child over the built agent core share: the sanitizer runtime
// preloaded into the JVM with the JVM's own signal use allowed, the JDK's tools, the agent's log.
// The inline functions need the library definitions that tests/CMakeLists.txt gives every Java
// test (QV_JAVA, QV_SANITIZER_PRELOAD).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Every "qv_<agentName>" log file of storage's log folder, concatenated.
std::string agentLogText(const std::string& storage, const std::string& agentName);

#if defined(QV_JAVA) && defined(QV_SANITIZER_PRELOAD)
inline std::vector<std::pair<std::string, std::string>> jvmSanitizerEnvironment() {
    std::vector<std::pair<std::string, std::string>> environment;
    const std::string preload = QV_SANITIZER_PRELOAD;
    if (!preload.empty()) {
        environment.push_back({"LD_PRELOAD", preload});
        environment.push_back({"ASAN_OPTIONS", "detect_leaks=0:handle_segv=0:allow_user_segv_handler=1"});
    }
    return environment;
}

// A tool of the JDK whose java the tests run ("jcmd", "javac", ...).
inline std::string jdkTool(const std::string& name) {
    const std::string java = QV_JAVA;
    return java.substr(0, java.rfind('/') + 1) + name;
}
#endif

}  // namespace testsupport
