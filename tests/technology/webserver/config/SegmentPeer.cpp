// A web-server process of the tests' own around one shared configuration segment:
//   publish <segment> <heap size> <first server id> <count>  as the master: attaches, then
//       publishes count revisions whose server ids count up from the first; prints
//       "<server id> <result of updated>" per revision.
//   watch <segment> <heap size> <server id> <seconds>  as a sub-agent: checks for updates until
//       its snapshot carries the server id (exit 0, "seen <id> after <n> reads") or the seconds
//       have passed (exit 1).
//   draw <segment> <heap size> <count>  as a sub-agent: prints count lines of a serial number,
//       a shared counter value and a request number.
//   capture <segment> <heap size> <server id> <slave id in hex> <sub-agent id>  as the master:
//       publishes one revision that captures every request with all its headers and parameters,
//       lets untagged requests start transactions, always sends the tagging response header and
//       holds the record of that sub-agent, on the standard clock; prints the result of updated.
//   eum <segment> <heap size> <server id> <slave id in hex> <sub-agent id>  as capture, and
//       with end-user monitoring on for the application "shop" (paths holding "/page/" or
//       "/dated/"): its agent "/qvagent_shop.js" in one script tag, the agent option
//       "monitor=/qvmonitor", the agent file "qvagent632_shop_1" (minified
//       "window.qvAgent='shop';", its debug and gzip forms, the gzip form allowed), the bandwidth
//       test and the debug page on; prints the result of updated and the application's ETag marker.
//   trigger <segment> <heap size>  as the master asking for a metrics cycle: changes the trigger
//       word once; prints its new value.
// The master modes leave the test that started the peer as the master process in the segment:
// the test reads the sub-agents' reports, and the sub-agents send only while a master runs.
#include <apr_general.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "agent/InjectionPattern.h"
#include "agent/JsAgentFeature.h"
#include "agent/SpecificInjectionSettings.h"
#include "technology/webserver/config/ApplicationConfiguration.h"
#include "technology/webserver/config/KivoDebuggingState.h"
#include "technology/webserver/config/KivoSensorConfig.h"
#include "technology/webserver/config/WebserverConfiguration.h"
#include "technology/webserver/config/WebserverConfigurationHost.h"
#include "technology/webserver/foundation/WebserverOptions.h"

