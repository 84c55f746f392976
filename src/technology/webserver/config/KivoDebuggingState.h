// The end-user-monitoring debugging switches the collector sends as one text: which debug
// variants of the JavaScript agent to deliver, whether the debug page is served, and for which
// clients (addresses or session ids) they apply.
//
// Threads: parsed by the one thread that reads a configuration; afterwards only read.
#pragma once

#include "technology/webserver/config/Attribute.h"
#include "util/ArrayList.h"
#include "util/String.h"

namespace technology::ws {

class KivoDebuggingState final {
public:
    KivoDebuggingState() = default;

    // Empties both filters and clears every flag.
    virtual void reset();
    // Replaces the whole state by the pieces "<key>=<value>" of text, separated by "|". Pieces
    // that are not exactly two non-empty parts, and unknown keys, are ignored. A flag is set only
    // by the value "true"; a filter key adds its ","-separated values.
    virtual void parse(const util::String& text);
    // "|clientIpFilter=a,b" and "|sessionIdFilter=..." when not empty, then "|<key>=true" for
    // each set flag; parse gives the same state back.
    virtual util::String toString() const;
    virtual bool isDebugJavaScriptAgent() const { return flags_[DEBUG_JS_AGENT]; }
    virtual bool isDebugJavaScriptAgentConsole() const { return flags_[DEBUG_JS_AGENT_CONSOLE]; }
    virtual bool isDebugJavaScriptAgentPostback() const { return flags_[DEBUG_JS_AGENT_POSTBACK]; }
    virtual bool isDebugPageEnabledOnMonitor() const { return flags_[DEBUG_PAGE_ON_MONITOR]; }
    virtual bool isDebugJavaAgent() const { return flags_[DEBUG_JAVA_AGENT]; }
    virtual bool isDebugWebServerAgent() const { return flags_[DEBUG_WEB_SERVER_AGENT]; }
    virtual bool isDebugSendEmptyJavaScriptAgent() const { return flags_[DEBUG_SEND_EMPTY_JS_AGENT]; }
    // True when both filters are empty, the address is in the address filter or the session id
    // in the session filter.
    virtual bool matchesFilter(const util::String& clientIp, const util::String& sessionId) const;

    const util::ArrayList<util::String>& getClientIpFilter() const { return clientIpFilter_; }
    const util::ArrayList<util::String>& getSessionIdFilter() const { return sessionIdFilter_; }

private:
    enum Flag {
        DEBUG_JS_AGENT,
        DEBUG_JS_AGENT_CONSOLE,
        DEBUG_JS_AGENT_POSTBACK,
        DEBUG_PAGE_ON_MONITOR,
        DEBUG_JAVA_AGENT,
        DEBUG_WEB_SERVER_AGENT,
        DEBUG_SEND_EMPTY_JS_AGENT,
        FLAG_COUNT
    };
    static const char* const FLAG_KEYS[FLAG_COUNT];

    util::ArrayList<util::String> clientIpFilter_;
    util::ArrayList<util::String> sessionIdFilter_;
    bool flags_[FLAG_COUNT] = {};
};

namespace config {

// The state as one tagged UTF-8 text (its text form), without a count.
class KivoDebuggingStateAttribute : public Attribute<KivoDebuggingState> {
public:
    void writeTo(AbstractByteBuffer& buffer) const override;
    void readFrom(AbstractByteBuffer& buffer) override;
};

}  // namespace config
}  // namespace technology::ws
