// The exception that JVMTI call sites throw on a JVMTI error. Its text is the message, " (", the
// JVMTI error text (JvmtiUtil::getErrorText) or, when the virtual machine cannot name the error,
// the code in decimal, and ")".
#pragma once

#include <jvmti.h>

#include <cstdint>
#include <exception>
#include <string>

namespace technology::java::jvmti {

class JvmtiError : public std::exception {
public:
    // jvmti may be null (the text then names known codes only).
    JvmtiError(jvmtiEnv* jvmti, jvmtiError code, const char* message);

    const char* what() const noexcept override { return text_.c_str(); }
    jvmtiEnv* getEnvironment() const { return jvmti_; }
    uint32_t getCode() const { return code_; }

    // The text for (jvmti, code, message) as the constructor builds it.
    static std::string format(jvmtiEnv* jvmti, jvmtiError code, const char* message);

private:
    jvmtiEnv* jvmti_;
    uint32_t code_;
    std::string text_;
};

}  // namespace technology::java::jvmti
