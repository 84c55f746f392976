// A thread that runs the commands posted to it, in posting order. Posting stores the command in
// a ring of fixed size under the ring's "QueueLock" and wakes the thread; the thread alone reads
// the ring, without the lock. A full ring refuses the post (nothing is overwritten).
//
// Threads: post, stop, setDraining, isIdle from any thread; join and the destructor from the
// owner. The worker owns every command it accepted: it runs and deletes it, or deletes it with
// the ring when the thread has already ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "util/AprPool.h"
#include "util/AprThread.h"
#include "util/AtomicQueue.h"
#include "util/Condition.h"
#include "util/Runnable.h"

namespace zagent::handler::threading {

namespace events {
class AbstractCommandEvent;
}

class WorkerThread {
public:
    static constexpr uint32_t RING_SIZE = 1000000;
    static constexpr int64_t WAIT_MICROS = 1000000;

    // Creates the ring of ringSize slots and starts the thread. Throws AprException or
    // std::bad_alloc.
    explicit WorkerThread(uint32_t ringSize = RING_SIZE);
    // Sets the drain and stop flags, joins, and deletes the commands still in the ring.
    virtual ~WorkerThread();

    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Takes the command when the worker is running (or stopped while draining) and the ring has
    // room; false otherwise, and the caller keeps the command.
    bool post(events::AbstractCommandEvent* command);
    void stop();
    bool isStopped() const { return processor_.stopped.load(std::memory_order_acquire); }
    void setDraining() { draining_.store(true, std::memory_order_release); }
    bool isDraining() const { return draining_.load(std::memory_order_acquire); }
    // No command waits in the ring and none is running.
    bool isIdle() const { return processor_.inFlight.load(std::memory_order_acquire) == 0; }
    void join();

    // The loop of the thread.
    class WorkerThreadProcessor : public util::Runnable {
    public:
        WorkerThreadProcessor(util::AtomicQueue& ring, util::Condition& signal) : ring_(ring), signal_(signal) {}
        void* run(apr_thread_t* thread, void* arg) override;

        std::atomic<bool> stopped{false};
        // Accepted commands not yet run and deleted.
        std::atomic<uint32_t> inFlight{0};

    private:
        void runOne(events::AbstractCommandEvent* command);

        util::AtomicQueue& ring_;
        util::Condition& signal_;
    };

private:
    util::AprPool pool_;
    util::AtomicQueue ring_;
    util::Condition signal_;
    WorkerThreadProcessor processor_;
    util::AprThread thread_;
    std::atomic<bool> draining_{false};
    bool joined_ = false;
};

}  // namespace zagent::handler::threading
