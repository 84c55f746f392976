/*
 * Replays blocks of sub-agent events in the master. parse walks the records and resolves their
 * sender, replay picks the handler by record code, and the handler reads its fields in wire order
 * and passes them to the path's chainlet. On the way texts are repaired, secrets in attachments
 * masked, and pool and method ids exchanged for the master's own. Captured texts stay in the
 * block, which must be writable and outlive the replay. The pool and autosensor method maps have
 * mutexes; the other caches are used without a lock, so parse and expireChainlets must not
 * overlap.
 */
#include "wsmaster/LightweightChainletParser.h"

#include <apr.h>
#include <apr_time.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "agent/MethodInfo.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/ByteReader.h"
#include "agent/communication/EventSender.h"
#include "agent/communication/event/SendArguments.h"
#include "technology/webserver/foundation/EventBlockTypes.h"
#include "technology/webserver/foundation/FrameKey.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/AutoLock.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/SecretMasking.h"
#include "util/StringParam.h"
#include "util/Utf8.h"
#include "wsmaster/MasterConfiguration.h"
#include "wsmaster/SubAgentRegistry.h"
#include "wsmaster/WebserverAgent.h"
#include "wsmaster/WebserverAgentConfiguration.h"
#include "wsmaster/WebserverAttachments.h"

namespace agent::wsmaster {

namespace ev = communication::event;
using communication::ByteBuffer;
using communication::ByteReader;

namespace {

constexpr int32_t PARSE_ERROR = 70024;
constexpr uint16_t CCSID_UTF8 = 1209;

// Event types of a block.
enum : int32_t { QV_EVENT_BLOCK_TYPES(QV_EVENT_BLOCK_ENUMERATOR) };

// Attachment types whose texts are repaired.
enum : int32_t {
    WEB_REQUEST_ENTRY = 0,
    WEB_REQUEST_EXIT = 1,
    THREE_TEXTS = 5,
    SQL_NODE = 12,
    CONNECTION_POOL_NODE = 24,
};

// A described method's text as it goes into its key: its length, 0 for none.
int32_t textSize(const char* bytes, int32_t length) { return bytes != nullptr ? length : 0; }

// Multiplying by an odd number carries differences only towards the high bits, so the shift brings
// them back down for the next round. For one starting hash, different values give different
// results.
uint64_t mixHash(uint64_t hash, uint64_t value) {
    hash = (hash ^ value) * 0x9E3779B97F4A7C15ull;
    return hash ^ (hash >> 29);
}

// memcpy, because texts in the block lie at any alignment. The word has the machine's byte order,
// so the hashes are good within this process only.
uint64_t load64(const char* at) {
    uint64_t word;
    std::memcpy(&word, at, 8);
    return word;
}

// Returns 64 bits so that the caller may shift the word left by 32.
uint64_t load32(const char* at) {
    uint32_t word;
    std::memcpy(&word, at, 4);
    return word;
}

// The text's size and bytes: eight at a time, the rest by overlapping loads from its end.
uint64_t hashText(uint64_t hash, const char* bytes, int32_t size) {
    // No bytes are read here, so a null text is fine. Null and empty texts both have size 0 and
    // hash alike.
    if (size <= 0) return mixHash(hash, static_cast<uint32_t>(size));
    const size_t n = static_cast<size_t>(size);
    uint64_t tail;
    if (n >= 8) {
        // The loop stops short of the end and leaves 1 to 8 bytes to the tail. For n = 20 it takes
        // the words at 0 and 8, and the tail covers bytes 12 to 19; for n = 8 it does not run at
        // all.
        for (size_t at = 0; at + 8 < n; at += 8) hash = mixHash(hash, load64(bytes + at));
        tail = load64(bytes + n - 8);
    } else if (n >= 4) {
        // For n = 5 the two halves are bytes 0 to 3 and bytes 1 to 4, so no read goes past the
        // text.
        tail = load32(bytes) << 32 | load32(bytes + n - 4);
    } else {
        // Covers one to three bytes without a loop: for n = 1 all three reads hit the same byte,
        // for n = 2 the last two do.
        tail = static_cast<uint64_t>(static_cast<uint8_t>(bytes[0])) << 16 |
               static_cast<uint64_t>(static_cast<uint8_t>(bytes[n / 2])) << 8 | static_cast<uint8_t>(bytes[n - 1]);
    }
    // The size has to be mixed in, as "a" and "aa" produce the same tail. Only its low eight bits
    // survive the shift, which is enough because keyHolds compares in full.
    return mixHash(hash ^ (static_cast<uint64_t>(n) << 56), tail);
}

// Whether a key (each text's size and bytes, then the number) is that of these texts and number.
bool keyHolds(const std::string& key, const std::pair<const char*, int32_t> (&texts)[4], int32_t number) {
    const char* at = key.data();
    const char* const end = at + key.size();
    for (const auto& [bytes, length] : texts) {
        const int32_t size = textSize(bytes, length);
        int32_t stored;
        // Checked before the copy, so a key that ends early counts as a different key and is not
        // read past its end.
        if (end - at < static_cast<ptrdiff_t>(sizeof stored)) return false;
        std::memcpy(&stored, at, sizeof stored);
        at += sizeof stored;
        if (stored != size) return false;
        if (size > 0) {
            if (end - at < size || std::memcmp(at, bytes, static_cast<size_t>(size)) != 0) return false;
            at += size;
        }
    }
    int32_t stored;
    // Exactly the number must be left over; more bytes would mean that the texts match only the
    // beginning of the key.
    if (end - at != static_cast<ptrdiff_t>(sizeof stored)) return false;
    std::memcpy(&stored, at, sizeof stored);
    return stored == number;
}

// Smallest encodings, for checking counts against what remains.
constexpr uint32_t MIN_TEXT = 6;
// The type and the length, four bytes each, with no content.
constexpr uint32_t MIN_ATTACHMENT = 8;
// Three empty texts and the number behind them: 3 * 6 + 4 = 22 bytes.
constexpr uint32_t MIN_FRAME = 3 * MIN_TEXT + 4;

// Built on the text's own pointer, so callers keep the String in a variable that lives until the
// call using the result is over.
util::StringParam param(const util::String& text) { return util::StringParam{text.c_str(), text.length(), CCSID_UTF8}; }

// Out of line and marked cold, so that the throwing path does not swell checkedCount where it is
// inlined.
[[noreturn]] __attribute__((noinline, cold)) void invalidCount(const char* what, int32_t count, uint32_t remaining) {
    throw util::ConnectionError(PARSE_ERROR, "Invalid %s count %d for %u bytes", what, static_cast<int>(count),
                                static_cast<unsigned>(remaining));
}

// A count read from the block: within bound and within what the rest (remaining bytes) can hold
// at least.
inline int32_t checkedCount(int32_t count, int32_t bound, uint32_t least, uint32_t remaining, const char* what) {
    // The product is formed in 64 bits so that it cannot wrap. Three frames of at least 22 bytes
    // need 66, so with 60 bytes left the count is refused before anything is sized by it.
    if (count < 0 || count > bound || static_cast<uint64_t>(count) * least > remaining) {
        invalidCount(what, count, remaining);
    }
    return count;
}

void repairText(uint8_t* bytes, uint32_t length) {
    if (length == 0 || util::isValidUtf8(reinterpret_cast<const char*>(bytes), length)) return;
    for (uint32_t i = 0; i < length; ++i) {
        if (bytes[i] >= 0x80) bytes[i] = '?';
    }
}

// The pool id goes in the high half and the sub-agent id is added with its sign. Pool 5 and
// sub-agent -2 give 0x4FFFFFFFE: the low half still fixes the sub-agent id and its sign, so no two
// pairs share a key. Storing and looking up must both use this function.
uint64_t poolKey(int32_t poolId, int32_t subAgentId) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(poolId)) << 32) +
           static_cast<uint64_t>(static_cast<int64_t>(subAgentId));
}

}  // namespace

