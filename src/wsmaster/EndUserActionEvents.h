// The end-user action events of the master, one per beacon a sub-agent reports.
//
// EndUserAction (63): query, session cookie, user agent, remote address as lenient ASCII texts
// (tag 367, at most 32767 bytes, each byte of 0x80 or more as '?', null length -1); application
// name as UTF-8 (at most 32767 characters); referer as lenient ASCII; i32 latency; i64 tick count;
// i32 post body length and its bytes.
//
// EndUserMobileAction (74): URL, query, application name, remote address as lenient ASCII texts;
// i64 tick count; i32 crash-report state; only for a state above 0, i32 crash report length and
// its bytes.
//
// In both a tick count of 0 or less is the master's current tick. With debugEventsNative the
// written values are logged at debug.
#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"

namespace agent {
class BaseAgent;
}

namespace agent::wsmaster {

struct EndUserActionArguments : communication::event::EventArguments {
    EndUserActionArguments() : EventArguments(communication::event::EVENT_END_USER_ACTION) {}
    const char* query = nullptr;
    const char* postBody = nullptr;
    int32_t postBodyLength = 0;
    const char* sessionCookie = nullptr;
    const char* userAgent = nullptr;
    const char* remoteAddress = nullptr;
    const char* referer = nullptr;
    const char* applicationName = nullptr;
    int64_t tickCount = 0;
    int32_t latency = 0;
};

struct EndUserMobileActionArguments : communication::event::EventArguments {
    EndUserMobileActionArguments() : EventArguments(communication::event::EVENT_END_USER_MOBILE_ACTION) {}
    const char* url = nullptr;
    const char* query = nullptr;
    const char* applicationName = nullptr;
    const char* remoteAddress = nullptr;
    int32_t crashReportState = 0;
    const char* crashReport = nullptr;
    int32_t crashReportLength = 0;
    int64_t tickCount = 0;
};

// One provider per kind: its arguments and event type.
template <typename KindArguments, int32_t EVENT_TYPE>
class EndUserEventProvider : public communication::event::EventProvider {
public:
    using Arguments = KindArguments;
    static constexpr int32_t MAX_TEXT = 32767;

    // agent (time provider, debug flags, log) is not owned and may be null.
    explicit EndUserEventProvider(BaseAgent* agent) : agent_(agent) {}
    bool write(communication::EventBuffer& buffer, const communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return EVENT_TYPE; }

private:
    BaseAgent* agent_;
};

using EndUserActionEventProvider =
    EndUserEventProvider<EndUserActionArguments, communication::event::EVENT_END_USER_ACTION>;
using EndUserMobileActionEventProvider =
    EndUserEventProvider<EndUserMobileActionArguments, communication::event::EVENT_END_USER_MOBILE_ACTION>;
extern template class EndUserEventProvider<EndUserActionArguments, communication::event::EVENT_END_USER_ACTION>;
extern template class EndUserEventProvider<EndUserMobileActionArguments,
                                           communication::event::EVENT_END_USER_MOBILE_ACTION>;

}  // namespace agent::wsmaster
