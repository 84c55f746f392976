/*
 * Turns a sub-agent's init message into named properties in stages, each needing more than the one
 * before. The message alone yields the mainframe identity, a data collector adds the CPU values,
 * and the client found through that collector adds the clock, host and operating system values. A
 * stage whose source is missing logs a warning and is skipped along with the stages nested in it,
 * while the version and name at the end are put regardless. The integer and EBCDIC writers both
 * end in one local put.
 */
#include "technology/zagent/zos/SubAgentProperties.h"

#include <cinttypes>
#include <cstdio>
#include <tuple>

#include "technology/zagent/model/OsrAddressSpace.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "util/Log.h"
#include "util/Properties.h"

namespace zagent::zos {

namespace {

// Passes the byte count explicitly, so the value's length comes from the std::string and not from
// a search for a terminating zero.
void put(util::Properties& properties, const char* key, const std::string& value) {
    properties.put(util::String(key), util::String(value.data(), static_cast<int32_t>(value.size())));
}

std::string ascii(const std::string& ebcdic) { return protocol::osr::StringConv::toAscii(ebcdic); }

}  // namespace

void putIntProperty(util::Properties& properties, const char* key, int32_t value) {
    // The longest value, -2147483648, takes 11 characters and the terminator, so 16 bytes hold
    // every int32_t.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    put(properties, key, text);
}

void putInt64Property(util::Properties& properties, const char* key, int64_t value) {
    // The longest int64_t text has 20 characters with its sign, so 24 bytes suffice. PRId64 keeps
    // the format right where int64_t is long as well as where it is long long.
    char text[24];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    put(properties, key, text);
}

void putEbcdicProperty(util::Properties& properties, const char* key, const std::string& bytes) {
    put(properties, key, ascii(bytes));
}

void buildSubAgentProperties(SubAgentPropertyHost& host, util::Properties& properties, model::AddressSpace& space,
                             const protocol::osr::communication::InitMessage& message, const std::string& hostName,
                             model::OsrAddressSpace* dataCollector) {
    util::Log* log = host.getLog();
    putIntProperty(properties, "mainframe.asid", message.getAsid());
    putEbcdicProperty(properties, "mainframe.smfid", message.getSmfId());
    putEbcdicProperty(properties, "mainframe.snaid", message.getSnaId());
    putEbcdicProperty(properties, "mainframe.subsystem", message.getSubsystem());
    putEbcdicProperty(properties, "mainframe.jobname", message.getJobname());
    putIntProperty(properties, "mainframe.ccsid", message.getCcsid());

    model::OsrAddressSpace* collector = dataCollector;
    if (space.isDataCollector()) {
        // The cast is unchecked: it relies on isDataCollector being true only for an
        // OsrAddressSpace. The CPU values are stored before the code below reads them back, so a
        // registering collector gets its own values from this very message.
        collector = static_cast<model::OsrAddressSpace*>(&space);
        collector->setCpuModel(message.getCpuModel());
        collector->setCpuSerialNumber(message.getCpuSerialNumber());
        collector->setLparName(message.getLparName());
    }
    // Null only when space is not a data collector itself and the caller passed none. There is no
    // early return, so the version and name below are still put.
    if (collector == nullptr) {
        util::Log::logAt(log, util::Log::WARNING,
                         "Failed to locate client for address space:%s. Timings may be inaccurate.",
                         space.toString().c_str());
    } else {
        // Tuples compare major first, then minor, then patch: 6.3.0 and 7.0.0 pass, 6.2.9 and
        // 5.9.9 do not. The version tested is the collector's, not that of the registering space.
        const bool withCpu = std::make_tuple(collector->getMajor(), collector->getMinor(), collector->getPatch()) >=
                             std::make_tuple(uint16_t{6}, uint16_t{3}, uint16_t{0});
        // The three CPU keys are put in either case; a collector below 6.3.0 gets them with an
        // empty text.
        putEbcdicProperty(properties, "mainframe.cpumodel", withCpu ? collector->getCpuModel() : std::string());
        putEbcdicProperty(properties, "mainframe.cpuserialnumber",
                          withCpu ? collector->getCpuSerialNumber() : std::string());
        putEbcdicProperty(properties, "mainframe.lparname", withCpu ? collector->getLparName() : std::string());

        SubAgentClient client;
        // The lookup uses the collector's asid, because the client belongs to the data collector
        // that relays space, not to space itself.
        if (!host.findClient(hostName, collector->getAsid(), client)) {
            util::Log::logAt(log, util::Log::WARNING,
                             "Failed to locate client for address space:%s. Can't properly set os values",
                             space.toString().c_str());
        } else {
            int64_t frequency = client.clockFrequency;
            int64_t tickCount = host.origTickCount(client, frequency);
            const int64_t startTime = host.getStartTime();
            // Only test and playback mode replace a frequency of 0, and they replace both values
            // together: the tick count becomes the start time, which belongs with the agent's own
            // frequency. In normal operation the client's values go in unchanged.
            if ((host.isTestMode() || host.isPlaybackMode()) && frequency == 0) {
                tickCount = startTime;
                frequency = host.getTimeFrequency();
            }
            // Microseconds to milliseconds: 1700000000123456 becomes 1700000000123.
            const int64_t date = host.now() / 1000;
            putInt64Property(properties, "agent.startuptime", startTime);
            putInt64Property(properties, "agent.start.tickcount", tickCount);
            // Carries the same tick count as agent.start.tickcount, so a change to how tickCount
            // is derived moves both keys.
            putInt64Property(properties, "agent.syncOffsetTickcount", tickCount);
            putInt64Property(properties, "agent.start.date", date);
            putInt64Property(properties, "agent.syncClockFrequency", frequency);
            if (host.isDebugFlag("debugPingNative")) {
                util::Log::logAt(log, util::Log::INFO,
                                 "Registering subagent properties PROPERTY_AGENT_STARTUPTIME: %" PRId64
                                 ", PROPERTY_STARTUPTICKCOUNT: %" PRId64 ", PROP_SYNCOFFSETTICKCOUNT: %" PRId64
                                 ", PROPERTY_STARTDATE: %" PRId64,
                                 startTime, tickCount, tickCount, date);
                if (client.hasPingProvider) {
                    util::Log::logAt(log, util::Log::FINE,
                                     "subAgent[asid=%i] is registering with the TolvarAgent. RemoteTimeProvider timing "
                                     "values...PellinTickCount: %" PRIu64 ", TLVTickCount: %" PRIu64,
                                     static_cast<int>(message.getAsid()), client.pellinTickCount,
                                     client.agentTickCount);
                }
            }
            putIntProperty(properties, "mainframe.type", message.getSubsystemType());
            // The host name and address are put as they are, whereas the five platform texts after
            // them go through the EBCDIC conversion.
            put(properties, "agent.host", hostName);
            put(properties, "agent.hostaddress", client.hostAddress);
            putEbcdicProperty(properties, "agent.build.platform", client.buildPlatform);
            putEbcdicProperty(properties, "build.os.name", client.buildOsName);
            putEbcdicProperty(properties, "os.name", client.osName);
            putEbcdicProperty(properties, "os.arch", client.osArch);
            putEbcdicProperty(properties, "os.version", client.osVersion);
            putIntProperty(properties, "runtime.processors", client.processors);
            const bool asIs = host.isPlaybackMode();
            // The converted strings are temporaries that live until this call has ended, so their
            // c_str pointers stay valid just long enough for the log to format them.
            util::Log::logAt(
                log, util::Log::FINE, "Updated subagent properties[host=%s, ip=%s, OsName=%s, osArch=%s, osVersion=%s]",
                hostName.c_str(), client.hostAddress.c_str(), (asIs ? client.osName : ascii(client.osName)).c_str(),
                (asIs ? client.osArch : ascii(client.osArch)).c_str(),
                (asIs ? client.osVersion : ascii(client.osVersion)).c_str());
        }
    }

    char version[32];
    if (space.getMajor() == 4) {
        std::snprintf(version, sizeof version, "5.0.0.%i", host.getBuildNumber());
        put(properties, "agent.version", version);
    } else if (space.getMajor() == 5 && space.getMinor() == 1) {
        std::snprintf(version, sizeof version, "5.5.0.%i", host.getBuildNumber());
        put(properties, "agent.version", version);
    } else {
        put(properties, "agent.version", host.getAgentVersion());
    }
    // Uses the same bytes as mainframe.subsystem, so the two keys hold equal texts.
    putEbcdicProperty(properties, "subagent.name", message.getSubsystem());
}

}  // namespace zagent::zos
