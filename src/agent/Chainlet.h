// One traced transaction of an agent::Agent, or the part of it that runs in one sub-agent: its
// owner, the key it was made for, the sub-agent id its events carry and the trace tag that
// identifies it across processes. The operations turn the owner's calls into events of the
// agent's event sender; nothing is sent while the agent cannot send, before the tag was started,
// or after a start event was refused (the path is dropped until endPath resets the tag).
//
// Timestamps and CPU times of 0 mean now: the agent's getTimestamp and the time provider's
// thread CPU time.
//
// Threads: one thread at a time uses a chainlet; the tag is not locked.
#pragma once

#include <cstdint>

#include "agent/communication/event/EventPayload.h"
#include "agent/communication/event/SendArguments.h"
#include "util/String.h"
#include "util/StringParam.h"

namespace agent {

class Agent;
class LinkId;
namespace communication {
class EventSender;
}
class TraceTag;
struct CapturedArgument;

// The abstract key of the agent's chainlet map, which hashes and compares the key's bytes.
class ChainletId {
public:
    virtual const void* getBytes() const = 0;
    virtual int32_t getLength() const = 0;
    // The tag id a path started for this key asks for; -1 (a new one) by default.
    virtual int32_t getAgentId() const { return -1; }
    // A copy the map keeps; the caller owns it.
    virtual ChainletId* clone() const = 0;
    virtual ~ChainletId() = default;
};

class Chainlet {
public:
    using Attachments = communication::event::EventPayload::Attachments;
    using Arguments = communication::event::EventPayload::Arguments;
    using StatisticsBlock = communication::event::DBStatementAggregateArguments::StatisticsBlock;
    using ExtraEntry = communication::event::DBStatementAggregateArguments::ExtraEntry;

    // agent and key are not owned (key may be null); the tag is made for agent and subAgentId.
    // Throws std::bad_alloc.
    Chainlet(Agent* agent, const ChainletId* key, int32_t subAgentId);
    // Deletes the tag.
    virtual ~Chainlet();

    Chainlet(const Chainlet&) = delete;
    Chainlet& operator=(const Chainlet&) = delete;

    Agent* getAgent() const { return agent_; }
    const ChainletId* getKey() const { return key_; }
    int32_t getSubAgentId() const { return subAgentId_; }
    TraceTag* getTag() const { return tag_; }
    // The tag's id; -1 without a tag.
    int32_t getTagId() const;

    bool isStarted() const;
    // No tag, or the tag is marked dropped (its link kind has the async bit).
    bool isDropped() const;
    // The agent can send events, the tag is started and not dropped.
    bool canSend() const;
    // The agent's next serial number while it is capturing, else -1.
    int32_t nextSerialNumber() const;

