/*
 * Turns the header text a request arrives with into the tag's fields, and those fields back into
 * text for the next tier and for the response. parse clears the tag and takes one of three
 * branches by prefix, after which at most one of the four kind flags is set. update settles the
 * flags of a tag that is to be passed on, so it belongs between parse and format, which sends the
 * flags as they stand plus bit 1. The kind also decides which ids go out: for a foreign tag,
 * format uses the caller's server and origin ids.
 */
#include "technology/webserver/WsaTag.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "technology/webserver/foundation/QuoteForLog.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/report/ReportKeys.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "util/Log.h"

namespace technology::ws {

namespace {

constexpr int32_t TAG_NUMBERS = 8;

// Reads "%d" at text[position] as scanf does (leading white space, an optional sign, digits);
// values beyond 32 bits are clamped. False when no digit follows.
bool readNumber(const char* text, int32_t& position, int32_t& value) {
    // Works on a copy, so the caller's position is unchanged when no digit is found.
    int32_t p = position;
    while (std::isspace(static_cast<unsigned char>(text[p])) != 0) ++p;
    bool negative = false;
    if (text[p] == '+' || text[p] == '-') {
        negative = text[p] == '-';
        ++p;
    }
    if (std::isdigit(static_cast<unsigned char>(text[p])) == 0) return false;
    int64_t magnitude = 0;
    // 2147483648, one more than the largest int32_t, because the smallest int32_t has that
    // magnitude.
    const int64_t limit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
    while (std::isdigit(static_cast<unsigned char>(text[p])) != 0) {
        // Growth stops once the limit is reached, so the 64-bit value cannot overflow however many
        // digits follow: 99999999999 stops growing at 9999999999 and ends as 2147483647.
        if (magnitude < limit) magnitude = magnitude * 10 + (text[p] - '0');
        ++p;
    }
    if (magnitude > limit) magnitude = limit;
    int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue > std::numeric_limits<int32_t>::max()) signedValue = std::numeric_limits<int32_t>::max();
    value = static_cast<int32_t>(signedValue);
    position = p;
    return true;
}

// The numbers of "FW%d;%d;%d;%d;%d;%d;%d;%d" after the prefix; returns how many were read.
int32_t readTagNumbers(const char* text, int32_t numbers[TAG_NUMBERS]) {
    int32_t position = 2;
    int32_t count = 0;
    // Text behind the eighth number, such as ";true", is not looked at here. Numbers that are not
    // reached keep the caller's initial values.
    while (count < TAG_NUMBERS) {
        if (count > 0) {
            if (text[position] != ';') break;
            ++position;
        }
        if (!readNumber(text, position, numbers[count])) break;
        ++count;
    }
    return count;
}

}  // namespace

void WsaTag::reset() { *this = WsaTag(); }

int32_t WsaTag::getOriginAgentId(int32_t ownAgentId) const {
    if (foreign_) return ownAgentId;
    // Agent id 0 means that the tag carries no origin; for the tag id below, a negative value
    // means it.
    return originAgentId_ != 0 && !async_ ? originAgentId_ : ownAgentId;
}

int32_t WsaTag::getOriginTagId(int32_t ownTagId) const {
    if (foreign_) return ownTagId;
    return async_ || originTagId_ < 0 ? ownTagId : originTagId_;
}

void WsaTag::parse(util::Log* log, const char* header, int32_t expectedServerId) {
    // Clearing first keeps fields of an earlier header out of this one and leaves the tag unset
    // when the new value is rejected.
    reset();
    const util::String value(header != nullptr ? header : "");
    if (value.startsWith("FW")) {
        parseTraceTag(log, value, expectedServerId);
    } else if (value.startsWith("MT")) {
        mt_ = true;
    } else {
        parseLoadTestName(value);
    }
}

