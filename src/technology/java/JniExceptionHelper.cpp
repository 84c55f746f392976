/*
 * Turns a Java throwable into text and wraps that text in a C++ exception. The JniException
 * constructor clears the pending exception, counts memory exhaustion, then uses a helper to read
 * the throwable's own text, its stack elements and its causes. Method ids come from the JNI cache,
 * and each Java call is followed by a check that clears what it raised, since most JNI functions
 * must not run with an exception pending.
 */
#include "technology/java/JniExceptionHelper.h"

#include "technology/java/JavaAgent.h"
#include "technology/java/JniCache.h"

namespace technology::java {

namespace {

JniCache& cacheOf(JavaAgent* agent) {
    // A function-local static is built on the first call, and the language makes that safe when
    // several threads arrive together.
    static JniCache processCache;
    return agent != nullptr ? agent->getJniCache() : processCache;
}

void countOutOfMemory(JavaAgent* agent, JNIEnv* env, jthrowable throwable) {
    jclass outOfMemory = env->FindClass("java/lang/OutOfMemoryError");
    if (outOfMemory == nullptr || env->ExceptionCheck()) {
        env->ExceptionClear();
        if (agent != nullptr) agent->incrementOutOfMemoryCount();
        return;
    }
    if (env->IsInstanceOf(throwable, outOfMemory) && agent != nullptr) agent->incrementOutOfMemoryCount();
    env->DeleteLocalRef(outOfMemory);
}

}  // namespace

JniExceptionHelper::JniExceptionHelper(JavaAgent* agent, JNIEnv* env) : env_(env), cache_(&cacheOf(agent)) {}

bool JniExceptionHelper::cleared() {
    if (!env_->ExceptionCheck()) return false;
    env_->ExceptionClear();
    return true;
}

bool JniExceptionHelper::getStringText(jstring string, util::String& text) {
    if (string == nullptr) return false;
    const char* chars = env_->GetStringUTFChars(string, nullptr);
    // Null characters come with a pending OutOfMemoryError in Java, but the null test
    // short-circuits, so cleared runs just for non-null characters.
    if (chars == nullptr || cleared()) return false;
    text = util::String(chars);
    env_->ReleaseStringUTFChars(string, chars);
    return true;
}

bool JniExceptionHelper::getThrowableText(jthrowable throwable, util::String& text) {
    jmethodID toString = cache_->getThrowableToString(env_);
    if (throwable == nullptr || toString == nullptr) return false;
    jstring string = static_cast<jstring>(env_->CallObjectMethod(throwable, toString));
    if (cleared() || string == nullptr) return false;
    bool ok = getStringText(string, text);
    env_->DeleteLocalRef(string);
    return ok;
}

bool JniExceptionHelper::getStackTexts(jthrowable throwable, std::vector<util::String>& texts) {
    jmethodID getStackTrace = cache_->getThrowableGetStackTrace(env_);
    jmethodID elementToString = cache_->getStackTraceElementToString(env_);
    if (throwable == nullptr || getStackTrace == nullptr) return false;
    jobjectArray elements = static_cast<jobjectArray>(env_->CallObjectMethod(throwable, getStackTrace));
    if (cleared() || elements == nullptr) return false;
    jsize count = env_->GetArrayLength(elements);
    texts.reserve(texts.size() + static_cast<size_t>(count > 0 ? count : 0));
    for (jsize i = 0; i < count; ++i) {
        util::String text;
        jobject element = env_->GetObjectArrayElement(elements, i);
        // The order matters: cleared must run even for a null element, because the failed array
        // access may have left an exception pending.
        if (!cleared() && element != nullptr && elementToString != nullptr) {
            jstring string = static_cast<jstring>(env_->CallObjectMethod(element, elementToString));
            if (!cleared() && string != nullptr) {
                getStringText(string, text);
                env_->DeleteLocalRef(string);
            }
        }
        // References are released inside the loop, as a deep stack would otherwise pile up one or
        // two local references per frame.
        if (element != nullptr) env_->DeleteLocalRef(element);
        // An empty text is added too, so the list keeps one entry per frame and the caller can
        // print "unknown" in its place.
        texts.push_back(text);
    }
    env_->DeleteLocalRef(elements);
    return true;
}

jthrowable JniExceptionHelper::getCause(jthrowable throwable) {
    jmethodID getCause = cache_->getThrowableGetCause(env_);
    if (throwable == nullptr || getCause == nullptr) return nullptr;
    jthrowable cause = static_cast<jthrowable>(env_->CallObjectMethod(throwable, getCause));
    if (cleared()) return nullptr;
    return cause;
}

JniExceptionHelper::JniException::JniException(JavaAgent* agent, JNIEnv* env, jthrowable throwable,
                                               bool withStackText) {
    if (env == nullptr) {
        text_ = "Unknown exception occurred.";
        return;
    }
    // Clearing comes before the class lookup and the calls on throwable, which are not allowed
    // while an exception is pending.
    env->ExceptionClear();
    if (throwable == nullptr) {
        text_ = "Unknown exception occurred.";
        return;
    }
    countOutOfMemory(agent, env, throwable);

    JniExceptionHelper helper(agent, env);
    util::String text("Exception ");
    util::String part;
    if (helper.getThrowableText(throwable, part)) text.append(part);
    if (withStackText) {
        // The first entry is the caller's reference and the others are owned here, which is why
        // the release loop at the end starts at index 1.
        std::vector<jthrowable> seen{throwable};
        jthrowable current = throwable;
        for (int32_t depth = 0;; ++depth) {
            std::vector<util::String> elements;
            helper.getStackTexts(current, elements);
            for (const util::String& element : elements) {
                text.append("\n\tat ").append(element.isEmpty() ? util::String("unknown") : element);
            }
            // Depth 0 is the first throwable, so the walk stops after the elements of cause 64,
            // with at most 65 throwables in the text.
            if (depth >= MAX_CAUSE_DEPTH) break;
            jthrowable cause = helper.getCause(current);
            if (cause == nullptr) break;
            bool again = false;
            // Two local references to one object may differ as pointers, so IsSameObject has to
            // compare them.
            for (jthrowable earlier : seen) again = again || env->IsSameObject(earlier, cause);
            if (again) {
                env->DeleteLocalRef(cause);
                break;
            }
            seen.push_back(cause);
            current = cause;
            // getThrowableText leaves its output alone on failure; without this reset the previous
            // throwable's text could appear again under the new cause.
            part = util::String();
            text.append("\nCaused by ");
            if (helper.getThrowableText(current, part)) text.append(part);
        }
        for (size_t i = 1; i < seen.size(); ++i) env->DeleteLocalRef(seen[i]);
    }
    text_ = text;
}

JniExceptionHelper::JniException::~JniException() = default;

}  // namespace technology::java
