/*
 * Listens on a TCP port for pings and one-letter commands from the child JVM and ends a child that
 * stays silent too long. start opens the listener and a thread whose loop reads with readClient,
 * updates the shared times and flags, and lets checkTimeouts choose between waiting, asking for a
 * shutdown and killing. The launcher calls watch for a new child and childEnded when it is gone;
 * both only change state under mutex_, which the loop picks up on its next turn. Once the thread
 * runs, the sockets are left to it until it has been joined.
 */
#include "launcher/apps/WatchDog.h"

#include <apr_time.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "launcher/apps/LauncherApp.h"
#include "launcher/apps/OutputRelay.h"
#include "launcher/apputil/ConsoleApp.h"
#include "platform/FileHandle.h"
#include "platform/LauncherSystem.h"
#include "util/Log.h"

namespace apps {

using util::Log;

namespace {

// The watchdog's log (set per thread: the watchdog's own thread and its caller's).
thread_local Log* currentLog = nullptr;

// A thread that has not set currentLog writes to the console application's log.
template <typename... Args>
void logf(int32_t level, const char* format, Args... args) {
    Log* log = currentLog != nullptr ? currentLog : apputil::ConsoleApp::getLog();
    if (Log::isLoggable(log, level)) log->log(level, format, args...);
}

// Every line of text at level (line ends removed).
void logLines(Log* log, int32_t level, const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line feed ends with the text; start then becomes size + 1 and the
        // loop stops.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        if (Log::isLoggable(log, level)) log->logText(level, util::String(line.c_str()));
        start = end + 1;
    }
}

}  // namespace

// An absent or empty address and "localhost" all become the IPv4 loopback address. Seconds are
// widened to 64 bits before the multiplication, as 3000 s in microseconds already exceeds int32_t.
WatchDog::WatchDog(LauncherApp* app, const char* address, int32_t lowerPort, int32_t upperPort, int32_t timeoutSeconds,
                   int32_t graceSeconds, Clock clock, Log* log)
    : app_(app),
      address_(address == nullptr || address[0] == '\0' || std::strcmp(address, "localhost") == 0 ? "127.0.0.1" : address),
      lowerPort_(lowerPort),
      upperPort_(upperPort),
      timeout_(static_cast<int64_t>(timeoutSeconds) * MICROS),
      grace_(static_cast<int64_t>(graceSeconds) * MICROS),
      clock_(std::move(clock)),
      log_(log) {
    // The test options of the launcher's configuration.
    if (app_ != nullptr) {
        testSocketReconnect_ = app_->getConfiguration().contains("testsocketreconnect");
        noShutdown_ = app_->getConfiguration().contains("noshutdown");
    }
}

Log* WatchDog::log() const { return log_ != nullptr ? log_ : apputil::ConsoleApp::getLog(); }

void WatchDog::setJavaStackDump(const util::String& javaPath) {
    std::lock_guard<std::mutex> lock(mutex_);
    // "/jre/bin/java" gives "/jre/bin". A path without a directory gives an empty string, which
    // turns dumpJavaStack off.
    int32_t slash = javaPath.lastIndexOf('/');
    javaBin_ = slash > 0 ? javaPath.substring(0, slash) : util::String();
}

