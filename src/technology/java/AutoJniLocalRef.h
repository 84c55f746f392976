// Deletes a JNI local reference at the end of its scope (when it is not null).
#pragma once

#include <jni.h>

namespace technology::java {

template <typename Reference = jclass>
class AutoJniLocalRef {
public:
    AutoJniLocalRef(JNIEnv* env, Reference reference) : env_(env), reference_(reference) {}
    ~AutoJniLocalRef() {
        if (reference_ != nullptr && env_ != nullptr) env_->DeleteLocalRef(reference_);
    }
    AutoJniLocalRef(const AutoJniLocalRef&) = delete;
    AutoJniLocalRef& operator=(const AutoJniLocalRef&) = delete;

    Reference get() const { return reference_; }

private:
    JNIEnv* env_;
    Reference reference_;
};

}  // namespace technology::java
