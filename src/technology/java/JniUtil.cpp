/*
 * Wraps JNI lookups, calls and field writes so that a Java exception becomes a C++ exception
 * instead of staying pending. The calls by name check for a pending exception, find the class and
 * the member, and hand over to the variants that take ids, which check again after the call.
 * Lookups that fail throw JniError, and null arguments mostly throw NullPointerException. The
 * setters for the bootstrap agent class work differently: they log, clear the exception and return
 * false. The BitSet conversion relies on method ids kept in the agent's JNI cache.
 */
#include "technology/java/JniUtil.h"

#include <cstring>
#include <new>

#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JniError.h"
#include "technology/java/JniExceptionHelper.h"
#include "util/Bitset.h"
#include "util/Exceptions.h"
#include "util/Log.h"

namespace technology::java {

namespace {

util::Log* logOfAgent(JavaAgent* agent) { return agent != nullptr ? agent->getLog() : nullptr; }

void logSevere(JavaAgent* agent, const char* format, const char* argument) {
    util::Log* log = logOfAgent(agent);
    if (util::Log::isLoggable(log, util::Log::SEVERE)) log->log(util::Log::SEVERE, format, argument);
}

template <typename T>
int64_t bitsOf(T value) {
    static_assert(sizeof(T) <= sizeof(int64_t), "fits in 64 bits");
    int64_t bits = 0;
    // Copies the raw bytes into a zeroed integer instead of converting the number: the double 1.0
    // becomes 0x3FF0000000000000, not 1. The caller must reverse this with the same byte copy or,
    // for a reference, a cast.
    std::memcpy(&bits, &value, sizeof(T));
    return bits;
}

void ensureLocalCapacity(JNIEnv* env) {
    if (env->EnsureLocalCapacity(1) != JNI_OK) {
        // A failed request leaves an OutOfMemoryError pending; it is cleared so that the JniError
        // alone reports the failure.
        env->ExceptionClear();
        throw JniError("Could not ensure local capacity of 1!");
    }
}

// A lookup that came back empty: its Java exception (if any) gives way to the JniError.
[[noreturn]] void lookupFailed(JNIEnv* env, const char* message) {
    env->ExceptionClear();
    throw JniError(message);
}

// The static field's id, or null with the exception cleared and the failure logged.
jfieldID bootstrapFieldId(JavaAgent* agent, JNIEnv* env, jclass clazz, const char* field, const char* signature) {
    // A null name must not reach the %s of the log message, so it is shown as empty text.
    const char* shown = field != nullptr ? field : "";
    if (env == nullptr || clazz == nullptr || field == nullptr) {
        logSevere(agent, "Unable to get the field '%s' of the bootstrap agent class", shown);
        return nullptr;
    }
    jfieldID id = env->GetStaticFieldID(clazz, field, signature);
    if (id == nullptr || env->ExceptionCheck()) {
        logSevere(agent, "Unable to get the field '%s' of the bootstrap agent class", shown);
        env->ExceptionClear();
        return nullptr;
    }
    return id;
}

bool bootstrapFieldSet(JavaAgent* agent, JNIEnv* env, const char* field) {
    // The JNI field setters return no status, so a pending exception is the one sign that a write
    // failed.
    if (!env->ExceptionCheck()) return true;
    logSevere(agent, "Exception when setting field %s in the bootstrap agent class", field);
    env->ExceptionClear();
    return false;
}

}  // namespace

void JniUtil::checkJniException(JavaAgent* agent, JNIEnv* env, bool withStackText) {
    // The null test here also serves the callers that run this check first and then use env
    // without testing it.
    if (env == nullptr) throw util::NullPointerException("JniUtil::checkJniException: env is NULL!");
    if (!env->ExceptionCheck()) return;
    // The throwable must be fetched before the JniException is built, because that constructor
    // clears the pending exception and the object could no longer be reached.
    jthrowable throwable = env->ExceptionOccurred();
    JniExceptionHelper::JniException exception(agent, env, throwable, withStackText);
    // By now the text is complete, so the local reference can go before the throw; otherwise it
    // would stay until the native call returns.
    if (throwable != nullptr) env->DeleteLocalRef(throwable);
    throw exception;
}

jclass JniUtil::findClass(JavaAgent* agent, JNIEnv* env, const char* name) {
    if (env == nullptr) throw util::NullPointerException("JniUtil::findClass: env is NULL!");
    // An exception left over from earlier code is thrown as itself here, so it is not mistaken for
    // a failed class lookup.
    checkJniException(agent, env);
    ensureLocalCapacity(env);
    jclass clazz = name != nullptr ? env->FindClass(name) : nullptr;
    // A null name skips FindClass and is reported like a class that does not exist. On success the
    // caller owns the returned local reference.
    if (clazz == nullptr) lookupFailed(env, "Could not find Class.");
    return clazz;
}

jmethodID JniUtil::getMethodID(JavaAgent* /*agent*/, JNIEnv* env, jclass clazz, const char* name,
                               const char* signature) {
    if (env == nullptr) throw util::NullPointerException("JniUtil::getMethodID: env is NULL!");
    if (clazz == nullptr) throw util::NullPointerException("JniUtil::getMethodID: clazz is NULL!");
    // A missing name or signature ends in the same JniError as an unknown method. The lookup may
    // also initialise the class, and an exception from its initialiser is replaced by that
    // JniError too.
    jmethodID id = name != nullptr && signature != nullptr ? env->GetMethodID(clazz, name, signature) : nullptr;
    if (id == nullptr) lookupFailed(env, "Could not find Method.");
    return id;
}

jmethodID JniUtil::getStaticMethodID(JavaAgent* /*agent*/, JNIEnv* env, jclass clazz, const char* name,
                                     const char* signature) {
    if (env == nullptr) throw util::NullPointerException("JniUtil::getStaticMethodID: env is NULL!");
    if (clazz == nullptr) throw util::NullPointerException("JniUtil::getStaticMethodID: clazz is NULL!");
    jmethodID id =
        name != nullptr && signature != nullptr ? env->GetStaticMethodID(clazz, name, signature) : nullptr;
    if (id == nullptr) lookupFailed(env, "Could not find Method.");
    return id;
}

jfieldID JniUtil::getStaticFieldID(JavaAgent* /*agent*/, JNIEnv* env, jclass clazz, const char* name,
                                   const char* signature) {
    if (env == nullptr) throw util::NullPointerException("JniUtil::getStaticFieldID: env is NULL!");
    if (clazz == nullptr) throw util::NullPointerException("JniUtil::getStaticFieldID: clazz is NULL!");
    jfieldID id = name != nullptr && signature != nullptr ? env->GetStaticFieldID(clazz, name, signature) : nullptr;
    if (id == nullptr) lookupFailed(env, "Could not find Field.");
    return id;
}

int64_t JniUtil::callStaticMethodV(JavaAgent* agent, JNIEnv* env, jclass clazz, jmethodID method, char type,
                                   va_list args) {
    if (env == nullptr) throw util::NullPointerException("callStaticMethodV: env is NULL!");
    if (clazz == nullptr) throw util::NullPointerException("callStaticMethodV: clazz is NULL!");
    if (method == nullptr) throw util::NullPointerException("callStaticMethodV: method is NULL!");
    int64_t result = 0;
    // The letter picks the JNI function and must agree with the method's real return type, which
    // is not checked here. Integer results widen by value: a byte of -1 stays -1, while a char of
    // 0xFFFF becomes 65535. Doubles, floats and references travel as raw bits.
    switch (type) {
        case 'b': result = env->CallStaticByteMethodV(clazz, method, args); break;
        case 'c': result = env->CallStaticCharMethodV(clazz, method, args); break;
        case 'd': result = bitsOf(env->CallStaticDoubleMethodV(clazz, method, args)); break;
        case 'f': result = bitsOf(env->CallStaticFloatMethodV(clazz, method, args)); break;
        case 'i': result = env->CallStaticIntMethodV(clazz, method, args); break;
        case 'j': result = env->CallStaticLongMethodV(clazz, method, args); break;
        case 'l': result = bitsOf(env->CallStaticObjectMethodV(clazz, method, args)); break;
        case 's': result = env->CallStaticShortMethodV(clazz, method, args); break;
        case 'z': result = env->CallStaticBooleanMethodV(clazz, method, args); break;
        // Any other letter, 'v' included, runs the method as void and leaves the result at 0.
        default: env->CallStaticVoidMethodV(clazz, method, args); break;
    }
    // A result is meaningless when the method threw, so the check comes before the return and the
    // value is then discarded.
    checkJniException(agent, env);
    return result;
}

int64_t JniUtil::callMethodV(JavaAgent* agent, JNIEnv* env, jobject obj, jmethodID method, char type,
                             va_list args) {
    if (env == nullptr) throw util::NullPointerException("callMethodV: env is NULL!");
    if (obj == nullptr) throw util::NullPointerException("callMethodV: obj is NULL!");
    if (method == nullptr) throw util::NullPointerException("callMethodV: method is NULL!");
    int64_t result = 0;
    switch (type) {
        case 'b': result = env->CallByteMethodV(obj, method, args); break;
        case 'c': result = env->CallCharMethodV(obj, method, args); break;
        case 'd': result = bitsOf(env->CallDoubleMethodV(obj, method, args)); break;
        case 'f': result = bitsOf(env->CallFloatMethodV(obj, method, args)); break;
        case 'i': result = env->CallIntMethodV(obj, method, args); break;
        case 'j': result = env->CallLongMethodV(obj, method, args); break;
        case 'l': result = bitsOf(env->CallObjectMethodV(obj, method, args)); break;
        case 's': result = env->CallShortMethodV(obj, method, args); break;
        case 'z': result = env->CallBooleanMethodV(obj, method, args); break;
        case 'v': env->CallVoidMethodV(obj, method, args); break;
        // Unlike the static variant, an unknown letter makes no call here and gives 0; void needs
        // an explicit 'v'.
        default: return 0;
    }
    checkJniException(agent, env);
    return result;
}

void JniUtil::callStaticField(JavaAgent* agent, JNIEnv* env, jclass clazz, jfieldID field, char type,
                              jvalue value) {
    if (env == nullptr) throw util::NullPointerException("callStaticField: env is NULL!");
    if (clazz == nullptr) throw util::NullPointerException("callStaticField: clazz is NULL!");
    if (field == nullptr) throw util::NullPointerException("callStaticField: field is NULL!");
    // The letter also selects the union member to read, so the caller must have filled that same
    // member of value.
    switch (type) {
        case 'b': env->SetStaticByteField(clazz, field, value.b); break;
        case 'c': env->SetStaticCharField(clazz, field, value.c); break;
        case 'd': env->SetStaticDoubleField(clazz, field, value.d); break;
        case 'f': env->SetStaticFloatField(clazz, field, value.f); break;
        case 'i': env->SetStaticIntField(clazz, field, value.i); break;
        case 'j': env->SetStaticLongField(clazz, field, value.j); break;
        case 'l': env->SetStaticObjectField(clazz, field, value.l); break;
        case 's': env->SetStaticShortField(clazz, field, value.s); break;
        case 'z': env->SetStaticBooleanField(clazz, field, value.z); break;
        // An unknown letter throws before anything is written, unlike the call variants, which let
        // it pass.
        default: throw JniError("callStaticField: invalid field type");
    }
    checkJniException(agent, env);
}

int64_t JniUtil::callStaticMethod(JavaAgent* agent, JNIEnv* env, const char* className, const char* methodName,
                                  const char* signature, int type, ...) {
    // This check also rejects a null env, so the capacity request after it can use env directly.
    checkJniException(agent, env);
    ensureLocalCapacity(env);
    AutoJniLocalRef<jclass> clazz(env, findClass(agent, env, className));
    jmethodID method = getStaticMethodID(agent, env, clazz.get(), methodName, signature);
    va_list args;
    // The last named parameter is an int, not a char, because va_start requires a type that
    // default argument promotion leaves unchanged. The letter is narrowed again for the switch.
    va_start(args, type);
    try {
        // The variable arguments go to JNI unchecked and must match the signature in number and
        // type.
        int64_t result = callStaticMethodV(agent, env, clazz.get(), method, static_cast<char>(type), args);
        va_end(args);
        return result;
    } catch (...) {
        va_end(args);
        throw;
    }
}

int64_t JniUtil::callMethod(JavaAgent* agent, JNIEnv* env, jobject obj, const char* methodName,
                            const char* signature, int type, ...) {
    checkJniException(agent, env);
    ensureLocalCapacity(env);
    // GetObjectClass does not accept null, so the object is tested before its class is taken.
    if (obj == nullptr) throw util::NullPointerException("callMethodV: obj is NULL!");
    AutoJniLocalRef<jclass> clazz(env, env->GetObjectClass(obj));
    // The lookup starts from the object's runtime class, so methods it inherits are found as well.
    jmethodID method = getMethodID(agent, env, clazz.get(), methodName, signature);
    va_list args;
    va_start(args, type);
    try {
        int64_t result = callMethodV(agent, env, obj, method, static_cast<char>(type), args);
        va_end(args);
        return result;
    } catch (...) {
        va_end(args);
        throw;
    }
}

void JniUtil::setStaticField(JavaAgent* agent, JNIEnv* env, const char* className, const char* fieldName,
                             const char* signature, char type, jvalue value) {
    checkJniException(agent, env);
    ensureLocalCapacity(env);
    AutoJniLocalRef<jclass> clazz(env, findClass(agent, env, className));
    jfieldID field = getStaticFieldID(agent, env, clazz.get(), fieldName, signature);
    callStaticField(agent, env, clazz.get(), field, type, value);
}

util::String JniUtil::getObjectClassName(JavaAgent* agent, JNIEnv* env, jobject obj) {
    checkJniException(agent, env);
    if (obj == nullptr) throw util::NullPointerException("callMethodV: obj is NULL!");
    AutoJniLocalRef<jclass> clazz(env, env->GetObjectClass(obj));
    // The class object is itself the receiver, so getName is looked up in java.lang.Class. The
    // name comes back in dotted form, such as "java.lang.String", and the 64-bit result is cast
    // back to the reference it carries.
    AutoJniLocalRef<jstring> name(
        env, reinterpret_cast<jstring>(callMethod(agent, env, clazz.get(), "getName", "()Ljava/lang/String;", 'l')));
    if (name.get() == nullptr) return util::String();
    const char* chars = env->GetStringUTFChars(name.get(), nullptr);
    checkJniException(agent, env);
    if (chars == nullptr) return util::String();
    util::String text(chars);
    env->ReleaseStringUTFChars(name.get(), chars);
    return text;
}

std::unique_ptr<char[]> JniUtil::getSystemProperty(JavaAgent* agent, JNIEnv* env, const char* name) {
    if (name == nullptr) return nullptr;
    checkJniException(agent, env);
    AutoJniLocalRef<jstring> key(env, env->NewStringUTF(name));
    if (key.get() == nullptr) {
        // The pending Java exception is dropped because bad_alloc takes its place.
        env->ExceptionClear();
        throw std::bad_alloc();
    }
    AutoJniLocalRef<jstring> value(
        env, reinterpret_cast<jstring>(callStaticMethod(agent, env, "java/lang/System", "getProperty",
                                                        "(Ljava/lang/String;)Ljava/lang/String;", 'l', key.get())));
    // System.getProperty returns null for a property that is not set, so a null result here means
    // "not set" and is not an error.
    if (value.get() == nullptr) return nullptr;
    const char* chars = env->GetStringUTFChars(value.get(), nullptr);
    checkJniException(agent, env);
    if (chars == nullptr) return nullptr;
    size_t length = std::strlen(chars);
    // The allocation must not throw, because the characters still have to be released; bad_alloc
    // follows after that. For the value "17" the length is 2 and three bytes are copied, the
    // terminator included.
    std::unique_ptr<char[]> copy(new (std::nothrow) char[length + 1]);
    if (copy) std::memcpy(copy.get(), chars, length + 1);
    env->ReleaseStringUTFChars(value.get(), chars);
    if (!copy) throw std::bad_alloc();
    return copy;
}

JNIEnv* JniUtil::getJniEnv(JavaAgent* agent, JNIEnv** place) {
    JNIEnv* local = nullptr;
    JNIEnv** target = place != nullptr ? place : &local;
    // A filled place is returned as it is, without asking the virtual machine, so the caller must
    // make sure it belongs to the current thread.
    if (*target != nullptr) return *target;
    JavaVM* vm = agent != nullptr ? agent->getJavaVM() : nullptr;
    // Without a virtual machine this start value remains, so that case is logged and handled like
    // a detached thread. GetEnv does not attach the thread.
    jint result = JNI_EDETACHED;
    if (vm != nullptr) result = vm->GetEnv(reinterpret_cast<void**>(target), JNI_ENV_VERSION);
    if (result != JNI_OK) {
        util::Log* log = logOfAgent(agent);
        if (util::Log::isLoggable(log, util::Log::SEVERE)) {
            log->log(util::Log::SEVERE, "Unable to get the JNI Env. Return value was: %d", static_cast<int>(result));
        }
        *target = nullptr;
        return nullptr;
    }
    return *target;
}

bool JniUtil::clearPendingException(JNIEnv* env) {
    if (env == nullptr || !env->ExceptionCheck()) return false;
    env->ExceptionClear();
    return true;
}

void JniUtil::resolveBitSetMethods(JavaAgent* agent, JNIEnv* env) {
    if (agent == nullptr) throw util::NullPointerException("JniUtil::resolveBitSetMethods: agent is NULL!");
    JniCache& cache = agent->getJniCache();
    // Two threads may both pass this test and resolve the methods; they store equal ids, so the
    // repeat does no harm.
    if (cache.isBitSetResolved()) return;
    AutoJniLocalRef<jclass> clazz(env, findClass(agent, env, "java/util/BitSet"));
    checkJniException(agent, env);
    jmethodID nextSetBit = getMethodID(agent, env, clazz.get(), "nextSetBit", "(I)I");
    checkJniException(agent, env);
    jmethodID length = getMethodID(agent, env, clazz.get(), "length", "()I");
    checkJniException(agent, env);
    jmethodID set = getMethodID(agent, env, clazz.get(), "set", "(I)V");
    checkJniException(agent, env);
    // No class reference is kept, so null is stored for it. java.util.BitSet comes from the boot
    // class loader and is not unloaded, which keeps the method ids valid.
    cache.setBitSetMethods(nullptr, nextSetBit, length, set);
}

std::unique_ptr<util::Bitset> JniUtil::toBitset(JavaAgent* agent, JNIEnv* env, jobject bitSet) {
    if (env == nullptr) throw util::NullPointerException("JniUtil::toBitset: env is NULL!");
    if (bitSet == nullptr) throw util::NullPointerException("JniUtil::toBitset: bitset is NULL!");
    // This call rejects a null agent, which is why agent can be used without a test below.
    resolveBitSetMethods(agent, env);
    JniCache& cache = agent->getJniCache();
    jint length = env->CallIntMethod(bitSet, cache.getBitSetLength());
    checkJniException(agent, env);
    // A negative length is treated as 0, which gives an empty result because the loop below is not
    // entered.
    if (length < 0) length = 0;
    // Rounds the length up to whole bytes: 13 gives 20 / 8 * 8 = 16, and 0 stays 0. The sum is
    // done in 64 bits because adding 7 near INT32_MAX would overflow an int.
    int64_t bits = (static_cast<int64_t>(length) + 7) / 8 * 8;
    // A length of 2147483647 rounds up to 2147483648, which no longer fits, so the size is cut to
    // 2147483640, the largest multiple of 8 in range.
    if (bits > INT32_MAX) bits = INT32_MAX / 8 * 8;
    std::unique_ptr<util::Bitset> result(new util::Bitset(static_cast<int32_t>(bits)));
    jint bit = env->CallIntMethod(bitSet, cache.getBitSetNextSetBit(), 0);
    checkJniException(agent, env);
    // nextSetBit returns the next set index or -1. For the bits 1 and 5 the calls start at 0, 2
    // and 6 and give 1, 5 and -1. The upper bound keeps set within the allocated size if the Java
    // object grows meanwhile.
    while (bit >= 0 && bit < bits) {
        result->set(bit);
        if (bit == INT32_MAX) break;
        bit = env->CallIntMethod(bitSet, cache.getBitSetNextSetBit(), bit + 1);
        checkJniException(agent, env);
    }
    return result;
}

bool JniUtil::setBootstrapAgentStringField(JavaAgent* agent, JNIEnv* env, jclass clazz, const char* field,
                                           const char* value) {
    jfieldID id = bootstrapFieldId(agent, env, clazz, field, "Ljava/lang/String;");
    if (id == nullptr) return false;
    jstring text = value != nullptr ? env->NewStringUTF(value) : nullptr;
    // A null value sets the field to null. When creating the string failed, the write is skipped
    // because an exception is pending, and the check below logs it, clears it and returns false.
    if (value == nullptr || text != nullptr) env->SetStaticObjectField(clazz, id, text);
    bool ok = bootstrapFieldSet(agent, env, field);
    if (text != nullptr) env->DeleteLocalRef(text);
    return ok;
}

bool JniUtil::setBootstrapAgentLongField(JavaAgent* agent, JNIEnv* env, jclass clazz, const char* field,
                                         jlong value) {
    // The signature must match the declared type: a field of the same name that is not a long is
    // not found, and the result is false.
    jfieldID id = bootstrapFieldId(agent, env, clazz, field, "J");
    if (id == nullptr) return false;
    env->SetStaticLongField(clazz, id, value);
    return bootstrapFieldSet(agent, env, field);
}

bool JniUtil::setBootstrapAgentIntField(JavaAgent* agent, JNIEnv* env, jclass clazz, const char* field,
                                        jint value) {
    jfieldID id = bootstrapFieldId(agent, env, clazz, field, "I");
    if (id == nullptr) return false;
    env->SetStaticIntField(clazz, id, value);
    return bootstrapFieldSet(agent, env, field);
}

bool JniUtil::setBootstrapAgentBooleanField(JavaAgent* agent, JNIEnv* env, jclass clazz, const char* field,
                                            jboolean value) {
    jfieldID id = bootstrapFieldId(agent, env, clazz, field, "Z");
    if (id == nullptr) return false;
    env->SetStaticBooleanField(clazz, id, value);
    return bootstrapFieldSet(agent, env, field);
}

}  // namespace technology::java