// The values one event owns while it is replayed: its repaired attachments. Captured texts point
// into the block, repaired in place.
struct LightweightChainletParser::Event {
    void clear() {
        owned.clear();
        attachments.clear();
        arguments.clear();
    }

    // Keeps the attachments alive that the list below points to; both last until the next record
    // clears the event.
    std::vector<std::unique_ptr<IdentityAttachment>> owned;
    Chainlet::Attachments attachments;
    Chainlet::Arguments arguments;
};

// A walk over one attachment's bytes: every read inside them, texts repaired in place on request.
class LightweightChainletParser::AttachmentWalk {
public:
    // Works on the caller's vector itself, which applyMasking may shorten or lengthen.
    AttachmentWalk(int32_t type, std::vector<uint8_t>& bytes) : type_(type), bytes_(bytes) {}

    void skip(uint32_t n) {
        // Every advance is checked first, so the position never passes the end and remaining()
        // cannot wrap below zero.
        require(n);
        position_ += n;
    }
    int32_t getInt() {
        require(4);
        const uint8_t* p = bytes_.data() + position_;
        position_ += 4;
        return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                                    static_cast<uint32_t>(p[2]) << 8 | p[3]);
    }
    // Does no bounds check: the four bytes at this place must have been read through getInt
    // before. The walk's own position stays where it is.
    void putInt(uint32_t at, int32_t value) {
        const uint32_t v = static_cast<uint32_t>(value);
        bytes_[at] = static_cast<uint8_t>(v >> 24);
        bytes_[at + 1] = static_cast<uint8_t>(v >> 16);
        bytes_[at + 2] = static_cast<uint8_t>(v >> 8);
        bytes_[at + 3] = static_cast<uint8_t>(v);
    }
    // What a captured text needs before it is sent: as it is, its secrets masked, or "***" for the
    // value of a pair whose name is secret.
    enum Masking { KEEP, MASK_SECRETS, MASK_VALUE_OF_SECRET_NAME };

    // Marker, length, bytes.
    void text(bool repair, Masking masking = KEEP) {
        skip(2);
        // Remembers the place of the length and not of the text, because applyMasking reads the
        // length again from here and rewrites it.
        const uint32_t lengthAt = position_;
        const int32_t length = getInt();
        // A null text (-1) and an empty one have no bytes behind the length.
        if (length <= 0) {
            // Otherwise the value after a pair's empty name would be judged by the name of an
            // earlier pair.
            if (masking != KEEP) lastName_.clear();
            return;
        }
        require(static_cast<uint32_t>(length));
        // Comes before the name is copied below, so the name is judged in its repaired form.
        if (repair) repairText(bytes_.data() + position_, static_cast<uint32_t>(length));
        const char* text = reinterpret_cast<const char*>(bytes_.data() + position_);
        if (masking == MASK_SECRETS) {
            // A pair's name decides its value.
            lastName_.assign(text, static_cast<size_t>(length));
            // Only noted for now: rewriting the text here could move everything the walk has yet
            // to read.
            masked_.push_back({lengthAt, false});
        } else if (masking == MASK_VALUE_OF_SECRET_NAME) {
            // Decided at once, since the next name overwrites lastName_ long before applyMasking
            // runs.
            masked_.push_back({lengthAt, util::isSecretName(lastName_.c_str())});
        }
        position_ += static_cast<uint32_t>(length);
    }
    // The texts marked for masking rewritten in the bytes, last first so that the earlier
    // positions hold; their lengths follow.
    void applyMasking() {
        for (auto it = masked_.rbegin(); it != masked_.rend(); ++it) {
            // Seeking to the length and reading it leaves the position at the text's first byte,
            // which the erase and insert below rely on.
            seek(it->lengthAt);
            const uint32_t length = static_cast<uint32_t>(getInt());
            const char* text = reinterpret_cast<const char*>(bytes_.data() + position_);
            const util::String masked =
                it->secretName ? util::String("***") : util::maskQuerySecrets(text, static_cast<size_t>(length));
            // A text that masking leaves as it was needs no move of the bytes behind it.
            if (static_cast<uint32_t>(masked.length()) == length && std::memcmp(masked.c_str(), text, length) == 0) {
                continue;
            }
            const auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(position_);
            bytes_.erase(begin, begin + static_cast<std::ptrdiff_t>(length));
            bytes_.insert(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), masked.c_str(),
                          masked.c_str() + masked.length());
            // Keeps length and bytes in step: a secret value of six bytes becomes "***", the
            // vector shrinks by three and the length field changes from 6 to 3.
            putInt(it->lengthAt, masked.length());
        }
        masked_.clear();
    }
    // A count of items of at least least bytes each.
    int64_t count(int64_t value, uint32_t least) {
        // Stops a made-up count before its loop starts; a single item too long for the rest is
        // still caught by the checks of each read.
        if (value < 0 || static_cast<uint64_t>(value) * least > remaining()) fail();
        return value;
    }
    uint32_t position() const { return position_; }
    void seek(uint32_t at) {
        // The end itself is a valid position, from which no byte can be read.
        if (at > bytes_.size()) fail();
        position_ = at;
    }

private:
    uint32_t remaining() const { return static_cast<uint32_t>(bytes_.size()) - position_; }
    void require(uint32_t n) {
        if (n > remaining()) fail();
    }
    [[noreturn]] void fail() const {
        throw util::ConnectionError(PARSE_ERROR, "Attachment of type %d overruns its length %u at %u",
                                    static_cast<int>(type_), static_cast<unsigned>(bytes_.size()),
                                    static_cast<unsigned>(position_));
    }

    struct MaskedText {
        uint32_t lengthAt;
        bool secretName;
    };

    int32_t type_;
    std::vector<uint8_t>& bytes_;
    uint32_t position_ = 0;
    std::vector<MaskedText> masked_;
    std::string lastName_;
};

// Takes the tag's bytes as they lie in memory, so equal tags give equal keys within a process. The
// sub-agent id has no part in the key.
LightweightChainletId::LightweightChainletId(int32_t tagId) { std::memcpy(key_, &tagId, sizeof(key_)); }

// Both mutexes are created from pool_'s APR pool, so pool_ has to be declared before them: members
// are initialised in the order of their declaration, not in the order written here.
LightweightChainletParser::LightweightChainletParser()
    : pool_(static_cast<apr_pool_t*>(nullptr), "LightweightChainletParser"),
      methodIdMapMutex_(pool_.getPool(), "LightweightChainletParser::methodIdMapMutex"),
      connPoolIdMapMutex_(pool_.getPool(), "LightweightChainletParser::connPoolIdMapMutex"),
      event_(std::make_unique<Event>()) {}

// Defined here because Event is a complete type at this point, which deleting it through the
// unique_ptr requires.
LightweightChainletParser::~LightweightChainletParser() = default;

// The level is tested before the arguments are touched, so a message that is switched off costs
// little. Without an agent the target is null, and isLoggable is the one check standing between it
// and vlog.
void LightweightChainletParser::log(WebserverAgent* agent, int32_t level, const char* format, ...) {
    util::Log* target = agent != nullptr ? agent->getLog() : nullptr;
    if (!util::Log::isLoggable(target, level)) return;
    va_list arguments;
    va_start(arguments, format);
    target->vlog(level, format, arguments);
    va_end(arguments);
}

