/*
 * Runs the relay's periodic work on two threads that share the proxy event processor: one puts
 * pings into its send buffer, the other flushes that buffer. The timer side passes itself to each
 * registered task, and the tasks reach the relay, the processor and the control channel's client
 * through it or through a relay pointer of their own. Tasks must be registered before startTimer.
 * A failed flush only disconnects; the connect task, on the other thread, opens the channels again
 * on a later pass.
 */
#include "technology/zagent/proxy/ProxyThreads.h"

#include <apr_time.h>

#include <cstring>
#include <ctime>

#include "agent/DebugFlags.h"
#include "agent/communication/ByteBuffer.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "technology/zagent/proxy/ProxyZosAgent.h"
#include "util/AprException.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace zagent::proxy {

namespace {

TimerThread* timerOf(void* argument) { return static_cast<TimerThread*>(argument); }

// A null thread counts as stopping, so a task that returns on true may use the pointer afterwards
// without another test.
bool stopping(TimerThread* thread) { return thread == nullptr || thread->isStopped(); }

}  // namespace

AbstractClientThread::AbstractClientThread(ProxyZosAgent* owner, util::Log* log)
    : base::AbstractThread(log, owner != nullptr ? owner->getConfiguration() : nullptr), owner_(owner) {}

apr_status_t AbstractClientThread::createThread() { return startRuntimeThread(); }

TimerThread::TimerThread(ProxyZosAgent* owner, util::Log* log) : AbstractClientThread(owner, log) {}

// Called here because tasks_ and this class's overrides no longer exist once a base destructor
// runs.
TimerThread::~TimerThread() { shutdown(); }

void TimerThread::onStart() {
    if (getProxy() != nullptr) getProxy()->getThreadMapper().registerTimerThread();
}

// Since started_ is set before the thread starts and is not reset, tasks_ cannot change while
// runOnce walks it, and the list needs no lock.
bool TimerThread::registerTask(util::Runnable* task) {
    if (started_) {
        util::Log::logAt(getLog(), util::Log::WARNING, "Timer Thread can't be initialized before registering timer tasks.");
        delete task;
        return false;
    }
    tasks_.emplace_back(task);
    return true;
}

void TimerThread::startTimer() {
    started_ = true;
    start();
}

// Tasks run one after another in registration order, so a slow one delays the rest. The relay's
// state is tested once per pass: when a task stops the relay, the tasks behind it still run, and
// the next pass ends the thread.
void TimerThread::runOnce() {
    ProxyZosAgent* proxy = getProxy();
    if (proxy == nullptr || proxy->isRunning()) {
        for (std::unique_ptr<util::Runnable>& task : tasks_) task->run(nullptr, this);
        if (proxy != nullptr) proxy->reportDroppedBlocks(false);
        return;
    }
    // The relay has stopped: this thread ends with it.
    requestStop();
}

ProxyBlockSink* TimerThread::getBlockSink() const { return getProxy() != nullptr ? getProxy()->getBlockSink() : nullptr; }

// The lock covers only the reading of the pointer. A caller that goes on to use the client must
// hold the connection mutex itself, as ConnectTask does; the mutex is recursive, so locking it
// again here is fine.
Client* TimerThread::getControlClient() const {
    if (getProxy() == nullptr) return controlClient_;
    std::lock_guard<std::recursive_mutex> lock(getProxy()->getConnectionMutex());
    return controlClient_;
}

