// The replay of a sub-agent's event block on the master. Sub-agents that trace inside a request
// (the PHP agent above all) write method entries and exits, path starts and ends, links,
// exceptions, log messages, connection pools and autosensor samples in the collector's event
// encoding into report record 4, with their own tag ids, connection-pool ids and autosensor
// method hashes. The parser reads such a block and sends every event again through the master:
// on one master chainlet per tag id, with described methods registered by the master, pool ids
// renumbered per sub-agent, attachment texts repaired and autosensor frames mapped to master
// method ids.
//
// Every read stays inside the block, and every attachment walk inside its attachment: a count,
// length or layout that does not fit raises util::ConnectionError or the read buffer's
// exception, and the rest of the block is lost (the events before it went out).
//
// A chainlet whose path never ends (its sub-agent died inside the request) is removed once no
// event reached it for CHAINLET_EXPIRY_NANOS (expireChainlets). A path whose start the event
// sender refused (counted there as a skipped path) is blocked: none of its later events is sent,
// so the collector gets whole paths only.
//
// Threads: parse and expireChainlets run on the report thread only. The two id maps have their own mutexes, taken
// before the configuration host's mutex; the statistics have none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/CapturedArgument.h"
#include "agent/Chainlet.h"
#include "util/AprPool.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace agent::communication {
class ByteBuffer;
class ByteReader;
}

namespace agent::wsmaster {

class WebserverAgent;

struct LightweightChainletStats {
    int32_t methodEntries = 0;
    int32_t methodExits = 0;
};

// The chainlet key of a sub-agent's tag id: its 4 bytes, so one master chainlet stands for one
// tag id whichever sub-agent sends it.
class LightweightChainletId : public ChainletId {
public:
    explicit LightweightChainletId(int32_t tagId);
    const void* getBytes() const override { return key_; }
    int32_t getLength() const override { return static_cast<int32_t>(sizeof(key_)); }
    ChainletId* clone() const override { return new LightweightChainletId(*this); }

private:
    uint8_t key_[4];
};

class LightweightChainletParser {
public:
    // Web-server debug flags the parser reads.
    static constexpr uint64_t DEBUG_METHOD_ENTER_PLUS_EXIT_EVENTS = 0x80;
    static constexpr uint64_t DEBUG_AUTOSENSOR = 0x200;
    // Past this many entries the connection-pool map is cleared and ids start again from 1.
    static constexpr uint32_t MAX_CONNECTION_POOL_ENTRIES = 1000;
    // Fixed bounds of the counts an event carries, besides what the block still holds.
    static constexpr int32_t MAX_ATTACHMENTS = 64;
    static constexpr int32_t MAX_ARGUMENTS = 4096;
    static constexpr int32_t MAX_EXCEPTION_FRAMES = 4096;
    // Modifiers of an autosensor method's announcement.
    static constexpr int32_t AUTOSENSOR_MODIFIERS = 7;
    // A chainlet without events for this long is dropped (nanoseconds, as the visitor's clock).
    static constexpr int64_t CHAINLET_EXPIRY_NANOS = 3600000000000LL;

    // Throws std::bad_alloc or util::AprException when its pool or mutexes cannot be made.
    LightweightChainletParser();
    virtual ~LightweightChainletParser();
    LightweightChainletParser(const LightweightChainletParser&) = delete;
    LightweightChainletParser& operator=(const LightweightChainletParser&) = delete;

    // Replays the events from the block's position to its limit; agent is not owned. Throws as
    // the header says.
    virtual void parse(communication::ByteBuffer& block, WebserverAgent* agent);
    // Announces an autosensor method; false without agent or event sender, else the send's result.
    virtual bool registerAutosensorMethod(WebserverAgent* agent, int32_t subAgentId, int32_t methodId,
                                          const util::String& className, const util::String& methodName);
    // Sends one autosensor sample (frames holds frameCount method ids); false without agent or
    // event sender, else the send's result.
    virtual bool sendAutosensorSamples(WebserverAgent* agent, int32_t subAgentId, int32_t tagId, int64_t timeStamp,
                                       int16_t frameCount, const int32_t* frames);

    // The time of the events parse replays next (nanoseconds); the visitor sets it per block.
    void setNow(int64_t nanos) { now_ = nanos; }
    // Removes the chainlets that no event reached for longer than CHAINLET_EXPIRY_NANOS before
    // now, with their statistics; their number.
    size_t expireChainlets(WebserverAgent* agent, int64_t now);
    // Tag ids whose chainlet this parser made and did not remove yet.
    size_t getLiveChainletCount() const { return lastEvent_.size(); }

    // The master pool id of (poolId, subAgentId), made when new (logged to the last parse's agent).
    int32_t mapConnectionPoolId(int32_t poolId, int32_t subAgentId);
    // 961 * h(className) + 31 * h(prefix) + h(suffix): the method name split at "::" when the
    // colon is followed by at least two more characters, else an empty prefix.
    static int32_t frameHash(const util::String& className, const util::String& methodName);

    // For the report's own inspection and the tests.
    int32_t getCurrentSubAgentId() const { return currentSubAgentId_; }
    bool getStats(int32_t tagId, LightweightChainletStats* stats) const;
    size_t getStatsCount() const { return stats_.size(); }
    size_t getConnectionPoolCount();
    size_t getMethodIdCount();

private:
    struct Event;
    class AttachmentWalk;