// Copies the counters out; a null stats just asks whether there are any. With the method debug
// flag on, an entry exists from the start of a path to its end or expiry.
bool LightweightChainletParser::getStats(int32_t tagId, LightweightChainletStats* stats) const {
    const auto found = stats_.find(tagId);
    if (found == stats_.end()) return false;
    if (stats != nullptr) *stats = found->second;
    return true;
}

size_t LightweightChainletParser::getConnectionPoolCount() {
    util::AutoLock<util::Mutex> guard(connPoolIdMapMutex_);
    return connectionPoolIds_.size();
}

size_t LightweightChainletParser::getMethodIdCount() {
    util::AutoLock<util::Mutex> guard(methodIdMapMutex_);
    return methodIds_.size();
}

// Splits a method name at its first colon and drops two characters there: "Foo::bar" gives "Foo"
// and "bar", "a::b::c" gives "a" and "b::c". replaySample looks up hashes sent by sub-agents among
// those computed here, so both sides must split names alike.
int32_t LightweightChainletParser::frameHash(const util::String& className, const util::String& methodName) {
    const char* name = methodName.c_str();
    const int32_t length = methodName.length();
    const char* colon = static_cast<const char*>(std::memchr(name, ':', static_cast<size_t>(length)));
    util::String prefix;
    util::String suffix = methodName;
    if (colon != nullptr) {
        const int32_t at = static_cast<int32_t>(colon - name);
        // Something must follow the two characters. For "Foo::" the colon is at 3 and 3 + 2 is not
        // below 5, so the whole name stays the suffix and the prefix is empty.
        if (at + 2 < length) {
            prefix = methodName.substring(0, at);
            suffix = methodName.substring(at + 2);
        }
    }
    return static_cast<int32_t>(technology::ws::frameKey(className.c_str(), static_cast<size_t>(className.length()),
                                                         prefix.c_str(), static_cast<size_t>(prefix.length()),
                                                         suffix.c_str(), static_cast<size_t>(suffix.length())));
}

// Gives each pair of pool and sub-agent its own number in the master, since two sub-agents may use
// the same pool id. A known pair gets the number it had before; repairAttachment finds it in the
// same map.
int32_t LightweightChainletParser::mapConnectionPoolId(int32_t poolId, int32_t subAgentId) {
    util::AutoLock<util::Mutex> guard(connPoolIdMapMutex_);
    const uint64_t key = poolKey(poolId, subAgentId);
    const auto found = connectionPoolIds_.find(key);
    if (found != connectionPoolIds_.end()) {
        log(agent_, util::Log::FINER, "Mapped connPoolId %d (subAgentId 0x%x) used; original connPoolId %d",
            static_cast<int>(found->second), static_cast<unsigned>(subAgentId), static_cast<int>(poolId));
        return found->second;
    }
    // At the bound the whole map goes and numbering starts again at 1. Removing single pairs
    // instead would break the numbering, which takes the map's size plus one as the next free id.
    if (connectionPoolIds_.size() > MAX_CONNECTION_POOL_ENTRIES) connectionPoolIds_.clear();
    const int32_t mapped = static_cast<int32_t>(connectionPoolIds_.size()) + 1;
    connectionPoolIds_.emplace(key, mapped);
    log(agent_, util::Log::FINER, "New connPoolId %d (subAgentId 0x%x) created; original connPoolId %d",
        static_cast<int>(mapped), static_cast<unsigned>(subAgentId), static_cast<int>(poolId));
    return mapped;
}

// Announces a stack frame's method under the id that later samples use for it. The arguments point
// into the caller's strings, which must live through the send. Without a sender it returns false.
bool LightweightChainletParser::registerAutosensorMethod(WebserverAgent* agent, int32_t subAgentId, int32_t methodId,
                                                         const util::String& className,
                                                         const util::String& methodName) {
    communication::EventSender* sender = agent != nullptr ? agent->getEventSender() : nullptr;
    if (sender == nullptr) return false;
    ev::MethodIdArguments arguments;
    arguments.subAgentId = subAgentId;
    arguments.methodId = methodId;
    arguments.modifiers = AUTOSENSOR_MODIFIERS;
    arguments.className = className.c_str();
    arguments.signature = "";
    arguments.methodName = methodName.c_str();
    return sender->send(arguments);
}

// Sends one stack as a sample, with the path's tag in the place of the thread id. The frames array
// stays the caller's and must hold frameCount entries.
bool LightweightChainletParser::sendAutosensorSamples(WebserverAgent* agent, int32_t subAgentId, int32_t tagId,
                                                      int64_t timeStamp, int16_t frameCount, const int32_t* frames) {
    communication::EventSender* sender = agent != nullptr ? agent->getEventSender() : nullptr;
    if (sender == nullptr) return false;
    ev::SamplingArguments arguments;
    arguments.subAgentId = subAgentId;
    arguments.threadId = tagId;
    arguments.threadState = 0;
    arguments.timeStamp = timeStamp;
    arguments.firstFrame = 0;
    arguments.count = frameCount;
    arguments.methodIndices = frames;
    return sender->send(arguments);
}

// Each record starts with its type and slave id, and its handler consumes the rest. When parsing
// stops early the position is moved to the limit, so the block counts as used up. Malformed fields
// throw a ConnectionError out of here.
void LightweightChainletParser::parse(ByteBuffer& events, WebserverAgent* agent) {
    if (agent == nullptr) return;
    // For mapConnectionPoolId, which logs but has no agent parameter.
    agent_ = agent;
    ByteReader block(events);
    // A block holds the events of a sender's requests: its sub-agent is looked up (and its last
    // sight noted) once for a run of events of one sender, and each path's chainlet once for a
    // run of its events.
    struct Forget {
        // A destructor does this so that the pointer is dropped on an exception too; a chainlet
        // may be removed between two blocks, and the pointer must not outlast it.
        LightweightChainletParser& parser;
        ~Forget() { parser.lastChainlet_ = nullptr; }
    } forget{*this};
    lastChainlet_ = nullptr;
    bool known = false;
    uint64_t knownSlaveId = 0;
    while (block.position() < block.limit()) {
        const int32_t type = block.getInt();
        const uint64_t slaveId = static_cast<uint64_t>(block.getLong());
        if (!known || slaveId != knownSlaveId) {
            currentSubAgentId_ = agent->getSubAgentRegistry().lookup(slaveId);
            known = currentSubAgentId_ != -1;
            knownSlaveId = slaveId;
            // The remembered chainlet was fetched under the sender before; its tag alone would not
            // show that the sender has changed.
            lastChainlet_ = nullptr;
        }
        if (currentSubAgentId_ == -1) {
            log(agent, util::Log::FINE,
                "Discarding events (type = %d) of slave agent %" APR_UINT64_T_HEX_FMT
                " because it is not registered yet",
                static_cast<int>(type), static_cast<apr_uint64_t>(slaveId));
            // Records carry no length of their own, so this one cannot be stepped over: what
            // follows is dropped with it, even records of other senders.
            block.setPosition(block.limit());
            return;
        }
        // A handler that returns false may have stopped in the middle of its record, so no further
        // record can be found behind it.
        if (!replay(type, block, agent)) {
            block.setPosition(block.limit());
            return;
        }
    }
}

