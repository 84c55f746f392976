// A failed JNI lookup or a JNI result code other than success.
#pragma once

#include <cstdint>
#include <exception>

#include "util/String.h"

namespace technology::java {

class JniError : public std::exception {
public:
    // Code -1 with the message.
    explicit JniError(const char* message);
    // The code without a message.
    explicit JniError(int32_t code);
    ~JniError() override;

    // The message when there is one, otherwise getCodeText(code).
    const char* what() const noexcept override;
    int32_t getCode() const { return code_; }

    // "success" (0), "thread detached from the VM" (-2), "JNI version error" (-3), "not enough
    // memory" (-4), "VM already created" (-5), "invalid arguments" (-6), else "unknown error".
    static const char* getCodeText(int32_t code);

private:
    int32_t code_;
    util::String message_;
};

}  // namespace technology::java