// Must be called without mutex_ held: it locks the mutex itself, and running the tool can take
// long. The tool's output goes to the log; a failure is logged and does not stop the caller's
// shutdown or kill.
void WatchDog::dumpJavaStack(int32_t pid) {
    util::String bin;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bin = javaBin_;
    }
    if (bin.isEmpty() || pid <= 0) return;
    int64_t started = now();
    logf(Log::WARNING, "Process %d not responding, retrieving Java stack trace...", pid);
    std::string pidText = std::to_string(pid);
    std::vector<std::string> command;
    // jcmd is preferred; jstack is the fallback and is not checked beforehand, so its absence
    // shows up as a failed start.
    if (platform::launcher::isExecutable((bin + "/jcmd").c_str())) {
        command = {std::string((bin + "/jcmd").c_str()), pidText, "Thread.print"};
    } else {
        command = {std::string((bin + "/jstack").c_str()), "-l", pidText};
    }
    std::string joined;
    for (const std::string& part : command) joined += (joined.empty() ? "" : " ") + part;
    logf(Log::FINEST, "Executing: \"%s\"", joined.c_str());
    std::vector<const char*> arguments;
    for (const std::string& part : command) arguments.push_back(part.c_str());
    // The argument array has to end with a null pointer.
    arguments.push_back(nullptr);
    util::AprProcess tool(nullptr, nullptr);
    tool.setOutputPipes(true, true);
    if (tool.start(command[0].c_str(), arguments.data(), nullptr) != APR_SUCCESS) {
        logf(Log::SEVERE, "Failed to get Java stack trace. Executing \"%s\" failed: %s", joined.c_str(),
             tool.getErrorDetail().c_str());
        return;
    }
    std::string out;
    std::string err;
    // The pipes are emptied before the wait, since a tool blocked on a full pipe would not exit.
    readPipes(tool.getOutput(), tool.getError(), out, err);
    tool.waitForExit();
    if (!out.empty()) {
        logf(Log::WARNING, "%s",
             "--- Java stack trace begin --------------------------------------------------------------------------");
        logLines(log(), Log::WARNING, out);
        logf(Log::WARNING, "%s",
             "--- Java stack trace end ----------------------------------------------------------------------------");
    }
    if (!err.empty()) {
        logLines(log(), Log::SEVERE, err);
        logf(Log::SEVERE, "Executing \"%s\" terminated with errors. %s", joined.c_str(),
             "Make sure that module jdk.jcmd is included in the JRE/JDK.");
    }
    // Shifts the loop's time mark by the duration of the dump. Otherwise run could take a long
    // dump for a clock jump and reset lastPing_, which would start the timeout and grace time
    // afresh.
    std::lock_guard<std::mutex> lock(mutex_);
    lastLoop_ += now() - started;
}

WatchDog::~WatchDog() {
    // The order matters: the thread uses both descriptors until it has ended, so they are closed
    // only after the join.
    stop();
    join();
    closeClient();
    platform::closeDescriptor(listener_);
}

// A clock passed to the constructor replaces the system time; it has to count in microseconds as
// well.
int64_t WatchDog::now() const { return clock_ ? clock_() : apr_time_now(); }

bool WatchDog::start() {
    currentLog = log_;
    // Opened before the thread exists, so a failure is returned to the caller and leaves no thread
    // behind.
    if (!openListener()) {
        openFailures_.fetch_add(1);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both are set before the thread starts: run would leave at once with running_ false, and
        // an old lastLoop_ would look like a clock jump.
        lastLoop_ = now();
        running_ = true;
    }
    logf(Log::FINE, "WatchDog started successfully, listening on socket %d", port_.load());
    std::unique_ptr<FunctionThread> thread(new FunctionThread([this] {
        // The variable is per thread, so the value set by start's caller does not reach this one.
        currentLog = log_;
        run();
    }));
    thread->start();
    thread_ = std::move(thread);
    return true;
}

bool WatchDog::isRunning() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

bool WatchDog::openListener() {
    // Takes the first port of the range that can be opened. A lower port of 0 or less gives no
    // attempt at all and ends in the failure below.
    for (int32_t port = lowerPort_; port <= upperPort_ && port > 0; ++port) {
        int fd = platform::launcher::openTcpListener(address_.c_str(), port);
        if (fd >= 0) {
            listener_ = fd;
            port_.store(port);
            return true;
        }
    }
    logf(Log::SEVERE, "WatchDog failed to open listening port within range %d:%d", lowerPort_, upperPort_);
    return false;
}

