// What the JVMTI code shares: the texts of JVMTI errors, logging of failed JVMTI calls (once per
// call site where asked), and reads of system properties.
//
// Any thread with a JVMTI environment; the log may be null (then nothing is written).
#pragma once

#include <jvmti.h>

#include <memory>
#include <set>
#include <string>

#include "util/Mutex.h"

namespace util {
class Log;
}

namespace technology::java::jvmti {

// The keys of the once-only warnings already written ("MessageIdMutex" guards them). Owned by
// the JVMTI agent.
class ReportedMessageIds {
public:
    explicit ReportedMessageIds(apr_pool_t* pool) : mutex_(pool, "MessageIdMutex") {}
    // True the first time key is entered, false afterwards. Any thread.
    bool enter(const char* key);

private:
    util::Mutex mutex_;
    std::set<std::string> keys_;
};

// Memory the JVMTI environment allocated (its address in pointer), deallocated at the end of
// the holder's scope.
template <typename T>
class JvmtiMemory {
public:
    explicit JvmtiMemory(jvmtiEnv* jvmti) : jvmti_(jvmti) {}
    ~JvmtiMemory() {
        if (pointer != nullptr) jvmti_->Deallocate(reinterpret_cast<unsigned char*>(pointer));
    }
    JvmtiMemory(const JvmtiMemory&) = delete;
    JvmtiMemory& operator=(const JvmtiMemory&) = delete;

    T* pointer = nullptr;

private:
    jvmtiEnv* jvmti_;
};

class JvmtiUtil {
public:
    // 98 and 99 have texts of their own; any other code is the virtual machine's name of the
    // error (GetErrorName, copied and deallocated). False when there is none (no environment,
    // or GetErrorName failed).
    static bool getErrorText(jvmtiEnv* jvmti, jvmtiError code, std::string& text);

    // False for code 0. Otherwise true, and when the level reaches one of the log's thresholds
    // logs "%s %s" (message, error text or the code in decimal) with withErrorText, else the
    // message alone.
    static bool logIfError(util::Log* log, int32_t level, jvmtiEnv* jvmti, jvmtiError code, const char* message,
                           bool withErrorText);
    // As logIfError, but only the first failure with key (one key per call site) is logged.
    static bool logOnceIfError(util::Log* log, int32_t level, jvmtiEnv* jvmti, jvmtiError code, const char* message,
                               ReportedMessageIds& reported, const char* key, bool withErrorText);

    // The system property as a copy owned by the caller; null when the virtual machine does not
    // offer the function (98) or the property has no value. Another error throws JvmtiError
    // "Error getting system property.", a failed deallocation "Couldn't deallocate system
    // property.".
    static std::unique_ptr<char[]> getSystemProperty(jvmtiEnv* jvmti, const char* name);
};

}  // namespace technology::java::jvmti
