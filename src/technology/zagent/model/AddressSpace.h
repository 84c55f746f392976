// One mainframe address space that talks to the remote agent: its identity as its init message
// announced it, the protocol version (which chooses the message factory), the per-event and
// per-attachment message counters, the channel statistics that become metrics, the last-message
// time that decides when it is dead (11 minutes), the handler worker thread that processes its
// messages and the messages pending for that thread.
//
// Threads: one handler worker thread processes an address space's messages; the reading thread
// adds pending messages under the pool mutex while that worker dispatches them. The path counter
// and the process-wide sub-agent id counter are atomic. The clock is the host's.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "technology/zagent/model/AddressSpaceHost.h"
#include "technology/zagent/model/AddressSpaceIds.h"
#include "technology/zagent/model/ChannelStatistics.h"
#include "technology/zagent/model/ContextTable.h"
#include "util/Statistic.h"
#include "technology/zagent/protocol/osr/communication/MessageKinds.h"

namespace zagent::base {
class MessageTarget;
}
namespace zagent::protocol::osr::communication {
class MutableInit63Message;
}

namespace zagent::model {

class AbstractSubAgentAddressSpace;
class CicsAddressSpace;
class ImsAddressSpace;
class ImsDependentAddressSpace;
class OsrAddressSpace;

class AddressSpace : public util::LastMessageTime {
public:
    static constexpr int64_t TIMEOUT = 660000000;
    static constexpr int EVENT_COUNTERS = static_cast<int>(protocol::osr::communication::kinds::ROWS.size());
    static constexpr int ATTACHMENT_COUNTERS = 10;
    static constexpr size_t PENDING_CAPACITY = 16;
    enum SubsystemType : uint8_t {
        CICS = 1,
        DB2 = 2,
        IMS_CONTROL_REGION = 3,
        DATA_COLLECTOR = 4,
        IMS_APPLICATION_REGION = 5,
        IMS_CONNECT = 6,
        REMOTE_AGENT = 7,
        PELLIN_AGENT = 8,
    };
    using Dependents = std::set<AddressSpace*>;

    // host is not owned and outlives the address space. Registers with a handler worker thread,
    // whose reap passes reach it once createAddressSpace has published it to the host.
    AddressSpace(AddressSpaceHost* host, uint16_t asid, uint8_t subsystemType);
    // Deletes pending messages and leaves the handler worker thread.
    ~AddressSpace() override;

    AddressSpace(const AddressSpace&) = delete;
    AddressSpace& operator=(const AddressSpace&) = delete;

    // The object for subsystem type 1, 3, 4, 5 or 6, published to the host; null for any other.
    static AddressSpace* createAddressSpace(uint8_t subsystemType, AddressSpaceHost* host, uint16_t asid);
    // The same, not yet published: whoever fills its identity publishes it afterwards.
    static AddressSpace* constructAddressSpace(uint8_t subsystemType, AddressSpaceHost* host, uint16_t asid);

    // The last-message time with the host's clock.
    void touch() override { touch(false); }
    bool hasTimedOut() override { return util::LastMessageTime::hasTimedOut(host_->now()); }
    virtual void touch(bool flag);
    // No message for the time-out before now.
    virtual bool isExpired(int64_t now);
    virtual void releaseContext(context::CicsContext* /*context*/) {}
    virtual context::CicsContext* getContext(uint64_t /*pathId*/, uint16_t /*sequenceNumber*/) { return nullptr; }
    // The context in slot (a message header's context slot, plus one); null when none is there.
    virtual context::CicsContext* contextAt(uint32_t /*slot*/) { return nullptr; }
    // The slot (plus one) of context in the context table; 0 when it is not there.
    virtual uint32_t contextSlotOf(const context::CicsContext* /*context*/) const { return 0; }
    // A new init message of this identity (owned by the caller); null when none can be built.
    virtual protocol::osr::communication::MutableInit63Message* createInitMessage();
    virtual void setSysId(const char* bytes, size_t length);
    virtual bool isSubAgent() const { return false; }
    virtual OsrAddressSpace* getDataCollector() const { return nullptr; }
    // The space as the data collector's own address space (its class); null for any other.
    virtual OsrAddressSpace* asOsrAddressSpace() { return nullptr; }
    // The space as a sub-agent's (a region's) address space; null for the data collector's.
    virtual AbstractSubAgentAddressSpace* asSubAgentAddressSpace() { return nullptr; }
    // The space as a CICS region, an IMS region of any kind, an IMS dependent region (their
    // classes); null for any other.
    virtual CicsAddressSpace* asCicsAddressSpace() { return nullptr; }
    virtual ImsAddressSpace* asImsAddressSpace() { return nullptr; }
    virtual ImsDependentAddressSpace* asImsDependentAddressSpace() { return nullptr; }
    virtual context::CicsContext* getCurrentContext() { return nullptr; }
    virtual void reapContexts(int64_t /*now*/, int64_t /*timeout*/) {}
    virtual void cleanUp() = 0;
    virtual std::string getStatistics() const;
    virtual bool isAlive() { return true; }
    virtual void setSubAgentId(uint32_t id) { subAgentId_ = id; }
    virtual void subAgentRegistered(AddressSpace* /*space*/) {}
    virtual void subAgentUnregistered(AddressSpace* /*space*/) {}
    virtual void clearDependents() {}
    virtual void mergeDependents(const Dependents* /*dependents*/) {}
    // A copy of the tracked dependents.
    virtual Dependents getDependents() const { return Dependents(); }
    // The counter's value, then it advances.
    uint32_t nextPathCounter() { return pathCounter_.fetch_add(1); }
    // The reaping of an unresponsive address space, on its handler worker thread.
    virtual void reap(int64_t /*now*/) {}