    // Starts the tag with a new serial number and sends StartRootPath. The serial number, or -2
    // when the agent cannot send (tag untouched) or the event was refused (the path is dropped).
    int32_t sendStartRootPath(int64_t timestamp, int32_t threadId, const util::StringParam& nameText,
                              const util::StringParam& tagInfo, uint8_t kind, int32_t cross1, int32_t cross2,
                              int32_t cross3, int32_t cross4);
    // sendStartRootPath without the cross values (-1).
    int32_t startRootPath(int32_t threadId, const util::StringParam& nameText, const util::StringParam& tagInfo,
                          uint8_t kind, int64_t timestamp);
    // Continues the path from link (a binary tag of at least 30 bytes, or a custom tag; may be
    // null) and sends StartLinkedRootPath when linked, else StartPath. ignoredText is not used.
    void startPath(int32_t threadId, const util::StringParam& text, const util::StringParam* ignoredText, bool linked,
                   uint8_t kind, const LinkId* link, int64_t timestamp);
    // startPath whose event carries pathText (the path's own text: a queue, a URL) when it is
    // given and not empty, else text.
    void startPathWithText(int32_t threadId, const util::StringParam& text, const util::StringParam* pathText,
                           bool linked, uint8_t kind, const LinkId* link, int64_t timestamp);
    // EndPath unless the path is dropped; the tag is reset in any case (when it was started).
    void endPath();
    // MethodEntry; serial, or -1 when nothing was sent (serial < 0, canSend false, refused).
    int32_t enterMethod(int32_t methodId, int32_t serial, const Attachments* extra, const Arguments* arguments,
                        int64_t timestamp, int64_t cpuTime);
    // MethodExit with returnValue (may be null) unless methodId < 0 or canSend is false.
    void exitMethod(int32_t methodId, const Attachments* extra, const CapturedArgument* returnValue, int64_t timestamp,
                    int64_t cpuTime);
    // MethodException with the text (may be null) as a captured text. A sequence of -1 takes the
    // tag's next one and requires canSend; another sequence is sent as given without the check.
    void exitMethodWithException(int32_t methodId, const Attachments* extra, const util::StringParam* exceptionText,
                                 int64_t timestamp, int64_t cpuTime, int32_t sequence);
    // Exception (number, both texts, no frames) when canSend; timestamp is not used.
    void sendException(int32_t number, const util::StringParam& firstText, const util::StringParam& secondText,
                       int64_t timestamp);
    // InsertLink or InsertAsyncLink (own tag without link, the linked tag's numbers with a binary
    // link), InsertCustomLink with a custom link; only when canSend.
    void insertLink(bool async, int32_t number, const LinkId* link, int64_t timestamp);
    // DBStatementAggregate with the tag's id and next sequence number; sent without the canSend
    // check.
    void sendDBStatementAggregate(const util::String& statement, int32_t poolId, uint8_t kind, int32_t blockCount,
                                  const StatisticsBlock* blocks, int32_t entryCount, const ExtraEntry* entries);
    // ConnectionPool with the arguments as given.
    bool sendConnectionPool(const communication::event::ConnectionPoolArguments& arguments);

    // Replays of events another agent made: the record is sent as it stands (tag ids, sequence
    // numbers and times are the sender's) under this chainlet's sub-agent id, while the agent can
    // send events; the tag is not touched. True when the event went out.
    bool replayMethodEntry(communication::event::MethodEntryArguments& arguments);
    bool replayMethodExit(communication::event::MethodExitArguments& arguments);
    bool replayMethodException(communication::event::MethodExceptionArguments& arguments);
    bool replayLog(communication::event::LogArguments& arguments);
    bool replayException(communication::event::ExceptionArguments& arguments);
    bool replayExceptionWithErrorType(communication::event::ExceptionWithErrorTypeArguments& arguments);
    bool replayInsertLink(communication::event::InsertLinkArguments& arguments);
    bool replayInsertAsyncLink(communication::event::InsertAsyncLinkArguments& arguments);
    bool replayStartRootPath(communication::event::StartRootPathArguments& arguments);
    bool replayStartPath(communication::event::StartPathArguments& arguments);
    bool replayStartLinkedRootPath(communication::event::StartLinkedRootPathArguments& arguments);
    bool replayEndPath(communication::event::EndPathArguments& arguments);
    // These two keep the sub-agent id the record carries.
    bool replayConnectionPool(const communication::event::ConnectionPoolArguments& arguments);
    bool replayCompilationTime(const communication::event::CompilationTimeArguments& arguments);

    // The tag's text form.
    util::String getTagString() const;
    // The tag's text form and its terminating zero into buffer, then the sequence number advances.
    // False (nothing written) when the tag is not started or size cannot hold text and zero.
    bool copyTagString(char* buffer, uint64_t size);

protected:
    // The tag as a new chainlet's: no path, nothing linked or counted.
    void resetTag();

private:
    int64_t now(int64_t timestamp) const;
    int64_t cpuNow(int64_t cpuTime) const;
    // The key's tag id request; -1 without a key.
    int32_t keyAgentId() const;
    // Reads a binary link into tag (server id kept); false for a link too short to hold a tag or
    // a form the tag refuses.
    static bool readBinaryLink(const LinkId& link, TraceTag& tag);
    template <typename A>
    bool replay(A& arguments);
    template <typename A>
    bool replayAsGiven(const A& arguments);

    TraceTag* tag_ = nullptr;
    Agent* agent_;
    const ChainletId* key_;
    int32_t subAgentId_;
};

}  // namespace agent