void WsaTag::parseTraceTag(util::Log* log, const util::String& header, int32_t expectedServerId) {
    // Version, server, agent, tag, sequence, origin agent, origin tag, flags.
    int32_t numbers[TAG_NUMBERS] = {-1, -1, 0, -1, 0, 0, -1, 0};
    const int32_t count = readTagNumbers(header.c_str(), numbers);
    const bool debug =
        isDebugFlagSet(WebserverDebugFlags::DEBUG_REQUESTS) && util::Log::isLoggable(log, util::Log::DEBUG);
    if (count < TAG_NUMBERS) {
        if (debug) log->log(util::Log::DEBUG, "Ignoring invalid TraceTag: %s", textForLog(header).c_str());
        return;
    }
    if (numbers[0] != VERSION) {
        if (debug) log->log(util::Log::DEBUG, "Ignoring TraceTag with unsupported version: %d", numbers[0]);
        return;
    }
    if (numbers[2] == -1) {
        util::Log::logAt(log, util::Log::WARNING, "Ignoring incoming tag for agent id -1: %s",
                         textForLog(header).c_str());
        return;
    }
    async_ = header.length() >= 5 && header.substring(header.length() - 5).equalsIgnoreCase(";true");
    serverId_ = numbers[1];
    agentId_ = numbers[2];
    tagId_ = numbers[3];
    sequence_ = numbers[4];
    originAgentId_ = numbers[5];
    originTagId_ = numbers[6];
    if (serverId_ == expectedServerId) {
        own_ = true;
        flags_ = numbers[7];
    } else {
        // The flags of a foreign tag stay at the default 2, so its sender cannot block capture
        // here. "FW1;7;3;12;0;5;40;4" is an own, blocked tag where server 7 is expected, and a
        // foreign, unblocked one where 8 is.
        foreign_ = true;
        async_ = false;
    }
}

void WsaTag::parseLoadTestName(const util::String& header) {
    const int32_t at = header.indexOf(util::String("NA="));
    // "NA=" counts only at the start or directly behind a ';', not as the tail of a longer key.
    if (at < 0 || (at > 0 && header.charAt(at - 1) != ';')) return;
    const int32_t begin = at + 3;
    const int32_t end = header.indexOf(';', begin);
    // "NA=checkout;X=1" gives begin 3 and end 11, so "checkout". An empty name still makes this a
    // load-testing tag.
    util::String name = header.substring(begin, end < 0 ? header.length() : end);
    loadTestName_ = name.trim();
    loadTest_ = true;
}

void WsaTag::update(bool block) {
    if (!isSet()) {
        reset();
        own_ = true;
    }
    // 5 is passed on plus capture blocked, 3 is passed on plus the default 2. A tag that arrives
    // with bit 1 set keeps its flags, so an upstream decision to block reaches the later tiers.
    if ((own_ || loadTest_) && (flags_ & FLAG_PASSED_ON) == 0) flags_ = block ? 5 : 3;
}

void WsaTag::writeTo(RequestVisitor& entry) const {
    // Load-testing and "MT" tags have no tag id, so they write nothing.
    if (tagId_ < 0) return;
    entry.putInt(REPORT_KEY_TAG_ID, tagId_);
    entry.putInt(REPORT_KEY_AGENT_ID, agentId_);
    entry.putInt(REPORT_KEY_TAG_SEQUENCE, sequence_);
    entry.putInt(REPORT_KEY_ORIGIN_TAG_ID, originTagId_);
    entry.putInt(REPORT_KEY_ORIGIN_AGENT_ID, originAgentId_);
    entry.putInt(REPORT_KEY_ASYNC, async_ ? 1 : 0);
    entry.putInt(REPORT_KEY_FOREIGN_SERVER_ID, foreign_ ? serverId_ : -1);
}

util::String WsaTag::format(int32_t agentId, int32_t serverId, int32_t tagId, int32_t sequence) const {
    // An own tag goes on with the server id it came with; the caller's id serves a foreign tag and
    // one without a server id.
    if (!foreign_ && serverId_ != -1) serverId = serverId_;
    const int32_t numbers[TAG_NUMBERS] = {VERSION,   serverId, agentId, tagId, sequence, getOriginAgentId(agentId),
                                          getOriginTagId(tagId), flags_ | FLAG_PASSED_ON};
    // "FW", then each number and its separator: 11 characters hold the longest one.
    char buffer[2 + TAG_NUMBERS * 12];
    char* end = buffer + sizeof(buffer);
    char* out = buffer;
    *out++ = 'F';
    *out++ = 'W';
    for (int32_t i = 0; i < TAG_NUMBERS; ++i) {
        if (i > 0) *out++ = ';';
        out = std::to_chars(out, end, numbers[i]).ptr;
    }
    // The buffer has no terminating zero, so the length has to be passed along.
    return util::String(buffer, static_cast<int32_t>(out - buffer));
}

util::String WsaTag::toString(int32_t agentId, int32_t tagId, const util::String& rs, const util::String& sp,
                              int32_t ps) const {
    util::String text;
    text.format("PT=%d;PA=%d", originTagId_ >= 0 ? originTagId_ : tagId,
                originAgentId_ != 0 ? originAgentId_ : agentId);
    if (!rs.isEmpty()) text.append(";RS=").append(rs);
    if (!sp.isEmpty()) text.append(";SP=").append(sp);
    util::String tail;
    tail.format(";PS=%d", ps);
    text.append(tail);
    return text;
}

}  // namespace technology::ws