bool WatchDog::reopenListener() {
    int32_t port = port_.load();
    logf(Log::INFO, "WatchDog is reopening listening port %d", port);
    pingCount_ = 0;
    // Tries the same port up to 60 times with pauses of about a second. Pauses are cut into 100 ms
    // pieces so that a stop is noticed early. This runs on the watchdog's thread, so no timeout is
    // checked meanwhile.
    for (int attempt = 0; attempt < 60 && isRunning(); ++attempt) {
        int fd = platform::launcher::openTcpListener(address_.c_str(), port);
        if (fd >= 0) {
            listener_ = fd;
            logf(Log::INFO, "WatchDog successfully reopened listening port %d", port);
            return true;
        }
        for (int wait = 0; wait < 10 && isRunning(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    logf(Log::SEVERE, "Native WatchDog failed to reopen listening port %d [%d]: %s", port, 0, "not reopened");
    openFailures_.fetch_add(1);
    return false;
}

void WatchDog::recoverFromReadError(int error) {
    logf(Log::WARNING, "Error on reading from socket %d: [%d] %s", port_.load(), error,
         error == TEST_RECONNECT_ERROR ? "test of the socket re-connect" : std::strerror(error));
    closeClient();
    platform::closeDescriptor(listener_);
    // Marks the listener as gone. If reopening fails, readClient must not accept on a closed
    // descriptor, whose number may by then belong to something else.
    listener_ = -1;
    reopenListener();
}

// Resets the state for a new child and gives it a full timeout from now. childEnded_ is
// deliberately left alone: if still set, readClient has yet to close the previous child's
// connection.
void WatchDog::watch(util::AprProcess* child) {
    std::lock_guard<std::mutex> lock(mutex_);
    child_ = child;
    restartInitiated_ = false;
    killSent_ = false;
    connected_ = false;
    pingsEnabled_ = true;
    lastPing_ = now();
    lastWaitLog_ = 0;
    paused_ = false;
}

void WatchDog::setOutputRelay(OutputRelay* relay) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first relay stays; later calls have no effect. The pointer is not owned and is used from
    // the watchdog's thread.
    if (relay_ == nullptr) relay_ = relay;
}

bool WatchDog::childEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pausing stops timeouts from being applied to a child that is gone. The answer tells the
    // caller whether the watchdog itself had begun the restart; it stays valid until the next
    // watch.
    paused_ = true;
    childEnded_ = true;
    return restartInitiated_;
}

bool WatchDog::restartInitiated() {
    std::lock_guard<std::mutex> lock(mutex_);
    return restartInitiated_;
}

// Only sets flags. The thread sees them on its next turn, and join waits for that.
void WatchDog::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_) logf(Log::FINEST, "%s", "Terminating native watchdog...");
    stopRequested_ = true;
    running_ = false;
}

// Call stop first, or this waits for a loop that does not end. mutex_ must not be held, because
// the loop needs it to see the flag.
void WatchDog::join() {
    if (thread_) {
        thread_.reset();  // joins
        logf(Log::FINEST, "%s", "Watchdog terminated successfully");
    }
}

void WatchDog::closeClient() {
    platform::closeDescriptor(client_);
    client_ = -1;
}

