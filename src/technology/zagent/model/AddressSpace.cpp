/*
 * Keeps what the agent knows of one mainframe address space and moves its messages from the thread
 * that reads them to the worker that handles them. Messages gather in a list under the pool mutex
 * until a dispatch swaps the list out and posts it, unlocked, in runs of one processor. Event,
 * attachment and channel counts are relaxed atomics; the channel counts are folded into the locked
 * statistics when those are copied or sent. Construction takes a message id and a worker;
 * destruction gives the id back, drops what is still pending and then leaves the worker.
 */
#include "technology/zagent/model/AddressSpace.h"

#include <apr_hash.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "technology/zagent/base/MessageTarget.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"
#include "util/Log.h"

namespace zagent::model {

namespace {

// Shared by the whole process, so two address spaces that draw ids at the same moment still get
// different values of k in generateAgentId.
std::atomic<uint32_t> agentIdCounter{1};

// The identity texts stay in the mainframe character set, which is how createInitMessage passes
// them on; they are converted only where they become names or log text.
std::string ascii(const std::string& ebcdic) { return protocol::osr::StringConv::toAscii(ebcdic); }

// Two decimal digits at text[at], text[at + 1]; 0 for anything else.
uint16_t twoDigits(const std::string& text, size_t at) {
    // A text cut short gives 0 for the missing part rather than a read past its end: "06.03" read
    // at 6 yields 0.
    if (text.size() < at + 2) return 0;
    const char high = text[at];
    const char low = text[at + 1];
    if (high < '0' || high > '9' || low < '0' || low > '9') return 0;
    return static_cast<uint16_t>((high - '0') * 10 + (low - '0'));
}

// The kinds of a transaction's messages, whose counters take the first slots: those of every
// transaction first (the first five share a line with the channel counts).
constexpr uint16_t PATH_KINDS[] = {
    protocol::osr::communication::EventId::StartPath,       protocol::osr::communication::EventId::Enter,
    protocol::osr::communication::EventId::Exit,            protocol::osr::communication::EventId::EndPath,
    protocol::osr::communication::EventId::ExitException,   protocol::osr::communication::EventId::Capture,
    protocol::osr::communication::EventId::Attachment,      protocol::osr::communication::EventId::StartLinkedPath,
    protocol::osr::communication::EventId::InsertLink,
};

// Maps an event id to its counter's index, worked out at compile time. The kinds listed above get
// 0 to 8 in their order, so a kind added there shifts the slots of the ids that follow. An id in
// that list beyond EVENT_COUNTERS would not compile, and slots must fit in a byte.
constexpr std::array<uint8_t, AddressSpace::EVENT_COUNTERS> SLOTS = [] {
    std::array<uint8_t, AddressSpace::EVENT_COUNTERS> slots{};
    std::array<bool, AddressSpace::EVENT_COUNTERS> taken{};
    int next = 0;
    for (uint16_t id : PATH_KINDS) {
        slots[id] = static_cast<uint8_t>(next++);
        taken[id] = true;
    }
    // The ids not yet placed take the remaining slots in ascending order, so no two ids share a
    // counter.
    for (int id = 0; id < AddressSpace::EVENT_COUNTERS; ++id) {
        if (!taken[id]) slots[id] = static_cast<uint8_t>(next++);
    }
    return slots;
}();

}  // namespace

// Answers -1 for an id outside the table. Ids that come from messages must be checked against that
// before they index eventCounters_; getStatistics may skip the check because its loop stays in
// range.
int AddressSpace::slotOf(int32_t eventId) {
    return eventId >= 0 && eventId < EVENT_COUNTERS ? SLOTS[static_cast<size_t>(eventId)] : -1;
}

// The base class is initialised before host_, so the clock is read through the parameter. The
// last-message time starts at now, which gives a new address space the full time-out before it can
// expire.
AddressSpace::AddressSpace(AddressSpaceHost* host, uint16_t asid, uint8_t subsystemType)
    : util::LastMessageTime(host->now(), TIMEOUT), host_(host), log_(host->getLog()), subsystemType_(subsystemType),
      id_(AddressSpaceIds::take(this)), asid_(asid) {
    // The host may have no worker to give. The pointer then stays null, takePendingMessages
    // refuses messages and their caller keeps them.
    handlerThread_ = host_->assignHandlerThread(this);
    if (handlerThread_ != nullptr) {
        util::Log::logAt(log_, util::Log::INFO, "AddressSpace[%s] registered with handler thread[%" PRIxPTR "]",
                         toString().c_str(), reinterpret_cast<uintptr_t>(handlerThread_.load()));
    }
}

// The subclass part is already gone here, so getStatistics runs in this class's version and
// subclasses must do their own clean-up earlier.
AddressSpace::~AddressSpace() {
    // A message that still names it now names none.
    AddressSpaceIds::giveBack(id_);
    if (asid_ != 0) {
        if (util::Log::isLoggable(log_, util::Log::FINE)) log_->logText(util::Log::FINE, getStatistics().c_str());
        util::Log::logAt(log_, util::Log::FINE, "Released address space[%d].", static_cast<int>(asid_));
    } else {
        util::Log::logAt(log_, util::Log::FINE, "Released the internal address space.");
    }
    {
        // Messages that were taken but not dispatched are still owned here; dropping them also
        // lowers their processors' pending counts, which would otherwise stay too high.
        std::lock_guard<std::mutex> hold(poolMutex_);
        if (pending_ != nullptr) {
            dropPending(*pending_);
            delete pending_;
            pending_ = nullptr;
        }
    }
    // Does nothing when the address space left its worker earlier, not even wait. In that case
    // whoever deletes it has to call awaitReapPasses first.
    unregisterFromHandlerThread();
}

void AddressSpace::touch(bool /*flag*/) { setLastTime(host_->now()); }

// Measures against the time the caller passes, not the host's clock, so one reap pass can judge by
// a single moment.
bool AddressSpace::isExpired(int64_t now) { return util::LastMessageTime::hasTimedOut(now); }

protocol::osr::communication::MutableInit63Message* AddressSpace::createInitMessage() {
    auto* message = new (std::nothrow) protocol::osr::communication::MutableInit63Message();
    if (message == nullptr) return nullptr;
    char version[16];
    // The remainder keeps each part at two digits, so the text is 8 characters long, for example
    // "06.03.01", and fits the buffer.
    std::snprintf(version, sizeof version, "%02i.%02i.%02i", major_ % 100, minor_ % 100, patch_ % 100);
    message->setVersion(version);
    message->setSubsystemType(subsystemType_);
    message->setHeader(protocol::osr::communication::Init63Message::WIRE_SIZE, asid_, nullptr);
    message->setCcsid(ccsid_);
    message->setSubsystem(sysId_);
    message->setJobname(jobName_);
    message->setSnaId(snaId_);
    message->setSmfId(smfId_);
    message->setAddressSpaceVersion(versionText_);
    message->setRegionId(0);
    util::Log::logAt(log_, util::Log::FINE, "addressSpaceVersion=%s, protocol=%s", versionText_.c_str(), version);
    return message;
}

// A null pointer gives an empty id whatever length says.
void AddressSpace::setSysId(const char* bytes, size_t length) {
    sysId_.assign(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
}

std::string AddressSpace::getStatistics() const {
    std::string text = "\nMessage Event Statistics for Address Space[" + toString() + "]\n";
    char line[128];
    uint64_t total = 0;
    for (int id = 1; id < EVENT_COUNTERS; ++id) {
        const uint64_t count = eventCounters_[slotOf(id)].load(std::memory_order_relaxed);
        // Added before the filter below, so events without a name get no line but still count in
        // the total.
        total += count;
        const char* name = protocol::osr::communication::getEventName(static_cast<uint16_t>(id));
        if (name == nullptr || *name == '\0' || count == 0) continue;
        std::snprintf(line, sizeof line, "    %-30s: %" PRIu64 "\n", name, count);
        text += line;
        // The attachment types are broken down beneath the Attachment line, and so appear only
        // when that event was counted at all.
        if (id != protocol::osr::communication::EventId::Attachment) continue;
        for (int type = 1; type < ATTACHMENT_COUNTERS; ++type) {
            const uint64_t attachments = attachmentCounters_[type].load(std::memory_order_relaxed);
            if (attachments == 0) continue;
            std::snprintf(line, sizeof line, "        %-26s: %" PRIu64 "\n",
                          protocol::osr::communication::getAttachmentTypeName(static_cast<uint16_t>(type)), attachments);
            text += line;
        }
    }
    std::snprintf(line, sizeof line, "    %-30s: %" PRIu64, "Total", total);
    text += line;
    std::snprintf(line, sizeof line, "\npushMessages: %" PRIu64 ", pullMessages: %" PRIu64, pushMessages_.load(),
                  pullMessages_.load());
    text += line;
    return text;
}

// The parts start at 0, 3 and 6, so "06.03.01" gives 6, 3 and 1, and text after the eighth
// character is ignored. The digits are kept even when the version is unknown and the oldest
// protocol is used, so createInitMessage still reports what was parsed.
void AddressSpace::parseVersion(const std::string& text) {
    major_ = twoDigits(text, 0);
    minor_ = twoDigits(text, 3);
    patch_ = twoDigits(text, 6);
    const std::string version = text.substr(0, 8);
    // A text that is none of the versions is taken as the oldest one.
    int32_t number = protocol::osr::communication::protocolVersionNumber(version.data(), version.size());
    if (number == 0) number = protocol::osr::communication::PROTOCOL_VERSIONS[0];
    protocolVersion_ = number;
    util::Log::logAt(log_, util::Log::FINE, "Switching to protocol version %s",
                     protocol::osr::communication::protocolVersionText(number));
}

// Goes through the virtual setter and reads the id back, so that a subclass which overrides the
// setter takes part. An id of 0 means none yet.
int32_t AddressSpace::makeSubAgentId() {
    if (getSubAgentId() == 0) setSubAgentId(generateAgentId());
    return static_cast<int32_t>(getSubAgentId());
}

// Mixes the counter, ASID, SMF id and clock in 32-bit arithmetic that wraps. With ASID 5 and k = 3
// the product is 15000; it is XORed with the hash and the time, then 3000 and the counter's new
// value, 4 or more if other threads drew too, are added.
uint32_t AddressSpace::generateAgentId() {
    const uint32_t k = agentIdCounter.fetch_add(1);
    const uint32_t after = agentIdCounter.load();
    const uint32_t t = static_cast<uint32_t>(static_cast<uint64_t>(host_->now()));
    // The ASID is sign-extended: 0x8001 enters the product as 0xFFFF8001, not as 0x00008001.
    const uint32_t a = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(asid_)));
    // The hash function takes the length by pointer and, for a length that is not negative, reads
    // exactly that many bytes, so the text needs no terminator.
    apr_ssize_t length = static_cast<apr_ssize_t>(smfId_.size());
    const uint32_t h = apr_hashfunc_default(smfId_.data(), &length);
    return ((a * k * 1000u) ^ h ^ t) + k * 1000u + after;
}

