// The tag that identifies one traced path and its place in a chainlet, passed along with outgoing
// calls so that the receiving agent can link its own path to it.
//
// Binary form, 30 bytes: version 1, size 30, then seven big-endian int32 (server id, agent id,
// tag id, sequence number, origin agent id, origin tag id, link kind). Text form:
// "FW1;<the same seven numbers>", anything after the seventh number ignored.
//
// Threads: a tag is used by one thread at a time (the per-thread tag belongs to its thread). The
// only shared state it touches is the agent's tag-id counter, which is atomic.
#pragma once

#include <apr_thread_proc.h>

#include <atomic>
#include <cstdint>

#include "util/String.h"

namespace agent {

class Attachment;
class BaseAgent;
class TagData;
class TagDataFactory;

namespace communication {
class ByteBuffer;
}

// The seven numbers as a plain record in wire order.
struct TraceTagRecord {
    int32_t serverId = -1;
    int32_t agentId = -1;
    int32_t tagId = -1;
    int32_t sequenceNumber = 1;
    int32_t originAgentId = -1;
    int32_t originTagId = -1;
    int32_t linkKind = 0;

    // The sequence number, then advanced, but only while the tag id is set (not -1).
    int32_t nextSequenceNumber() { return tagId != -1 ? sequenceNumber++ : sequenceNumber; }
};

class TraceTag {
public:
    static constexpr uint8_t VERSION = 1;
    static constexpr uint8_t BINARY_SIZE = 30;
    static constexpr int32_t ATTACHMENT_SLOTS = 32;
    // Link kinds.
    static constexpr int32_t LINK_NONE = 0;
    static constexpr int32_t LINK_SYNC = 2;
    static constexpr int32_t LINK_ASYNC = 4;

    // agent is not owned and may be null only in tests that need no ids (server id -1, agent id
    // 0, no log). agentIdOverride -1 means the agent's own id is taken when a path starts.
    TraceTag(BaseAgent* agent, int32_t agentIdOverride);
    ~TraceTag();
    TraceTag(const TraceTag&) = delete;
    TraceTag& operator=(const TraceTag&) = delete;

    // Back to the initial state; attachments are forgotten, not deleted; the tag data is reset.
    void reset();

    // Starts a root path: the given tag id or, for -1, a new one from the agent's counter; agent
    // id and origin from this agent; sequence 1, link kind 0. On a started tag only the serial
    // number is stored. Returns the tag's tag id.
    int32_t setSerialNumber(int32_t serialNumber, int32_t tagId);
    void startFromLink(int32_t linkAgentId, int32_t linkTagId, int32_t linkSequenceNumber, int32_t originAgentId,
                       int32_t originTagId, int32_t linkKind, int32_t tagId);
    void copyFrom(const TraceTag& other, int32_t tagId);
    // bytes stay owned by the caller and must outlive their use through this tag. Null bytes or
    // length 0 only log a warning.
    void continueFromCustomTag(const void* bytes, int64_t length, int32_t tagId);
    void setCustomTag(const void* bytes, int64_t length);

    // The server id of the agent's current collector (not the stored one); -1 without agent.
    int32_t getServerId() const;
    int32_t getStoredServerId() const { return numbers_.serverId; }
    int32_t getAgentId() const { return numbers_.agentId; }
    int32_t getTagId() const { return numbers_.tagId; }
    int32_t getSequenceNumber() const { return numbers_.sequenceNumber; }
    int32_t getTagField5() const { return numbers_.originAgentId; }
    int32_t getTagField6() const { return numbers_.originTagId; }
    int32_t getLinkKind() const { return numbers_.linkKind; }
    int32_t getLinkField1() const { return linkAgentId_; }
    int32_t getLinkField2() const { return linkTagId_; }
    int32_t getLinkField3() const { return linkSequenceNumber_; }
    // The first two link numbers (the previous agent id and tag id) only.
    void setLinkIds(int32_t agentId, int32_t tagId) {
        linkAgentId_ = agentId;
        linkTagId_ = tagId;
    }
    int32_t getSerialNumber() const { return serialNumber_; }
    // Only stores the serial number.
    void setSerialNumber(int32_t serialNumber) { serialNumber_ = serialNumber; }
    // The custom-link mark (1 while a path continues from custom tag bytes).
    uint8_t getLinkType() const { return linkType_; }
    void setLinkType(uint8_t linkType) { linkType_ = linkType; }
    const void* getCustomTag() const { return customTag_; }
    int64_t getCustomTagLength() const { return customTagLength_; }
    // The skipped-event count.
    int32_t getCount() const { return count_; }
    void incrementCount() { ++count_; }
    bool isStarted() const { return started_; }
    bool isLinked() const { return linked_; }
    bool hasTag() const { return numbers_.tagId >= 0; }
    int32_t nextSequenceNumber() { return numbers_.nextSequenceNumber(); }
    // Link kind 4 when async, else 2.
    void setLinkKind(bool async) { numbers_.linkKind = async ? LINK_ASYNC : LINK_SYNC; }
    bool isAsyncLink() const { return (numbers_.linkKind & LINK_ASYNC) != 0; }

