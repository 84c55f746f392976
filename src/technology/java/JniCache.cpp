/*
 * Resolves Java classes and method ids on first use and keeps them in atomics for later calls from
 * any thread. Each method getter first asks for its class, so a class that is not found makes the
 * method lookup return null as well. A failed lookup stores nothing, and the next call tries
 * again.
 */
#include "technology/java/JniCache.h"

namespace technology::java {

namespace {

// FindClass and NewGlobalRef; null (with any exception cleared) when the class is not found.
jclass resolveClass(JNIEnv* env, std::atomic<jclass>& entry, const char* name) {
    // Acquire pairs with the release store below, so a thread that sees the reference also sees
    // what was written before it.
    jclass cached = entry.load(std::memory_order_acquire);
    // Without an environment an entry that is already filled is still returned; an empty one gives
    // null.
    if (cached != nullptr || env == nullptr) return cached;
    jclass local = env->FindClass(name);
    if (local == nullptr || env->ExceptionCheck()) {
        env->ExceptionClear();
        return nullptr;
    }
    // FindClass gives a local reference that is valid just for this thread and native call, so the
    // cache needs a global one.
    jclass global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (global == nullptr) {
        env->ExceptionClear();
        return nullptr;
    }
    entry.store(global, std::memory_order_release);
    return global;
}

jmethodID resolveMethod(JNIEnv* env, jclass clazz, std::atomic<jmethodID>& entry, const char* name,
                        const char* signature) {
    jmethodID cached = entry.load(std::memory_order_acquire);
    if (cached != nullptr || clazz == nullptr) return cached;
    jmethodID id = env->GetMethodID(clazz, name, signature);
    if (id == nullptr || env->ExceptionCheck()) {
        env->ExceptionClear();
        return nullptr;
    }
    entry.store(id, std::memory_order_release);
    return id;
}

}  // namespace

JniCache::~JniCache() = default;

void JniCache::setBitSetMethods(jclass bitSetClass, jmethodID nextSetBit, jmethodID length, jmethodID set) {
    bitSetClass_.store(bitSetClass, std::memory_order_relaxed);
    bitSetNextSetBit_.store(nextSetBit, std::memory_order_relaxed);
    bitSetLength_.store(length, std::memory_order_relaxed);
    bitSetSet_.store(set, std::memory_order_relaxed);
    // The flag is stored last and with release. A reader that sees isBitSetResolved return true
    // may therefore read the ids with relaxed loads; setting the flag earlier could expose null
    // ids.
    bitSetResolved_.store(true, std::memory_order_release);
}

jclass JniCache::getThrowableClass(JNIEnv* env) { return resolveClass(env, throwableClass_, "java/lang/Throwable"); }

jmethodID JniCache::getThrowableToString(JNIEnv* env) {
    return resolveMethod(env, getThrowableClass(env), throwableToString_, "toString", "()Ljava/lang/String;");
}

jmethodID JniCache::getThrowableGetStackTrace(JNIEnv* env) {
    return resolveMethod(env, getThrowableClass(env), throwableGetStackTrace_, "getStackTrace",
                         "()[Ljava/lang/StackTraceElement;");
}

jmethodID JniCache::getThrowableGetCause(JNIEnv* env) {
    return resolveMethod(env, getThrowableClass(env), throwableGetCause_, "getCause", "()Ljava/lang/Throwable;");
}

jclass JniCache::getStackTraceElementClass(JNIEnv* env) {
    return resolveClass(env, stackTraceElementClass_, "java/lang/StackTraceElement");
}

jmethodID JniCache::getStackTraceElementToString(JNIEnv* env) {
    return resolveMethod(env, getStackTraceElementClass(env), stackTraceElementToString_, "toString",
                         "()Ljava/lang/String;");
}

jclass JniCache::getBufferOverflowExceptionClass(JNIEnv* env) {
    return resolveClass(env, bufferOverflowExceptionClass_, BUFFER_OVERFLOW_EXCEPTION_CLASS);
}

}  // namespace technology::java