    // Reads "NN.NN.NN" and takes that protocol version (the oldest for a text that is none).
    void parseVersion(const std::string& text);
    // A new sub-agent id from the process-wide counter, the time, the ASID and the SMF id.
    uint32_t generateAgentId();
    // The sub-agent id; one is generated first when it has none.
    int32_t makeSubAgentId();
    std::string toString() const;
    static const char* getSubsystemTypeName(uint8_t type);
    const char* getTechnologyName() const;
    std::string getSubAgentName() const;
    bool isCics() const { return subsystemType_ == CICS; }
    bool isImsControlRegion() const { return subsystemType_ == IMS_CONTROL_REGION; }
    bool isDataCollector() const { return subsystemType_ == DATA_COLLECTOR; }
    bool isImsApplicationRegion() const { return subsystemType_ == IMS_APPLICATION_REGION; }
    bool isImsRegion() const {
        return subsystemType_ == IMS_CONTROL_REGION || subsystemType_ == IMS_APPLICATION_REGION ||
               subsystemType_ == IMS_CONNECT;
    }
    bool isBootstrapConnection() const { return asid_ == 1; }
    bool matchesHostAndAsid(const std::string& host, uint16_t asid) const { return asid == asid_ && host == hostName_; }

    // A mainframe clock value as local time when the agent shifts mainframe times, else as given.
    int64_t convertTickCount(int64_t clientTime);
    // Keeps message, taken by processor, for the handler worker thread (owned from now); without
    // a thread the caller keeps it and the answer is false.
    bool takePendingMessages(protocol::osr::communication::MessageHeader* message,
                             base::MessageTarget* processor = nullptr);
    // Posts the pending messages to the handler thread, each run of them with the processor that
    // took it; a message that is not posted is deleted and leaves its processor's pending count.
    // The caller's processor is the one of messages taken without one.
    void dispatchPendingMessages(base::MessageTarget* processor);
    // out becomes this address space's statistics, which start afresh; with sendEvents and data
    // counted since construction, the five counters go out as a metrics event.
    void provideMetrics(ChannelStatistics& out, bool sendEvents);
    // Leaves the handler worker thread, then awaitReapPasses. A reap pass may call it: inside one
    // it does not wait, and whoever deletes the address space waits instead.
    void unregisterFromHandlerThread();
    // Once it left its handler worker thread: returns when no reap pass of that worker that another
    // thread began can still be in it (at once inside a reap pass). Before the address space is
    // deleted, with no lock held that a reap takes (a data collector's pool mutex among them).
    void awaitReapPasses();

    // Counters of the message processors (any thread); ids out of range are ignored.
    void countEvent(int32_t eventId);
    void countAttachment(int32_t type);
    uint64_t getEventCount(int32_t eventId) const;
    uint64_t getAttachmentCount(int32_t type) const;
    void countPush() { ++pushMessages_; }
    void countPull() { ++pullMessages_; }
    // The channel statistics: a count of the message processors (no lock taken), and a copy.
    bool countChannel(int32_t id, bool isAttachment);
    ChannelStatistics copyChannelStatistics() const;
    // Unlocked, for the thread that owns the address space alone; without the counts of
    // countChannel, which copyChannelStatistics and provideMetrics add.
    ChannelStatistics& getChannelStatistics() { return statistics_; }
    // The sub-agent state: 1 active, 0 not active.
    virtual int32_t getState() const { return 1; }
    // Set by the init handler once the init is handled; contexts are looked up only then.
    bool isRegistered() const { return registered_.load(); }
    // Asks for the lines after the first of what a transaction reads (see the fields below), so
    // that they come in while the first is read rather than one after the other.
    void prefetchTransactionLines() const {
        const char* first = reinterpret_cast<const char*>(this);
        __builtin_prefetch(first + 64);
        __builtin_prefetch(first + 128);
        __builtin_prefetch(first + 192);
    }
    void setRegistered(bool value) { registered_ = value; }
    // Sequence errors the message processor found.
    void countSequenceError() { ++sequenceErrors_; }
    uint32_t getSequenceErrorCount() const { return sequenceErrors_.load(); }

