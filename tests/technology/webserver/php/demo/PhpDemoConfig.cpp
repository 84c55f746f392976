// qvphpdemoconfig: prints, as hex, the PHP configuration that scripts/demo and scripts/bench-php
// have their collector stand-in send (command 108): PHP capture with the PDO and web-request
// sensors on, and each internal function named on the command line captured with its arguments
// and its return value.
//   qvphpdemoconfig [internal-function]...
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/communication/ByteBuffer.h"
#include "technology/webserver/php/PhpSettings.h"
#include "technology/webserver/php/config/PhpConfig.h"

namespace {

namespace config = technology::php::config;

constexpr int32_t MATCH_EXACT = 1;
// Argument number 0: every argument.
constexpr int32_t EVERY_ARGUMENT = 0;

bool setFlag(config::PhpConfig& php, const char* name) {
    for (int i = 0; i < technology::php::SETTING_COUNT; ++i) {
        const technology::php::PhpSettingRow& row = technology::php::SETTINGS[i];
        if (row.flagMember != nullptr && std::strcmp(row.name, name) == 0) {
            (php.*row.flagMember).set(true);
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    config::PhpConfig php;
    for (const char* name : {"phpCapture", "pdoSensors", "webRequestSensors", "captureIncludes"}) {
        if (!setFlag(php, name)) {
            std::fprintf(stderr, "qvphpdemoconfig: no setting %s\n", name);
            return 1;
        }
    }
    util::ArrayList<config::InternalFunction> functions;
    for (int i = 1; i < argc; ++i) {
        config::InternalFunction f;
        f.name = argv[i];
        f.value = MATCH_EXACT;
        f.flag = true;
        f.ids.add(EVERY_ARGUMENT);
        functions.add(f);
    }
    php.internalFunctions.set(functions);
    agent::communication::ByteBuffer buffer(65536);
    php.writeTo(buffer);
    for (uint32_t i = 0; i < buffer.position(); ++i) std::printf("%02x", buffer.array()[i]);
    std::printf("\n");
    return 0;
}
