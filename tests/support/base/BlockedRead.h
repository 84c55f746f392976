// Closes a socket from the test thread while another thread is blocked reading it.
#pragma once

#include <apr_time.h>

#include <atomic>
#include <thread>

#include "util/Socket.h"

namespace testsupport {

struct BlockedReadOutcome {
    apr_status_t closeStatus;    // what close() answered
    apr_status_t receiveStatus;  // what the blocked receive answered
    apr_time_t latency;          // from close() to the receive returning
};

// Starts a receive on another thread, lets it block for about 100 ms, closes the socket and
// waits for the reader.
inline BlockedReadOutcome closeDuringBlockedRead(util::Socket& socket) {
    std::atomic<bool> started{false};
    std::atomic<apr_status_t> status{APR_SUCCESS};
    std::atomic<apr_time_t> returnedAt{0};
    std::thread reader([&] {
        char buffer[16];
        apr_size_t n = sizeof buffer;
        started.store(true);
        status.store(socket.receive(buffer, &n));
        returnedAt.store(apr_time_now());
    });
    for (int i = 0; i < 200 && !started.load(); ++i) apr_sleep(1000);
    apr_sleep(apr_time_from_msec(100));  // let the reader block
    const apr_time_t closedAt = apr_time_now();
    const apr_status_t closeStatus = socket.close();
    reader.join();
    return {closeStatus, status.load(), returnedAt.load() - closedAt};
}

}  // namespace testsupport
