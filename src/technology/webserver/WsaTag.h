// The trace tag of one web request as a web-server sub-agent sees it: read from the incoming
// tagging header, classified as a tag of this product from the same collector server (own) or
// from another one (foreign), a tag that began with "MT", or a load-testing name ("NA="); its
// numbers go into the request's entry record, and it produces the "FW" header for the next tier
// and the "PT=..;PA=.." response header.
//
// "FW" text form: "FW" and eight decimal numbers joined by ";": version (1), collector server id,
// agent id, tag id, sequence, origin agent id, origin tag id, flags; ";true" may follow
// (asynchronous link). Bit 2 of the flags says that the upstream tier did not capture.
//
// Not thread-safe: one request thread owns a tag.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {
class Log;
}

namespace technology::ws {

class RequestVisitor;

class WsaTag {
public:
    static constexpr int32_t VERSION = 1;
    static constexpr int32_t DEFAULT_FLAGS = 2;
    static constexpr int32_t FLAG_PASSED_ON = 0x1;
    static constexpr int32_t FLAG_CAPTURE_BLOCKED = 0x4;

    WsaTag() = default;
    virtual ~WsaTag() = default;

    // Every field back to its initial value.
    virtual void reset();
    virtual bool isSet() const { return own_ || foreign_ || mt_ || loadTest_; }
    virtual bool isForeignTag() const { return foreign_; }
    virtual bool isOwnTag() const { return own_; }
    virtual bool isMtTag() const { return mt_; }
    virtual bool isLoadTestTag() const { return loadTest_; }
    virtual util::String getLoadTestName() const { return loadTestName_; }
    virtual util::String getExtraText() const { return extraText_; }
    // The origin to send on: the caller's own id for a foreign or asynchronous tag and where the
    // tag carries none.
    virtual int32_t getOriginAgentId(int32_t ownAgentId) const;
    virtual int32_t getOriginTagId(int32_t ownTagId) const;
    // Reads an incoming header value (null counts as empty); log may be null. An unreadable or
    // unsupported "FW" value, and one for agent id -1, leave the tag unset.
    virtual void parse(util::Log* log, const char* header, int32_t expectedServerId);
    // Marks the tag for passing on: an unset tag becomes own; an own or load-testing tag not yet
    // passed on takes the flags 5 (block) or 3.
    virtual void update(bool block);
    // The tag fields into the request's entry record; nothing without a tag id.
    virtual void writeTo(RequestVisitor& entry) const;
    virtual bool isCaptureBlocked() const { return (flags_ & FLAG_CAPTURE_BLOCKED) != 0; }
    // The "FW" header for the next tier.
    virtual util::String format(int32_t agentId, int32_t serverId, int32_t tagId, int32_t sequence) const;
    // The response header: "PT=%d;PA=%d", ";RS=%s" and ";SP=%s" for non-empty texts, ";PS=%d".
    virtual util::String toString(int32_t agentId, int32_t tagId, const util::String& rs, const util::String& sp,
                                  int32_t ps) const;

    int32_t getServerId() const { return serverId_; }
    int32_t getAgentId() const { return agentId_; }
    int32_t getTagId() const { return tagId_; }
    int32_t getSequence() const { return sequence_; }
    bool isAsync() const { return async_; }
    // The tag's own origin fields, as read.
    int32_t getTagOriginAgentId() const { return originAgentId_; }
    int32_t getTagOriginTagId() const { return originTagId_; }
    int32_t getFlags() const { return flags_; }

private:
    void parseTraceTag(util::Log* log, const util::String& header, int32_t expectedServerId);
    void parseLoadTestName(const util::String& header);

    bool own_ = false;
    bool foreign_ = false;
    bool mt_ = false;
    bool loadTest_ = false;
    int32_t serverId_ = -1;
    util::String loadTestName_;
    util::String extraText_;
    int32_t agentId_ = 0;
    int32_t tagId_ = -1;
    int32_t sequence_ = 0;
    int32_t originAgentId_ = 0;
    int32_t originTagId_ = -1;
    bool async_ = false;
    int32_t flags_ = DEFAULT_FLAGS;
};

}  // namespace technology::ws
