// Reads and writes static fields of Java classes through JNI, so that a test can see and steer
// what the Java-side agent classes recorded. A missing class fails the test; a missing field
// throws std::runtime_error (the test fails). For tests only; the calling thread must be attached.
#pragma once

#include <gtest/gtest.h>
#include <jni.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

class JavaStaticFields {
public:
    JavaStaticFields(JNIEnv* env, const char* className) : env_(env) {
        clazz_ = env_->FindClass(className);
        if (clazz_ == nullptr) {
            env_->ExceptionDescribe();
            env_->ExceptionClear();
            ADD_FAILURE() << "no class " << className;
        }
    }
    ~JavaStaticFields() {
        if (clazz_ != nullptr) env_->DeleteLocalRef(clazz_);
    }
    JavaStaticFields(const JavaStaticFields&) = delete;
    JavaStaticFields& operator=(const JavaStaticFields&) = delete;

    int getInt(const char* name) { return env_->GetStaticIntField(clazz_, field(name, "I")); }
    void setInt(const char* name, int value) { env_->SetStaticIntField(clazz_, field(name, "I"), value); }
    void setBoolean(const char* name, bool value) {
        env_->SetStaticBooleanField(clazz_, field(name, "Z"), value ? JNI_TRUE : JNI_FALSE);
    }
    bool getBoolean(const char* name) { return env_->GetStaticBooleanField(clazz_, field(name, "Z")) == JNI_TRUE; }
    void setLong(const char* name, int64_t value) { env_->SetStaticLongField(clazz_, field(name, "J"), value); }
    // Null for a null value.
    void setString(const char* name, const char* value) {
        jstring text = value != nullptr ? env_->NewStringUTF(value) : nullptr;
        env_->SetStaticObjectField(clazz_, field(name, "Ljava/lang/String;"), text);
        if (text != nullptr) env_->DeleteLocalRef(text);
    }
    void setBytes(const char* name, const std::vector<uint8_t>& value) {
        jbyteArray array = env_->NewByteArray(static_cast<jsize>(value.size()));
        env_->SetByteArrayRegion(array, 0, static_cast<jsize>(value.size()), reinterpret_cast<const jbyte*>(value.data()));
        env_->SetStaticObjectField(clazz_, field(name, "[B"), array);
        env_->DeleteLocalRef(array);
    }
    // "<null>" for a null string.
    std::string getString(const char* name) {
        jstring text = static_cast<jstring>(env_->GetStaticObjectField(clazz_, field(name, "Ljava/lang/String;")));
        if (text == nullptr) return "<null>";
        const char* chars = env_->GetStringUTFChars(text, nullptr);
        std::string result(chars);
        env_->ReleaseStringUTFChars(text, chars);
        env_->DeleteLocalRef(text);
        return result;
    }
    // isNull tells a null array from an empty one.
    std::vector<uint8_t> getBytes(const char* name, bool* isNull = nullptr) {
        jbyteArray array = static_cast<jbyteArray>(env_->GetStaticObjectField(clazz_, field(name, "[B")));
        if (isNull != nullptr) *isNull = array == nullptr;
        std::vector<uint8_t> result;
        if (array == nullptr) return result;
        result.resize(static_cast<size_t>(env_->GetArrayLength(array)));
        if (!result.empty()) {
            env_->GetByteArrayRegion(array, 0, static_cast<jsize>(result.size()), reinterpret_cast<jbyte*>(result.data()));
        }
        env_->DeleteLocalRef(array);
        return result;
    }

private:
    jfieldID field(const char* name, const char* signature) {
        jfieldID id = clazz_ != nullptr ? env_->GetStaticFieldID(clazz_, name, signature) : nullptr;
        if (id == nullptr) {
            env_->ExceptionClear();
            throw std::runtime_error(std::string("no static field ") + name + " " + signature);
        }
        return id;
    }

    JNIEnv* env_;
    jclass clazz_ = nullptr;
};

}  // namespace testsupport
