#include "agent/wsmaster/EndUserActionEvents.h"

#include <apr.h>

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"
#include "util/Log.h"

namespace agent::wsmaster {

using communication::event::EventPayload;

namespace {

int64_t ticksOrNow(BaseAgent* agent, int64_t ticks) { return EventPayload::ticksOrNow(agent, ticks > 0 ? ticks : 0); }

const char* shown(const char* text) { return text != nullptr ? text : ""; }

int32_t shownLength(const char* bytes, int32_t length) { return bytes != nullptr && length > 0 ? length : 0; }

}  // namespace

bool EndUserActionEventProvider::write(communication::EventBuffer& buffer,
                                       const communication::event::EventArguments& arguments) {
    if (!accepts(arguments)) return false;
    const auto& a = static_cast<const Arguments&>(arguments);
    const int64_t ticks = ticksOrNow(agent_, a.tickCount);
    buffer.putASCIILenient(a.query, MAX_TEXT);
    buffer.putASCIILenient(a.sessionCookie, MAX_TEXT);
    buffer.putASCIILenient(a.userAgent, MAX_TEXT);
    buffer.putASCIILenient(a.remoteAddress, MAX_TEXT);
    buffer.putUTF8(a.applicationName, MAX_TEXT);
    buffer.putASCIILenient(a.referer, MAX_TEXT);
    buffer.putInt(a.latency);
    buffer.putLong(ticks);
    EventPayload::putSizedRaw(buffer, a.postBody, a.postBodyLength);
    if (util::Log* log = EventPayload::eventTraceLog(agent_)) {
        log->log(util::Log::DEBUG,
                 "add EndUserAction event: subAgentId = 0x%08x, query = \"%s\", postBody = \"%.*s\", sessionCookie = "
                 "\"%s\", userAgent = \"%s\", remoteIp = \"%s\", applicationName = \"%s\", referer = \"%s\", latency = "
                 "%d, tickCount = %" APR_INT64_T_FMT "",
                 static_cast<unsigned>(a.subAgentId), shown(a.query), shownLength(a.postBody, a.postBodyLength),
                 shown(a.postBody), shown(a.sessionCookie), shown(a.userAgent), shown(a.remoteAddress),
                 shown(a.applicationName), shown(a.referer), static_cast<int>(a.latency),
                 static_cast<apr_int64_t>(ticks));
    }
    return true;
}

bool EndUserMobileActionEventProvider::write(communication::EventBuffer& buffer,
                                             const communication::event::EventArguments& arguments) {
    if (!accepts(arguments)) return false;
    const auto& a = static_cast<const Arguments&>(arguments);
    const int64_t ticks = ticksOrNow(agent_, a.tickCount);
    buffer.putASCIILenient(a.url, MAX_TEXT);
    buffer.putASCIILenient(a.query, MAX_TEXT);
    buffer.putASCIILenient(a.applicationName, MAX_TEXT);
    buffer.putASCIILenient(a.remoteAddress, MAX_TEXT);
    buffer.putLong(ticks);
    buffer.putInt(a.crashReportState);
    if (a.crashReportState > 0) EventPayload::putSizedRaw(buffer, a.crashReport, a.crashReportLength);
    if (util::Log* log = EventPayload::eventTraceLog(agent_)) {
        log->log(util::Log::DEBUG,
                 "add EndUserMobileAction event: subAgentId = 0x%08x, url = \"%s\", query = \"%s\", applicationName = "
                 "\"%s\", remoteIp = \"%s\",  crashReportState = %d, tickCount = %" APR_INT64_T_FMT "",
                 static_cast<unsigned>(a.subAgentId), shown(a.url), shown(a.query), shown(a.applicationName),
                 shown(a.remoteAddress), static_cast<int>(a.crashReportState), static_cast<apr_int64_t>(ticks));
    }
    return true;
}

}  // namespace agent::wsmaster
