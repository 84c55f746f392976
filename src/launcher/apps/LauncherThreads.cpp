/*
 * Runs helper threads beside the child process and carries a stop request to it. Thread wraps one
 * FunctionThread and guards its started and stopped flags with a mutex; stopping is cooperative,
 * so a looping run() has to poll isStopped. LauncherMonitor watches a pipe in such a loop and,
 * once out of it, hands over to ShutdownRequester, which tries the child's pipe before a signal. A
 * derived class whose run() uses its own members must stop and join in its own destructor.
 */
#include "launcher/apps/LauncherThreads.h"

#include <chrono>
#include <exception>
#include <thread>

#include "launcher/apputil/ConsoleApp.h"
#include "platform/LauncherSystem.h"
#include "util/Log.h"

namespace apps {

namespace {

void logLine(int32_t level, const char* format, const char* text) {
    util::Log* log = apputil::ConsoleApp::getLog();
    if (util::Log::isLoggable(log, level)) log->log(level, format, text);
}

}  // namespace

Thread::Thread(const char* name) : name_(name) {}

Thread::~Thread() {
    stop();
    join();
}

// stopped_ is tested first, so a start after stop() fails even if the thread was already running.
// Another start of a started thread returns true without creating a second one. started_ is set
// only once the launch has succeeded, so after a failed start join() returns at once.
bool Thread::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
        logLine(util::Log::SEVERE, "%s",
                "This is a \"poor man's\" thread class. Restarting the thread with the same object is not allowed!");
        return false;
    }
    if (started_) return true;
    try {
        std::unique_ptr<FunctionThread> thread(new FunctionThread([this] {
            logLine(util::Log::FINE, "Entering Thread %s ...", name_.c_str());
            run();
            logLine(util::Log::FINE, "Leaving Thread %s ...", name_.c_str());
        }));
        thread->start();
        thread_ = std::move(thread);
    } catch (const std::exception& e) {
        util::Log* log = apputil::ConsoleApp::getLog();
        if (log != nullptr) log->log(util::Log::SEVERE, "Error on starting thread %s: %d, %s", name_.c_str(), 0, e.what());
        return false;
    }
    started_ = true;
    logLine(util::Log::FINE, "Thread %s started.", name_.c_str());
    return true;
}

void Thread::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
}

bool Thread::isStopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

// Takes the thread out under the lock but waits for it after releasing the lock: run() may call
// isStopped, which needs the same mutex, and waiting while holding it would deadlock. Clearing
// started_ makes a repeated join return at once.
void Thread::join() {
    std::unique_ptr<FunctionThread> running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) return;
        started_ = false;
        running = std::move(thread_);
    }
    running.reset();  // joins
    logLine(util::Log::FINE, "Thread %s terminated: 0, Success", name_.c_str());
}

int64_t steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ShutdownRequester::requestShutdown() {
    util::Log* log = apputil::ConsoleApp::getLog();
    if (log != nullptr) log->logText(util::Log::INFO, "Request shutdown");
    if (apputil::ShutdownPipe::sendShutdownIfRead(processId_)) {
        int64_t none = 0;
        // The exchange succeeds only while the value is still 0, so the first send time stays:
        // sent at 5000 and again at 7000, it remains 5000.
        if (sentMillis_ != nullptr) sentMillis_->compare_exchange_strong(none, steadyMillis());
        return;
    }
    if (log != nullptr) log->log(util::Log::WARNING, "Terminating process %d", processId_);
    if (child_ != nullptr) child_->sendSignal(platform::launcher::SIGNAL_TERMINATE);
}

// Joins while pipe_ and requester_ still exist, because run() uses both; the base destructor would
// come too late for that.
LauncherMonitor::~LauncherMonitor() {
    stop();
    join();
}

void LauncherMonitor::run() {
    while (!isStopped()) {
        unsigned char byte = 0;
        size_t count = 0;
        // A failed read counts as a lost outer launcher. A successful read with count 0 only means
        // that nothing has arrived yet, and leads to the next poll.
        if (!apputil::ShutdownPipe::read(pipe_, &byte, &count)) {
            logLine(util::Log::INFO, "%s", "Outer launcher has been terminated");
            break;
        }
        if (count == 1 && apputil::ShutdownPipe::isShutdownCommand(byte)) {
            logLine(util::Log::INFO, "%s", "got shutdown command on named pipe");
            shutdownCommand_.store(true);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MILLIS));
    }
    requester_.requestShutdown();
}

}  // namespace apps
