// One child process started through the portable runtime: started with its arguments and an
// optional environment, signalled, and awaited with or without a time limit; how it ended is
// logged. One child at a time per object; a new start replaces the record of the previous one.
//
// Threads: the process id and the creation of the child are guarded by "SyncPidMutex", so one
// thread may signal or wait while another starts; the waits themselves run without it.
#pragma once

#include <apr_thread_proc.h>

#include <atomic>
#include <cstdint>

#include "util/AprPool.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace util {

class AprProcess {
public:
    // The one signal number that is never sent (it asks nothing of the child).
    static constexpr int32_t IGNORED_SIGNAL = 18;
    // The exit code the platform the framework was written for gives a child ended by Ctrl-C.
    static constexpr int32_t STATUS_CONTROL_C_EXIT = static_cast<int32_t>(0xC000013A);
    static constexpr int32_t WAIT_TRIES = 3;
    static constexpr int32_t RETRY_MILLIS = 100;

    // log is not owned and may be null. Throws AprException when the pool cannot be made.
    AprProcess(Log* log, apr_pool_t* parentPool);
    virtual ~AprProcess();
    AprProcess(const AprProcess&) = delete;
    AprProcess& operator=(const AprProcess&) = delete;

    apr_status_t setWorkingDirectory(const char* directory);
    // Pipes for the child's standard output and error from the next start on; the parent reads
    // them through getOutput and getError (null without). A start closes the previous child's.
    void setOutputPipes(bool output, bool error) {
        outputPipeMode_ = output ? APR_FULL_BLOCK : APR_NO_PIPE;
        errorPipeMode_ = error ? APR_FULL_BLOCK : APR_NO_PIPE;
    }
    // From the next start on, every child gets SIGTERM when the thread that starts it ends (this
    // process dies); a child whose parent died before the child could ask for that ends at once.
    void endWithParent() { endWithParent_ = true; }
    apr_file_t* getOutput() const { return process_.out; }
    apr_file_t* getError() const { return process_.err; }
    String getWorkingDirectory() const;

    // arguments: null-terminated, the first is the name the child sees; environment: null-
    // terminated name=value texts, or null to inherit this process's. 0 on success, else the
    // status, with getErrorMessage and getErrorDetail telling why. The log file is closed while
    // the child is created (so the child inherits no descriptor of it) and reopened after.
    apr_status_t start(const char* executable, const char* const* arguments, const char* const* environment);

    // 0 without a child, for IGNORED_SIGNAL, and when the child is already gone; else the
    // status of the delivery.
    apr_status_t sendSignal(int32_t signal);
    // Blocks until the child ends (up to three tries); its exit code, 128 + the signal number
    // for a child ended by a signal, -1 without a child.
    int32_t waitForExit();
    // Polls every 100 ms; true when the child ended within millis.
    bool waitForExitWithin(int64_t millis);

    int32_t getPid();
    void clearPid();

    int32_t getExitCode() const { return exitCode_; }
    // True when the last ended child was ended by a signal.
    bool endedBySignal() const { return exitWhy_ == APR_PROC_SIGNAL || exitWhy_ == APR_PROC_SIGNAL_CORE; }
    apr_status_t getStatus() const { return status_.load(); }
    const String& getExecutable() const { return executable_; }
    const String& getErrorMessage() const { return errorMessage_; }
    const String& getErrorDetail() const { return errorDetail_; }

    // The line that reports the end of child pid with exitCode.
    static String describeEnd(int32_t pid, int32_t exitCode);

private:
    apr_status_t fail(apr_status_t status, const char* message, const char* detail = nullptr);
    apr_status_t prepareAttributes(bool withEnvironment);
    enum class Wait { ENDED, RUNNING, FAILED };
    // One wait for target; an ended child is recorded (ended).
    Wait waitOnce(apr_proc_t& target, apr_wait_how_e how);
    // A copy of the process record, taken under the pid mutex.
    apr_proc_t currentChild();
    // Stores the exit code (128 + signal for a signal), clears the pid and logs the end.
    void ended(int32_t pid, int code, apr_exit_why_e why);

    AprPool pool_;
    Log* log_;
    String executable_;
    apr_procattr_t* attributes_ = nullptr;
    apr_status_t attributesStatus_ = APR_SUCCESS;
    apr_proc_t process_{};
    // Written by the signalling and the waiting thread alike.
    std::atomic<apr_status_t> status_{APR_SUCCESS};
    Mutex pidMutex_;
    int32_t exitCode_ = 0;
    apr_exit_why_e exitWhy_ = APR_PROC_EXIT;
    String workingDirectory_;  // empty: the parent's
    String errorMessage_;
    String errorDetail_;
    int32_t inputPipeMode_ = APR_NO_PIPE;
    int32_t outputPipeMode_ = APR_NO_PIPE;
    int32_t errorPipeMode_ = APR_NO_PIPE;
    bool endWithParent_ = false;
    int parentPid_ = 0;  // read by the child between its fork and its exec
};

}  // namespace util
