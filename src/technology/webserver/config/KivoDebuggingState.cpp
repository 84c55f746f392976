/*
 * Keeps two filter lists and a set of flags, and converts them to and from one text of
 * "|"-separated key=value pieces. That text is also the form the attribute puts into a buffer, so
 * whatever toString leaves out comes back from parse as its reset value. matchesFilter consults
 * only the two lists, not the flags.
 */
#include "technology/webserver/config/KivoDebuggingState.h"

namespace technology::ws {

// A key's position is its index in flags_, for parse and toString alike.
const char* const KivoDebuggingState::FLAG_KEYS[FLAG_COUNT] = {
    "isDebugJavaScriptAgent",
    "isDebugJavaScriptAgentConsole",
    "isDebugJavaScriptAgentPostback",
    "isDebugPageEnabledOnQuorvanelMonitor",
    "isDebugJavaAgent",
    "isDebugWebServerAgent",
    "isDebugSendEmptyJavaScriptAgent",
};

namespace {

void appendAll(const util::String& value, util::ArrayList<util::String>& list) {
    util::ArrayList<util::String> parts;
    value.split(',', false, parts);
    for (uint64_t i = 0; i < parts.size(); ++i) list.add(parts.get(i));
}

void appendJoined(util::String& out, const char* key, const util::ArrayList<util::String>& list) {
    if (list.size() == 0) return;
    out.append("|").append(key).append("=");
    for (uint64_t i = 0; i < list.size(); ++i) {
        if (i > 0) out.append(',');
        out.append(list.get(i));
    }
}

}  // namespace

void KivoDebuggingState::reset() {
    clientIpFilter_.clear();
    sessionIdFilter_.clear();
    for (bool& flag : flags_) flag = false;
}

void KivoDebuggingState::parse(const util::String& text) {
    // Without this, the filters would pile up on those of an earlier parse, and flags absent from
    // the text would keep their old state.
    reset();
    util::ArrayList<util::String> pieces;
    text.split('|', false, pieces);
    for (uint64_t i = 0; i < pieces.size(); ++i) {
        util::ArrayList<util::String> parts;
        pieces.get(i).split('=', false, parts);
        // Skips a piece that is not exactly one key and one value, such as "a=b=c" or the empty
        // text before a leading "|".
        if (parts.size() != 2 || parts.get(0).isEmpty() || parts.get(1).isEmpty()) continue;
        const util::String& key = parts.get(0);
        const util::String& value = parts.get(1);
        if (key == "clientIpFilter") {
            appendAll(value, clientIpFilter_);
            continue;
        }
        if (key == "sessionIdFilter") {
            appendAll(value, sessionIdFilter_);
            continue;
        }
        for (int flag = 0; flag < FLAG_COUNT; ++flag) {
            // Only the exact text "true" sets a flag; any other value clears it, so the last of
            // several pieces with one key wins. Repeated filter keys add up instead.
            if (key == FLAG_KEYS[flag]) flags_[flag] = value == "true";
        }
    }
}

util::String KivoDebuggingState::toString() const {
    util::String out;
    appendJoined(out, "clientIpFilter", clientIpFilter_);
    appendJoined(out, "sessionIdFilter", sessionIdFilter_);
    for (int flag = 0; flag < FLAG_COUNT; ++flag) {
        if (flags_[flag]) out.append("|").append(FLAG_KEYS[flag]).append("=true");
    }
    return out;
}

bool KivoDebuggingState::matchesFilter(const util::String& clientIp, const util::String& sessionId) const {
    // With no filter set, every request matches. Otherwise a hit in either list is enough: with
    // only the session filter "a,b", session "b" matches whatever its client address.
    if (clientIpFilter_.size() == 0 && sessionIdFilter_.size() == 0) return true;
    for (uint64_t i = 0; i < clientIpFilter_.size(); ++i) {
        if (clientIpFilter_.get(i) == clientIp) return true;
    }
    for (uint64_t i = 0; i < sessionIdFilter_.size(); ++i) {
        if (sessionIdFilter_.get(i) == sessionId) return true;
    }
    return false;
}

namespace config {

void KivoDebuggingStateAttribute::writeTo(AbstractByteBuffer& buffer) const {
    buffer.putUTF8(value_.toString().c_str(), -1);
}

void KivoDebuggingStateAttribute::readFrom(AbstractByteBuffer& buffer) { value_.parse(buffer.getUTF8()); }

}  // namespace config
}  // namespace technology::ws
