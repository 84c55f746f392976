// Points the platform layer's proc/self at a child process for the lifetime of the object, so
// that the environment detection reads the child's command line. The child is killed at the
// end. For tests only.
#pragma once

#include <apr_thread_proc.h>

#include <memory>
#include <vector>

#include "platform/ProcessSelf.h"
#include "support/base/ScratchDirectory.h"
#include "util/AprPool.h"

namespace testsupport {

class ChildProcessSelf {
public:
    // Starts arguments[0] (a path) with the arguments and waits up to 10 s until its proc entry
    // shows them.
    explicit ChildProcessSelf(const std::vector<const char*>& arguments);
    ~ChildProcessSelf();
    ChildProcessSelf(const ChildProcessSelf&) = delete;
    ChildProcessSelf& operator=(const ChildProcessSelf&) = delete;

    bool started() const { return started_; }

private:
    util::AprPool pool_;
    ScratchDirectory root_{"qvenvproc"};
    apr_proc_t process_{};
    bool started_ = false;
    std::unique_ptr<platform::ProcessSelfSource> source_;
};

}  // namespace testsupport
