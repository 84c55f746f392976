// What the Apache bootstrap module decides without the server's headers: the release a version
// text names, whether this register-hooks call loads the agent, the server description, and the
// consumer that keeps the newer product's option string for the module's directive.
//
// Threads: Apache reads its configuration on one thread; the environment helpers lock.
#pragma once

#include <cstdint>

#include "launcher/bootstrap/WebserverLoader.h"
#include "util/String.h"

namespace launcher::bootstrap {

// 20, 22 or 24 for the release that a server version text names ("Apache/2.4..." and the known
// vendor texts); 0 when it names none.
int32_t chooseApacheVersion(const char* versionText);

// "Apache <code/10>.<code%10>", followed by "-" and nodeName when not null.
util::String formatApacheServerDescription(int32_t versionCode, const char* nodeName);

// True when this register-hooks call loads the agent. Where the server's parent process only
// starts children that read the configuration (separateParent; the children carry AP_PARENT_PID)
// the parent never loads. Each process loads from its second call on: the first sets
// QV_ISBOOTSTRAPPED to "1" and answers false.
bool checkAndMarkBootstrapped(bool separateParent);

class ApacheOptionsStringConsumer : public OptionsStringConsumer {
public:
    explicit ApacheOptionsStringConsumer(int32_t versionCode) : versionCode_(versionCode) {}
    void consume(const util::String& options, bool debug, util::Log* log) override;
    // formatApacheServerDescription of the version code and QV_APACHE_NODE_NAME.
    util::String getServerDescription() override;

    const util::String& getOptionString() const { return options_; }

private:
    int32_t versionCode_;
    util::String options_;
};

}  // namespace launcher::bootstrap
