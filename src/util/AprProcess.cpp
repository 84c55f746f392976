/*
 * Runs a child process through three steps that share one process record: start fills it,
 * sendSignal and the waits work on a copy taken under the pid mutex, and an ended child has its
 * pid cleared. A pid of 0 means there is no child, and turns later signals and waits into no-ops.
 * Failures in start pass through fail, which keeps a message and a detail for the caller, while
 * signal and wait failures go to the log.
 */
#include "util/AprProcess.h"

#include <apr_file_info.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <cerrno>

#include "platform/LauncherSystem.h"
#include "platform/Thread.h"
#include "util/Apr.h"
#include "util/AutoLock.h"

namespace util {

namespace {

constexpr int32_t ERROR_TEXT_SIZE = 100;
constexpr int32_t SIGNAL_ERROR_TEXT_SIZE = 256;

// Limits the runtime's text to limit characters; a shorter one is returned whole.
String statusText(apr_status_t status, int32_t limit) {
    String text = getAprErrorText(status);
    return text.length() > limit ? text.substring(0, limit) : text;
}

int64_t nowMillis() { return static_cast<int64_t>(apr_time_now() / 1000); }

// Runs in the child between its fork and its exec (the runtime's hook for the child's
// permissions): only async-signal-safe calls. A failure ends the child before its exec.
apr_status_t endWithParentInChild(void* parentPid, apr_fileperms_t, apr_uid_t, apr_gid_t) {
    // The fork copies the parent's memory, so the pointer still leads to the pid that
    // prepareAttributes stored.
    return platform::launcher::endWithParent(*static_cast<const int*>(parentPid)) ? APR_SUCCESS : APR_EGENERAL;
}

}  // namespace

AprProcess::AprProcess(Log* log, apr_pool_t* parentPool)
    : pool_(parentPool, "AprProcess_mAprPool"), log_(log), pidMutex_(pool_.getPool(), "SyncPidMutex") {
    // A constructor returns no status, so a failure is remembered and reported by
    // setWorkingDirectory or the next start.
    attributesStatus_ = apr_procattr_create(&attributes_, pool_.getPool());
    if (attributesStatus_ != APR_SUCCESS) attributes_ = nullptr;
}

AprProcess::~AprProcess() {
    // Closes the parent's pipe ends only; a child still running is neither signalled nor awaited.
    for (apr_file_t* pipe : {process_.in, process_.out, process_.err}) {
        if (pipe != nullptr) apr_file_close(pipe);
    }
}

apr_status_t AprProcess::setWorkingDirectory(const char* directory) {
    workingDirectory_ = String(directory);
    if (attributes_ == nullptr) return attributesStatus_;
    return apr_procattr_dir_set(attributes_, workingDirectory_.c_str());
}

String AprProcess::getWorkingDirectory() const { return workingDirectory_; }

apr_status_t AprProcess::fail(apr_status_t status, const char* message, const char* detail) {
    status_ = status;
    errorMessage_ = String(message);
    // Without a detail of its own, a failure is explained by the runtime's text, cut at 100
    // characters.
    errorDetail_ = detail != nullptr ? String(detail) : statusText(status, ERROR_TEXT_SIZE);
    return status;
}

apr_status_t AprProcess::prepareAttributes(bool withEnvironment) {
    if (attributes_ == nullptr) return fail(attributesStatus_, "Failed to create process attributes");
    apr_status_t status = apr_procattr_io_set(attributes_, inputPipeMode_, outputPipeMode_, errorPipeMode_);
    if (status != APR_SUCCESS) return fail(status, "Failed to set default IO pipes for new process");
    // Started directly, never through a shell. Here the runtime's "program with environment"
    // ignores a given environment and copies this process's, so a given one needs the plain
    // program type, which passes exactly what it is given.
    status = apr_procattr_cmdtype_set(attributes_, withEnvironment ? APR_PROGRAM : APR_PROGRAM_ENV);
    if (status != APR_SUCCESS) return fail(status, "Failed to set command type");
    // Asks the runtime to check beforehand for errors that would otherwise show only in the child
    // after the fork, so that start can return them.
    status = apr_procattr_error_check_set(attributes_, 1);
    if (status != APR_SUCCESS) return fail(status, "Failed to set error check flag");
    if (endWithParent_) {
        // The runtime calls a registered hook in every child it makes with these attributes.
        parentPid_ = platform::launcher::currentProcessId();
        // The runtime keeps the address, not the value, so the pid has to be a member that is
        // still there when the child is created.
        status = apr_procattr_perms_set_register(attributes_, &endWithParentInChild, &parentPid_, 0);
        if (status != APR_SUCCESS) return fail(status, "Failed to set the child's end with its parent");
    }
    return APR_SUCCESS;
}

apr_status_t AprProcess::start(const char* executable, const char* const* arguments,
                               const char* const* environment) {
    executable_ = String(executable);
    apr_status_t status = prepareAttributes(environment != nullptr);
    if (status != APR_SUCCESS) return status;
    apr_finfo_t info;
    // The path goes to stat as given: a bare name is looked for in the current directory, not
    // along PATH.
    if (executable == nullptr || apr_stat(&info, executable, APR_FINFO_TYPE, pool_.getPool()) != APR_SUCCESS) {
        return fail(APR_EGENERAL, "Failed to create new process", "Executable not found");
    }
    // Without arguments the child still gets its own path as the first one, followed by the
    // terminating null.
    const char* const none[] = {executable, nullptr};
    if (arguments == nullptr) arguments = none;
    if (log_ != nullptr) log_->closeFile();
    // Held until the new record is stored, so another thread's getPid or sendSignal waits and does
    // not act on the previous child in the meantime.
    pidMutex_.lock();
    apr_proc_t created{};
    status = apr_proc_create(&created, executable, arguments, environment, attributes_, pool_.getPool());
    // A failed creation leaves process_ as it was, with the previous child's pid and pipes. The
    // log is reopened on this path too, or later messages would be lost to the file.
    if (status != APR_SUCCESS) {
        if (log_ != nullptr) log_->reopen();
        fail(status, "Failed to create new process");
        pidMutex_.unlock();
        return status;
    }
    // Must come before process_ is overwritten, which would lose the old handles. Pointers
    // obtained earlier from getOutput or getError are invalid from here on.
    for (apr_file_t* pipe : {process_.in, process_.out, process_.err}) {
        if (pipe != nullptr) apr_file_close(pipe);
    }
    process_ = created;
    status_ = APR_SUCCESS;
    pidMutex_.unlock();
    if (log_ != nullptr) log_->reopen();
    // Logged only after the reopen, since the file is closed while the child is being created.
    Log::logAt(log_, Log::INFO, "Process created successfully, pid: %d", static_cast<int>(created.pid));
    return APR_SUCCESS;
}

int32_t AprProcess::getPid() {
    AutoLock<Mutex> guard(&pidMutex_);
    return static_cast<int32_t>(process_.pid);
}

void AprProcess::clearPid() {
    AutoLock<Mutex> guard(&pidMutex_);
    process_.pid = 0;
}

apr_status_t AprProcess::sendSignal(int32_t signal) {
    // Works on a copy, so the mutex is not held during the kill and the logging.
    apr_proc_t target = currentChild();
    if (target.pid == 0 || signal == IGNORED_SIGNAL) return APR_SUCCESS;
    apr_status_t status = apr_proc_kill(&target, signal);
    status_ = status;
    if (status == APR_SUCCESS) {
        Log::logAt(log_, Log::INFO, "Signal %d sent to process %d", static_cast<int>(signal),
                   static_cast<int>(target.pid));
        return APR_SUCCESS;
    }
    // A child that is already gone counts as success for the caller, although getStatus still
    // shows ESRCH.
    if (status == ESRCH) {
        Log::logAt(log_, Log::INFO, "Signal %d sent to process %d; it seems that it does not exist anymore",
                   static_cast<int>(signal), static_cast<int>(target.pid));
        return APR_SUCCESS;
    }
    Log::logAt(log_, Log::WARNING, "Failed to send signal %d to child process: %d. %s", static_cast<int>(signal),
               static_cast<int>(target.pid), statusText(status, SIGNAL_ERROR_TEXT_SIZE).c_str());
    return status;
}

String AprProcess::describeEnd(int32_t pid, int32_t exitCode) {
    String text;
    // Reads the code the way ended builds it: 137 is reported as signal 9. A child that itself
    // exits with 137 gets the same text.
    if (exitCode >= 129 && exitCode <= 255) {
        text.format("Process %d terminated, exitcode: %d (signal: %d)", static_cast<int>(pid),
                    static_cast<int>(exitCode), static_cast<int>(exitCode - 128));
    } else if (exitCode == STATUS_CONTROL_C_EXIT) {
        text.format("Process %d terminated, exitcode: %d (application exit by Ctrl-C)", static_cast<int>(pid),
                    static_cast<int>(exitCode));
    } else {
        text.format("Process %d terminated, exitcode: %d", static_cast<int>(pid), static_cast<int>(exitCode));
    }
    return text;
}

void AprProcess::ended(int32_t pid, int code, apr_exit_why_e why) {
    // Has to be set first, because endedBySignal on the next line reads it. Signal 15 then gives
    // exit code 143.
    exitWhy_ = why;
    // A child ended by a signal reports the signal number; it gets the code a shell gives it.
    exitCode_ = endedBySignal() ? 128 + code : code;
    // Once the child has been reaped the system may reuse its pid; clearing it keeps a later
    // sendSignal from reaching a foreign process.
    clearPid();
    Log::logAt(log_, Log::INFO, "%s", describeEnd(pid, exitCode_).c_str());
}

AprProcess::Wait AprProcess::waitOnce(apr_proc_t& target, apr_wait_how_e how) {
    int code = 0;
    apr_exit_why_e why = APR_PROC_EXIT;
    // The runtime reports an ended child as APR_CHILD_DONE, not as APR_SUCCESS, so getStatus is
    // non-zero after a successful wait.
    status_ = apr_proc_wait(&target, &code, &why, how);
    if (status_ != APR_CHILD_DONE) return status_ == APR_CHILD_NOTDONE ? Wait::RUNNING : Wait::FAILED;
    ended(static_cast<int32_t>(target.pid), code, why);
    return Wait::ENDED;
}

apr_proc_t AprProcess::currentChild() {
    AutoLock<Mutex> guard(&pidMutex_);
    return process_;
}

int32_t AprProcess::waitForExit() {
    apr_proc_t target = currentChild();
    if (target.pid == 0) return -1;
    // A blocking wait that returns without an ended child has failed. It is tried three times,
    // with a pause of 100 ms after the first and second failure.
    for (int32_t attempt = 1; attempt <= WAIT_TRIES; ++attempt) {
        if (waitOnce(target, APR_WAIT) == Wait::ENDED) return exitCode_;
        Log::logAt(log_, Log::WARNING, "Failed to wait for child process %d: %s", static_cast<int>(target.pid),
                   statusText(status_, SIGNAL_ERROR_TEXT_SIZE).c_str());
        sendSignal(IGNORED_SIGNAL);
        if (attempt < WAIT_TRIES) platform::sleepMillis(RETRY_MILLIS);
    }
    // After the last failed try the child is given up, and later signals and waits find no child.
    clearPid();
    return exitCode_;
}

bool AprProcess::waitForExitWithin(int64_t millis) {
    apr_proc_t target = currentChild();
    if (target.pid == 0) return false;
    const int64_t deadline = nowMillis() + millis;
    // A failed poll is treated like a running child and repeated until the deadline. With 250 ms
    // the polls fall at about 0, 100 and 200 ms, and the answer comes at about 300; with 0 there
    // is no poll at all.
    while (nowMillis() < deadline) {
        if (waitOnce(target, APR_NOWAIT) == Wait::ENDED) return true;
        platform::sleepMillis(RETRY_MILLIS);
    }
    // The pid is kept on a timeout, so the caller can still signal the child and wait again.
    return false;
}

}  // namespace util
