/*
 * Moves work out of the test process and hands back its outcome. A Python tool runs through a
 * shell pipe that is read to its end before its status is collected; a function runs in a forked
 * child whose raw wait status the caller decodes.
 */
#include "support/base/BuildPaths.h"
#include "support/base/DumpReader.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace testsupport {

int runDumpReader(const std::string& path, std::string& output) {
    output.clear();
    // The system's interpreter when there is one: a version-manager shim costs a second a run.
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string command = std::string(python) + " '" + std::string(QV_SOURCE_DIR) + "/tools/dumpreader/qvdump.py' '" + path + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int status = pclose(pipe);
    // A shell that cannot find the interpreter still exits normally, so that case returns 127; -1
    // means the pipe failed or the shell died of a signal.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int runInChild(const std::function<void()>& body, int* childPid) {
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // A child that dies of its signal leaves no core file behind.
        rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        try {
            body();
        } catch (...) {
            _exit(99);
        }
        // Skips the exit handlers and static destructors inherited from the parent.
        _exit(0);
    }
    if (childPid != nullptr) *childPid = pid;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

std::string listDirectory(const std::string& path) {
    std::vector<std::string> names;
    std::error_code error;
    // A directory that cannot be opened gives an empty listing, as the error code overload does
    // not throw.
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& name : names) text += name + "\n";
    return text;
}

}  // namespace testsupport
