/*
 * Runs posted commands one after another on a thread started by the constructor. A post counts the
 * command as in flight, pushes it into the ring and signals; the thread wakes, empties the ring
 * and counts each command off after deleting it. Stopping only sets a flag and wakes the thread,
 * so an owner has to join before the ring may go.
 */
#include "technology/zagent/handler/threading/WorkerThread.h"

#include <exception>

#include "technology/zagent/handler/threading/events/CommandEvents.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"
#include "util/Log.h"
#include "util/ThreadStack.h"

namespace zagent::handler::threading {

WorkerThread::WorkerThread(uint32_t ringSize)
    : pool_(static_cast<apr_pool_t*>(nullptr), "WorkerThread"),
      ring_(pool_.getPool(), ringSize),
      signal_(pool_.getPool()),
      processor_(ring_, signal_),
      thread_(&processor_, nullptr, pool_.getPool()) {
    // Started in the body, when the ring, the signal and the processor the thread uses are all
    // constructed.
    thread_.start(util::getRequiredThreadStackSize());
}

WorkerThread::~WorkerThread() {
    setDraining();
    stop();
    try {
        join();
    } catch (...) {
    }
    while (void* left = ring_.popUnlocked()) delete static_cast<events::AbstractCommandEvent*>(left);
}

bool WorkerThread::post(events::AbstractCommandEvent* command) {
    if (command == nullptr) return false;
    if (isStopped() && !isDraining()) return false;
    // Counted before the push: the thread may run the command at once, and counting it off first
    // would wrap the unsigned count below zero.
    processor_.inFlight.fetch_add(1, std::memory_order_acq_rel);
    if (!ring_.push(command)) {
        processor_.inFlight.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
    signal_.signal();
    return true;
}

void WorkerThread::stop() {
    processor_.stopped.store(true, std::memory_order_release);
    signal_.signal();
}

void WorkerThread::join() {
    // Makes a second join, such as the destructor's after a shutdown, do nothing.
    if (joined_) return;
    joined_ = true;
    if (thread_.isRunning()) thread_.join();
}

void WorkerThread::WorkerThreadProcessor::runOne(events::AbstractCommandEvent* command) {
    // A command that raises loses the rest of its own work only; the worker logs why and goes
    // on. The log folds a reason that repeats within its period into one line with a count.
    try {
        command->execute();
    } catch (const std::exception& e) {
        util::Log::logAt(protocol::osr::communication::protocolLog(), util::Log::WARNING, "Worker command failed: %s", e.what());
    } catch (...) {
        util::Log::logAt(protocol::osr::communication::protocolLog(), util::Log::WARNING,
                         "Worker command failed: unknown exception");
    }
    // Deleted before it is counted off, so an idle worker has also finished the command's
    // destructor.
    delete command;
    inFlight.fetch_sub(1, std::memory_order_acq_rel);
}

void* WorkerThread::WorkerThreadProcessor::run(apr_thread_t*, void*) {
    while (!stopped.load(std::memory_order_acquire)) {
        if (!signal_.waitFor(WAIT_MICROS)) continue;
        // One wake empties the whole ring, so commands whose signals fell together are not left
        // behind.
        while (!stopped.load(std::memory_order_acquire)) {
            void* command = ring_.popUnlocked();
            if (command == nullptr) break;
            runOne(static_cast<events::AbstractCommandEvent*>(command));
        }
    }
    // Commands still in the ring at the stop are run here, not discarded; the destructor deletes
    // only those pushed after this last pass.
    stopped.store(true, std::memory_order_release);
    while (void* command = ring_.popUnlocked()) runOne(static_cast<events::AbstractCommandEvent*>(command));
    return nullptr;
}

}  // namespace zagent::handler::threading
