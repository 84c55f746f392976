/*
 * Carries a JNI failure as a C++ exception, with either a message or a result code that is turned
 * into text on demand.
 */
#include "technology/java/JniError.h"

namespace technology::java {

JniError::JniError(const char* message) : code_(-1), message_(message != nullptr ? message : "") {}

JniError::JniError(int32_t code) : code_(code) {}

JniError::~JniError() = default;

const char* JniError::what() const noexcept {
    // A null or empty message also falls through to the code's text; code -1 is not in the table
    // and reads "unknown error".
    return message_.isEmpty() ? getCodeText(code_) : message_.c_str();
}

const char* JniError::getCodeText(int32_t code) {
    struct CodeText {
        int32_t code;
        const char* text;
    };
    static const CodeText texts[] = {
        {0, "success"},
        {-2, "thread detached from the VM"},
        {-3, "JNI version error"},
        {-4, "not enough memory"},
        {-5, "VM already created"},
        {-6, "invalid arguments"},
    };
    for (const CodeText& entry : texts) {
        if (entry.code == code) return entry.text;
    }
    return "unknown error";
}

}  // namespace technology::java
