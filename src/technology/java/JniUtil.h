// JNI lookups and calls that turn every failure into an exception of the agent:
//   util::NullPointerException  a required handle is null (texts below)
//   JniError                    a lookup gives nothing ("Could not find Class.", ...)
//   JniExceptionHelper::JniException  a Java exception is pending after a JNI call
// A lookup that fails with a Java exception (NoClassDefFoundError, NoSuchMethodError, ...) has
// that exception cleared before its JniError is thrown, so no caller is left with one pending.
//
// Type characters of the calls and fields: 'b' byte, 'c' char, 'd' double, 'f' float, 'i' int,
// 'j' long, 'l' object, 's' short, 'z' boolean, 'v' void. Results come back in one 64-bit value
// (floating-point results as their bit pattern, objects as the local reference's address).
//
// The bootstrap-agent field setters never throw: they log at severe and return false.
// Any thread with a JNI environment; agent may be null (then nothing is logged or counted).
#pragma once

#include <jni.h>

#include <cstdarg>
#include <cstdint>
#include <memory>

#include "util/String.h"

namespace util {
class Bitset;
}

namespace technology::java {

class JavaAgent;

class JniUtil {
public:
    static constexpr jint JNI_ENV_VERSION = JNI_VERSION_1_4;

    // The JNI exception test: a pending Java exception becomes a JniException (with the stack
    // texts when asked for). A null env throws NullPointerException.
    static void checkJniException(JavaAgent* agent, JNIEnv* env, bool withStackText = false);

    // A local reference to the class ("JniUtil::findClass: env is NULL!", "Could not ensure local
    // capacity of 1!", "Could not find Class.").
    static jclass findClass(JavaAgent* agent, JNIEnv* env, const char* name);
    static jmethodID getMethodID(JavaAgent* agent, JNIEnv* env, jclass clazz, const char* name,
                                 const char* signature);
    static jmethodID getStaticMethodID(JavaAgent* agent, JNIEnv* env, jclass clazz, const char* name,
                                       const char* signature);
    static jfieldID getStaticFieldID(JavaAgent* agent, JNIEnv* env, jclass clazz, const char* name,
                                     const char* signature);

    // The static (instance) method variant of type. callStaticMethodV calls the void variant for a
    // character outside the list; callMethodV calls nothing for one. Both then give 0.
    static int64_t callStaticMethodV(JavaAgent* agent, JNIEnv* env, jclass clazz, jmethodID method, char type,
                                     va_list args);
    static int64_t callMethodV(JavaAgent* agent, JNIEnv* env, jobject obj, jmethodID method, char type,
                               va_list args);
    // Sets the static field with the variant of type; a character outside the list (also 'v')
    // throws JniError "callStaticField: invalid field type".
    static void callStaticField(JavaAgent* agent, JNIEnv* env, jclass clazz, jfieldID field, char type,
                                jvalue value);

    // Lookup and call in one; the class reference is deleted afterwards, also on failure. The
    // type character is passed as an int (the last parameter before the arguments must not be
    // one that default promotion changes).
    static int64_t callStaticMethod(JavaAgent* agent, JNIEnv* env, const char* className, const char* methodName,
                                    const char* signature, int type, ...);
    static int64_t callMethod(JavaAgent* agent, JNIEnv* env, jobject obj, const char* methodName,
                              const char* signature, int type, ...);
    static void setStaticField(JavaAgent* agent, JNIEnv* env, const char* className, const char* fieldName,
                               const char* signature, char type, jvalue value);

    // The name of the object's class (Class.getName).
    static util::String getObjectClassName(JavaAgent* agent, JNIEnv* env, jobject obj);
    // System.getProperty(name); null for a null name or an unset property. A failed string
    // creation throws std::bad_alloc.
    static std::unique_ptr<char[]> getSystemProperty(JavaAgent* agent, JNIEnv* env, const char* name);
    // The environment in *place; when it holds none, GetEnv(JNI 1.4) on the agent's JavaVM fills
    // it. A failure logs "Unable to get the JNI Env. Return value was: %d" (severe) and gives null.
    // Never throws.
    static JNIEnv* getJniEnv(JavaAgent* agent, JNIEnv** place);
    // Clears a pending Java exception; true when there was one.
    static bool clearPendingException(JNIEnv* env);

    // Fills the BitSet entries of the agent's JNI cache once.
    static void resolveBitSetMethods(JavaAgent* agent, JNIEnv* env);
    // A new bit set of ((length() + 7) / 8) * 8 bits holding the Java set's bits.
    static std::unique_ptr<util::Bitset> toBitset(JavaAgent* agent, JNIEnv* env, jobject bitSet);

    // Static fields of the bootstrap agent class: String ("Ljava/lang/String;"), long ("J"), int
    // ("I") and boolean ("Z"). "Unable to get the field '%s' of the bootstrap agent class" or
    // "Exception when setting field %s in the bootstrap agent class" (severe), the Java exception
    // cleared, and false; true when the field was set.
    static bool setBootstrapAgentStringField(JavaAgent* agent, JNIEnv* env, jclass clazz, const char* field,
                                             const char* value);
    static bool setBootstrapAgentLongField(JavaAgent* agent, JNIEnv* env, jclass clazz, const char* field,
                                           jlong value);
    static bool setBootstrapAgentIntField(JavaAgent* agent, JNIEnv* env, jclass clazz, const char* field,
                                          jint value);
    static bool setBootstrapAgentBooleanField(JavaAgent* agent, JNIEnv* env, jclass clazz, const char* field,
                                              jboolean value);
};

}  // namespace technology::java