// One step of the conversation: 0 for nothing that counts, 1 for a ping, or the letter R, D or E
// for a command. A turn that accepts a connection reads nothing from it yet.
int32_t WatchDog::readClient() {
    bool ended = false;
    {
        // The flag is taken and cleared in one locked step, so one ended child closes one
        // connection and the next child's stays open.
        std::lock_guard<std::mutex> lock(mutex_);
        ended = childEnded_;
        childEnded_ = false;
    }
    if (ended && client_ >= 0) {
        logf(Log::INFO, "Process is being restarted, closing outdated client connection on port %i", port_.load());
        closeClient();
    }
    if (client_ < 0) {
        int fd = listener_ >= 0 ? platform::launcher::acceptTcpClient(listener_, 1000) : -1;
        if (fd < 0) {
            // Keeps the loop from spinning when there is no listener or accept fails at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return 0;
        }
        client_ = fd;
        logf(Log::INFO, "New connection on port %d received", port_.load());
        return 0;
    }
    // One byte more than is read, for the terminating zero written at buffer[n].
    char buffer[READ_SIZE + 1];
    int error = 0;
    int64_t n = platform::launcher::receive(client_, buffer, READ_SIZE, &error);
    // The peer closed or reset the connection. Only the client is dropped and the listener stays,
    // so the child can connect again.
    if (n == 0 || n == platform::launcher::RECEIVE_RESET) {
        closeClient();
        return 0;
    }
    if (n == platform::launcher::RECEIVE_TIMEOUT) return 0;
    if (n < 0) {
        recoverFromReadError(error);
        return 0;
    }
    buffer[n] = '\0';
    // The text as logged: without line ends.
    while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r')) buffer[--n] = '\0';
    // The first character alone decides. A message of nothing but line ends leaves an empty text
    // and counts as a ping.
    char first = buffer[0];
    if (first == 'R') logf(Log::INFO, "Got restart command from JVM: %s", buffer);
    if (first == 'D') logf(Log::INFO, "Got ping disable command from JVM: %s", buffer);
    if (first == 'E') logf(Log::INFO, "Got ping enable command from JVM: %s", buffer);
    // Returning 0 keeps a late ping from counting as a sign of life, which would put off the kill
    // of a child already being ended.
    if (restartInitiated()) {
        logf(Log::WARNING, "Ping received: %s, but process restart has already been initiated.", buffer);
        return 0;
    }
    if (first == 'R' || first == 'D' || first == 'E') return first;
    logf(testSocketReconnect_ ? Log::INFO : Log::FINEST, "Ping received: %s", buffer);
    // The recovery also sets pingCount_ back to 0, so the test strikes again after five further
    // pings.
    if (testSocketReconnect_ && ++pingCount_ % 5 == 0) {
        logf(Log::WARNING, "Testing socket re-connect by assuming socket error %d:", TEST_RECONNECT_ERROR);
        recoverFromReadError(TEST_RECONNECT_ERROR);
        return 0;
    }
    return 1;
}

void WatchDog::run() {
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!running_) break;
        }
        bool paused;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            paused = paused_;
        }
        // lastLoop_ stands still during a pause. After one longer than CLOCK_JUMP_MICROS the next
        // full turn sees a jump and restarts the ping time.
        if (paused) {
            // Paused: only the outdated client is closed; the wait stays short so a stop is seen.
            readClient();
            continue;
        }
        int32_t message = readClient();
        int64_t current = now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The commands D and E also prove that the child is alive, so they count as pings.
            if (message == 1 || message == 'D' || message == 'E') lastPing_ = current;
            if (message == 'D') pingsEnabled_ = false;
            if (message == 'E') pingsEnabled_ = true;
            // Not responding at once, but through the orderly shutdown and its grace time.
            if (message == 'R') lastPing_ = current - timeout_;
            // While pings are disabled, each silent turn counts as a sign of life. After E the
            // timeout thus runs from that command and not from the last real ping.
            if (message == 0 && !pingsEnabled_) lastPing_ = current;
            // The first connection is the proof that the child started; from here on the relay
            // treats its output as that of a running child.
            if (client_ >= 0 && !connected_) {
                connected_ = true;
                if (relay_ != nullptr) relay_->endWaiting();
                logf(Log::INFO, "%s started successfully", app_ != nullptr ? app_->getName().c_str() : "Process");
            }
            // Checked again because childEnded may have been called while readClient was blocked;
            // the timeouts must not hit a child that has gone.
            if (paused_) continue;
            // A large step in either direction means that the clock was set or the machine slept.
            // Without the reset, a clock moved an hour ahead would look like an hour without
            // pings.
            int64_t jump = current - lastLoop_;
            if (jump > CLOCK_JUMP_MICROS || jump < -CLOCK_JUMP_MICROS) {
                logf(Log::INFO,
                     "Watchdog out of sync, resetting timeout limits (current timestamp: %lld, watchdog: %lld, diff: %lld "
                     "sec, lastPing: %lld sec ago)",
                     static_cast<long long>(current / MICROS), static_cast<long long>(lastLoop_ / MICROS),
                     static_cast<long long>(jump / MICROS), static_cast<long long>((current - lastPing_) / MICROS));
                lastPing_ = current;
            }
            lastLoop_ = current;
        }
        // Called outside the locked block, since checkTimeouts locks mutex_ itself.
        checkTimeouts(current);
    }
    closeClient();
}

