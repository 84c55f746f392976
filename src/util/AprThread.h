// A joinable runtime thread that runs a Runnable. Started, joined and deleted by its owner thread.
#pragma once

#include <apr_pools.h>
#include <apr_thread_proc.h>

#include <functional>
#include <memory>

#include "util/AprPool.h"
#include "util/Runnable.h"

namespace util {

class AprThread {
public:
    // Makes the pool "AprThread" as a child of parent; no thread yet. Neither runnable nor arg
    // is owned; both must outlive the thread.
    AprThread(Runnable* runnable, void* arg, apr_pool_t* parent);
    // Joins a thread still held (exceptions swallowed), then destroys the pool.
    virtual ~AprThread();

    // Starts the thread. stackSize goes to applyThreadStackSize (nothing is applied here).
    // Throws AprException on any runtime failure, and with status 22 for a null runnable or
    // while a thread is already held; a failed start leaves no handle.
    void start(apr_size_t stackSize);
    // Waits for the thread and forgets it; returns the runnable's result. Throws AprException
    // with status 22 without a thread, and for a join status other than 0 or 70008.
    void* join();
    // Forgets the thread without joining. The thread must end before this object is deleted
    // (it reads the object and runs in its pool).
    void detach();
    bool isRunning() const { return thread_ != nullptr; }
    apr_thread_t* getThread() const { return thread_; }

    // Runtime thread body: runs the runnable of the AprThread passed as data.
    static void* APR_THREAD_FUNC threadMain(apr_thread_t* thread, void* data);

    // A started thread object; the caller deletes it, which joins.
    static AprThread* create(Runnable* runnable, void* arg, apr_pool_t* parent);
    // A started thread object for runnable (no argument) in parent with stackSize, put into
    // thread; the answer is 0, or on failure the runtime's status (APR_ENOMEM without memory) and
    // thread stays as it was.
    static apr_status_t startInto(std::unique_ptr<AprThread>& thread, Runnable* runnable, apr_pool_t* parent,
                                  apr_size_t stackSize);
    // Runs runnable on a new thread and waits for it; returns its result.
    static void* runAndWait(Runnable* runnable, void* arg, apr_pool_t* parent);

    // How a thread that owns its body ends: DETACHED frees its runtime thread itself; JOINABLE
    // leaves it to be joined outside this class (a library unload that waits for its caller).
    enum Ending { DETACHED, JOINABLE };
    // Runs body once on a runtime thread that owns body and frees it when body returns; no
    // util::AprThread holds it. The thread's attributes and handle come from parent, which must
    // outlive the thread and is used only by the caller while starting. stackSize as for start.
    // Throws AprException on any runtime failure, and body then never runs.
    static void startSelfOwned(std::function<void()> body, apr_pool_t* parent, apr_size_t stackSize,
                               Ending ending = DETACHED);

    // Test seam: the function that creates runtime threads; null restores apr_thread_create.
    using CreateFunction = apr_status_t (*)(apr_thread_t** thread, apr_threadattr_t* attributes,
                                            apr_thread_start_t body, void* data, apr_pool_t* pool);
    static void setCreateFunction(CreateFunction function);

    AprThread(const AprThread&) = delete;
    AprThread& operator=(const AprThread&) = delete;

private:
    Runnable* runnable_;
    void* arg_;
    AprPool pool_;
    apr_thread_t* thread_ = nullptr;
    void* result_ = nullptr;
};

// A Runnable that runs a function with the runtime thread, for an owner whose thread body is
// one of its members.
class FunctionRunnable : public Runnable {
public:
    explicit FunctionRunnable(std::function<void(apr_thread_t*)> body) : body_(std::move(body)) {}
    void* run(apr_thread_t* thread, void*) override {
        body_(thread);
        return nullptr;
    }

private:
    std::function<void(apr_thread_t*)> body_;
};

}  // namespace util
