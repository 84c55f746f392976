// A producer thread beside a dump: it sends one sampling event after another through an agent's
// event sender until stopped, and counts the events the sender refused, the events dropped while
// the figure was taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "agent/communication/EventSender.h"
#include "agent/communication/event/SendArguments.h"

namespace bench {

class SamplingProducer {
public:
    explicit SamplingProducer(agent::communication::EventSender* sender)
        : thread_([this, sender] {
              const int32_t frames[4] = {1, 2, 3, 4};
              agent::communication::event::SamplingArguments arguments;
              arguments.threadId = 1;
              arguments.count = 4;
              arguments.methodIndices = frames;
              while (!stop_.load(std::memory_order_relaxed)) {
                  if (sender == nullptr || !sender->send(arguments)) dropped_.fetch_add(1);
                  std::this_thread::sleep_for(std::chrono::microseconds(20));
              }
          }) {}
    ~SamplingProducer() {
        if (thread_.joinable()) stop();
    }
    SamplingProducer(const SamplingProducer&) = delete;
    SamplingProducer& operator=(const SamplingProducer&) = delete;

    // Stops the thread; answers the events dropped.
    int64_t stop() {
        stop_.store(true);
        thread_.join();
        return dropped_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> dropped_{0};
    std::thread thread_;
};

}  // namespace bench
