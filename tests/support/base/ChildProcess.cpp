/*
 * Starts shell commands through APR and ends them with a signal and a polled wait, so that a child
 * ignoring SIGTERM cannot hold up a test.
 */
#include "support/base/ChildProcess.h"

#include <apr_time.h>

#include <csignal>

namespace testsupport {

bool startShell(apr_proc_t* process, const std::string& command, apr_pool_t* pool) {
    const char* arguments[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    apr_procattr_t* attributes = nullptr;
    apr_procattr_create(&attributes, pool);
    apr_procattr_cmdtype_set(attributes, APR_PROGRAM);
    return apr_proc_create(process, "/bin/sh", arguments, nullptr, attributes, pool) == APR_SUCCESS;
}

void stopChild(apr_proc_t* process) {
    apr_proc_kill(process, SIGTERM);
    int code = 0;
    apr_exit_why_e why;
    bool done = false;
    // 100 polls 50 ms apart make the 5 seconds. A poll that finds the child ended also reaps it.
    for (int i = 0; i < 100 && !done; ++i) {
        done = apr_proc_wait(process, &code, &why, APR_NOWAIT) == APR_CHILD_DONE;
        if (!done) apr_sleep(apr_time_from_msec(50));
    }
    if (!done) {
        apr_proc_kill(process, SIGKILL);
        apr_proc_wait(process, &code, &why, APR_WAIT);
    }
}

}  // namespace testsupport
