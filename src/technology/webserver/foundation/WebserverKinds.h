// The kinds of web-server sub-agents as one table (rows in WebserverKinds.def): what the sub-agent
// core and the master decide by a process's technology code. Shared by both sides like the report
// protocol, so that neither tests a kind by its code.
#pragma once

#include <cstdint>
#include <iterator>

namespace technology::ws {

// Technology codes of the server modules.
enum TechnologyCode : int32_t {
#define QV_WEBSERVER_KIND(suffix, code, ...) TECHNOLOGY_##suffix = code,
#include "technology/webserver/foundation/WebserverKinds.def"
#undef QV_WEBSERVER_KIND
};

enum class WebserverFamily { UNKNOWN, IIS, APACHE, PHP, NGINX, IPLANET, NODEJS };

// Whether the sub-agent core launches the master: always, never, or as the server module asks.
enum class MasterLaunch { NEVER, ALWAYS, CALLER };

// How the master merges a kind's metrics records of one interval.
enum class MetricsRule {
    // Every process counts its own requests and traffic; the master adds them up.
    PROCESS_SUMS,
    // Every process reports the server's running request and traffic totals and its worker
    // counts; the master keeps the largest totals and sends their growth.
    SERVER_TOTALS,
    // Running request and connection totals, connection states, and traffic per record (added up).
    SERVER_TOTALS_AND_CONNECTIONS,
};

struct WebserverKind {
    int32_t code;
    WebserverFamily family;
    const char* version;
    uint32_t serverVersion;
    // The master's "subagent.name" and "agent.techtype" of a sub-agent of this kind.
    const char* masterName;
    const char* typeCode;
    MasterLaunch masterLaunch;
    // Whether the kind takes the (not precompressed) JavaScript agents.
    bool jsAgents;
    MetricsRule metrics;

    constexpr bool reportsServerTotals() const { return metrics != MetricsRule::PROCESS_SUMS; }
    constexpr bool trafficIsTotal() const { return metrics == MetricsRule::SERVER_TOTALS; }
    constexpr bool reportsConnections() const { return metrics == MetricsRule::SERVER_TOTALS_AND_CONNECTIONS; }
};

// clang-format off
inline constexpr WebserverKind WEBSERVER_KINDS[] = {
#define QV_WEBSERVER_KIND(suffix, code, family, version, serverVersion, masterName, typeCode, launch, js, metrics) \
    {code, WebserverFamily::family, version, serverVersion, masterName, typeCode, MasterLaunch::launch, js,       \
     MetricsRule::metrics},
#include "technology/webserver/foundation/WebserverKinds.def"
#undef QV_WEBSERVER_KIND
};
// clang-format on

constexpr bool webserverKindCodesAreUnique() {
    for (const WebserverKind& kind : WEBSERVER_KINDS) {
        if (kind.code <= 0) return false;
        for (const WebserverKind* other = &kind + 1; other != std::end(WEBSERVER_KINDS); ++other) {
            if (other->code == kind.code) return false;
        }
    }
    return true;
}
static_assert(webserverKindCodesAreUnique(), "every kind has its own positive code");

// What a code outside the table gets.
inline constexpr WebserverKind UNKNOWN_WEBSERVER_KIND = {
    0, WebserverFamily::UNKNOWN, "", 0, "<unknown>", "16", MasterLaunch::NEVER, true, MetricsRule::PROCESS_SUMS};

// The row of a code; null outside the table.
constexpr const WebserverKind* findWebserverKind(int32_t code) {
    for (const WebserverKind& kind : WEBSERVER_KINDS) {
        if (kind.code == code) return &kind;
    }
    return nullptr;
}

// The row of a code, UNKNOWN_WEBSERVER_KIND outside the table.
constexpr const WebserverKind& webserverKind(int32_t code) {
    const WebserverKind* kind = findWebserverKind(code);
    return kind != nullptr ? *kind : UNKNOWN_WEBSERVER_KIND;
}

// "IIS", "Apache", "PHP", "nginx", "iPlanet", "Node.js"; "<unknown technology>" for UNKNOWN.
constexpr const char* webserverFamilyName(WebserverFamily family) {
    switch (family) {
        case WebserverFamily::IIS:
            return "IIS";
        case WebserverFamily::APACHE:
            return "Apache";
        case WebserverFamily::PHP:
            return "PHP";
        case WebserverFamily::NGINX:
            return "nginx";
        case WebserverFamily::IPLANET:
            return "iPlanet";
        case WebserverFamily::NODEJS:
            return "Node.js";
        case WebserverFamily::UNKNOWN:
            break;
    }
    return "<unknown technology>";
}

}  // namespace technology::ws
