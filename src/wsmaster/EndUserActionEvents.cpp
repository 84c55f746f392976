/*
 * Turns the arguments of an end-user event into the fields of its record. The provider's write
 * settles the tick count and calls the putFields overload that fits the argument type; that
 * overload writes the fields and, when tracing is on, logs them. Masking concerns the log line
 * alone: the buffer gets the values as they came. Another kind needs its own putFields overload
 * and its own instantiation at the end.
 */
#include "wsmaster/EndUserActionEvents.h"

#include <apr.h>

#include <cstring>

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"
#include "util/Log.h"
#include "util/SecretMasking.h"

namespace agent::wsmaster {

using communication::event::EventPayload;

namespace {

// Negative counts are folded to 0 first, so that -5 and 0 mean the same to the shared helper.
int64_t ticksOrNow(BaseAgent* agent, int64_t ticks) { return EventPayload::ticksOrNow(agent, ticks > 0 ? ticks : 0); }

const char* shown(const char* text) { return text != nullptr ? text : ""; }

// For the debug line: parameters (a query, a post body) with secret-named values as "***".
util::String maskedParameters(const char* bytes, int32_t length) {
    // The bytes come with a length and may lack a terminator, so they are copied into a String
    // before the masking reads them as a C string.
    return bytes != nullptr && length > 0 ? util::maskQuerySecrets(util::String(bytes, length).c_str()) : util::String();
}

util::String maskedParameters(const char* text) {
    return maskedParameters(text, text != nullptr ? static_cast<int32_t>(std::strlen(text)) : 0);
}

// An address with its secrets (user-info, path parameters, query) as "***".
util::String maskedAddress(const char* address) { return util::maskQuerySecrets(address); }

// A cookie's value never reaches the log: "***" when there is one.
const char* maskedCookie(const char* value) { return value != nullptr && *value != '\0' ? "***" : ""; }

// The kind's fields, then with debugEventsNative its trace line; ticks: the arguments' tick count or
// the master's current one.
void putFields(BaseAgent* agent, communication::EventBuffer& buffer, const EndUserActionArguments& a, int64_t ticks) {
    constexpr int32_t MAX_TEXT = EndUserActionEventProvider::MAX_TEXT;
    // The order of these calls is the layout of the record: the reader has no field names to go
    // by, so a field moved here shifts everything after it.
    buffer.putASCIILenient(a.query, MAX_TEXT);
    buffer.putASCIILenient(a.sessionCookie, MAX_TEXT);
    buffer.putASCIILenient(a.userAgent, MAX_TEXT);
    buffer.putASCIILenient(a.remoteAddress, MAX_TEXT);
    buffer.putUTF8(a.applicationName, MAX_TEXT);
    buffer.putASCIILenient(a.referer, MAX_TEXT);
    buffer.putInt(a.latency);
    buffer.putLong(ticks);
    EventPayload::putSizedRaw(buffer, a.postBody, a.postBodyLength);
    // Without tracing the log is null and none of the masked copies below are made.
    if (util::Log* log = EventPayload::eventTraceLog(agent)) {
        // Masking can change the length, so the line prints the body with the masked copy's own
        // length and not with postBodyLength.
        const util::String body = maskedParameters(a.postBody, a.postBodyLength);
        log->log(util::Log::DEBUG,
                 "add EndUserAction event: subAgentId = 0x%08x, query = \"%s\", postBody = \"%.*s\", sessionCookie = "
                 "\"%s\", userAgent = \"%s\", remoteIp = \"%s\", applicationName = \"%s\", referer = \"%s\", latency = "
                 "%d, tickCount = %" APR_INT64_T_FMT "",
                 static_cast<unsigned>(a.subAgentId), maskedParameters(a.query).c_str(), body.length(), body.c_str(),
                 maskedCookie(a.sessionCookie), shown(a.userAgent), shown(a.remoteAddress), shown(a.applicationName),
                 maskedAddress(a.referer).c_str(), static_cast<int>(a.latency), static_cast<apr_int64_t>(ticks));
    }
}

void putFields(BaseAgent* agent, communication::EventBuffer& buffer, const EndUserMobileActionArguments& a,
               int64_t ticks) {
    constexpr int32_t MAX_TEXT = EndUserMobileActionEventProvider::MAX_TEXT;
    buffer.putASCIILenient(a.url, MAX_TEXT);
    buffer.putASCIILenient(a.query, MAX_TEXT);
    buffer.putASCIILenient(a.applicationName, MAX_TEXT);
    buffer.putASCIILenient(a.remoteAddress, MAX_TEXT);
    buffer.putLong(ticks);
    buffer.putInt(a.crashReportState);
    // The state goes out before this test because it tells the reader whether a length and bytes
    // follow; for 0 or less the record ends at the state.
    if (a.crashReportState > 0) EventPayload::putSizedRaw(buffer, a.crashReport, a.crashReportLength);
    if (util::Log* log = EventPayload::eventTraceLog(agent)) {
        log->log(util::Log::DEBUG,
                 "add EndUserMobileAction event: subAgentId = 0x%08x, url = \"%s\", query = \"%s\", applicationName = "
                 "\"%s\", remoteIp = \"%s\",  crashReportState = %d, tickCount = %" APR_INT64_T_FMT "",
                 static_cast<unsigned>(a.subAgentId), maskedAddress(a.url).c_str(), maskedParameters(a.query).c_str(),
                 shown(a.applicationName), shown(a.remoteAddress), static_cast<int>(a.crashReportState),
                 static_cast<apr_int64_t>(ticks));
    }
}

}  // namespace

template <typename KindArguments, int32_t EVENT_TYPE>
bool EndUserEventProvider<KindArguments, EVENT_TYPE>::write(communication::EventBuffer& buffer,
                                                             const communication::event::EventArguments& arguments) {
    // Has to come before the cast, which is unchecked: arguments of another kind would be read
    // through the wrong type. Nothing has been written when it returns false.
    if (!accepts(arguments)) return false;
    const auto& a = static_cast<const Arguments&>(arguments);
    putFields(agent_, buffer, a, ticksOrNow(agent_, a.tickCount));
    return true;
}

// These match the extern template declarations of the header, which keep users from instantiating
// write themselves; without them the link would fail.
template class EndUserEventProvider<EndUserActionArguments, communication::event::EVENT_END_USER_ACTION>;
template class EndUserEventProvider<EndUserMobileActionArguments,
                                    communication::event::EVENT_END_USER_MOBILE_ACTION>;

}  // namespace agent::wsmaster
