// What the tests that run a JVM child over the built agent core share: the sanitizer runtime
// preloaded into the JVM with the JVM's own signal use allowed, the JDK's tools, the agent's log.
// The inline functions need the library definitions that tests/CMakeLists.txt gives every Java
// test (QV_JAVA, QV_SANITIZER_PRELOAD).
#pragma once

#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <apr_time.h>

#include <string>
#include <utility>
#include <vector>

#include "support/base/ChildProcess.h"
#include "support/base/ChildProgram.h"
#include "support/base/ScratchDirectory.h"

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

// "exec env 'NAME=value' ..." with the sanitizer environment: the start of a shell command that
// runs a JVM child (the caller appends the program and its arguments).
inline std::string jvmShellPrefix() {
    std::string command = "exec env";
    for (const auto& variable : jvmSanitizerEnvironment())
        command += " '" + variable.first + "=" + variable.second + "'";
    return command;
}

// A tool of the JDK whose java the tests run ("jcmd", "javac", ...).
inline std::string jdkTool(const std::string& name) {
    const std::string java = QV_JAVA;
    return java.substr(0, java.rfind('/') + 1) + name;
}

// The fixture program qvtest.AgentApp in its "attach" mode, for a late attach with jcmd: it
// writes its process id into the scratch directory, then waits (at most 60 s) for the go file
// before it writes its events; its output goes to a file there. The main thread drives it.
class AttachableJavaApp {
public:
    AttachableJavaApp(const std::string& fixtures, const ScratchDirectory& scratch)
        : pidFile_(scratch.file("pid")), goFile_(scratch.file("go")), outputFile_(scratch.file("output")) {
        apr_pool_create(&pool_, nullptr);
        std::string command = jvmShellPrefix() + " '" QV_JAVA "' -cp '" + fixtures + "' qvtest.AgentApp attach '" +
                              pidFile_ + "' '" + goFile_ + "' > '" + outputFile_ + "' 2>&1";
        running_ = startShell(&process_, command, pool_);
        for (int i = 0; running_ && i < 300 && pid_.empty(); ++i) {
            apr_sleep(apr_time_from_msec(100));
            pid_ = readWholeFile(pidFile_);
        }
    }
    ~AttachableJavaApp() {
        finish();
        apr_pool_destroy(pool_);
    }
    AttachableJavaApp(const AttachableJavaApp&) = delete;
    AttachableJavaApp& operator=(const AttachableJavaApp&) = delete;

    // The process id, empty when the program did not start.
    const std::string& pid() const { return pid_; }
    // jcmd JVMTI.agent_load of library with options (quoted, so that jcmd keeps the "=").
    ChildResult attach(const std::string& library, const std::string& options) const {
        return runChild({jdkTool("jcmd"), pid_, "JVMTI.agent_load", library, "\"" + options + "\""}, {});
    }
    // Lets the program go on and waits for its end; its exit code (-1 when it did not run).
    int finish() {
        if (!running_) return exitCode_;
        running_ = false;
        writeWholeFile(goFile_, "go");
        apr_exit_why_e why = APR_PROC_EXIT;
        apr_proc_wait(&process_, &exitCode_, &why, APR_WAIT);
        return exitCode_;
    }
    std::string output() const { return readWholeFile(outputFile_); }

private:
    std::string pidFile_;
    std::string goFile_;
    std::string outputFile_;
    apr_pool_t* pool_ = nullptr;
    apr_proc_t process_{};
    bool running_ = false;
    int exitCode_ = -1;
    std::string pid_;
};
#endif

}  // namespace testsupport
