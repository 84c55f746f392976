// Class references and method ids the Java agent resolves once: java/util/BitSet's methods,
// java/lang/Throwable's and java/lang/StackTraceElement's, and the agent's
// BufferOverflowException class.
//
// Entries pass from null to filled once and are never released (global references live as long
// as the JVM). Threads: filled without a lock; two threads resolving the same entry store equal
// method ids, or two global references of which one stays. The getters below fill the Throwable
// and StackTraceElement entries on first use and clear any Java exception the lookup raised; a
// class that cannot be found leaves its entries null.
#pragma once

#include <jni.h>

#include <atomic>

namespace technology::java {

class JniCache {
public:
    static constexpr const char* BUFFER_OVERFLOW_EXCEPTION_CLASS =
        "com/quorvanel/diagnostics/agent/BufferOverflowException";

    JniCache() = default;
    JniCache(const JniCache&) = delete;
    JniCache& operator=(const JniCache&) = delete;
    virtual ~JniCache();

    // Filled by JniUtil::resolveBitSetMethods.
    bool isBitSetResolved() const { return bitSetResolved_.load(std::memory_order_acquire); }
    void setBitSetMethods(jclass bitSetClass, jmethodID nextSetBit, jmethodID length, jmethodID set);
    jmethodID getBitSetNextSetBit() const { return bitSetNextSetBit_.load(std::memory_order_relaxed); }
    jmethodID getBitSetLength() const { return bitSetLength_.load(std::memory_order_relaxed); }
    jmethodID getBitSetSet() const { return bitSetSet_.load(std::memory_order_relaxed); }

    jclass getThrowableClass(JNIEnv* env);
    jmethodID getThrowableToString(JNIEnv* env);
    jmethodID getThrowableGetStackTrace(JNIEnv* env);
    jmethodID getThrowableGetCause(JNIEnv* env);
    jclass getStackTraceElementClass(JNIEnv* env);
    jmethodID getStackTraceElementToString(JNIEnv* env);
    jclass getBufferOverflowExceptionClass(JNIEnv* env);

private:
    std::atomic<bool> bitSetResolved_{false};
    std::atomic<jclass> bitSetClass_{nullptr};
    std::atomic<jmethodID> bitSetNextSetBit_{nullptr};
    std::atomic<jmethodID> bitSetLength_{nullptr};
    std::atomic<jmethodID> bitSetSet_{nullptr};
    std::atomic<jclass> throwableClass_{nullptr};
    std::atomic<jmethodID> throwableToString_{nullptr};
    std::atomic<jmethodID> throwableGetStackTrace_{nullptr};
    std::atomic<jmethodID> throwableGetCause_{nullptr};
    std::atomic<jclass> stackTraceElementClass_{nullptr};
    std::atomic<jmethodID> stackTraceElementToString_{nullptr};
    std::atomic<jclass> bufferOverflowExceptionClass_{nullptr};
};

}  // namespace technology::java