// Finds or creates the chainlet of a path and notes when the path was last heard of. Null means
// that the event goes nowhere; handlers ask after reading their whole record, so the block is
// already at the next one.
Chainlet* LightweightChainletParser::chainlet(WebserverAgent* agent, int32_t tagId) {
    // The time of the last event is the block's, so a run of one path's events notes it once.
    if (lastChainlet_ != nullptr && tagId == lastChainletTag_) return lastChainlet_;
    // The time is noted for a blocked path as well, so that expireChainlets lifts the block only
    // once the path has fallen silent.
    if (!blocked_.empty() && blocked_.count(tagId) != 0) {
        lastEvent_[tagId] = now_;
        return nullptr;
    }
    Chainlet* made = agent->getOrCreateChainlet(LightweightChainletId(tagId), currentSubAgentId_);
    if (made != nullptr) {
        lastEvent_[tagId] = now_;
        lastChainlet_ = made;
        lastChainletTag_ = tagId;
    }
    return made;
}

// The remembered chainlet must go too, because chainlet() returns it before it looks at the
// blocked tags; otherwise the rest of this run would still be replayed.
void LightweightChainletParser::blockPath(int32_t tagId) {
    blocked_.insert(tagId);
    if (tagId == lastChainletTag_) lastChainlet_ = nullptr;
}

// Clears away paths whose end never came. The tags are collected first because erasing inside the
// loop would invalidate its iterator. now has to come from the same nanosecond clock as the times
// noted by chainlet().
size_t LightweightChainletParser::expireChainlets(WebserverAgent* agent, int64_t now) {
    std::vector<int32_t> expired;
    for (const auto& [tagId, last] : lastEvent_) {
        if (now - last > CHAINLET_EXPIRY_NANOS) expired.push_back(tagId);
    }
    // The remembered chainlet may be among those removed below.
    if (!expired.empty()) lastChainlet_ = nullptr;
    for (int32_t tagId : expired) {
        lastEvent_.erase(tagId);
        stats_.erase(tagId);
        blocked_.erase(tagId);
        if (agent != nullptr) agent->removeChainlet(LightweightChainletId(tagId));
    }
    if (!expired.empty()) {
        log(agent, util::Log::INFO, "Removed %u chainlets whose paths did not end within %d s",
            static_cast<unsigned>(expired.size()), static_cast<int>(CHAINLET_EXPIRY_NANOS / 1000000000LL));
    }
    return expired.size();
}

void LightweightChainletParser::readAttachments(ByteReader& block, Event& event, WebserverAgent* agent) {
    // With eight bytes as the least size of an attachment, 20 remaining bytes allow a count of at
    // most 2.
    const int32_t count =
        checkedCount(block.getInt(), MAX_ATTACHMENTS, MIN_ATTACHMENT, block.remaining(), "attachment");
    if (count == 0) return;
    uint64_t seen = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t type = block.getInt();
        const int32_t length = block.getInt();
        // The range is tested first because the shift needs a type below 64. One bit per type
        // marks what has been seen: a second attachment of type 12 finds bit 12 set and is
        // refused.
        if (type < 0 || type > Attachment::MAX_TYPE || (seen >> type & 1) != 0) {
            throw util::ConnectionError(PARSE_ERROR, "Invalid or repeated attachment type %d", static_cast<int>(type));
        }
        // Tested before the vector is made, so that a false length cannot cause a huge allocation.
        if (length < 0 || static_cast<uint32_t>(length) > block.remaining()) {
            throw util::ConnectionError(PARSE_ERROR, "Invalid attachment length %d for %u bytes",
                                        static_cast<int>(length), static_cast<unsigned>(block.remaining()));
        }
        seen |= uint64_t{1} << type;
        std::vector<uint8_t> bytes(static_cast<size_t>(length));
        if (length > 0) block.get(bytes.data(), static_cast<uint32_t>(length));
        // Has to happen before the move below, as it may change both content and size of the
        // bytes.
        repairAttachment(type, bytes, agent);
        event.owned.emplace_back(new IdentityAttachment(type, std::move(bytes)));
    }
    // The collector reads the attachments in the order of their types' bits.
    std::sort(event.owned.begin(), event.owned.end(),
              [](const auto& a, const auto& b) { return a->getType() < b->getType(); });
    // The list gets plain pointers; event.owned keeps the objects until the next record.
    for (const auto& attachment : event.owned) event.attachments.add(attachment.get());
}

// Walks the attachment by the layout of its type, repairing texts, masking secrets or exchanging
// the pool id. The skips and reads have to match the sender's layout exactly, since a wrong step
// would take other bytes for a length. Types without a case go on unchanged.
void LightweightChainletParser::repairAttachment(int32_t type, std::vector<uint8_t>& bytes, WebserverAgent* agent) {
    AttachmentWalk walk(type, bytes);
    // The sub-agent's captured URLs, queries, headers and parameters go on with their secrets
    // masked.
    constexpr AttachmentWalk::Masking TEXT = AttachmentWalk::MASK_SECRETS;
    constexpr AttachmentWalk::Masking VALUE = AttachmentWalk::MASK_VALUE_OF_SECRET_NAME;
    // Each item is a name, four bytes and a value, at least 2 * 6 + 4 = 16 bytes, so 40 remaining
    // bytes allow two items. The name is judged first and decides about its value.
    auto tripleList = [&walk]() {
        const int64_t n = walk.count(walk.getInt(), 2 * MIN_TEXT + 4);
        for (int64_t i = 0; i < n; ++i) {
            walk.text(false, TEXT);
            walk.skip(4);
            walk.text(false, VALUE);
        }
    };
    // Items are a name and a value, at least 12 bytes, and unlike those of tripleList they are
    // also repaired to valid UTF-8.
    auto repairedPairs = [&walk]() {
        const int64_t m = walk.count(walk.getInt(), 2 * MIN_TEXT);
        for (int64_t i = 0; i < m; ++i) {
            walk.text(true, TEXT);
            walk.text(true, VALUE);
        }
    };
    switch (type) {
        case WEB_REQUEST_ENTRY:
            walk.skip(1);
            walk.text(false, TEXT);
            walk.skip(4);
            walk.text(false, TEXT);
            walk.skip(4);
            walk.text(false, TEXT);
            walk.text(false, TEXT);
            walk.text(false, TEXT);
            walk.skip(9);
            tripleList();
            walk.skip(4);
            repairedPairs();
            // Only after the whole walk: until here the bytes have kept their places, and from
            // here on texts may change length.
            walk.applyMasking();
            break;
        case WEB_REQUEST_EXIT:
            walk.skip(12);
            tripleList();
            tripleList();
            walk.text(false, TEXT);
            walk.text(false, TEXT);
            repairedPairs();
            walk.applyMasking();
            break;
        case THREE_TEXTS:
            walk.text(true);
            walk.text(true);
            walk.text(true);
            break;
        case SQL_NODE: {
            walk.skip(8);
            walk.text(true);
            // The sign tells the shape: 3 means three items of two texts, -3 means three single
            // texts. Held in 64 bits, so that even the smallest 32-bit number can be negated.
            const int64_t k = walk.getInt();
            const int64_t n = walk.count(k < 0 ? -k : k, k > 0 ? 2 * MIN_TEXT : MIN_TEXT);
            for (int64_t i = 0; i < n; ++i) {
                if (k > 0) walk.text(true);
                walk.text(true);
            }
            break;
        }
        case CONNECTION_POOL_NODE: {
            const int32_t poolId = walk.getInt();
            // A negative id announces a text at offset 8. The id itself stands at offset 0, and
            // the four bytes between them are passed over.
            if (poolId < 0) {
                walk.seek(8);
                walk.text(true);
            }
            // Negated in 64 bits: the smallest 32-bit id becomes 2147483648, which no pool id can
            // be, and the test below treats it as not found.
            const int64_t original = poolId < 0 ? -static_cast<int64_t>(poolId) : poolId;
            util::AutoLock<util::Mutex> guard(connPoolIdMapMutex_);
            const auto found =
                original <= INT32_MAX
                    ? connectionPoolIds_.find(poolKey(static_cast<int32_t>(original), currentSubAgentId_))
                    : connectionPoolIds_.end();
            // The map is only read here; entries come from connection pool records. Without one
            // the attachment keeps the sub-agent's id.
            if (found == connectionPoolIds_.end()) {
                log(agent, util::Log::WARNING, "Attachments: no transition entry for connPoolId %d (subAgentId 0x%x) !",
                    static_cast<int>(poolId), static_cast<unsigned>(currentSubAgentId_));
                break;
            }
            // The sign is carried over because it says whether a text is present: with pool 7
            // mapped to 3, an id of -7 becomes -3.
            const int32_t mapped = poolId < 0 ? -found->second : found->second;
            walk.putInt(0, mapped);
            log(agent, util::Log::FINER, "Attachments: connPoolId %d (subAgentId 0x%x) transformed to %d",
                static_cast<int>(poolId), static_cast<unsigned>(currentSubAgentId_), static_cast<int>(mapped));
            break;
        }
        default:
            break;
    }
}

