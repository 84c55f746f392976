/*
 * Builds the exception's text once, at construction, so that what() returns a stored string
 * without asking JVMTI again; a null message counts as empty, so an unnamed code 999 then gives "
 * (999)".
 */
#include "technology/java/jvmti/JvmtiError.h"

#include "technology/java/jvmti/JvmtiUtil.h"

namespace technology::java::jvmti {

JvmtiError::JvmtiError(jvmtiEnv* jvmti, jvmtiError code, const char* message)
    : jvmti_(jvmti), code_(static_cast<uint32_t>(code)), text_(format(jvmti, code, message)) {}

std::string JvmtiError::format(jvmtiEnv* jvmti, jvmtiError code, const char* message) {
    std::string text = message != nullptr ? message : "";
    text += " (";
    std::string errorText;
    if (JvmtiUtil::getErrorText(jvmti, code, errorText)) {
        text += errorText;
    } else {
        text += std::to_string(static_cast<int>(code));
    }
    text += ")";
    return text;
}

}  // namespace technology::java::jvmti
