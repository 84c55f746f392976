// A text that any thread may set and read, each access under the object's own lock: the
// directory overrides of the pipe and service layers.
#pragma once

#include <mutex>
#include <string>

namespace platform {

class GuardedText {
public:
    void set(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ = text;
    }
    std::string get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

}  // namespace platform