namespace {

using technology::ws::config::WebserverConfigurationHost;

void attach(WebserverConfigurationHost& host, const char* path, const char* heapSize) {
    technology::ws::WebserverOptions settings;
    settings.sharedMemoryHeapSize = static_cast<uint32_t>(std::strtoul(heapSize, nullptr, 10));
    host.setSettings(settings);
    host.attach(util::String(path));
}

// The master process id in the segment file (its mapping is shared) becomes the parent's, and a
// child that shares this master's mark of the file keeps it while the parent runs.
void parentReads(const char* path) {
    const int fd = open(path, O_WRONLY);
    if (fd < 0) return;
    const pid_t parent = getppid();
    const pid_t keeper = fork();
    if (keeper == 0) {
        const int null = open("/dev/null", O_RDWR);
        for (int stream = 0; stream < 3 && null >= 0; ++stream) dup2(null, stream);
        // Until the parent ends: its process descriptor turns readable then.
        const int parentHandle = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
        if (parentHandle < 0) _exit(1);
        pollfd wait = {parentHandle, POLLIN, 0};
        while (poll(&wait, 1, -1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    const uint32_t pid = static_cast<uint32_t>(parent);
    if (pwrite(fd, &pid, sizeof pid, WebserverConfigurationHost::OFFSET_MASTER_PID) != sizeof pid) {
        std::fprintf(stderr, "could not write the master process id\n");
    }
    close(fd);
}

int publish(const char* path, const char* heapSize, int32_t first, int32_t count) {
    WebserverConfigurationHost host(nullptr, WebserverConfigurationHost::Role::MASTER);
    attach(host, path, heapSize);
    host.onMasterAttached();
    parentReads(path);
    int rc = 0;
    for (int32_t i = 0; i < count; ++i) {
        host.getConfiguration()->serverId.set(first + i);
        const int32_t result = host.updated();
        std::printf("%d %d\n", first + i, result);
        if (result != 0) rc = 1;
    }
    return rc;
}

constexpr const char* SHOP_AGENT_KEY = "qvagent632_shop_1";
constexpr const char* SHOP_AGENT = "window.qvAgent='shop';";
constexpr const char* SHOP_DEBUG_AGENT = "window.qvAgent='shop debug';";

// text in the gzip format.
util::String gzip(const char* text) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return util::String();
    unsigned char out[1024];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text));
    stream.avail_in = static_cast<uInt>(std::strlen(text));
    stream.next_out = out;
    stream.avail_out = sizeof(out);
    const int result = deflate(&stream, Z_FINISH);
    const uLong size = stream.total_out;
    deflateEnd(&stream);
    return result == Z_STREAM_END ? util::String(reinterpret_cast<const char*>(out), static_cast<int32_t>(size))
                                  : util::String();
}

void addShop(technology::ws::config::WebserverConfiguration& configuration) {
    using technology::ws::config::ApplicationConfiguration;
    configuration.kivoSensorConfig.kivoSensorActive.set(true);
    auto* shop = new ApplicationConfiguration();
    shop->name.set("shop");
    shop->captureUserSide.set(true);
    shop->injectionStrategy.set(ApplicationConfiguration::STRATEGY_SINGLE_TAG);
    shop->agentUri.set("/qvagent_shop.js");
    shop->debugAgentUri.set("/qvagent_shop.js");
    shop->agentOptions.set("monitor=/qvmonitor");
    util::ArrayList<technology::ws::config::StringPatternEx> patterns;
    for (const char* text : {"/page/", "/dated/"}) {
        technology::ws::config::StringPatternEx pattern;
        pattern.pattern = agent::InjectionPattern(text, agent::InjectionPattern::MATCH_CONTAINS, false);
        patterns.add(pattern);
    }
    shop->patterns.set(patterns);
    shop->setAgentUri("auto", agent::SpecificInjectionSettings(), false);
    shop->agentKey.set(SHOP_AGENT_KEY);
    shop->agentVersion.set("6.3.2");
    shop->buildNumber.set("1");
    shop->bandwidthDetection.set(true);
    technology::ws::config::KivoSensorConfig& kivo = configuration.kivoSensorConfig;
    kivo.addApplication(shop);
    kivo.sendAgentCompressed.set(true);
    kivo.jsAgentFeatures.put(agent::JsAgentFeature(SHOP_AGENT_KEY, SHOP_AGENT, SHOP_DEBUG_AGENT, gzip(SHOP_AGENT)));
    technology::ws::KivoDebuggingState debugging;
    debugging.parse("isDebugPageEnabledOnQuorvanelMonitor=true");
    kivo.debuggingState.set(debugging);
}

int capture(const char* path, const char* heapSize, int32_t serverId, const char* slaveId, int32_t subAgentId,
            bool eum) {
    WebserverConfigurationHost host(nullptr, WebserverConfigurationHost::Role::MASTER);
    attach(host, path, heapSize);
    host.onMasterAttached();
    parentReads(path);
    auto configuration = host.getConfiguration();
    if (eum) addShop(*configuration);
    configuration->serverId.set(serverId);
    configuration->clockMode.set(1);  // the standard timer, as the collector sets it
    technology::ws::config::WSSensorConfig& sensor = configuration->wsSensorConfig;
    sensor.captureRequests.set(true);
    sensor.startChainlets.set(true);
    sensor.captureBytes.set(true);
    sensor.alwaysSendResponseHeader.set(true);
    sensor.captureAllRequestHeaders.set(true);
    sensor.captureAllResponseHeaders.set(true);
    sensor.captureAllRequestParameters.set(true);
    technology::ws::config::SubAgentConfiguration& record =
        configuration->findSubAgentEntry(static_cast<int64_t>(std::strtoull(slaveId, nullptr, 16)));
    record.subAgentId = subAgentId;
    const int32_t result = host.updated();
    std::printf("%d\n", result);
    if (eum) {
        std::printf("%s\n", configuration->kivoSensorConfig.findApplication("shop", 0)->agentUriTag.get().c_str());
    }
    return result == 0 ? 0 : 1;
}

int watch(const char* path, const char* heapSize, int32_t serverId, int seconds) {
    WebserverConfigurationHost host(nullptr);
    attach(host, path, heapSize);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int reads = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        int32_t status = -1;
        if (host.checkForUpdate(status)) ++reads;
        if (host.getConfiguration()->serverId.get() == serverId) {
            std::printf("seen %d after %d reads\n", serverId, reads);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::printf("not seen %d (have %d)\n", serverId, host.getConfiguration()->serverId.get());
    return 1;
}

int trigger(const char* path, const char* heapSize) {
    WebserverConfigurationHost host(nullptr);
    attach(host, path, heapSize);
    host.trigger();
    std::printf("%u\n", host.getTriggerCount());
    return 0;
}

int draw(const char* path, const char* heapSize, int32_t count) {
    WebserverConfigurationHost host(nullptr);
    attach(host, path, heapSize);
    auto snapshot = host.getConfiguration();
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t serial = snapshot->nextSerialNumber();
        const int32_t shared = host.nextSharedCounter();
        const uint32_t request = snapshot->nextRequestNumber();
        std::printf("%u %d %u\n", serial, shared, request);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (apr_initialize() != APR_SUCCESS) return 2;
    int rc = 2;
    if (argc == 6 && std::strcmp(argv[1], "publish") == 0) {
        rc = publish(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    } else if (argc == 6 && std::strcmp(argv[1], "watch") == 0) {
        rc = watch(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    } else if (argc == 7 && (std::strcmp(argv[1], "capture") == 0 || std::strcmp(argv[1], "eum") == 0)) {
        rc = capture(argv[2], argv[3], std::atoi(argv[4]), argv[5], std::atoi(argv[6]), argv[1][0] == 'e');
    } else if (argc == 4 && std::strcmp(argv[1], "trigger") == 0) {
        rc = trigger(argv[2], argv[3]);
    } else if (argc == 5 && std::strcmp(argv[1], "draw") == 0) {
        rc = draw(argv[2], argv[3], std::atoi(argv[4]));
    } else {
        std::fprintf(stderr, "usage: %s publish|watch|draw|capture|eum|trigger ...\n", argv[0]);
    }
    std::fflush(stdout);
    apr_terminate();
    return rc;
}