// Reads one captured value, whose first byte says how many bytes follow. Each case must consume
// exactly its own bytes, as the next field starts right behind them.
CapturedArgument LightweightChainletParser::readTypedValue(ByteReader& block) {
    CapturedArgument value;
    const uint8_t type = block.get();
    switch (type) {
        case 1:
            value.type = CapturedArgument::TYPE_BOOLEAN;
            value.value = block.get();
            break;
        case 2:
        case 19:
            value.type = type;
            value.value = block.get();
            break;
        case 3:
        case 8:
            value.type = type;
            value.value = block.getShort();
            break;
        case 4:
            value.type = CapturedArgument::TYPE_DOUBLE;
            // The eight bytes of the double are passed on as a bit pattern in the integer, without
            // any conversion.
            value.value = block.getLong();
            break;
        case 5:
        case 6:
            value.type = type;
            value.value = block.getInt();
            break;
        case 7:
            value.type = CapturedArgument::TYPE_INT64;
            value.value = block.getLong();
            break;
        case 17:
        case 128: {
            block.getShort();
            const int32_t length = block.getInt();
            value.type = CapturedArgument::TYPE_TEXT;
            value.tag = static_cast<int16_t>(CCSID_UTF8);
            // A null text: it has no bytes, and the length of -1 marks it as null and not empty.
            if (length < 0) {
                value.length = -1;
                break;
            }
            // The pointer below is formed without the reader's own checks, so the length is held
            // against the rest of the block here.
            if (static_cast<uint32_t>(length) > block.remaining()) {
                throw util::ConnectionError(PARSE_ERROR, "Invalid text length %d for %u bytes",
                                            static_cast<int>(length), static_cast<unsigned>(block.remaining()));
            }
            // The block is the master's own copy of the datagram's events, alive until the
            // replay has sent them.
            uint8_t* text = block.array() + block.position();
            repairText(text, static_cast<uint32_t>(length));
            // The text was reached by pointer, so the reader has to be moved past it by hand.
            block.setPosition(block.position() + static_cast<uint32_t>(length));
            value.value = static_cast<int64_t>(reinterpret_cast<intptr_t>(text));
            value.length = length;
            break;
        }
        default: {
            // Kinds without value bytes pass as they are; one whose low bits name a valued kind
            // would go out with a made-up value, so it goes as none.
            const uint8_t kind = type & 0x7F;
            // Type 135 has the low bits 7, which names a kind with a value, so it becomes none;
            // type 0 names no such kind and passes as it is.
            const bool valued = (kind >= 1 && kind <= 8) || kind == 17 || kind == 19;
            value.type = valued ? static_cast<int64_t>(CapturedArgument::TYPE_NONE) : static_cast<int64_t>(type);
            break;
        }
    }
    return value;
}

void LightweightChainletParser::readArguments(ByteReader& block, Event& event) {
    // One byte, the type alone, is the least an argument takes.
    const int32_t count = checkedCount(block.getInt(), MAX_ARGUMENTS, 1, block.remaining(), "argument");
    for (int32_t i = 0; i < count; ++i) event.arguments.add(readTypedValue(block));
}

// Opens the counters of a path while the debug flag is set. Counters still there belong to an
// earlier path with this tag that did not end here; they are logged and start again from zero.
void LightweightChainletParser::countPathStart(WebserverAgent* agent, int32_t tagId) {
    if (!technology::ws::WebserverDebugFlags::isSet(DEBUG_METHOD_ENTER_PLUS_EXIT_EVENTS)) return;
    const auto found = stats_.find(tagId);
    if (found == stats_.end()) {
        stats_.emplace(tagId, LightweightChainletStats());
        return;
    }
    log(agent, util::Log::DEBUG, "Found undeleted stats");
    log(agent, util::Log::DEBUG, "MA: tagId %d nrOfMethodEntry %d nrOfMethodExit %d", static_cast<int>(tagId),
        static_cast<int>(found->second.methodEntries), static_cast<int>(found->second.methodExits));
    found->second = LightweightChainletStats();
}

void LightweightChainletParser::countMethod(WebserverAgent* agent, int32_t tagId, bool entry) {
    if (!technology::ws::WebserverDebugFlags::isSet(DEBUG_METHOD_ENTER_PLUS_EXIT_EVENTS)) return;
    const auto found = stats_.find(tagId);
    // Also happens when the flag was switched on after the path had started, because only a path
    // start creates the entry.
    if (found == stats_.end()) {
        log(agent, util::Log::SEVERE, "stats missing for tagId %d", static_cast<int>(tagId));
        return;
    }
    ++(entry ? found->second.methodEntries : found->second.methodExits);
}

// Logs both counters so that entries and exits can be compared, then removes them; a later start
// with this tag begins afresh.
void LightweightChainletParser::countPathEnd(WebserverAgent* agent, int32_t tagId) {
    if (!technology::ws::WebserverDebugFlags::isSet(DEBUG_METHOD_ENTER_PLUS_EXIT_EVENTS)) return;
    const auto found = stats_.find(tagId);
    if (found == stats_.end()) {
        log(agent, util::Log::SEVERE, "stats missing");
        return;
    }
    log(agent, util::Log::DEBUG, "MA: tagId %d nrOfMethodEntry %d nrOfMethodExit %d", static_cast<int>(tagId),
        static_cast<int>(found->second.methodEntries), static_cast<int>(found->second.methodExits));
    stats_.erase(found);
}

