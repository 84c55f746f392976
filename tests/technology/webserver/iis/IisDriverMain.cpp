// The IIS worker of the tests' own: registers the IIS module in an agent tree <tree> (agent
// directory <tree>/lib, "qvwsagent.ini" in <tree>/conf) under a server version and application
// pool, and serves HTTP on 127.0.0.1 through the module (support/IisDriver.h).
//   front <tree> <server version, hex> <application pool> <port file> <release file> <seconds>
//         [<document root>]
// Exit 0 when released, 1 when the seconds ran out, 2 on a usage error, 3 when registration failed.
#include <apr_general.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/ws/IisDriver.h"
#include "technology/webserver/foundation/WebserverAgentPaths.h"
#include "technology/webserver/iis/IIS7ModuleFactory.h"

int main(int argc, char** argv) {
    if ((argc != 8 && argc != 9) || std::strcmp(argv[1], "front") != 0) {
        std::fprintf(stderr, "usage: %s front <tree> <version> <pool> <port file> <release file> <seconds> [<root>]\n",
                     argv[0]);
        return 2;
    }
    if (apr_initialize() != APR_SUCCESS) return 2;
    technology::ws::setBootstrapAgentPathText((std::string(argv[2]) + "/lib").c_str());
    const std::string pool(argv[4]);
    const std::u16string widePool(pool.begin(), pool.end());
    int rc = 3;
    {
        testsupport::iis::Worker worker(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 16)), widePool.c_str());
        if (worker.registerModule([](uint32_t version, platform::host::iis::ModuleRegistrationInfo* info,
                                     platform::host::iis::GlobalServer* server) {
                return technology::iis::registerModule(version, info, server);
            }) >= 0) {
            testsupport::iis::FrontSettings settings;
            settings.portFile = argv[5];
            settings.releaseFile = argv[6];
            settings.seconds = std::atoi(argv[7]);
            if (argc == 9) settings.documentRoot = argv[8];
            rc = testsupport::iis::serveFront(worker, settings) ? 0 : 1;
        }
    }
    std::fflush(stdout);
    apr_terminate();
    return rc;
}