void TimerThread::setControlClient(Client* client) {
    if (getProxy() == nullptr) {
        controlClient_ = client;
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(getProxy()->getConnectionMutex());
    controlClient_ = client;
}

BufferThread::BufferThread(ProxyZosAgent* owner, util::Log* log) : AbstractClientThread(owner, log) {}

void BufferThread::onStart() {
    if (getProxy() != nullptr) getProxy()->getThreadMapper().registerBufferThread();
}

void BufferThread::runOnce() {
    ProxyZosAgent* proxy = getProxy();
    ProxyBlockSink* sink = proxy != nullptr ? proxy->getBlockSink() : nullptr;
    if (sink == nullptr) {
        util::Log::logAt(getLog(), util::Log::WARNING, "BufferThread:  The proxy Event Processor isn't defined yet.");
        return;
    }
    if (!proxy->isConnected()) {
        util::Log::logAt(getLog(), util::Log::FINE, "BufferThread failed. The PellinAgent is not connected.");
        return;
    }
    try {
        sink->cleanUp();
        util::Log::logAt(getLog(), util::Log::FINEST, "Done with cleanup.");
    } catch (const std::exception&) {
        // Any standard exception from the flush gives up the connection. The exception must not
        // leave this method, and ConnectTask finds the relay unconnected on its next pass.
        util::Log::logAt(getLog(), util::Log::WARNING,
                         "Disconnecting from the TolvarAgent, an exception occurred while performing bufferThread "
                         "cleanup.");
        proxy->disconnect();
    }
}

// Without a time provider the offset can only be 0, so the result is 0.
int64_t PingEventTask::getTickCount() const {
    return (timeProvider_ != nullptr ? timeProvider_->getTicks() : 0) - offset_;
}

// With 1000 ticks a second, 5 seconds store an offset of 5000, and a reading of 12000 is then
// reported as 7000. Zero or a negative number clears an earlier offset.
void PingEventTask::setOffsetSeconds(int64_t seconds) {
    const int64_t frequency = timeProvider_ != nullptr ? static_cast<int64_t>(timeProvider_->getFrequency()) : 0;
    offset_ = seconds < 1 ? 0 : seconds * frequency;
}

void* PingEventTask::run(apr_thread_t* /*thread*/, void* argument) {
    TimerThread* thread = timerOf(argument);
    util::Log* log = thread != nullptr ? thread->getLog() : nullptr;
    if (stopping(thread)) {
        util::Log::logAt(log, util::Log::FINE, "pingEventTask failed. Timer thread has been terminated.");
        return nullptr;
    }
    ProxyBlockSink* sink = thread->getBlockSink();
    if (sink == nullptr || !sink->accepts()) return nullptr;
    ProxyZosAgent* proxy = thread->getProxy();
    if (proxy == nullptr || !proxy->isRunning() || !proxy->isConnected()) return nullptr;
    util::Log::logAt(log, util::Log::FINE, "pingEventTask sending ping.");
    protocol::osr::communication::RemoteTimeProviderMessage ping(static_cast<uint64_t>(getTickCount()));
    agent::communication::ByteBuffer package(PACKAGE_SIZE);
    zos::AbstractZosAgent::writePackage(ping, package, 0);
    // The event keeps only a pointer, so the bytes move from the local buffer, which dies with
    // this call, into the member array that lives as long as the event.
    std::memcpy(package_, package.array(), PACKAGE_SIZE);
    event_.set(package_, PACKAGE_SIZE);
    sink->processEvent(event_);
    base::ZConfiguration* configuration = proxy->getConfiguration();
    if (configuration != nullptr && configuration->getDebugFlags() != nullptr &&
        configuration->getDebugFlags()->debugPingNative) {
        util::Log::logAt(log, util::Log::INFO, "sending PellinTickCount to the TolvarAgent.");
    }
    return nullptr;
}

void* ConnectTask::run(apr_thread_t* /*thread*/, void* argument) {
    TimerThread* thread = timerOf(argument);
    ProxyZosAgent* proxy = thread != nullptr ? thread->getProxy() : nullptr;
    if (proxy == nullptr) {
        util::Log::logAt(thread != nullptr ? thread->getLog() : nullptr, util::Log::FINE,
                         "ConnectTask::run  there is no client to connect.");
        return nullptr;
    }
    bool controlLost = false;
    {
        // Held across both the fetch and the isConnected call, so the client cannot be replaced or
        // cleared in between. It is released before the relay is told to disconnect or connect.
        std::lock_guard<std::recursive_mutex> lock(proxy->getConnectionMutex());
        Client* control = thread->getControlClient();
        controlLost = control != nullptr && !control->isConnected();
    }
    // Disconnecting comes first: if it leaves the relay unconnected, the next test reconnects
    // within the same pass.
    if (controlLost) proxy->disconnect();
    if (!proxy->isConnected()) proxy->connect();
    return nullptr;
}

void* VerifyOSRTask::run(apr_thread_t* /*thread*/, void* argument) {
    TimerThread* thread = timerOf(argument);
    // The test sees the value before the increment: 0 and 1 return, 2 goes on and resets the
    // counter, so the third call does the work.
    if (counter_++ < 2) return nullptr;
    counter_ = 0;
    util::Log* log = thread != nullptr ? thread->getLog() : (proxy_ != nullptr ? proxy_->getLog() : nullptr);
    util::Log::logAt(log, util::Log::FINER, "VerifyOSRTask checking server id and connected osr.....");
    if (proxy_ == nullptr) {
        util::Log::logAt(log, util::Log::WARNING, "VerifyOSRTask failed. There is no PellinAgent.");
        return nullptr;
    }
    // While the server is connected but initialization is still outstanding, the forced connect is
    // repeated on every check.
    if (proxy_->isServerConnected() && !proxy_->isOsrInitialized()) {
        util::Log::logAt(log, util::Log::FINER, "VerifyOSRTask forcing a CONNECT to the Osr to trigger an INIT.");
        proxy_->forceOsrConnect();
    }
    util::Log::logAt(log, util::Log::FINER, "VerifyOSRTask complete.");
    return nullptr;
}

void* ProvideMetricsTask::run(apr_thread_t* /*thread*/, void* /*argument*/) {
    // Here the incremented value is tested, so 1 and 2 return and 3 goes on, the same rhythm as
    // VerifyOSRTask despite the different limit.
    if (++counter_ < 3) return nullptr;
    counter_ = 0;
    if (proxy_ != nullptr) proxy_->provideMetrics();
    return nullptr;
}

// Once triggered_ is set the check stays silent for good, so the relay is terminated from here at
// most once.
void* CheckSMOTask::run(apr_thread_t* /*thread*/, void* argument) {
    TimerThread* thread = timerOf(argument);
    if (stopping(thread) || triggered_) return nullptr;
    ProxyZosAgent* proxy = thread->getProxy();
    util::Log* log = thread->getLog();
    if (proxy == nullptr || !proxy->isConnected()) {
        util::Log::logAt(log, util::Log::FINE, "checkSMOTask failed. The PellinAgent is not connected.");
        return nullptr;
    }
    // Looked up until it is found, then kept, so the processor must stay alive as long as this
    // task runs.
    if (processor_ == nullptr) processor_ = proxy->getBlockActivity();
    if (processor_ == nullptr) {
        util::Log::logAt(log, util::Log::FINE, "The SMO isn't fully initialized yet.");
        return nullptr;
    }
    // Without a server connection, silence is judged only when the task was built for a data pipe.
    if (!proxy->isServerConnected() && !dataPipe_) {
        util::Log::logAt(log, util::Log::FINE, "The SMO isn't fully initialized yet.");
        return nullptr;
    }
    const int64_t last = processor_->getLastActivityTime();
    const int64_t now = static_cast<int64_t>(apr_time_now());
    // All values are microseconds. With an interval of 30 seconds and the last block at second
    // 100, the limit is 100 + 30 + 10 = 140; exactly 140 still passes, anything later triggers.
    if (now > last + interval_ + GRACE) {
        triggered_ = true;
        char stamp[64] = {};
        const time_t seconds = static_cast<time_t>(last / 1000000);
        struct tm local = {};
        localtime_r(&seconds, &local);
        strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
        util::Log::logAt(log, util::Log::SEVERE, "%s Triggering Pellin restart. The last message was received at %s",
                         "The SMO is unresponsive.", stamp);
        proxy->terminate();
        return nullptr;
    }
    // Tested first so that the time is not formatted on each pass when the level is off.
    if (util::Log::isLoggable(log, util::Log::FINE)) {
        char when[APR_CTIME_LEN] = {};
        apr_ctime(when, static_cast<apr_time_t>(last));
        log->log(util::Log::FINE, "The SMO's processor[x%016lX] is responding. [lastMsgTime=%s, interval=%d seconds].",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(processor_)), when,
                 static_cast<int>(interval_ / 1000000));
    }
    return nullptr;
}

}  // namespace zagent::proxy