// Gives the id of a described method, registering it with the agent on first sight. The cache is
// searched by a hash of the raw texts and the number, so a known method costs no decoding and no
// allocation.
int32_t LightweightChainletParser::transformationId(WebserverAgent* agent, const DescribedMethod& method) {
    // Ids hold for the agent that gave them, so another agent empties the cache. At the bound it
    // is emptied as well, and methods register again as they appear.
    if (agent != transformationAgent_ || transformationIds_.size() >= MAX_CACHED_TRANSFORMATIONS) {
        transformationIds_.clear();
        transformationAgent_ = agent;
    }
    const std::pair<const char*, int32_t> texts[] = {{method.className, method.classLength},
                                                     {method.methodName, method.methodLength},
                                                     {method.descriptor, method.descriptorLength},
                                                     {method.externalCall, method.externalLength}};
    uint64_t hash = 0;
    for (const auto& [bytes, length] : texts) hash = hashText(hash, bytes, textSize(bytes, length));
    hash = mixHash(hash, static_cast<uint32_t>(method.number));
    // Different methods may share a hash, so all entries under it are compared in full before one
    // is accepted.
    const auto [first, last] = transformationIds_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        if (keyHolds(it->second.key, texts, method.number)) return it->second.id;
    }
    const util::String className = ByteBuffer::lenientUTF8(method.className, method.classLength);
    const util::String methodName = ByteBuffer::lenientUTF8(method.methodName, method.methodLength);
    // Unlike the other texts the descriptor is taken byte for byte; a null one becomes empty.
    const util::String descriptor(method.descriptor != nullptr ? method.descriptor : "",
                                  method.descriptor != nullptr ? method.descriptorLength : 0);
    const util::String externalCall = ByteBuffer::lenientUTF8(method.externalCall, method.externalLength);
    const util::StringParam descriptorText = param(descriptor);
    const util::StringParam externalCallText = param(externalCall);
    util::ArrayList<CaptureType> captureTypes;
    util::ArrayList<const util::StringParam*> argumentTexts;
    // The list holds pointers to local variables, which live until the registration below has
    // returned.
    argumentTexts.add(&descriptorText);
    const int32_t id = agent->registerTransformation(param(className), param(methodName), &captureTypes, 0,
                                                     method.number, &argumentTexts, &externalCallText);
    // A refused registration is tried again with the next entry.
    if (id == -1) return id;
    // Each text takes four bytes for its size and then its bytes. Texts of 3, 4, 0 and 0 bytes
    // need 4 + 7 + 8 + 4 + 4 = 27 with the number.
    size_t total = sizeof method.number;
    for (const auto& [bytes, length] : texts) {
        total += sizeof length + static_cast<size_t>(std::max(textSize(bytes, length), int32_t{0}));
    }
    std::string key(total, '\0');
    // The order written here, size and bytes of each text and then the number, is what keyHolds
    // reads back; a change to one needs the same change to the other.
    char* at = &key[0];
    for (const auto& [bytes, length] : texts) {
        const int32_t size = textSize(bytes, length);
        std::memcpy(at, &size, sizeof size);
        at += sizeof size;
        if (size > 0) {
            std::memcpy(at, bytes, static_cast<size_t>(size));
            at += size;
        }
    }
    std::memcpy(at, &method.number, sizeof method.number);
    transformationIds_.emplace(hash, CachedTransformation{std::move(key), id});
    return id;
}

// One row of the record kinds.
struct LightweightChainletParser::RecordKind {
    int32_t code;
    const char* name;
    // Reads the record after its kind and slave id and replays it; false drops the rest of the block.
    bool (LightweightChainletParser::*replay)(int32_t type, ByteReader& block, WebserverAgent* agent, Event& event);
};

// Serves both forms of a method entry: one describes the method by its texts, the other names an
// id already given. Everything between the description and the external call is the same for both.
bool LightweightChainletParser::replayMethodEntry(int32_t type, ByteReader& block, WebserverAgent* agent,
                                                  Event& event) {
    DescribedMethod described;
    int32_t methodId = 0;
    if (type == METHOD_ENTER) {
        // The texts as they stand in the block: decoded only for a method not seen before.
        described.className = block.getUTF8Pointer(&described.classLength);
        described.methodName = block.getUTF8Pointer(&described.methodLength);
        described.descriptor = block.getUTF8Pointer(&described.descriptorLength);
        described.number = block.getInt();
    } else {
        methodId = block.getInt();
    }
    ev::MethodEntryArguments entry;
    entry.serialNo = block.getInt();
    entry.tagId = block.getInt();
    readAttachments(block, event, agent);
    readArguments(block, event);
    entry.tickCount = block.getLong();
    entry.cpuTime = block.getLong();
    entry.tagHopCount = block.getInt();
    if (type == METHOD_ENTER) {
        // The last part of the description stands at the end of the record, so the id can be
        // looked up only now.
        described.externalCall = block.getUTF8Pointer(&described.externalLength);
        methodId = transformationId(agent, described);
    }
    // Counted before the chainlet is asked for, so entries of blocked paths are in the statistics
    // too.
    countMethod(agent, entry.tagId, true);
    entry.methodId = methodId;
    entry.arguments = &event.arguments;
    const uint64_t count = event.arguments.size();
    // One bit for each captured argument: three give binary 111, none give 0. From 32 on all bits
    // are set, which also keeps the shift within its 64 bits.
    entry.argumentsBitSet = count >= 32 ? 0xFFFFFFFFu : static_cast<uint32_t>((uint64_t{1} << count) - 1);
    entry.attachments = &event.attachments;
    if (Chainlet* target = chainlet(agent, entry.tagId)) target->replayMethodEntry(entry);
    return true;
}

// Reads the whole record before it looks for the chainlet, so that an exit without a target still
// leaves the block at the next record.
bool LightweightChainletParser::replayMethodExit(int32_t, ByteReader& block, WebserverAgent* agent, Event& event) {
    ev::MethodExitArguments exit;
    exit.serialNo = block.getInt();
    const int32_t tagId = block.getInt();
    readAttachments(block, event, agent);
    const CapturedArgument result = readTypedValue(block);
    exit.tickCount = block.getLong();
    exit.cpuTime = block.getLong();
    exit.tagHopCount = block.getInt();
    countMethod(agent, tagId, false);
    // No value is passed as a null pointer. Otherwise the pointer is to a local, which is good
    // until the replay call returns.
    exit.result = result.type != CapturedArgument::TYPE_NONE ? &result : nullptr;
    exit.attachments = &event.attachments;
    if (Chainlet* target = chainlet(agent, tagId)) target->replayMethodExit(exit);
    return true;
}

// Ends a method by an exception: the message takes the place of the return value, as a captured
// text.
bool LightweightChainletParser::replayMethodException(int32_t, ByteReader& block, WebserverAgent* agent, Event& event) {
    ev::MethodExceptionArguments exit;
    exit.serialNo = block.getInt();
    const int32_t tagId = block.getInt();
    readAttachments(block, event, agent);
    const util::String message = block.getUTF8Lenient();
    exit.tickCount = block.getLong();
    exit.cpuTime = block.getLong();
    exit.tagHopCount = block.getInt();
    // Counts as an exit, so that entries and exits still balance for methods left by an exception.
    countMethod(agent, tagId, false);
    CapturedArgument text;
    text.type = CapturedArgument::TYPE_TEXT;
    // Points into message, which has to stay in scope until the replay below is done.
    text.value = static_cast<int64_t>(reinterpret_cast<intptr_t>(message.c_str()));
    text.length = message.length();
    text.tag = static_cast<int16_t>(CCSID_UTF8);
    exit.result = &text;
    exit.attachments = &event.attachments;
    if (Chainlet* target = chainlet(agent, tagId)) target->replayMethodException(exit);
    return true;
}

bool LightweightChainletParser::replayLog(int32_t, ByteReader& block, WebserverAgent* agent, Event&) {
    ev::LogArguments entry;
    entry.methodId = block.getInt();
    entry.tagId = block.getInt();
    entry.level = block.getInt();
    const util::String message = block.getUTF8Lenient();
    const util::String loggerName = block.getUTF8Lenient();
    entry.tickCount = block.getLong();
    entry.serialNo = block.getInt();
    // Both strings are locals that live until after the replay, as the parameters use their
    // pointers.
    entry.message = param(message);
    entry.loggerName = param(loggerName);
    if (Chainlet* target = chainlet(agent, entry.tagId)) target->replayLog(entry);
    return true;
}

