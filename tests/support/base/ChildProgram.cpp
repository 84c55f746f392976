/*
 * Runs a program to its end under a deadline. The parent prepares the environment and arguments,
 * the forked child sends its output to a scratch file and executes the program, and the parent
 * polls every 10 ms. With a file instead of a pipe, the child cannot block on a full pipe while
 * the parent only waits.
 */
#include "support/base/ChildProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/base/ScratchDirectory.h"

extern char** environ;

namespace testsupport {

ChildResult runChild(const std::vector<std::string>& arguments,
                     const std::vector<std::pair<std::string, std::string>>& environment,
                     const std::string& directory, int timeoutSeconds) {
    ChildResult result;
    if (arguments.empty()) return result;
    ScratchDirectory scratch("qvchild");
    const std::string outputPath = scratch.file("output");

    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& extra : environment) {
            // The one character more takes in the "=": an extra PATH replaces "PATH=/bin" but
            // leaves "PATHS=x" alone.
            if (entry.compare(0, extra.first.size() + 1, extra.first + "=") == 0) replaced = true;
        }
        if (!replaced) variables.push_back(entry);
    }
    for (const auto& extra : environment) variables.push_back(extra.first + "=" + extra.second);
    std::vector<char*> envp;
    // envp points into the strings of variables, which must stay unchanged until execve. All this
    // is built before fork because the child of a threaded process may not allocate safely.
    for (std::string& v : variables) envp.push_back(&v[0]);
    envp.push_back(nullptr);
    std::vector<std::string> args(arguments);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0) {
        int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    const time_t deadline = time(nullptr) + timeoutSeconds;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) return result;
        // The clock counts whole seconds, so the strict comparison grants the full timeout and up
        // to a second more.
        if (time(nullptr) > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        struct timespec pause = {0, 10000000};
        nanosleep(&pause, nullptr);
    }
    // A child killed at the deadline gives 128 + 9 = 137.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.output = readWholeFile(outputPath);
    return result;
}

}  // namespace testsupport
