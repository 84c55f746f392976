/*
 * Runs work on runtime threads in two ways. An AprThread passes itself to threadMain, which runs
 * the runnable and stores the result for join(), so the object has to outlive its thread.
 * startSelfOwned() instead hands a heap-allocated body to selfOwnedMain, which frees it. Both ways
 * create the thread through creator().
 */
#include "util/AprThread.h"

#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "util/AprException.h"
#include "util/EntryGuard.h"
#include "util/ThreadStack.h"

namespace util {

namespace {

std::atomic<AprThread::CreateFunction> createFunction{nullptr};

AprThread::CreateFunction creator() {
    // Loaded once into a local, so a concurrent reset to null cannot fall between the test and the
    // call.
    AprThread::CreateFunction create = createFunction.load(std::memory_order_acquire);
    return create != nullptr ? create : apr_thread_create;
}

struct OwnedBody {
    std::function<void()> body;
};

void* APR_THREAD_FUNC selfOwnedMain(apr_thread_t*, void* data) {
    // Taking ownership first means the body and its captures are destroyed on this thread when the
    // function returns.
    std::unique_ptr<OwnedBody> owned(static_cast<OwnedBody*>(data));
    guardEntry({"AprThread::selfOwnedMain", "src/util/AprThread.cpp", __LINE__, EntrySite::STANDARD_ERROR}, noLog,
               [&] { owned->body(); });
    return nullptr;
}

}  // namespace

AprThread::AprThread(Runnable* runnable, void* arg, apr_pool_t* parent)
    : runnable_(runnable), arg_(arg), pool_(parent, "AprThread") {}

AprThread::~AprThread() {
    // join() and detach() both clear thread_, so neither leaves anything to wait for here.
    if (thread_ != nullptr) {
        try {
            join();
        } catch (const std::exception&) {
        }
    }
}

void AprThread::start(apr_size_t stackSize) {
    if (runnable_ == nullptr || thread_ != nullptr) throw AprException(APR_EINVAL);
    apr_threadattr_t* attributes = nullptr;
    AprException::check(apr_threadattr_create(&attributes, pool_));
    AprException::check(apr_threadattr_detach_set(attributes, 0));
    AprException::check(applyThreadStackSize(attributes, stackSize));
    // Cleared before creation, because the new thread may store its result at any moment
    // afterwards.
    result_ = nullptr;
    // The local handle keeps thread_ null when creation fails.
    apr_thread_t* thread = nullptr;
    AprException::check(creator()(&thread, attributes, threadMain, this, pool_));
    thread_ = thread;
}

void* AprThread::join() {
    if (thread_ == nullptr) throw AprException(APR_EINVAL);
    apr_thread_t* thread = thread_;
    // Cleared before the wait, so the destructor does not repeat a join that failed.
    thread_ = nullptr;
    apr_status_t exitStatus = APR_SUCCESS;
    apr_status_t status = apr_thread_join(&exitStatus, thread);
    if (status != APR_SUCCESS && status != APR_INCOMPLETE) throw AprException(status);
    // threadMain wrote result_ before the thread ended, and the join orders that write before this
    // read.
    return result_;
}

void AprThread::detach() { thread_ = nullptr; }

void* APR_THREAD_FUNC AprThread::threadMain(apr_thread_t* thread, void* data) {
    AprThread* self = static_cast<AprThread*>(data);
    // An exception must not leave the thread: it would end the monitored process. The runnables
    // log their own failures; one that escapes goes to the standard error stream.
    void* result =
        guardEntry<void*>({"AprThread::threadMain", "src/util/AprThread.cpp", __LINE__, EntrySite::STANDARD_ERROR},
                          noLog, nullptr, [&] { return self->runnable_->run(thread, self->arg_); });
    self->result_ = result;
    return result;
}

AprThread* AprThread::create(Runnable* runnable, void* arg, apr_pool_t* parent) {
    AprThread* thread = new AprThread(runnable, arg, parent);
    try {
        thread->start(0);
    } catch (...) {
        // The failed start left thread_ null, so this delete has nothing to join.
        delete thread;
        throw;
    }
    return thread;
}

apr_status_t AprThread::startInto(std::unique_ptr<AprThread>& thread, Runnable* runnable, apr_pool_t* parent,
                                  apr_size_t stackSize) {
    try {
        std::unique_ptr<AprThread> started(new AprThread(runnable, nullptr, parent));
        started->start(stackSize);
        // Replacing an earlier AprThread in thread deletes it, which first waits for any thread it
        // still holds.
        thread = std::move(started);
        return APR_SUCCESS;
    } catch (const AprException& e) {
        return e.getStatus();
    } catch (const std::bad_alloc&) {
        return APR_ENOMEM;
    }
}

void* AprThread::runAndWait(Runnable* runnable, void* arg, apr_pool_t* parent) {
    AprThread thread(runnable, arg, parent);
    thread.start(0);
    return thread.join();
}

void AprThread::startSelfOwned(std::function<void()> body, apr_pool_t* parent, apr_size_t stackSize, Ending ending) {
    std::unique_ptr<OwnedBody> owned(new OwnedBody{std::move(body)});
    apr_threadattr_t* attributes = nullptr;
    AprException::check(apr_threadattr_create(&attributes, parent));
    AprException::check(apr_threadattr_detach_set(attributes, ending == DETACHED ? 1 : 0));
    AprException::check(applyThreadStackSize(attributes, stackSize));
    apr_thread_t* thread = nullptr;
    // owned keeps the body during creation, so a failure frees it. After success the thread may
    // already have deleted it, so it must not be touched again.
    AprException::check(creator()(&thread, attributes, selfOwnedMain, owned.get(), parent));
    owned.release();  // the thread's now
}

void AprThread::setCreateFunction(CreateFunction function) {
    createFunction.store(function, std::memory_order_release);
}

}  // namespace util
