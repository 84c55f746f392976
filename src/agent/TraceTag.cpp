/*
 * Carries the identity of one trace path between threads and processes. A tag starts as the root
 * of a path in setSerialNumber, or as a continuation in startFromLink, copyFrom or
 * continueFromCustomTag; fromBinary and fromText fill in numbers received from elsewhere. The text
 * and binary forms hold the same seven numbers in the same order. A thread's current tag is stored
 * under an APR thread key with a thread-local copy of the pointer beside it, so code that changes
 * the key's value has to update that copy too.
 */
#include "agent/TraceTag.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "agent/Attachment.h"
#include "agent/BaseAgent.h"
#include "agent/TagData.h"
#include "agent/communication/ByteBuffer.h"
#include "util/Log.h"

namespace agent {

namespace {

// In order: server id, agent id, tag id, sequence number, origin agent id, origin tag id, link
// kind. With two leading bytes the binary form takes 2 + 7 * 4 = 30 bytes.
constexpr int32_t FIELD_COUNT = 7;
constexpr size_t MAX_LOGGED_TEXT = 80;

int32_t readInt32(const uint8_t* p) {
    // Each byte is widened to unsigned first, so a high first byte does not shift into the sign of
    // an int. The bytes 00 00 01 02 give 258, and FF FF FF FF gives -1.
    uint32_t value = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                     (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
    return static_cast<int32_t>(value);
}

void writeInt32(uint8_t* p, int32_t number) {
    uint32_t value = static_cast<uint32_t>(number);
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// A decimal int32 at p: an optional "-" and at least one digit, nothing else (no blanks, no
// "+"). Advances p behind it; false, p unchanged, when malformed or out of range.
bool parseNumber(const char*& p, int32_t& result) {
    const char* q = p;
    bool negative = *q == '-';
    if (negative) ++q;
    if (*q < '0' || *q > '9') return false;
    // The negative range reaches one further, so "-2147483648" passes and "2147483648" fails.
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    int64_t value = 0;
    for (; *q >= '0' && *q <= '9'; ++q) {
        value = value * 10 + (*q - '0');
        // Checked after each digit, so a long run of digits is refused well before the int64_t
        // could overflow.
        if (value > limit) return false;
    }
    result = static_cast<int32_t>(negative ? -value : value);
    p = q;
    return true;
}

// "FW<version>;" at the start of text: stores the version and points rest at the ";".
bool parseVersion(const char* text, int32_t& version, const char*& rest) {
    if (text[0] != 'F' || text[1] != 'W') return false;
    const char* p = text + 2;
    if (!parseNumber(p, version) || *p != ';') return false;
    rest = p;
    return true;
}

// ";n;n;n;n;n;n;n" at p; what follows the seventh number is ignored.
bool parseFields(const char* p, int32_t (&fields)[FIELD_COUNT]) {
    for (int32_t& field : fields) {
        if (*p != ';') return false;
        ++p;
        if (!parseNumber(p, field)) return false;
    }
    return true;
}

// A bounded copy of untrusted text for a log line, control characters as '?'.
void printable(const char* text, char (&out)[MAX_LOGGED_TEXT + 1]) {
    size_t n = 0;
    for (; n < MAX_LOGGED_TEXT && text[n] != '\0'; ++n) {
        unsigned char c = static_cast<unsigned char>(text[n]);
        out[n] = (c < 0x20 || c == 0x7F) ? '?' : text[n];
    }
    out[n] = '\0';
}

}  // namespace

TraceTag::TraceTag(BaseAgent* agent, int32_t agentIdOverride)
    : agent_(agent), agentIdOverride_(agentIdOverride) {
    reset();
}

TraceTag::~TraceTag() { delete tagData_; }

// Returns the tag to an unstarted state but keeps agent_, agentIdOverride_ and the tagData_
// object, so one tag can serve one path after another.
void TraceTag::reset() {
    numbers_ = TraceTagRecord();
    customTag_ = nullptr;
    customTagLength_ = 0;
    linkAgentId_ = -1;
    linkTagId_ = -1;
    linkSequenceNumber_ = -1;
    serialNumber_ = -1;
    count_ = 0;
    started_ = false;
    linked_ = false;
    linkType_ = 0;
    // Slots are emptied without deleting anything: the attachments are not the tag's own.
    for (Attachment*& slot : attachments_) slot = nullptr;
    attachmentMask_ = 0;
    if (tagData_ != nullptr) tagData_->reset();
}

int32_t TraceTag::takeTagId(int32_t tagId) const {
    if (tagId != -1) return tagId;
    return agent_ != nullptr ? agent_->nextTagId() : -1;
}

int32_t TraceTag::ownAgentId() const {
    if (agentIdOverride_ != -1) return agentIdOverride_;
    return agent_ != nullptr ? static_cast<int32_t>(agent_->getAgentId()) : -1;
}

// On a started tag just the serial number changes and tagId is ignored, so an id already passed on
// stays true. A fresh tag becomes the root of a path: with agent 3 and tag 40, the origin is 3 and
// 40 as well and the sequence number is 1.
int32_t TraceTag::setSerialNumber(int32_t serialNumber, int32_t tagId) {
    serialNumber_ = serialNumber;
    if (started_) return numbers_.tagId;
    numbers_.tagId = takeTagId(tagId);
    numbers_.agentId = ownAgentId();
    numbers_.originAgentId = numbers_.agentId;
    numbers_.originTagId = numbers_.tagId;
    numbers_.sequenceNumber = 1;
    numbers_.linkKind = LINK_NONE;
    started_ = true;
    linked_ = false;
    return numbers_.tagId;
}

void TraceTag::startFromLink(int32_t linkAgentId, int32_t linkTagId, int32_t linkSequenceNumber,
                             int32_t originAgentId, int32_t originTagId, int32_t linkKind,
                             int32_t tagId) {
    // Unlike setSerialNumber, this does not look at started_: a tag in the middle of a path gets
    // new ids too. The origin comes from the caller, so it can still name the root.
    numbers_.tagId = takeTagId(tagId);
    numbers_.agentId = ownAgentId();
    linkAgentId_ = linkAgentId;
    linkTagId_ = linkTagId;
    linkSequenceNumber_ = linkSequenceNumber;
    numbers_.originAgentId = originAgentId;
    numbers_.originTagId = originTagId;
    numbers_.linkKind = linkKind;
    started_ = true;
    linked_ = true;
}

void TraceTag::copyFrom(const TraceTag& other, int32_t tagId) {
    // The other tag's own ids become the link while its origin is passed on: if it is tag 40 with
    // origin tag 12, this tag links to 40 and keeps origin 12.
    startFromLink(other.numbers_.agentId, other.numbers_.tagId, other.numbers_.sequenceNumber,
                  other.numbers_.originAgentId, other.numbers_.originTagId, other.numbers_.linkKind,
                  tagId);
}

void TraceTag::continueFromCustomTag(const void* bytes, int64_t length, int32_t tagId) {
    if (bytes == nullptr || length <= 0) {
        log(util::Log::WARNING, "Could not continue path from customTag: null");
        return;
    }
    numbers_.tagId = takeTagId(tagId);
    numbers_.agentId = ownAgentId();
    // Only the pointer is stored, so the caller's bytes have to outlive their use through this
    // tag. The numeric link goes to -1 because the custom tag takes its place.
    customTag_ = bytes;
    customTagLength_ = length;
    linkAgentId_ = -1;
    linkTagId_ = -1;
    linkSequenceNumber_ = -1;
    started_ = true;
    linked_ = true;
}

void TraceTag::setCustomTag(const void* bytes, int64_t length) {
    customTag_ = bytes;
    customTagLength_ = length;
}

int32_t TraceTag::getServerId() const { return agent_ != nullptr ? agent_->getServerId() : -1; }

void TraceTag::setTagData(TagData* tagData) {
    if (tagData == tagData_) return;
    delete tagData_;
    tagData_ = tagData;
}

void TraceTag::setAttachment(int32_t slot, Attachment* attachment) {
    if (slot < 0 || slot >= ATTACHMENT_SLOTS) return;
    attachments_[slot] = attachment;
    if (attachment == nullptr) {
        attachmentMask_ &= ~(1u << slot);
        return;
    }
    int32_t type = attachment->getType();
    if (type >= 0 && type < ATTACHMENT_SLOTS) attachmentMask_ |= 1u << type;
}

Attachment* TraceTag::getAttachment(int32_t slot) const {
    return (slot >= 0 && slot < ATTACHMENT_SLOTS) ? attachments_[slot] : nullptr;
}

util::String TraceTag::toText() const {
    util::String text;
    // The server id is the agent's current one, not numbers_.serverId, so an id kept by fromBinary
    // does not show up here; toBinary does the same.
    text.format("FW%d;%d;%d;%d;%d;%d;%d;%d", VERSION, getServerId(), numbers_.agentId, numbers_.tagId,
                numbers_.sequenceNumber, numbers_.originAgentId, numbers_.originTagId,
                numbers_.linkKind);
    return text;
}

communication::ByteBuffer* TraceTag::toBinary(communication::ByteBuffer* buffer) const {
    if (buffer == nullptr || buffer->remaining() < BINARY_SIZE) return buffer;
    buffer->put(VERSION);
    buffer->put(BINARY_SIZE);
    buffer->putInt(getServerId());
    buffer->putInt(numbers_.agentId);
    buffer->putInt(numbers_.tagId);
    buffer->putInt(numbers_.sequenceNumber);
    buffer->putInt(numbers_.originAgentId);
    buffer->putInt(numbers_.originTagId);
    buffer->putInt(numbers_.linkKind);
    buffer->flip();
    return buffer;
}

communication::ByteBuffer* TraceTag::toBinary() const {
    return toBinary(new communication::ByteBuffer(BINARY_SIZE));
}

bool TraceTag::fromBinary(const void* bytes, bool keepServerId) {
    if (bytes == nullptr) return false;
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    // Two bytes are read before the size is known, then 28 more; the caller has to supply all 30.
    if (!checkVersionAndSize(b[0], b[1])) return false;
    int32_t fields[FIELD_COUNT];
    for (int32_t i = 0; i < FIELD_COUNT; ++i) fields[i] = readInt32(b + 2 + 4 * i);
    if (keepServerId) {
        numbers_.serverId = fields[0];
    } else {
        // Checked before anything is stored, so a refused tag leaves the numbers as they were.
        if (!checkServerId(fields[0])) return false;
        numbers_.serverId = -1;
    }
    takeFields(fields);
    return true;
}

bool TraceTag::fromText(const char* text) {
    if (text == nullptr) return false;
    int32_t version = 0;
    const char* rest = nullptr;
    int32_t fields[FIELD_COUNT];
    bool versionRead = parseVersion(text, version, rest);
    // Tested before the fields, so a tag of another version is reported as unsupported, not as
    // malformed.
    if (versionRead && !checkVersionAndSize(version, BINARY_SIZE)) return false;
    if (!versionRead || !parseFields(rest, fields)) {
        char shown[MAX_LOGGED_TEXT + 1];
        printable(text, shown);
        log(util::Log::WARNING, "Ignoring malformed TraceTag: %s", shown);
        return false;
    }
    if (!checkServerId(fields[0])) return false;
    takeFields(fields);
    return true;
}

void TraceTag::takeFields(const int32_t* fields) {
    numbers_.agentId = fields[1];
    numbers_.tagId = fields[2];
    numbers_.sequenceNumber = fields[3];
    numbers_.originAgentId = fields[4];
    numbers_.originTagId = fields[5];
    numbers_.linkKind = fields[6];
}

bool TraceTag::checkVersionAndSize(int32_t version, int32_t size) const {
    if (version == VERSION && size == BINARY_SIZE) return true;
    if (version == VERSION) {
        log(util::Log::WARNING, "Ignoring TraceTag with invalid size: %d", size);
    } else {
        log(util::Log::WARNING, "Ignoring TraceTag with unsupported version: %d", version);
    }
    return false;
}

bool TraceTag::checkServerId(int32_t serverId) const {
    int32_t current = getServerId();
    // An id of -1 is refused even when the agent's own is -1 too, so two sides without a server id
    // do not link up.
    if (serverId == current && serverId != -1) return true;
    if (serverId == -1) {
        log(util::Log::WARNING,
            "Ignoring TraceTag with invalid serverId: %d, this agent is connected to server with id: %d",
            serverId, current);
    } else {
        log(util::Log::WARNING,
            "Cross-Server Chainlet not supported by this agent, ignoring TraceTag with incompatible "
            "serverId: %d, this agent is connected to server with id: %d",
            serverId, current);
    }
    return false;
}

int32_t TraceTag::formatTagString(const void* binary, char* output, uint64_t outputSize) {
    if (binary == nullptr || output == nullptr) return -1;
    const uint8_t* b = static_cast<const uint8_t*>(binary);
    if (b[0] != VERSION || b[1] != BINARY_SIZE) return -1;
    int32_t f[FIELD_COUNT];
    for (int32_t i = 0; i < FIELD_COUNT; ++i) f[i] = readInt32(b + 2 + 4 * i);
    // Eight numbers of up to 11 characters, seven ";", "FW" and the final zero need at most 98
    // bytes.
    char text[128];
    int n = std::snprintf(text, sizeof(text), "FW%d;%d;%d;%d;%d;%d;%d;%d", VERSION, f[0], f[1], f[2],
                          f[3], f[4], f[5], f[6]);
    // n leaves out the final zero, so an output of exactly n bytes is too small; nothing is
    // written unless all of it fits.
    if (n < 0 || static_cast<uint64_t>(n) >= outputSize) return -1;
    std::memcpy(output, text, static_cast<size_t>(n) + 1);
    return n;
}

int32_t TraceTag::parseTagString(const char* text, void* output, uint64_t outputSize) {
    if (text == nullptr || output == nullptr || outputSize < BINARY_SIZE) return -1;
    int32_t version = 0;
    const char* rest = nullptr;
    int32_t fields[FIELD_COUNT];
    // Everything is parsed before the first byte is written, so a bad text leaves output
    // unchanged.
    if (!parseVersion(text, version, rest) || version != VERSION || !parseFields(rest, fields)) return -1;
    uint8_t* out = static_cast<uint8_t*>(output);
    out[0] = VERSION;
    out[1] = BINARY_SIZE;
    for (int32_t i = 0; i < FIELD_COUNT; ++i) writeInt32(out + 2 + 4 * i, fields[i]);
    return BINARY_SIZE;
}

namespace tracetag {

// The cached generation starts at 0 and the shared count at 1, so an untouched entry differs from
// the current generation. The initial-exec model reads the variable without a lookup call.
__thread CurrentTag currentTag __attribute__((tls_model("initial-exec"))) = {nullptr, 0, nullptr};
std::atomic<uint64_t> keyGeneration{1};

}  // namespace tracetag

namespace {

using tracetag::currentTag;
using tracetag::keyGeneration;

void remember(apr_threadkey_t* key, TraceTag* tag) {
    currentTag.key = key;
    currentTag.generation = keyGeneration.load(std::memory_order_acquire);
    currentTag.tag = tag;
}

}  // namespace

void TraceTag::keysChanged() {
    // Other threads' entries cannot be reached from here; raising the count makes their generation
    // out of date instead.
    keyGeneration.fetch_add(1, std::memory_order_acq_rel);
    currentTag.key = nullptr;
}

TraceTag* TraceTag::readCurrent(apr_threadkey_t* key) {
    if (key == nullptr) return nullptr;
    void* value = nullptr;
    if (apr_threadkey_private_get(&value, key) != APR_SUCCESS) return nullptr;
    // A null value is remembered as well, so the absence of a tag on this thread is cached too.
    remember(key, static_cast<TraceTag*>(value));
    return static_cast<TraceTag*>(value);
}

TraceTag* TraceTag::getOrCreateCurrent(apr_threadkey_t* key, BaseAgent* agent, TagDataFactory* factory) {
    if (key == nullptr) return nullptr;
    if (TraceTag* current = getCurrent(key)) return current;
    void* value = nullptr;
    // readCurrent returns null both for an empty key and for a failed read. The status tells them
    // apart, so a failed read does not lead to a new tag replacing a stored one.
    if (apr_threadkey_private_get(&value, key) != APR_SUCCESS) return nullptr;
    if (value != nullptr) return static_cast<TraceTag*>(value);
    TraceTag* tag = new (std::nothrow) TraceTag(agent, -1);
    if (tag == nullptr) return nullptr;
    try {
        if (factory != nullptr) tag->setTagData(factory->create());
    } catch (...) {
        delete tag;
        return nullptr;
    }
    if (apr_threadkey_private_set(tag, key) != APR_SUCCESS) {
        delete tag;
        return nullptr;
    }
    // Remembered only after the key holds it, so the cache cannot point at a tag deleted above.
    remember(key, tag);
    return tag;
}

void TraceTag::removeCurrent(apr_threadkey_t* key) {
    TraceTag* tag = getCurrent(key);
    if (tag == nullptr) return;
    // Key and cache let go of the tag before it is deleted, so neither a later lookup nor the
    // key's destructor at thread end can reach it.
    apr_threadkey_private_set(nullptr, key);
    remember(key, nullptr);
    delete tag;
}

void TraceTag::destroyThreadValue(void* value) {
    // Runs on the thread that ends, which must not find the tag again.
    if (currentTag.tag == value) currentTag.key = nullptr;
    delete static_cast<TraceTag*>(value);
}

void TraceTag::log(int32_t level, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    util::Log::vlogAt(agent_ != nullptr ? agent_->getLog() : nullptr, level, format, args);
    va_end(args);
}

}  // namespace agent