    struct RecordKind;
    static const RecordKind RECORD_KINDS[];

    // Dispatches by RECORD_KINDS; an unknown kind is logged and skipped. False when the rest of
    // the block is to be dropped.
    bool replay(int32_t type, communication::ByteReader& block, WebserverAgent* agent);
    // One per record kind, as RecordKind::replay.
    bool replayMethodEntry(int32_t type, communication::ByteReader& block, WebserverAgent* agent, Event& event);
    bool replayMethodExit(int32_t type, communication::ByteReader& block, WebserverAgent* agent, Event& event);
    bool replayMethodException(int32_t type, communication::ByteReader& block, WebserverAgent* agent, Event& event);
    bool replayLog(int32_t type, communication::ByteReader& block, WebserverAgent* agent, Event& event);
    bool replayException(int32_t type, communication::ByteReader& block, WebserverAgent* agent, Event& event);
    bool replayLink(int32_t type, communication::ByteReader& block, WebserverAgent* agent, Event& event);
    bool replayStartRootPath(int32_t type, communication::ByteReader& block, WebserverAgent* agent, Event& event);
    bool replayStartPath(int32_t type, communication::ByteReader& block, WebserverAgent* agent, Event& event);
    bool replayEndPath(int32_t type, communication::ByteReader& block, WebserverAgent* agent, Event& event);
    bool replaySample(int32_t type, communication::ByteReader& block, WebserverAgent* agent, Event& event);
    bool replayConnectionPool(int32_t type, communication::ByteReader& block, WebserverAgent* agent, Event& event);
    bool replayCompilationTime(int32_t type, communication::ByteReader& block, WebserverAgent* agent, Event& event);
    // A described method entry's texts where they stand in the block (null for an empty one).
    struct DescribedMethod {
        const char* className = nullptr;
        int32_t classLength = 0;
        const char* methodName = nullptr;
        int32_t methodLength = 0;
        const char* descriptor = nullptr;
        int32_t descriptorLength = 0;
        int32_t number = 0;
        const char* externalCall = nullptr;
        int32_t externalLength = 0;
    };
    // The agent's id of a described method: registered once, then from the cache (which holds
    // one agent's ids and at most MAX_CACHED_TRANSFORMATIONS of them).
    int32_t transformationId(WebserverAgent* agent, const DescribedMethod& method);
    void readAttachments(communication::ByteReader& block, Event& event, WebserverAgent* agent);
    void readArguments(communication::ByteReader& block, Event& event);
    CapturedArgument readTypedValue(communication::ByteReader& block);
    void repairAttachment(int32_t type, std::vector<uint8_t>& bytes, WebserverAgent* agent);
    Chainlet* chainlet(WebserverAgent* agent, int32_t tagId);
    // The path's later events of this block are not replayed.
    void blockPath(int32_t tagId);
    void countPathStart(WebserverAgent* agent, int32_t tagId);
    void countMethod(WebserverAgent* agent, int32_t tagId, bool entry);
    void countPathEnd(WebserverAgent* agent, int32_t tagId);
    static void log(WebserverAgent* agent, int32_t level, const char* format, ...);

    static constexpr size_t MAX_CACHED_TRANSFORMATIONS = 65536;

    util::AprPool pool_;
    std::unordered_map<int32_t, LightweightChainletStats> stats_;
    // A hasher of its own for the described methods' keys: with the standard one for std::string,
    // the library finds a key in a table of up to 20 by comparing it with each key in turn.
    // Described method -> its id, for transformationAgent_ (not owned): by the hash of its texts
    // and number, taken over the texts where they stand; the key (each text's length and bytes,
    // then the number) tells apart the methods of one hash and is built only for a new entry.
    struct CachedTransformation {
        std::string key;
        int32_t id;
    };
    struct SameHash {
        size_t operator()(uint64_t hash) const { return static_cast<size_t>(hash); }
    };
    std::unordered_multimap<uint64_t, CachedTransformation, SameHash> transformationIds_;
    const WebserverAgent* transformationAgent_ = nullptr;
    int32_t currentSubAgentId_ = -1;
    // The chainlet of the last event, during one parse only (the parser removes chainlets itself).
    Chainlet* lastChainlet_ = nullptr;
    int32_t lastChainletTag_ = 0;
    // The agent of the last parse, for the log lines of the pool map; not owned.
    WebserverAgent* agent_ = nullptr;
    util::Mutex methodIdMapMutex_;
    std::unordered_map<int32_t, int32_t> methodIds_;
    util::Mutex connPoolIdMapMutex_;
    std::unordered_map<uint64_t, int32_t> connectionPoolIds_;
    int32_t autosensorRevision_ = -1;
    int64_t now_ = 0;
    std::unordered_map<int32_t, int64_t> lastEvent_;  // tag id -> time of its last event
    // Tag ids whose path start could not be sent: nothing more of that path is sent.
    std::unordered_set<int32_t> blocked_;
    // The values of the record being replayed, kept between records with their storage.
    std::unique_ptr<Event> event_;
};

}  // namespace agent::wsmaster
