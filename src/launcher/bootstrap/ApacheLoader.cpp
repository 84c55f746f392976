/*
 * Maps a server version text to a two-digit code, turns such a code back into a readable
 * description, and uses two environment variables to decide on which register-hooks call a process
 * loads the agent.
 */
#include "launcher/bootstrap/ApacheLoader.h"

#include <cstring>

namespace launcher::bootstrap {

int32_t chooseApacheVersion(const char* versionText) {
    if (versionText == nullptr) return 0;
    struct Naming {
        const char* text;
        int32_t code;
    };
    // The first entry found anywhere in the text wins, so vendor servers share the codes of the
    // Apache releases: "Apache/2.4.1 (Unix)" gives 24 and "IBM_HTTP_Server/7.0" gives 22.
    static constexpr Naming NAMINGS[] = {
        {"Apache/2.0", 20},
        {"Apache/2.2", 22},
        {"Apache/2.4", 24},
        {"IBM_HTTP_Server/7", 22},
        {"Oracle-Application-Server-11", 22},
        {"Oracle-Application-Server-10", 20},
        {"IBM_HTTP_Server/6", 20},
    };
    for (const Naming& naming : NAMINGS) {
        if (std::strstr(versionText, naming.text) != nullptr) return naming.code;
    }
    return 0;
}

util::String formatApacheServerDescription(int32_t versionCode, const char* nodeName) {
    util::String text;
    text.format("Apache %d.%d", static_cast<int>(versionCode / 10), static_cast<int>(versionCode % 10));
    if (nodeName != nullptr) text.append("-").append(nodeName);
    return text;
}

bool checkAndMarkBootstrapped(bool separateParent) {
    util::String value;
    // Returns before the mark is set, so a child that inherits this environment still has its own
    // first call.
    if (separateParent && !getEnvironmentValue("AP_PARENT_PID", value)) return false;
    if (getEnvironmentValue("QV_ISBOOTSTRAPPED", value)) return true;
    setEnvironmentValue("QV_ISBOOTSTRAPPED", "1");
    return false;
}

void ApacheOptionsStringConsumer::consume(const util::String& options, bool, util::Log*) { options_ = options; }

util::String ApacheOptionsStringConsumer::getServerDescription() {
    util::String nodeName;
    bool named = getEnvironmentValue("QV_APACHE_NODE_NAME", nodeName);
    return formatApacheServerDescription(versionCode_, named ? nodeName.c_str() : nullptr);
}

}  // namespace launcher::bootstrap