bool LightweightChainletParser::replayException(int32_t type, ByteReader& block, WebserverAgent* agent, Event&) {
    ev::ExceptionWithErrorTypeArguments withType;
    ev::ExceptionArguments plain;
    // Binds to one of the two objects without copying, so the common fields are read once and land
    // in the object that is sent.
    ev::ExceptionArguments& exception = type == EXCEPTION ? plain : withType;
    exception.methodId = block.getInt();
    exception.tagId = block.getInt();
    const util::String message = block.getUTF8Lenient();
    const util::String className = block.getUTF8Lenient();
    // 22 bytes are the least for a frame, so 100 remaining bytes allow at most four.
    const int32_t frames = checkedCount(block.getInt(), MAX_EXCEPTION_FRAMES, MIN_FRAME, block.remaining(), "frame");
    std::vector<util::String> texts[ev::ExceptionArguments::FRAME_TEXTS];
    std::vector<const char*> pointers[ev::ExceptionArguments::FRAME_TEXTS];
    std::vector<int32_t> lengths[ev::ExceptionArguments::FRAME_TEXTS];
    std::vector<uint16_t> tags(static_cast<size_t>(frames), CCSID_UTF8);
    std::vector<int32_t> numbers;
    for (int32_t i = 0; i < frames; ++i) {
        // No pointers are taken inside this loop: a growing vector moves its strings, and pointers
        // to their characters could go stale.
        for (auto& text : texts) text.push_back(block.getUTF8Lenient());
        numbers.push_back(block.getInt());
    }
    for (int k = 0; k < ev::ExceptionArguments::FRAME_TEXTS; ++k) {
        for (const util::String& text : texts[k]) {
            pointers[k].push_back(text.c_str());
            lengths[k].push_back(text.length());
        }
        // The arguments hold plain pointers to these arrays, which are complete by now and live
        // until the function returns. All texts share one array of tags, since all have the same
        // encoding.
        exception.frameTexts[k] = pointers[k].data();
        exception.frameTextLengths[k] = lengths[k].data();
        exception.frameTextTags[k] = tags.data();
    }
    exception.tickCount = block.getLong();
    exception.tagHopCount = block.getInt();
    // This field closes the record in one of the two forms only; read for the other it would
    // swallow the start of the next record.
    if (type == EXCEPTION_WITH_ERROR_TYPE) withType.errorType = block.getInt();
    exception.message = param(message);
    exception.className = param(className);
    exception.frameCount = frames;
    exception.frameNumbers = numbers.data();
    Chainlet* target = chainlet(agent, exception.tagId);
    if (target == nullptr) return true;
    if (type == EXCEPTION) {
        target->replayException(plain);
    } else {
        target->replayExceptionWithErrorType(withType);
    }
    return true;
}

// Handles both link records, which have the same fields; the reference fills whichever object is
// sent at the end.
bool LightweightChainletParser::replayLink(int32_t type, ByteReader& block, WebserverAgent* agent, Event&) {
    ev::InsertAsyncLinkArguments async;
    ev::InsertLinkArguments plain;
    ev::InsertLinkArguments& link = type == INSERT_LINK ? plain : async;
    link.tagId = block.getInt();
    link.taggingSensorId = block.get();
    link.tickCount = block.getLong();
    link.entryTagHopCount = block.getInt();
    Chainlet* target = chainlet(agent, link.tagId);
    if (target == nullptr) return true;
    if (type == INSERT_LINK) {
        target->replayInsertLink(plain);
    } else {
        target->replayInsertAsyncLink(async);
    }
    return true;
}

bool LightweightChainletParser::replayStartRootPath(int32_t, ByteReader& block, WebserverAgent* agent, Event&) {
    ev::StartRootPathArguments start;
    start.tagId = block.getInt();
    start.value = block.getInt();
    start.text = block.getUTF8Param();
    start.tagInfo = block.getUTF8Param();
    start.kind = block.get();
    start.tickCount = block.getLong();
    start.cross[0] = block.getInt();
    // With -1 in the first number the other three are not in the block and are set to 0; with any
    // other value they follow and must be read.
    if (start.cross[0] != -1) {
        for (int i = 1; i < 4; ++i) start.cross[i] = block.getInt();
    } else {
        for (int i = 1; i < 4; ++i) start.cross[i] = 0;
    }
    countPathStart(agent, start.tagId);
    // A new start gives a blocked tag another chance. It has to come before chainlet(), which
    // returns null for blocked tags.
    blocked_.erase(start.tagId);
    Chainlet* target = chainlet(agent, start.tagId);
    // When the path cannot start, its later events are turned away too, until its end, its expiry
    // or a new start lifts the block.
    if (target == nullptr || !target->replayStartRootPath(start)) blockPath(start.tagId);
    return true;
}

// Handles plain and linked starts, whose fields are the same; they differ in the object filled and
// the chainlet method called.
bool LightweightChainletParser::replayStartPath(int32_t type, ByteReader& block, WebserverAgent* agent, Event&) {
    ev::StartLinkedRootPathArguments linked;
    ev::StartPathArguments plain;
    ev::StartPathArguments& start = type == START_PATH ? plain : linked;
    start.tagId = block.getInt();
    start.prevAgentId = block.getInt();
    start.prevTagId = block.getInt();
    start.prevTagHopCount = block.getInt();
    start.rootAgentId = block.getInt();
    start.rootTagId = block.getInt();
    start.originCode = block.get();
    start.threadId = block.getInt();
    start.text = block.getUTF8Param();
    start.tickCount = block.getLong();
    // As for a root path: the counters open, the old block is lifted and only then is the chainlet
    // asked for.
    countPathStart(agent, start.tagId);
    blocked_.erase(start.tagId);
    Chainlet* target = chainlet(agent, start.tagId);
    const bool started = target != nullptr &&
                         (type == START_PATH ? target->replayStartPath(plain) : target->replayStartLinkedRootPath(linked));
    if (!started) blockPath(start.tagId);
    return true;
}

// Lets the chainlet send the end, then removes all that is kept under the tag. This is done for
// blocked paths as well, so the tag can be used again.
bool LightweightChainletParser::replayEndPath(int32_t, ByteReader& block, WebserverAgent* agent, Event&) {
    ev::EndPathArguments end;
    end.tagId = block.getInt();
    const LightweightChainletId key(end.tagId);
    if (Chainlet* target = chainlet(agent, end.tagId)) target->replayEndPath(end);
    countPathEnd(agent, end.tagId);
    // Must not be left pointing at the chainlet that is removed next.
    if (end.tagId == lastChainletTag_) lastChainlet_ = nullptr;
    agent->removeChainlet(key);
    // Comes after the call of chainlet(), which notes the time again and would otherwise leave an
    // entry for a path that is gone.
    lastEvent_.erase(end.tagId);
    blocked_.erase(end.tagId);
    return true;
}

bool LightweightChainletParser::replayConnectionPool(int32_t, ByteReader& block, WebserverAgent* agent, Event&) {
    const int32_t tagId = block.getInt();
    // This field is not used, but it has to be read to reach the pool id behind it.
    block.getInt();
    const int32_t subAgentPoolId = block.getInt();
    ev::ConnectionPoolArguments pool;
    pool.kind = block.getInt();
    util::String texts[ev::ConnectionPoolArguments::TEXTS];
    for (int i = 0; i < ev::ConnectionPoolArguments::TEXTS; ++i) {
        // The third and fourth texts are taken as they are.
        texts[i] = i == 2 || i == 3 ? block.getUTF8() : block.getUTF8Lenient();
        pool.texts[i] = param(texts[i]);
    }
    pool.number = block.getInt();
    const util::String last = block.getUTF8();
    pool.lastText = param(last);
    pool.subAgentId = currentSubAgentId_;
    // Creates the pair's entry if there is none, which later attachments of this pool depend on.
    // It happens whether or not the path has a chainlet.
    pool.poolId = mapConnectionPoolId(subAgentPoolId, currentSubAgentId_);
    if (Chainlet* target = chainlet(agent, tagId)) target->replayConnectionPool(pool);
    return true;
}