// ASIDs 0 and 1 have fixed texts because they stand for the internal address space and the
// bootstrap connection. Longer identities are cut to the buffer.
std::string AddressSpace::toString() const {
    if (asid_ == 0) return "ASID[n/a]";
    if (asid_ == 1) return "Bootstrap connection.";
    char text[160];
    std::snprintf(text, sizeof text, "ASID[%d], smfID[%s], sysid[%s], jobName[%s]", static_cast<int>(asid_),
                  ascii(smfId_).c_str(), ascii(sysId_).c_str(), ascii(jobName_).c_str());
    return text;
}

const char* AddressSpace::getSubsystemTypeName(uint8_t type) {
    // Indexed by the SubsystemType value, so the order must follow that enum; 0 and values past
    // the end read "N/A".
    static const char* const NAMES[] = {"N/A",  "CICS", "DB2", "IMS Control Region", "Osr", "IMS Application Region",
                                        "IMS Connect", "TolvarAgent", "PellinAgent"};
    return type < sizeof NAMES / sizeof NAMES[0] ? NAMES[type] : "N/A";
}

// Whatever is not an IMS region is called CICS, the data collector included.
const char* AddressSpace::getTechnologyName() const { return isImsRegion() ? "IMS" : "CICS"; }

std::string AddressSpace::getSubAgentName() const {
    if (isDataCollector()) return ascii(smfId_) + "." + ascii(jobName_);
    return ascii(snaId_);
}

