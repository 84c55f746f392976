// Sole owner of one heap object for a scope or for its holder's life.
#pragma once

#include "util/Exceptions.h"

namespace util {

// T is deleted through its (virtual) destructor when the holder ends or is reset.
template <typename T>
class ScopedPtr {
public:
    explicit ScopedPtr(T* object = nullptr) noexcept : object_(object) {}
    ~ScopedPtr() { delete object_; }

    ScopedPtr(const ScopedPtr&) = delete;
    ScopedPtr& operator=(const ScopedPtr&) = delete;

    T* get() const noexcept { return object_; }
    bool isNull() const noexcept { return object_ == nullptr; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Dereferencing an empty holder throws NullPointerException.
    T* operator->() const { return checked(); }
    T& operator*() const { return *checked(); }

    // Deletes the held object (unless it is object) and holds object instead.
    void reset(T* object = nullptr) {
        if (object != object_) {
            T* old = object_;
            object_ = object;
            delete old;
        }
    }

    // Gives up ownership without deleting; the holder becomes empty.
    T* release() noexcept {
        T* object = object_;
        object_ = nullptr;
        return object;
    }

private:
    T* checked() const {
        if (object_ == nullptr) throw NullPointerException("ScopedPtr is empty");
        return object_;
    }

    T* object_;
};

}  // namespace util
