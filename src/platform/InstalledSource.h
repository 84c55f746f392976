// The test seam of a read-only source class: the instance the rest of the tree reads is
// Source::system() unless a test installed another.
//
// Threads: any thread may read and install; the installed source is not owned and must outlive
// its use.
#pragma once

#include <atomic>

namespace platform {

template <typename Source>
class InstalledSource {
public:
    static const Source& current() {
        const Source* source = installed().load(std::memory_order_acquire);
        return source != nullptr ? *source : Source::system();
    }
    // Null restores the system's.
    static void install(const Source* source) { installed().store(source, std::memory_order_release); }

private:
    static std::atomic<const Source*>& installed() {
        static std::atomic<const Source*> source{nullptr};
        return source;
    }
};

}  // namespace platform