// The first call fixes the distance between the mainframe's clock and the agent's, and later calls
// add the same distance, so intervals between mainframe times are kept. If the first value
// converts to 400 while the agent's time is 1000, the shift is 600 and a later 450 becomes 1050.
int64_t AddressSpace::convertTickCount(int64_t clientTime) {
    if (!host_->isTickShiftMode()) return clientTime;
    uint8_t bytes[8];
    // Lays the value out most significant byte first, whatever the byte order of this machine. The
    // unsigned cast keeps the sign of a value with its top bit set out of the shift.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(clientTime) >> (56 - 8 * i));
    const int64_t converted = protocol::osr::StringConv::parseStck(bytes);
    if (!tickShiftSet_) {
        const int64_t ours = host_->getAgentTime();
        tickShift_ = ours - converted;
        tickShiftSet_ = true;
        util::Log::logAt(log_, util::Log::INFO,
                         "ASID[%i] AddressSpace[%" PRIxPTR "] setting tick count shift time=%s, clientTime=%" PRId64
                         ", tlvTicks=%" PRIu64 ", ourTicks=%" PRIu64,
                         static_cast<int>(asid_), reinterpret_cast<uintptr_t>(this),
                         protocol::osr::StringConv::formatTickCount(tickShift_).c_str(), clientTime,
                         static_cast<uint64_t>(converted), static_cast<uint64_t>(ours));
    }
    const int64_t shifted = converted + tickShift_;
    util::Log::logAt(log_, util::Log::FINEST,
                     "tickCount conversion, tickCountShift=%" PRId64 ", new time=%s PellinTickCount=%" PRId64
                     ", old tickCount=%" PRIu64,
                     tickShift_, protocol::osr::StringConv::formatTickCount(shifted).c_str(), shifted,
                     static_cast<uint64_t>(clientTime));
    return shifted;
}

