#include "platform/ProcessExit.h"

#include <pthread.h>
#include <sys/mman.h>

#include <new>

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dsoHandle);

namespace platform {

// The marker is a mutex in a page of its own; the exit handler is the C library's
// pthread_mutex_lock, registered for no library, so that an unload of the calling library neither
// runs it nor leaves it pointing into unmapped code. Its owner handle is the page itself, which no
// library has as its own: an unload runs only the handlers of the library's handle, while the
// process's end runs them all. (A null handle would do the same, but some runtimes' interceptors
// then drop the handler's argument.)
ProcessExitMarker* ProcessExitMarker::create() {
    void* page = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    auto* mutex = new (page) pthread_mutex_t(PTHREAD_MUTEX_INITIALIZER);
    // Through the generic function type: the handler is called with the mutex as its argument.
    auto handler = reinterpret_cast<void (*)(void*)>(reinterpret_cast<void (*)()>(&pthread_mutex_lock));
    if (__cxa_atexit(handler, mutex, page) != 0) {
        munmap(page, sizeof(pthread_mutex_t));
        return nullptr;
    }
    return static_cast<ProcessExitMarker*>(page);
}

bool ProcessExitMarker::isProcessExiting() {
    auto* mutex = reinterpret_cast<pthread_mutex_t*>(this);
    if (pthread_mutex_trylock(mutex) != 0) return true;
    pthread_mutex_unlock(mutex);
    return false;
}

}  // namespace platform
