// A thread body or periodic job.
#pragma once

#include <apr_thread_proc.h>

namespace util {

class Runnable {
public:
    // Runs on the runtime thread `thread` with the argument that thread was started with; the
    // result becomes the thread's result.
    virtual void* run(apr_thread_t* thread, void* arg) = 0;
    virtual ~Runnable() {}
};

}  // namespace util