// On false the caller still owns the message; on true it belongs to this list. A null processor is
// allowed and is replaced when the list is dispatched.
bool AddressSpace::takePendingMessages(protocol::osr::communication::MessageHeader* message,
                                       base::MessageTarget* processor) {
    if (handlerThread_ == nullptr || message == nullptr) return false;
    std::lock_guard<std::mutex> hold(poolMutex_);
    tookPending_.store(true, std::memory_order_relaxed);
    if (pending_ == nullptr) {
        pending_ = new std::vector<Pending>();
        pending_->reserve(PENDING_CAPACITY);
    }
    pending_->push_back(Pending{message, processor});
    return true;
}

// The caller holds poolMutex_ when the list is the shared one. Clearing keeps the vector itself,
// which the caller still has to delete.
void AddressSpace::dropPending(std::vector<Pending>& pending) {
    for (Pending& entry : pending) {
        delete entry.message;
        if (entry.processor != nullptr) entry.processor->removePending();
    }
    pending.clear();
}

// Posts in the order of arrival: messages of processors A, A, B, A go out as three batches, since
// only neighbours are joined.
void AddressSpace::dispatchPendingMessages(base::MessageTarget* processor) {
    // Nothing was ever taken (no worker, as when the messages are handled on the readers): no
    // lock for each package.
    if (!tookPending_.load(std::memory_order_relaxed)) return;
    // The taken entries' storage stays with this thread, and the list's with the address space,
    // for the next package: nothing is allocated per package once both have grown.
    thread_local std::vector<Pending> list;
    list.clear();
    {
        std::lock_guard<std::mutex> hold(poolMutex_);
        if (pending_ == nullptr || pending_->empty()) return;
        // Only the swap happens under the lock, so a thread adding messages does not wait while
        // batches are posted. The shared list gets this thread's empty vector, with its storage,
        // in return.
        list.swap(*pending_);
    }
    for (Pending& entry : list) {
        if (entry.processor == nullptr) entry.processor = processor;
    }
    // Each run of messages of one processor goes as one batch, which that processor posts to the
    // worker; a refused batch leaves its processor's count there.
    size_t dropped = 0;
    thread_local std::vector<base::CommandMessage*> batch;
    for (size_t start = 0; start < list.size();) {
        size_t end = start;
        while (end < list.size() && list[end].processor == list[start].processor) ++end;
        base::MessageTarget* owner = list[start].processor;
        batch.clear();
        for (size_t i = start; i < end; ++i) batch.push_back(list[i].message);
        // Read again for each batch, because the address space may leave its worker while the loop
        // runs; the remaining batches are then dropped.
        void* thread = handlerThread_;
        // Once this answers true the messages are the worker's and must not be touched here.
        // Otherwise they are still ours, and the loop below deletes them and corrects the pending
        // count.
        if (thread != nullptr && owner != nullptr && owner->postMessages(thread, batch)) {
            start = end;
            continue;
        }
        for (base::CommandMessage* message : batch) {
            delete message;
            if (owner != nullptr) owner->removePending();
        }
        dropped += end - start;
        start = end;
    }
    // Both vectors outlive the call and serve other address spaces on this thread, so no pointers
    // to posted or deleted messages may remain in them.
    batch.clear();
    list.clear();
    if (dropped != 0) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "AddressSpace[%s] dropped %i pending messages: the handler thread did not take them",
                         toString().c_str(), static_cast<int>(dropped));
    }
}

// Messages a dispatch has swapped out are no longer included, even while it is still posting them.
size_t AddressSpace::getPendingCount() const {
    std::lock_guard<std::mutex> hold(poolMutex_);
    return pending_ != nullptr ? pending_->size() : 0;
}

// Answers false, counting nothing, for an id that has no channel counter.
bool AddressSpace::countChannel(int32_t id, bool isAttachment) {
    // Counted beside the fields the message read already; the statistics' lock is taken only
    // where they are read.
    ChannelStatistics::Counter counter;
    if (!ChannelStatistics::counterOf(id, isAttachment, counter)) return false;
    channelCounts_[counter].fetch_add(1, std::memory_order_relaxed);
    return true;
}

