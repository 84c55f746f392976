#include "launcher/apps/ChildArguments.h"

#include "launcher/apps/LauncherApp.h"

namespace apps {

using apputil::ConfValue;

void ChildArguments::append(const ConfValue& entry) {
    util::String text;
    if (entry.getPrefix() != 0) text.append(entry.getPrefix());
    text.append(entry.getKey());
    if (!entry.getValue().isEmpty()) {
        if (entry.getSeparator() != 0) {
            text.append(entry.getSeparator()).append(entry.getValue());
            texts_.push_back(text);
        } else {
            texts_.push_back(text);
            texts_.push_back(entry.getValue());
        }
    } else {
        texts_.push_back(text);
    }
}

const char* const* ChildArguments::build(apputil::AppConfig& config, const util::String& executable, bool javaMode,
                                         int32_t startCount) {
    texts_.clear();
    vector_.clear();
    texts_.push_back(executable);
    if (javaMode) {
        for (ConfValue* e = config.firstInSection(ConfValue::VM_ARGUMENTS); e != nullptr;
             e = config.nextInSection(ConfValue::VM_ARGUMENTS)) {
            if (e->getKey().equals("installplugin") && startCount > 0) continue;
            append(*e);
        }
        ConfValue* jar = config.find("jar");
        if (jar != nullptr) {
            texts_.push_back(util::String("-jar"));
            texts_.push_back(jar->getValue());
        }
        for (ConfValue* e = config.firstInSection(ConfValue::JAVA_APPLICATION); e != nullptr;
             e = config.nextInSection(ConfValue::JAVA_APPLICATION)) {
            if (!e->getKey().equals("jar")) append(*e);
        }
    }
    for (int32_t type : {LauncherApp::PASS_THROUGH, LauncherApp::CHILD_ARGUMENT}) {
        for (ConfValue* e = config.firstInSection(type); e != nullptr; e = config.nextInSection(type)) append(*e);
    }
    for (const util::String& text : texts_) vector_.push_back(text.c_str());
    vector_.push_back(nullptr);
    return vector_.data();
}

}  // namespace apps
