#include "platform/ConsoleControl.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace platform {

namespace console {

namespace {

struct State {
    std::mutex mutex;  // installation and removal
    std::atomic<ControlHandler> handler{nullptr};
    int wakeup[2] = {-1, -1};
    int signalEnd = -1;
    struct sigaction previousInterrupt {};
    struct sigaction previousTerminate {};
    sigset_t blockedHere{};  // those of the two the installing thread had not blocked itself
    std::thread thread;
    std::atomic<bool> installed{false};
};

State state;
std::atomic<int> writeEnd{-1};

sigset_t consoleSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

// The actions of before the installation back; the handler writes to no pipe any more.
void restoreActions() {
    sigaction(SIGINT, &state.previousInterrupt, nullptr);
    sigaction(SIGTERM, &state.previousTerminate, nullptr);
    writeEnd.store(-1);
}

// A forked child runs without the handler: the dispatch thread and its pipe are the parent's.
void restoreInForkedChild() {
    if (!state.installed.load()) return;
    restoreActions();
    pthread_sigmask(SIG_UNBLOCK, &state.blockedHere, nullptr);
}

void onSignal(int signal) {
    int saved = errno;
    int fd = writeEnd.load();
    unsigned char event = signal == SIGINT ? CTRL_C : CLOSE;
    if (fd >= 0) {
        ssize_t ignored = ::write(fd, &event, 1);
        (void)ignored;
    }
    errno = saved;
}

// Runs with both signals blocked, as every thread started after the installation: it takes them
// from the signal descriptor, so no signal handler runs for them at all. The pipe brings the
// ones a thread started before caught in onSignal, and the end.
void dispatch(int readEnd, int signalEnd) {
    pthread_setname_np(pthread_self(), "consoleControl");
    for (;;) {
        pollfd ends[2] = {{readEnd, POLLIN, 0}, {signalEnd, POLLIN, 0}};
        if (::poll(ends, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        unsigned char event = 0;
        if ((ends[1].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            if (::read(signalEnd, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) continue;
            event = info.ssi_signo == SIGINT ? CTRL_C : CLOSE;
        } else {
            ssize_t n = ::read(readEnd, &event, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || event == 0xff) return;  // removed
        }
        ControlHandler handler = state.handler.load();
        if (handler != nullptr) handler(event);
    }
}

void closeWakeup() {
    for (int& fd : state.wakeup) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (state.signalEnd >= 0) ::close(state.signalEnd);
    state.signalEnd = -1;
}

}  // namespace

int setControlHandler(ControlHandler handler) {
    static std::once_flag forkHook;
    std::call_once(forkHook, [] { pthread_atfork(nullptr, nullptr, restoreInForkedChild); });
    std::lock_guard<std::mutex> lock(state.mutex);
    state.handler.store(handler);
    if (state.installed.load()) return 0;
    if (pipe2(state.wakeup, O_CLOEXEC) != 0) return errno;
    writeEnd.store(state.wakeup[1]);
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &state.previousInterrupt);
    sigaction(SIGTERM, &action, &state.previousTerminate);
    // Blocked here before the dispatch thread starts: it and every thread started from here on
    // inherit the block, and the dispatch thread alone takes the signals, from their descriptor.
    // A handler run on some thread could be held there (ThreadSanitizer defers signals to a
    // thread's next intercepted call) and never reach the pipe.
    const sigset_t signals = consoleSignals();
    state.signalEnd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (state.signalEnd < 0) {
        const int error = errno;
        restoreActions();
        closeWakeup();
        return error;
    }
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &signals, &before);
    sigemptyset(&state.blockedHere);
    for (int signal : {SIGINT, SIGTERM}) {
        if (sigismember(&before, signal) == 0) sigaddset(&state.blockedHere, signal);
    }
    try {
        state.thread = std::thread(dispatch, state.wakeup[0], state.signalEnd);
    } catch (const std::exception&) {
        pthread_sigmask(SIG_UNBLOCK, &state.blockedHere, nullptr);
        restoreActions();
        closeWakeup();
        return EAGAIN;
    }
    state.installed.store(true);
    return 0;
}

void removeControlHandler() {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.installed.load()) return;
    restoreActions();
    const unsigned char quit = 0xff;
    ssize_t ignored = ::write(state.wakeup[1], &quit, 1);
    (void)ignored;
    state.thread.join();
    closeWakeup();
    state.handler.store(nullptr);
    state.installed.store(false);
    pthread_sigmask(SIG_UNBLOCK, &state.blockedHere, nullptr);
}

}  // namespace console

}  // namespace platform
