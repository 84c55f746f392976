#include "platform/ConsoleControl.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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
    struct sigaction previousInterrupt {};
    struct sigaction previousTerminate {};
    std::thread thread;
    bool installed = false;
};

State state;
std::atomic<int> writeEnd{-1};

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

void dispatch(int readEnd) {
    pthread_setname_np(pthread_self(), "consoleControl");
    for (;;) {
        unsigned char event = 0;
        ssize_t n = ::read(readEnd, &event, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || event == 0xff) return;  // removed
        ControlHandler handler = state.handler.load();
        if (handler != nullptr) handler(event);
    }
}

void closeWakeup() {
    for (int& fd : state.wakeup) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

}  // namespace

int setControlHandler(ControlHandler handler) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.handler.store(handler);
    if (state.installed) return 0;
    if (pipe2(state.wakeup, O_CLOEXEC) != 0) return errno;
    writeEnd.store(state.wakeup[1]);
    try {
        state.thread = std::thread(dispatch, state.wakeup[0]);
    } catch (const std::exception&) {
        writeEnd.store(-1);
        closeWakeup();
        return EAGAIN;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &state.previousInterrupt);
    sigaction(SIGTERM, &action, &state.previousTerminate);
    state.installed = true;
    return 0;
}

void removeControlHandler() {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.installed) return;
    sigaction(SIGINT, &state.previousInterrupt, nullptr);
    sigaction(SIGTERM, &state.previousTerminate, nullptr);
    writeEnd.store(-1);
    const unsigned char quit = 0xff;
    ssize_t ignored = ::write(state.wakeup[1], &quit, 1);
    (void)ignored;
    state.thread.join();
    closeWakeup();
    state.handler.store(nullptr);
    state.installed = false;
}

}  // namespace console

}  // namespace platform