    AddressSpaceHost* getHost() const { return host_; }
    // The id messages carry for it, taken when it was made (none once the table is full).
    protocol::osr::communication::SpaceId getId() const { return id_; }
    util::Log* getLog() const { return log_; }
    uint32_t getSubAgentId() const { return subAgentId_; }
    uint16_t getAsid() const { return asid_; }
    uint8_t getSubsystemType() const { return subsystemType_; }
    void setSubsystemType(uint8_t type) { subsystemType_ = type; }
    uint16_t getCcsid() const { return ccsid_; }
    void setCcsid(uint16_t ccsid) { ccsid_ = ccsid; }
    std::string getSysId() const { return sysId_; }
    const std::string& getJobName() const { return jobName_; }
    void setJobName(const std::string& text) { jobName_ = text; }
    const std::string& getSnaId() const { return snaId_; }
    void setSnaId(const std::string& text) { snaId_ = text; }
    const std::string& getSmfId() const { return smfId_; }
    void setSmfId(const std::string& text) { smfId_ = text; }
    const std::string& getVersionText() const { return versionText_; }
    void setVersionText(const std::string& text) { versionText_ = text; }
    uint16_t getMajor() const { return major_; }
    uint16_t getMinor() const { return minor_; }
    uint16_t getPatch() const { return patch_; }
    // The protocol version number its messages are read in (43 ... 72); 0 before its init.
    int32_t getProtocolVersion() const { return protocolVersion_; }
    const std::string& getHostName() const { return hostName_; }
    void setHostName(const std::string& text) { hostName_ = text; }
    bool isUnregistered() const { return unregistered_.load(); }
    void setUnregistered(bool value) { unregistered_.store(value); }
    bool isUnInitReceived() const { return unInitReceived_; }
    void setUnInitReceived() { unInitReceived_ = true; }
    // Set once the data collector listed the address space for deletion.
    bool isDeletable() const { return deletable_; }
    void setDeletable() { deletable_ = true; }
    void* getHandlerThread() const { return handlerThread_; }
    size_t getPendingCount() const;

protected:
    // What every package and transaction reads of the address space lies on its first four lines,
    // so that a transaction of a space that 9,999 others' transactions pushed out of the cache
    // finds it in four misses: line 0 the reader's first touch (the time, the registration flag),
    // the context cache and a CICS region's current key; line 1 the last method name (a short
    // name's bytes kept beside it), the version and ids, the path counter and the switches a new
    // context takes; line 2 the context table's header (a sub-agent's); line 3 the channel counts
    // and the event counters of a transaction's kinds.
    AddressSpaceHost* host_;
    util::Log* log_;
    // A sub-agent's context of the path id named last; the low 32 bits of a CICS region's
    // current context's path id.
    uint64_t cachedPathId_ = 0;
    context::CicsContext* cachedContext_ = nullptr;
    uint32_t currentKey_ = 0;

private:
    std::atomic<bool> registered_{false};
    uint8_t subsystemType_;
    uint16_t ccsid_ = 0;

protected:
    // The name registerMethod found last (interned) and its method id; a name of at most
    // SHORT_NAME bytes is also kept here, so that comparing with it reads no other line.
    static constexpr uint8_t SHORT_NAME = 8;
    struct LastMethod {
        const std::string* name = nullptr;
        char bytes[SHORT_NAME] = {};
        int32_t methodId = 0;
        uint16_t ccsid = 0;
        uint8_t length = 0;  // of bytes; SHORT_NAME + 1 for a longer name
    } lastMethod_;

private:
    int32_t protocolVersion_ = 0;
    uint32_t subAgentId_ = 0;
    protocol::osr::communication::SpaceId id_;
    std::atomic<void*> handlerThread_{nullptr};
    uint16_t asid_;
    uint16_t major_ = 0;
    uint16_t minor_ = 0;
    uint16_t patch_ = 0;
    // Set once takePendingMessages took a message (and stays set).
    std::atomic<bool> tookPending_{false};

protected:
    // A sub-agent's switches that a new context takes.
    bool db2RollupEnabled_ = false;
    bool dliRollupEnabled_ = false;

private:
    std::atomic<uint32_t> pathCounter_{1};

protected:
    // A sub-agent's transaction contexts (a data collector's stays empty).
    alignas(64) ContextTable contexts_;

private:
    // The slot of an event id's counter: the kinds of a transaction's messages first, so that a
    // transaction's counts share one line with the channel counts.
    static int slotOf(int32_t eventId);
    // Adds the channel counts not yet folded into statistics_ (under statisticsMutex_); with
    // take they start again from 0.
    void foldChannelCounts(ChannelStatistics& into, bool take) const;

