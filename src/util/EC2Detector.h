// The cloud probe: asks an instance-metadata endpoint for the instance id over plain HTTP and
// remembers whether a well-formed answer came. Runs on a thread of its own and only sets its two
// flags, the done flag last; any thread may read them.
#pragma once

#include <apr_errno.h>
#include <apr_thread_proc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "util/Runnable.h"
#include "util/String.h"

namespace util {

class EC2Detector : public Runnable {
public:
    // The metadata endpoint of the cloud. Only the agent's production set-up uses it.
    static constexpr const char* METADATA_HOST = "169.254.169.254";
    static constexpr uint16_t METADATA_PORT = 80;
    static constexpr std::size_t RECEIVE_SIZE = 1024;
    static constexpr int64_t MAX_CONTENT_LENGTH = 64535;

    // Time-outs in microseconds.
    EC2Detector(const String& host, uint16_t port, int64_t socketTimeout, int64_t connectTimeout);
    ~EC2Detector() override;

    // detected = (probe() == 0), then done. Answers null.
    void* run(apr_thread_t* thread, void* arg) override;
    // 0 when the endpoint answered 200 with a complete body; otherwise the connection's status
    // or APR_EGENERAL. Never throws.
    apr_status_t probe();

    bool isDetected() const { return detected_.load(std::memory_order_acquire); }
    bool isDone() const { return done_.load(std::memory_order_acquire); }

    // Checks an answer: a status line "HTTP/1.x 200 ...", a Content-Length of at most 64535 and
    // a body of that length completely within bytes. 0 and the body in instanceId (may be null)
    // when it holds, APR_EGENERAL otherwise.
    static apr_status_t parseResponse(const char* bytes, std::size_t length, String* instanceId);

private:
    String host_;
    uint16_t port_;
    int64_t socketTimeout_;
    int64_t connectTimeout_;
    std::atomic<bool> detected_{false};
    std::atomic<bool> done_{false};
};

}  // namespace util