void WatchDog::checkTimeouts(int64_t current) {
    std::unique_lock<std::mutex> lock(mutex_);
    int32_t pid = child_ != nullptr ? child_->getPid() : 0;
    // With a timeout of 60 s, a grace time of 30 s and the last ping at second 100, nothing
    // happens before 160, the shutdown is requested from 160 on and the kill follows at 190. For
    // R, run sets lastPing_ back by the timeout, so the shutdown is due at once and the kill 30 s
    // later.
    int64_t killAt = lastPing_ + timeout_ + grace_;
    // The first message comes at once, as 0 means none was logged yet; later ones follow at least
    // 30 s apart.
    if (restartInitiated_ && (lastWaitLog_ == 0 || current - lastWaitLog_ >= 30 * MICROS)) {
        lastWaitLog_ = current;
        int64_t left = (killAt - current) / MICROS;
        if (pid <= 0) {
            logf(Log::INFO, "%s", "Native launcher is waiting for termination of killed process...");
        } else if (left > 0) {
            logf(Log::WARNING, "Native launcher is waiting for process %d to terminate. Process will be killed in %d seconds.",
                 pid, static_cast<int>(left));
        } else {
            logf(Log::WARNING, "Kill signal has been sent to process %d, waiting for process termination (%d seconds)...", pid,
                 static_cast<int>(left));
        }
    }
    if (current < lastPing_ + timeout_) return;
    if (current < killAt) {
        if (restartInitiated_) return;
        // A child that has not connected gets one more full timeout. Setting connected_ makes this
        // a single extension: with 60 s the restart begins after about 120 s of silence.
        if (!connected_) {
            logf(Log::WARNING, "Process %d not responding within time limit of %d seconds - still waiting for process to connect...",
                 pid, static_cast<int>(timeout_ / MICROS));
            lastPing_ = current;
            connected_ = true;
            return;
        }
        logf(Log::SEVERE, "Process %d not responding within time limit of %d seconds - restarting process...", pid,
             static_cast<int>(timeout_ / MICROS));
        // Set before the lock is released, so that childEnded reports a restart even if the child
        // exits during the stack dump.
        restartInitiated_ = true;
        util::AprProcess* child = child_;
        // Released because dumpJavaStack locks the same mutex and the calls below may take long.
        // From here on only the copies pid and child are used.
        lock.unlock();
        dumpJavaStack(pid);
        if (app_ != nullptr) {
            app_->reportEvent(LauncherApp::EVENT_WARNING, LauncherApp::EVENT_NOT_RESPONDING, nullptr, false);
            if (noShutdown_) {
                logf(Log::WARNING, "%s",
                     "Test option 'noshutdown' enabled, therefore shutdown command (or SIGTERM) was not sent!");
            } else if (!app_->requestChildShutdown(pid) && child != nullptr) {
                child->sendSignal(platform::launcher::SIGNAL_TERMINATE);
            }
        } else if (child != nullptr) {
            child->sendSignal(platform::launcher::SIGNAL_TERMINATE);
        }
        return;
    }
    // The kill is sent once per child, and not at all when there is no process.
    if (killSent_ || pid <= 0) return;
    logf(Log::SEVERE, "Ping timeout (%d seconds) and timeout for graceful shutdown (+ %d seconds) reached for process %d - killing process...",
         static_cast<int>(timeout_ / MICROS), static_cast<int>(grace_ / MICROS), pid);
    // Needed here too, as a late turn can reach the kill time without having passed through the
    // shutdown stage.
    restartInitiated_ = true;
    killSent_ = true;
    util::AprProcess* child = child_;
    lock.unlock();
    dumpJavaStack(pid);
    if (app_ != nullptr) app_->reportEvent(LauncherApp::EVENT_ERROR, LauncherApp::EVENT_KILLED, nullptr, false);
    // A kill that cannot be refused: a child that ignores SIGTERM has ignored the shutdown already.
    if (child != nullptr) child->sendSignal(platform::launcher::SIGNAL_KILL);
}

}  // namespace apps