    // The channel statistics' counts of handled messages, counted without a lock and folded into
    // statistics_ when those are read.
    mutable std::atomic<uint32_t> channelCounts_[ChannelStatistics::SPARE] = {};
    // By slotOf.
    std::atomic<uint64_t> eventCounters_[EVENT_COUNTERS] = {};
    mutable std::mutex poolMutex_;
    struct Pending {
        protocol::osr::communication::MessageHeader* message;
        base::MessageTarget* processor;
    };
    // Deletes the messages; each leaves its processor's pending count.
    static void dropPending(std::vector<Pending>& pending);
    std::vector<Pending>* pending_ = nullptr;
    std::atomic<uint64_t> pushMessages_{0};
    std::atomic<uint64_t> pullMessages_{0};
    std::atomic<uint64_t> attachmentCounters_[ATTACHMENT_COUNTERS] = {};
    mutable std::mutex statisticsMutex_;
    ChannelStatistics statistics_;
    std::atomic<uint32_t> sequenceErrors_{0};
    std::string sysId_;
    std::string jobName_;
    std::string snaId_;
    std::string smfId_;
    std::string versionText_ = "N/A";
    // Read by the handler worker's reaps while the data collector unregisters the address space.
    std::atomic<bool> unregistered_{false};
    bool unInitReceived_ = false;
    bool deletable_ = false;
    std::string hostName_;
    // The worker it left, whose passes its deletion waits out.
    std::atomic<void*> leftThread_{nullptr};
    bool tickShiftSet_ = false;
    int64_t tickShift_ = 0;
};

// space as the data collector's own address space; null for null and any other space.
inline OsrAddressSpace* osrOf(AddressSpace* space) { return space == nullptr ? nullptr : space->asOsrAddressSpace(); }
// space as a sub-agent's address space; null for null and the data collector's.
inline AbstractSubAgentAddressSpace* subAgentOf(AddressSpace* space) {
    return space == nullptr ? nullptr : space->asSubAgentAddressSpace();
}
// space as a CICS region, an IMS region, an IMS dependent region; null for null and any other space.
inline CicsAddressSpace* cicsOf(AddressSpace* space) {
    return space == nullptr ? nullptr : space->asCicsAddressSpace();
}
inline ImsAddressSpace* imsOf(AddressSpace* space) { return space == nullptr ? nullptr : space->asImsAddressSpace(); }
inline ImsDependentAddressSpace* imsDependentOf(AddressSpace* space) {
    return space == nullptr ? nullptr : space->asImsDependentAddressSpace();
}

// The address space message names; null when it names none, or one since released.
inline AddressSpace* spaceOf(const protocol::osr::communication::MessageHeader& message) {
    return AddressSpaceIds::find(message.getSpaceId());
}
// Names space (null: none) as message's owner, with the handler row of the factory that read it.
inline void setSpaceOf(protocol::osr::communication::MessageHeader& message, const AddressSpace* space,
                       uint8_t handlerRow = 0) {
    message.setSpaceId(space == nullptr ? protocol::osr::communication::SpaceId() : space->getId(), handlerRow);
}
// Names context, one of space's, as message's context (none when it is not in space's table).
inline void setContextOf(protocol::osr::communication::MessageHeader& message, const AddressSpace* space,
                         const context::CicsContext* context) {
    message.setContextSlot(space == nullptr || context == nullptr ? 0 : space->contextSlotOf(context));
}
// The context in message's context slot of its address space; null when none.
inline context::CicsContext* contextOf(const protocol::osr::communication::MessageHeader& message) {
    if (message.getContextSlot() == 0) return nullptr;
    AddressSpace* space = spaceOf(message);
    return space == nullptr ? nullptr : space->contextAt(message.getContextSlot());
}

}  // namespace zagent::model
