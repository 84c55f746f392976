// The launcher's Java start path: the virtual machine's version through the properties jar
// (qvproperties.jar), the OSGi launcher jar, the configuration area, the listen options, the
// virtual-machine arguments and the heap limit.
//
// Threads: the launcher's main thread.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace apps {

class LauncherApp;

class JavaStart {
public:
    explicit JavaStart(LauncherApp& app) : app_(app) {}

    // The major version of a java.version text: the first number above 1, else the second
    // (1.8.0_181 gives 8, 11.0.2 gives 11); 0 when neither parses.
    static int32_t javaMajorVersion(const util::String& version);
    // Keys that are arguments of the Java virtual machine: D..., X..., ea..., agentlib...,
    // agentpath..., -add-opens, -add-modules.
    static bool isJavaVmOption(const util::String& key);

    // The properties of vm (java.version and the rest) as settings; a probe that cannot run is
    // logged and leaves the version unknown. Never fails.
    bool detectJavaVersion(const util::String& vm);
    // The jar to start: -startup, the ini's jar, else the newest OSGi launcher jar in plugins.
    bool selectStartupJar();
    bool setupOsgiConfiguration();
    bool applyListenOptions();
    bool applyJavaVmArguments();
    // -Xmx no larger than maxXmx (default 14G), -Xms no larger than -Xmx.
    bool limitHeap();

    int32_t majorVersion() const { return javaMajorVersion_; }
    bool is64Bit() const { return java64Bit_; }

private:
    bool findStartupJar(const util::String& directory, const char* prefix, util::String& path);

    LauncherApp& app_;
    int32_t javaMajorVersion_ = 0;
    bool java64Bit_ = false;
};

}  // namespace apps
