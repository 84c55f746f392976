/*
 * Turns JVMTI error codes into text and log lines, and copies system properties out of JVMTI
 * memory. logOnceIfError asks ReportedMessageIds whether a key is new and then goes through
 * logIfError, which takes its text from getErrorText. The boolean results of the two log methods
 * tell whether the JVMTI call failed, not whether a line was written.
 */
#include "technology/java/jvmti/JvmtiUtil.h"

#include <cstring>

#include "technology/java/jvmti/JvmtiError.h"
#include "util/AutoLock.h"
#include "util/Log.h"

namespace technology::java::jvmti {

bool ReportedMessageIds::enter(const char* key) {
    util::AutoLock<util::Mutex> hold(&mutex_);
    // insert reports whether the key was new. Null is replaced because a std::string cannot be
    // built from it.
    return keys_.insert(key != nullptr ? key : "").second;
}

bool JvmtiUtil::getErrorText(jvmtiEnv* jvmti, jvmtiError code, std::string& text) {
    // The two fixed texts come before the null test, so they are available without an environment.
    if (code == JVMTI_ERROR_NOT_AVAILABLE) {
        text = "The functionality is not available in this virtual machine.";
        return true;
    }
    if (code == JVMTI_ERROR_MUST_POSSESS_CAPABILITY) {
        text = "The capability being used is false in this environment.";
        return true;
    }
    if (jvmti == nullptr) return false;
    char* name = nullptr;
    if (jvmti->GetErrorName(code, &name) != JVMTI_ERROR_NONE || name == nullptr) return false;
    text = name;
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
    return true;
}

bool JvmtiUtil::logIfError(util::Log* log, int32_t level, jvmtiEnv* jvmti, jvmtiError code, const char* message,
                           bool withErrorText) {
    if (code == JVMTI_ERROR_NONE) return false;
    // Still true when nothing is logged, since callers branch on the failure.
    if (log == nullptr || !log->isEnabled() || !util::Log::isLoggable(log, level)) return true;
    if (!withErrorText) {
        // Passed as an argument, so that a percent sign in the message is not read as a format.
        log->log(level, "%s", message);
        return true;
    }
    std::string text;
    if (!getErrorText(jvmti, code, text)) text = std::to_string(static_cast<int>(code));
    log->log(level, "%s %s", message, text.c_str());
    return true;
}

bool JvmtiUtil::logOnceIfError(util::Log* log, int32_t level, jvmtiEnv* jvmti, jvmtiError code, const char* message,
                               ReportedMessageIds& reported, const char* key, bool withErrorText) {
    if (code == JVMTI_ERROR_NONE) return false;
    // The first failure uses up the key even if its level is not being logged at that moment.
    if (reported.enter(key)) logIfError(log, level, jvmti, code, message, withErrorText);
    return true;
}

std::unique_ptr<char[]> JvmtiUtil::getSystemProperty(jvmtiEnv* jvmti, const char* name) {
    char* value = nullptr;
    const jvmtiError error = jvmti->GetSystemProperty(name, &value);
    if (error == JVMTI_ERROR_NOT_AVAILABLE) return nullptr;
    if (error != JVMTI_ERROR_NONE) throw JvmtiError(jvmti, error, "Error getting system property.");
    if (value == nullptr) return nullptr;
    const size_t length = std::strlen(value);
    // A copy is needed because JVMTI memory must go back through Deallocate, while the caller's
    // unique_ptr uses delete[]. The extra byte holds the terminator.
    std::unique_ptr<char[]> copy(new char[length + 1]);
    std::memcpy(copy.get(), value, length + 1);
    const jvmtiError released = jvmti->Deallocate(reinterpret_cast<unsigned char*>(value));
    if (released != JVMTI_ERROR_NONE) throw JvmtiError(jvmti, released, "Couldn't deallocate system property.");
    return copy;
}

}  // namespace technology::java::jvmti