bool LightweightChainletParser::replayCompilationTime(int32_t, ByteReader& block, WebserverAgent* agent, Event&) {
    ev::CompilationTimeArguments compilation;
    compilation.value = block.getInt();
    for (int64_t& value : compilation.longs) value = block.getLong();
    const util::String text = block.getUTF8Lenient();
    compilation.text = param(text);
    compilation.subAgentId = currentSubAgentId_;
    // The first number of the record serves as the tag here, so it also finds the chainlet.
    if (Chainlet* target = chainlet(agent, compilation.value)) target->replayCompilationTime(compilation);
    return true;
}

// Replays a sampled stack. A frame either brings its class and method names or just their hash,
// which works only if the names came earlier under the same recovery revision.
bool LightweightChainletParser::replaySample(int32_t, ByteReader& block, WebserverAgent* agent, Event&) {
    const int32_t revision = block.getInt();
    MasterConfiguration* configuration = agent->getWebserverConfiguration();
    int32_t current = -1;
    // Hashes of another revision may refer to names this master does not hold. Returning false
    // gives up the rest of the block, as the sample has not been read to its end.
    if (configuration == nullptr || !configuration->getAutosensorRecoveryRevision(&current) || current != revision) {
        log(agent, util::Log::FINE, "Autosensor discarding old stack trace; recovery revisions do not match (%d != %d)",
            static_cast<int>(revision), static_cast<int>(current));
        return false;
    }
    // Held to the end of the function, so that the revision, the ids and the sample sent with them
    // belong together.
    util::AutoLock<util::Mutex> guard(methodIdMapMutex_);
    // With a new revision the sub-agents describe their frames again, so the old ids are dropped
    // and numbering starts at 1.
    if (current != autosensorRevision_) {
        autosensorRevision_ = current;
        methodIds_.clear();
    }
    const int32_t tagId = block.getInt();
    const int64_t timeStamp = block.getLong();
    const int16_t count = block.getShort();
    // Each frame has at least its flag byte, so there cannot be more frames than bytes left.
    if (count < 0 || static_cast<uint32_t>(count) > block.remaining()) {
        throw util::ConnectionError(PARSE_ERROR, "Invalid frame count %d for %u bytes", static_cast<int>(count),
                                    static_cast<unsigned>(block.remaining()));
    }
    std::vector<int32_t> frames(static_cast<size_t>(count));
    const bool debug = technology::ws::WebserverDebugFlags::isSet(DEBUG_AUTOSENSOR);
    for (int16_t i = 0; i < count; ++i) {
        const uint8_t flags = block.get();
        int32_t methodId = 0;
        // The high bit says that the names follow; without it four bytes of hash follow.
        if ((flags & 0x80) != 0) {
            const util::String className = block.getUTF8Lenient();
            const util::String methodName = block.getUTF8Lenient();
            const int32_t hash = frameHash(className, methodName);
            const auto found = methodIds_.find(hash);
            if (found != methodIds_.end()) {
                methodId = found->second;
            } else {
                // Ids run from 1 upwards with the size of the map, so 0 is never given out and
                // every id can carry a sign.
                methodId = static_cast<int32_t>(methodIds_.size()) + 1;
                methodIds_.emplace(hash, methodId);
                if (debug) {
                    log(agent, util::Log::FINE,
                        "Autosensor add Method Id for class name = >%s<, method name = >%s< and hash = 0x%08x",
                        className.c_str(), methodName.c_str(), static_cast<unsigned>(hash));
                }
                // Done once for each new hash, before the sample that uses the id is sent.
                registerAutosensorMethod(agent, currentSubAgentId_, methodId, className, methodName);
            }
        } else {
            const int32_t hash = block.getInt();
            const auto found = methodIds_.find(hash);
            if (found == methodIds_.end()) {
                log(agent, util::Log::FINE,
                    "no method id recorded for that stack frame (subAgentId = 0x%08x, tagId=%d, hash=0x%08x); "
                    "discarding stack trace",
                    static_cast<unsigned>(currentSubAgentId_), static_cast<int>(tagId), static_cast<unsigned>(hash));
                // A new revision tells the sub-agents to describe their frames again.
                int32_t fresh = static_cast<int32_t>(apr_time_sec(apr_time_now()));
                // A revision made in the same second would equal the current one and tell nobody
                // anything, so it is raised by one.
                if (fresh == current) ++fresh;
                configuration->setAutosensorRecoveryRevision(fresh);
                // The sample is dropped whole; the map is emptied when a sample with the new
                // revision arrives.
                return false;
            }
            methodId = found->second;
        }
        // The low flag bit travels as the sign: method 7 goes out as -7 when it is set.
        frames[static_cast<size_t>(i)] = (flags & 0x01) != 0 ? -methodId : methodId;
    }
    sendAutosensorSamples(agent, currentSubAgentId_, tagId, timeStamp, count, frames.data());
    return true;
}

// The record kinds of a block: its code, its name and the replay that reads and replays the record.
const LightweightChainletParser::RecordKind LightweightChainletParser::RECORD_KINDS[] = {
    {METHOD_ENTER, "described method entry", &LightweightChainletParser::replayMethodEntry},
    {METHOD_EXIT, "method exit", &LightweightChainletParser::replayMethodExit},
    {METHOD_EXCEPTION, "method exception", &LightweightChainletParser::replayMethodException},
    {METHOD_ENTER_BY_ID, "method entry", &LightweightChainletParser::replayMethodEntry},
    {LOG, "log", &LightweightChainletParser::replayLog},
    {EXCEPTION, "exception", &LightweightChainletParser::replayException},
    {EXCEPTION_WITH_ERROR_TYPE, "exception with error type", &LightweightChainletParser::replayException},
    {INSERT_LINK, "insert link", &LightweightChainletParser::replayLink},
    {INSERT_ASYNC_LINK, "insert async link", &LightweightChainletParser::replayLink},
    {START_ROOT_PATH, "start root path", &LightweightChainletParser::replayStartRootPath},
    {START_PATH, "start path", &LightweightChainletParser::replayStartPath},
    {END_PATH, "end path", &LightweightChainletParser::replayEndPath},
    {START_LINKED_ROOT_PATH, "start linked root path", &LightweightChainletParser::replayStartPath},
    {STACK_TRACE, "autosensor sample", &LightweightChainletParser::replaySample},
    {CONNECTION_POOL, "connection pool", &LightweightChainletParser::replayConnectionPool},
    {COMPILATION_TIME, "compilation time", &LightweightChainletParser::replayCompilationTime},
};

// One Event is used for all records and cleared here, so nothing a handler put into it may be
// needed once the next record begins. The table is searched from its start, and the first row with
// the code decides.
bool LightweightChainletParser::replay(int32_t type, ByteReader& block, WebserverAgent* agent) {
    Event& event = *event_;
    event.clear();
    for (const RecordKind& kind : RECORD_KINDS) {
        if (kind.code == type) return (this->*kind.replay)(type, block, agent, event);
    }
    log(agent, util::Log::SEVERE, "Received unknown event: %d", static_cast<int>(type));
    return true;
}

}  // namespace agent::wsmaster