// With take, the exchange reads and clears in one step, so a count made at the same moment lands
// in this fold or the next and is not lost. Without take the counts stay, so into must be a copy:
// folding into statistics_ that way would count them twice later.
void AddressSpace::foldChannelCounts(ChannelStatistics& into, bool take) const {
    for (int i = 0; i < ChannelStatistics::SPARE; ++i) {
        const uint32_t n = take ? channelCounts_[i].exchange(0, std::memory_order_relaxed)
                                : channelCounts_[i].load(std::memory_order_relaxed);
        into.addToCounter(static_cast<ChannelStatistics::Counter>(i), n);
    }
}

// Leaves the source as it is: with 10 in statistics_ and 3 not yet folded the copy shows 13, and
// the next provideMetrics still reports those 13.
ChannelStatistics AddressSpace::copyChannelStatistics() const {
    std::lock_guard<std::mutex> hold(statisticsMutex_);
    ChannelStatistics copy = statistics_;
    foldChannelCounts(copy, false);
    return copy;
}

void AddressSpace::provideMetrics(ChannelStatistics& out, bool sendEvents) {
    out.init();
    bool dirty;
    {
        std::lock_guard<std::mutex> hold(statisticsMutex_);
        foldChannelCounts(statistics_, true);
        out.add(statistics_);
        statistics_.reset();
        dirty = statistics_.isDirty();
    }
    // The figures have moved into out by now, so a caller that wants no event still gets them. The
    // mutex is already released, and sending does not hold up other users of the statistics.
    if (!sendEvents || !dirty) return;
    MetricMap metrics;
    metrics[0] = out.getCounter(ChannelStatistics::STARTED_PATHS);
    metrics[1] = out.getCounter(ChannelStatistics::METHOD_ENTRIES);
    metrics[2] = out.getCounter(ChannelStatistics::MESSAGING);
    metrics[3] = out.getCounter(ChannelStatistics::STATIC_SQL);
    metrics[4] = out.getCounter(ChannelStatistics::DLI);
    host_->sendMetrics(subAgentId_, subsystemType_, metrics);
    if (host_->isDebugFlag("debugHostMetricsNative")) {
        util::Log::logAt(log_, util::Log::INFO, "Provided metrics for [%x-%s] to the server, values=%i %i %i %i %i",
                         subAgentId_, getSubsystemTypeName(subsystemType_), static_cast<int>(metrics[0]),
                         static_cast<int>(metrics[1]), static_cast<int>(metrics[2]), static_cast<int>(metrics[3]),
                         static_cast<int>(metrics[4]));
    }
}

void AddressSpace::unregisterFromHandlerThread() {
    if (handlerThread_ == nullptr) return;
    void* thread = handlerThread_;
    host_->releaseHandlerThread(this, thread);
    // Stored before handlerThread_ is cleared, because awaitReapPasses needs to know which worker
    // to wait for. The local copy serves the log line after both fields have changed.
    leftThread_ = thread;
    handlerThread_ = nullptr;
    util::Log::logAt(log_, util::Log::INFO, "AddressSpace[%s] unregistered from handler thread[%" PRIxPTR "]",
                     toString().c_str(), reinterpret_cast<uintptr_t>(thread));
    awaitReapPasses();
}

// Returns at once for an address space that has not left a worker, as there is no pass to wait
// out.
void AddressSpace::awaitReapPasses() {
    if (void* thread = leftThread_.load()) host_->awaitReapPasses(thread);
}

// Relaxed order is enough for these counters: each stands alone and no other data is read on the
// strength of its value.
void AddressSpace::countEvent(int32_t eventId) {
    const int slot = slotOf(eventId);
    if (slot >= 0) eventCounters_[slot].fetch_add(1, std::memory_order_relaxed);
}

void AddressSpace::countAttachment(int32_t type) {
    if (type >= 0 && type < ATTACHMENT_COUNTERS) attachmentCounters_[type].fetch_add(1, std::memory_order_relaxed);
}

uint64_t AddressSpace::getEventCount(int32_t eventId) const {
    const int slot = slotOf(eventId);
    return slot >= 0 ? eventCounters_[slot].load(std::memory_order_relaxed) : 0;
}

uint64_t AddressSpace::getAttachmentCount(int32_t type) const {
    return type >= 0 && type < ATTACHMENT_COUNTERS ? attachmentCounters_[type].load(std::memory_order_relaxed) : 0;
}

}  // namespace zagent::model
