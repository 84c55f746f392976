/*
 * Creates a Java string or borrows its characters, and remembers in the mode which of the two the
 * destructor has to give back.
 */
#include "technology/java/AutoJniString.h"

#include "technology/java/JniUtil.h"

namespace technology::java {

AutoJniString::AutoJniString(JavaAgent* agent, JNIEnv* env, const char* text) : env_(env), mode_(CREATED) {
    if (text != nullptr && env_ != nullptr) string_ = env_->NewStringUTF(text);
    JniUtil::checkJniException(agent, env_, true);
}

AutoJniString::AutoJniString(JavaAgent* agent, JNIEnv* env, jstring string)
    : env_(env), string_(string), mode_(BORROWED) {
    if (string_ != nullptr && env_ != nullptr) characters_ = env_->GetStringUTFChars(string_, nullptr);
    try {
        JniUtil::checkJniException(agent, env_, true);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the characters
        // are released here.
        if (characters_ != nullptr) env_->ReleaseStringUTFChars(string_, characters_);
        throw;
    }
}

AutoJniString::~AutoJniString() {
    if (env_ == nullptr) return;
    // A borrowed Java string belongs to the caller, so its reference is left alone.
    if (mode_ == CREATED && string_ != nullptr) env_->DeleteLocalRef(string_);
    if (mode_ == BORROWED && characters_ != nullptr) env_->ReleaseStringUTFChars(string_, characters_);
}

}  // namespace technology::java
