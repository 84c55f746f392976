/*
 * Ties PushLocalFrame and PopLocalFrame to one C++ scope.
 */
#include "technology/java/AutoJniLocalFrame.h"

#include "technology/java/JniError.h"

namespace technology::java {

AutoJniLocalFrame::AutoJniLocalFrame(JNIEnv* env) : env_(env) {
    if (env_ == nullptr || env_->PushLocalFrame(1) != JNI_OK) {
        // A failed push leaves a Java exception pending; it is cleared so that only the JniError
        // reports it.
        if (env_ != nullptr) env_->ExceptionClear();
        throw JniError("Could not create local frame for JNI references");
    }
}

AutoJniLocalFrame::~AutoJniLocalFrame() { env_->PopLocalFrame(nullptr); }

}  // namespace technology::java
