// The child's argument vector: the executable, then every configuration entry the child is
// given, each rendered as prefix, key and value (one text with the entry's separator, else two).
//
// Threads: the launcher's main thread.
#pragma once

#include <cstdint>
#include <vector>

#include "launcher/apputil/AppConfig.h"
#include "util/String.h"

namespace apps {

class ChildArguments {
public:
    // executable, then in Java mode the virtual-machine arguments ("installplugin" only at the
    // first start, startCount 0), "-jar" with the jar and the Java application's; then the
    // pass-through entries and the child arguments. Ends with a null element; valid until the
    // next call.
    const char* const* build(apputil::AppConfig& config, const util::String& executable, bool javaMode,
                             int32_t startCount);
    // The rendered texts, the executable first (valid after build).
    const std::vector<util::String>& texts() const { return texts_; }

private:
    void append(const apputil::ConfValue& entry);

    std::vector<util::String> texts_;
    std::vector<const char*> vector_;
};

}  // namespace apps