    TagData* getTagData() const { return tagData_; }
    // Takes ownership; a previous tag data is deleted.
    void setTagData(TagData* tagData);
    // slot 0-31; an attachment sets the mask bit of its type (types above 31 set no bit), null
    // clears the bit of the slot. Other slots are ignored.
    void setAttachment(int32_t slot, Attachment* attachment);
    // Null for an empty slot or one out of range.
    Attachment* getAttachment(int32_t slot) const;
    uint32_t getAttachmentMask() const { return attachmentMask_; }

    // "FW1;server;agent;tag;sequence;originAgent;originTag;linkKind" with the agent's current
    // server id.
    util::String toText() const;
    // Writes the binary form at buffer's position and flips it; a null buffer or one with fewer
    // than 30 bytes remaining is returned unchanged.
    communication::ByteBuffer* toBinary(communication::ByteBuffer* buffer) const;
    // A new 30-byte buffer holding the binary form, flipped; the caller owns it.
    communication::ByteBuffer* toBinary() const;

    // bytes must hold 30 readable bytes once its first two bytes announce version 1 and size 30
    // (only those two are read before). False, tag unchanged, when the form is refused (logged).
    bool fromBinary(const void* bytes, bool keepServerId = false);
    // False, tag unchanged, for text that is not a well-formed tag of this agent's collector
    // (logged at warning).
    bool fromText(const char* text);

    bool checkVersionAndSize(int32_t version, int32_t size) const;
    bool checkServerId(int32_t serverId) const;

    // Binary form to text; the text length, or -1 for null arguments, a bad version or size
    // byte, or a buffer that cannot hold the text and its terminator.
    static int32_t formatTagString(const void* binary, char* output, uint64_t outputSize);
    // Text form to binary (server id not checked); 30, or -1 without writing anything.
    static int32_t parseTagString(const char* text, void* output, uint64_t outputSize);

    // The per-thread tag on an agent's thread key; callers pass the key of the agent that owns
    // the tags. All act on the calling thread only.
    // The thread's tag, null when none or the key cannot be read. Every kit operation starts
    // here: the thread remembers the last key it read and its value (valid until a key is made
    // or deleted anywhere, see keysChanged), so that most calls read no thread key.
    static inline TraceTag* getCurrent(apr_threadkey_t* key);
    // Called when a key for tags is made or deleted: every thread reads its key again.
    static void keysChanged();
    // The thread's tag, created (override -1, tag data from factory when given) and stored when
    // there is none. Null when the key cannot be read or written or memory runs out.
    static TraceTag* getOrCreateCurrent(apr_threadkey_t* key, BaseAgent* agent, TagDataFactory* factory);
    // Deletes the thread's tag and clears the key.
    static void removeCurrent(apr_threadkey_t* key);
    // The key's destructor: deletes a tag left at thread end.
    static void destroyThreadValue(void* value);

private:
    // The fields after the server id, from the agent id on (fields of FIELD_COUNT).
    void takeFields(const int32_t* fields);
    // getCurrent when the thread's remembered read does not answer: reads the key.
    static TraceTag* readCurrent(apr_threadkey_t* key);
    int32_t takeTagId(int32_t tagId) const;
    int32_t ownAgentId() const;
    void log(int32_t level, const char* format, ...) const __attribute__((__format__(__printf__, 3, 4)));

    BaseAgent* agent_;  // not owned
    TraceTagRecord numbers_;
    const void* customTag_ = nullptr;  // not owned
    int64_t customTagLength_ = 0;
    uint8_t linkType_ = 0;
    int32_t count_ = 0;
    bool started_ = false;
    bool linked_ = false;
    int32_t linkAgentId_ = -1;
    int32_t linkTagId_ = -1;
    int32_t linkSequenceNumber_ = -1;
    int32_t serialNumber_ = -1;
    TagData* tagData_ = nullptr;
    uint32_t attachmentMask_ = 0;
    Attachment* attachments_[ATTACHMENT_SLOTS] = {};  // not owned
    int32_t agentIdOverride_;
};

namespace tracetag {

// The calling thread's last read of a tag key. Initial-exec and trivially destructible, so that
// reading it is one thread-pointer-relative load and needs no registration at thread end.
struct CurrentTag {
    apr_threadkey_t* key;
    uint64_t generation;
    TraceTag* tag;
};
extern __thread CurrentTag currentTag __attribute__((tls_model("initial-exec")));
// Moves on whenever a key for tags is made or deleted (TraceTag::keysChanged).
extern std::atomic<uint64_t> keyGeneration;

}  // namespace tracetag

inline TraceTag* TraceTag::getCurrent(apr_threadkey_t* key) {
    const tracetag::CurrentTag& cached = tracetag::currentTag;
    if (key != nullptr && cached.key == key &&
        cached.generation == tracetag::keyGeneration.load(std::memory_order_acquire)) {
        return cached.tag;
    }
    return readCurrent(key);
}

}  // namespace agent
