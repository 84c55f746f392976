/*
 * Registers slave processes with the collector as sub-agents of this master and accounts for the
 * requests and report records that those processes lost. A registration is checked, given a random
 * id, passed to the base agent, entered in the registry and only then examined for losses. Losses
 * are counted as drops at the event sender, and the listener set on that sender hears the counts
 * of the pings being written, which releases the matching acknowledgements into the published
 * configuration. Metrics and expiry then work from the registry. The destructor unhooks the
 * listener before the members it reaches are gone.
 */
#include "wsmaster/WebserverAgentImpl.h"

#include <apr_time.h>

#include <cstdint>
#include <exception>

#include "agent/SubAgentInfo.h"
#include "agent/communication/BufferManager.h"
#include "agent/communication/EventSender.h"
#include "agent/communication/event/EventProvider.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/foundation/WebserverKinds.h"
#include "technology/webserver/report/ReportLosses.h"
#include "wsmaster/MasterConfiguration.h"
#include "wsmaster/MasterService.h"
#include "wsmaster/WebserverController.h"
#include "wsmaster/WebserverEventSender.h"
#include "wsmaster/WebserverInstrumentorClient.h"
#include "platform/Thread.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/RandomGenerator.h"
#include "util/SecretMasking.h"
#include "util/TimeProvider.h"

namespace agent::wsmaster {

namespace {

using technology::ws::WebserverDebugFlags;

// Replaces a timer kind of 0 before the base's selection and before publishing, so both see the
// same flags.
constexpr int32_t DEFAULT_TIMER_FLAGS = 63;

// The APR format macros expect apr_uint64_t, which need not be the same type as uint64_t on every
// platform; the cast keeps variadic log arguments matched to their format.
apr_uint64_t hex64(uint64_t value) { return static_cast<apr_uint64_t>(value); }

// The property's count; false when absent or not a count.
bool countProperty(const util::Properties& properties, const char* name, uint64_t& count) {
    // On false, count keeps the value it had, so callers preset it to the default they want (0
    // throughout here). A negative number is refused before the cast, which would turn -1 into
    // 18446744073709551615.
    const util::Properties::Entry* entry = properties.getEntry(name);
    int64_t value = 0;
    if (entry == nullptr || !util::String::parseLong(entry->value.c_str(), value) || value < 0) return false;
    count = static_cast<uint64_t>(value);
    return true;
}

}  // namespace

const char* technologyName(int32_t code) { return technology::ws::webserverKind(code).masterName; }

const char* technologyTypeCode(int32_t code) { return technology::ws::webserverKind(code).typeCode; }

// Handed to the registry for one expiry run: the registry decides who expires, this class carries
// the decision out at the agent, the host and the published configuration. The last two may be
// null; the queue size is then 0 and the removal does nothing.
class WebserverAgentImpl::RegistryCallback : public SubAgentRegistry::Callback {
public:
    RegistryCallback(WebserverAgentImpl& agent, MasterService* host, MasterConfiguration* configuration)
        : agent_(agent), host_(host), configuration_(configuration) {}
    // A record the collector could not be told to drop is dropped all the same: kept, it would
    // be registered again after a reconnect beside the id the sub-agent gets next.
    bool unregisterSubAgent(int32_t subAgentId) override {
        // The false still goes back to the registry after the local record is dropped, so it can
        // tell this case from a completed deregistration.
        if (agent_.unregisterSubAgent(subAgentId)) return true;
        agent_.forgetSubAgent(subAgentId);
        return false;
    }
    uint32_t getQueueSize() override { return host_ != nullptr ? host_->getQueueSize() : 0; }
    void removeFromConfiguration(int32_t subAgentId) override {
        if (configuration_ != nullptr) configuration_->removeSubAgent(subAgentId);
    }

private:
    WebserverAgentImpl& agent_;
    MasterService* host_;
    MasterConfiguration* configuration_;
};

// Without a published configuration the books get an empty writer and no owner lookup, and the
// acknowledgements write nothing; the agent still works, but its counts stay in this process.
WebserverAgentImpl::WebserverAgentImpl(MasterService* host, MasterConfiguration* webserverConfiguration,
                                       WebserverAgentConfiguration* configuration, util::Log* log,
                                       SubAgentRegistry::Clock registryClock)
    : WebserverAgent(log),
      host_(host),
      webserverConfiguration_(webserverConfiguration),
      agentConfiguration_(configuration),
      registry_(log_, std::move(registryClock)),
      acknowledgements_(webserverConfiguration),
      books_(webserverConfiguration == nullptr
                 ? ReportBooks::Writer()
                 : [webserverConfiguration](const ReportBooks::Process& process, uint32_t booked) {
                       // The booked count is stored under slot, pid and token together.
                       // bookSentEntries reads it back with the same three values, so a process
                       // that reuses a slot or a pid is not taken for its predecessor.
                       webserverConfiguration->writeBooked(process.slot, process.pid, process.token, booked);
                   }) {
    if (webserverConfiguration_ != nullptr) {
        // A port's slot is the slot of that number.
        books_.setOwner([webserverConfiguration](uint32_t port, ReportBooks::Process& process, uint32_t& booked) {
            // The slot is filled in only once an owner was found, so a failed lookup leaves
            // process.slot as the caller set it.
            const int32_t slot = static_cast<int32_t>(port);
            if (!webserverConfiguration->readBooksOwner(slot, process.pid, process.token, booked)) return false;
            process.slot = slot;
            return true;
        });
        // The base's own provider is parked in ownTimeProvider_, not deleted, because the
        // destructor has to put it back. Without a shared provider both pointers stay as they are,
        // and ownTimeProvider_ remains null.
        if (util::TimeProvider* shared = webserverConfiguration_->getTimeProvider()) {
            ownTimeProvider_ = timeProvider_;
            timeProvider_ = shared;
        }
    }
    configuration_ = agentConfiguration_;
    // The configuration takes the log's thresholds (the service set them up from its settings).
    if (log_ != nullptr && agentConfiguration_ != nullptr) {
        util::Properties levels(nullptr, false);
        levels.put("loglevelfile", util::Log::getLevelName(log_->getFileLevel()));
        levels.put("loglevelcon", util::Log::getLevelName(log_->getConsoleLevel()));
        agentConfiguration_->applyOptions(levels, true);
    }
}

// Both callers hold mutex_, so the configuration's own lock is taken inside it. Code that already
// holds the configuration's lock must therefore not call add or onDropCountsDelivered, or the two
// orders could deadlock.
void LossAcknowledgements::acknowledge(const Take& take) {
    if (configuration_ != nullptr) {
        configuration_->acknowledgeLosses(take.slot, take.pid, take.token, take.skippedPaths, take.discarded);
    }
}

void LossAcknowledgements::add(const Take& take) {
    // The check and the insertion share one lock. Otherwise a ping could pass between them, and
    // the take would wait for a later ping although its counts were already on their way.
    std::lock_guard<std::mutex> guard(mutex_);
    // The ping may have taken the counts between their count and this take.
    if (reached(take)) {
        acknowledge(take);
        return;
    }
    // With 8192 takes pending, the front is removed before the new one goes in, so the size stays
    // at 8192 and the order of the marks is kept.
    if (takes_.size() >= MAX_PENDING) takes_.pop_front();
    takes_.push_back(take);
}

void LossAcknowledgements::onDropCountsDelivered(uint64_t discarded, uint64_t skippedChainlet) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Each count only rises. If pings report out of order, a late one with smaller counts cannot
    // take back what a newer one reached.
    if (discarded > pinged_.discarded) pinged_.discarded = discarded;
    if (skippedChainlet > pinged_.skippedChainlet) pinged_.skippedChainlet = skippedChainlet;
    // Stopping at the first take not reached is enough because marks grow along the queue. Both
    // counts must be reached: a front mark of 12 skipped and 6 discarded stays pending at a ping
    // of 12 and 5, and goes at 12 and 6.
    while (!takes_.empty() && reached(takes_.front())) {
        acknowledge(takes_.front());
        takes_.pop_front();
    }
}

size_t LossAcknowledgements::pending() {
    std::lock_guard<std::mutex> guard(mutex_);
    return takes_.size();
}

// Members of this class are destroyed before the base destructor runs, while the sender belongs to
// the base. Left in place, the listener would be a pointer to a destroyed member, and the books'
// commit marks would still refer to the sender's buffer manager.
WebserverAgentImpl::~WebserverAgentImpl() {
    if (communication::EventSender* sender = getEventSender()) sender->setDropCountsListener(nullptr);
    books_.setCommitMarks(nullptr);
    // The base deletes its own provider, never the shared one; the configuration goes after the
    // base's channels, which read it until they are deleted.
    if (ownTimeProvider_ != nullptr) {
        timeProvider_ = ownTimeProvider_;
        ownTimeProvider_ = nullptr;
    }
    // Hands the configuration to the base for deletion; nothing here may delete it as well.
    ownConfiguration_ = agentConfiguration_;
}

InstrumentorClient* WebserverAgentImpl::getInstrumentorClient() { return instrumentorClient_; }

InstrumentorClient* WebserverAgentImpl::createInstrumentorClient() {
    Configuration* configuration = getConfiguration();
    if (configuration == nullptr) return nullptr;
    return new WebserverInstrumentorClient(this, configuration);
}

communication::EventSender* WebserverAgentImpl::createEventSender() {
    Configuration* configuration = getConfiguration();
    if (configuration == nullptr) return nullptr;
    return new WebserverEventSender(this, configuration);
}

// Returns the same object on every call instead of making a new one. Ownership stays with this
// agent until its destructor.
Configuration* WebserverAgentImpl::createConfiguration() { return agentConfiguration_; }

// The editor is read at this moment and may be null, which is why setConfigurationEditor has to
// come before the controller is made.
agent::Controller* WebserverAgentImpl::createController() {
    Configuration* configuration = getConfiguration();
    if (configuration == nullptr) return nullptr;
    return new WebserverController(this, configuration, editor_);
}

// What gets published is the kind asked for, after the replacement of 0: a call with (0, 5)
// publishes 63 and 5. publishClockMode differs in that it asks the provider which kind it has.
bool WebserverAgentImpl::calibrateTimeProvider(int32_t timerKind, int32_t value) {
    if (timerKind == 0) timerKind = DEFAULT_TIMER_FLAGS;
    const bool highResolution = BaseAgent::calibrateTimeProvider(timerKind, value);
    if (webserverConfiguration_ != nullptr) webserverConfiguration_->setClockMode(timerKind, value);
    return highResolution;
}

util::String WebserverAgentImpl::getConfigurationFilePath() {
    return host_ != nullptr ? host_->getConfigurationFilePath() : util::String();
}

// -1 is the refusal value of registerSubAgent, so it can't be an id. An injected source must at
// some point return something other than 0xFFFFFFFF, since the loop runs until it does.
int32_t WebserverAgentImpl::drawSubAgentId(uint64_t slaveId) {
    if (idSource_) {
        int32_t id = -1;
        do {
            id = static_cast<int32_t>(idSource_(slaveId));
        } while (id == -1);
        return id;
    }
    const int32_t pid = platform::currentProcessId();
    // The process id goes into both halves of the seed, so it also changes the upper 32 bits: pid
    // 0x1234 gives 0x0000123400001234. Clock and slave id are mixed in by XOR, which could cancel
    // to 0; the process id then serves as the seed.
    const uint64_t extended = static_cast<uint64_t>(static_cast<int64_t>(pid));
    uint64_t seed = static_cast<uint64_t>(apr_time_now()) ^ slaveId ^ ((extended << 32) | extended);
    if (seed == 0) seed = extended;
    // A draw of -1 (the "no id" answer) takes the generator's next four bytes.
    util::RandomGenerator generator(seed);
    int32_t id = -1;
    do {
        uint8_t bytes[4] = {0, 0, 0, 0};
        generator.nextBytes(bytes, 4);
        // Assembled with the lowest byte first, so 01 02 03 04 becomes 0x04030201 on any platform.
        // Each byte is widened to uint32_t before its shift, because a top byte of 0x80 or more
        // shifted as an int would reach the sign bit.
        id = static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                                  static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
    } while (id == -1);
    return id;
}

// The refusals come first, before an id is drawn or anything is written. After them the order is:
// id into the published configuration, registration through the base agent, registry entry,
// losses. The result is the base agent's, or -1 for a refusal or an exception.
int32_t WebserverAgentImpl::registerSubAgent(uint64_t slaveId, const util::String& name,
                                             const util::Properties& properties) {
    try {
        // Any local process can send datagrams: nothing reaches the collector or the
        // configuration before the sender proved that it uses this master's segment, and the
        // lines of refused senders are folded into one a minute.
        if (host_ != nullptr) {
            const util::String master = host_->getSharedMemoryName();
            // The empty checks are needed because two empty names would compare equal; a master
            // without a segment name thus refuses every sender. Case does not matter in the
            // comparison.
            if (name.isEmpty() || master.isEmpty() || !name.equalsIgnoreCase(master)) {
                uint64_t folded = 0;
                // admit decides whether a line may be written now and yields the number of
                // refusals kept quiet since the last one. Times are passed in microseconds, the
                // unit of apr_time_now, as for the other line periods here.
                if (rejections_.admit(static_cast<int64_t>(apr_time_now()), folded)) {
                    log(util::Log::SEVERE,
                        "Rejecting slave agent due to a shared memory mismatch -- a slave agent (id: "
                        "%" APR_UINT64_T_HEX_FMT
                        ") using %s is attempting registration on a master agent using %s (%" APR_UINT64_T_FMT
                        " more rejected since the last message)",
                        hex64(slaveId), name.c_str(), master.c_str(), static_cast<apr_uint64_t>(folded));
                }
                return -1;
            }
        }
        // With 1023 registered one more is taken; at 1024 the next is refused. The separate line
        // period keeps these refusals from using up the minute of the mismatch message.
        if (registry_.size() >= MAX_SUB_AGENTS) {
            uint64_t folded = 0;
            if (overCapacity_.admit(static_cast<int64_t>(apr_time_now()), folded)) {
                log(util::Log::WARNING,
                    "Rejecting slave agent (id:%" APR_UINT64_T_HEX_FMT
                    ") -- %u slave agents are registered, the most this master takes (%" APR_UINT64_T_FMT
                    " more rejected since the last message)",
                    hex64(slaveId), static_cast<unsigned>(MAX_SUB_AGENTS), static_cast<apr_uint64_t>(folded));
            }
            return -1;
        }
        if (controller_ == nullptr) {
            log(util::Log::INFO,
                "Rejecting slave agent (id:%" APR_UINT64_T_HEX_FMT ") due to a missing server connection",
                hex64(slaveId));
            return -1;
        }
        const int32_t code = technologyCode(slaveId);
        const int32_t subAgentId = drawSubAgentId(slaveId);

        if (webserverConfiguration_ != nullptr) webserverConfiguration_->assignSubAgentId(slaveId, subAgentId);

        util::Properties map(nullptr, false);
        map.put("subagent.name", technologyName(code));
        map.put("agent.techtype", technologyTypeCode(code));
        map.put("agent.instrumentationState", util::String().format("%d", static_cast<int>(getInstrumentationState())));
        // These two are settings for the master's own metrics handling and go to the registry. An
        // interval of -1 means that none, or no valid one, was received.
        bool sendAtOnce = false;
        int32_t interval = -1;
        for (util::Properties::Iterator it = properties.iterator(); it.hasNext();) {
            const util::Properties::Entry* entry = it.next();
            // Consumed here and not forwarded; only the exact value "1" switches it on.
            if (entry->key.equals("subagent.metrics.sendatonce")) {
                sendAtOnce = entry->value.equals("1");
                continue;
            }
            // Loss counts are between the process and the master. They are skipped here and read
            // from the original properties by takeSubAgentLosses.
            if (entry->key.startsWith(technology::ws::LOSS_PROPERTY_PREFIX)) continue;
            // Unlike the flag above, the interval is also forwarded, whether or not it was valid.
            // An interval of 0 is accepted; -5 or a number above INT32_MAX leaves it at -1.
            if (entry->key.equals("subagent.metrics.interval")) {
                int64_t parsed = 0;
                if (util::String::parseLong(entry->value.c_str(), parsed) && parsed >= 0 && parsed <= INT32_MAX) {
                    interval = static_cast<int32_t>(parsed);
                }
            }
            // Forwarded to the collector: secrets in the sub-agent's values are masked first.
            map.put(entry->key, util::maskPropertyValue(entry->key.c_str(), entry->value.c_str()));
        }
        // Checked after the loop because the two properties may arrive in either order. The
        // registration itself goes on, only without immediate metrics.
        if (sendAtOnce && interval == -1) {
            sendAtOnce = false;
            log(util::Log::FINE,
                "we can not send metrics at once because we did not receive a valid interval from (sub/slave) "
                "%08x/%" APR_UINT64_T_HEX_FMT,
                static_cast<unsigned>(subAgentId), hex64(slaveId));
        }
        log(util::Log::FINE, "try to register new slave agent with id (sub/slave) %08x/%" APR_UINT64_T_HEX_FMT,
            static_cast<unsigned>(subAgentId), hex64(slaveId));
        followWrites();
        // The qualified call reaches the base agent's registration, which takes the id chosen
        // here; the override with the slave id is not entered again.
        const int32_t result = Agent::registerSubAgent(subAgentId, &map, 0);
        if (result == -1) {
            log(util::Log::WARNING,
                "failed to register new slave agent with id (sub/slave) %08x/%" APR_UINT64_T_HEX_FMT,
                static_cast<unsigned>(subAgentId), hex64(slaveId));
            return -1;
        }
        registry_.add(subAgentId, slaveId, sendAtOnce, interval);
        // Comes after the registration succeeded, so a refused sub-agent has none of its losses
        // counted or acknowledged by this call.
        takeSubAgentLosses(slaveId, properties);
        log(util::Log::INFO,
            "sub agent registered with id (sub/slave) %08x/%" APR_UINT64_T_HEX_FMT " (UDP queue size: %u)",
            static_cast<unsigned>(subAgentId), hex64(slaveId),
            static_cast<unsigned>(host_ != nullptr ? host_->getQueueSize() : 0));
        return result;
    } catch (const std::exception& error) {
        // The id is local to the try block and may not have been drawn yet, so the line shows
        // ffffffff in its place.
        log(util::Log::SEVERE, "Exception on registering subAgent %08x: %s", static_cast<unsigned>(-1), error.what());
        return -1;
    }
}

// Called before each registration and again when losses are taken, since the sender may not exist
// earlier; without one it does nothing. The lambda keeps a bare pointer to the buffer manager,
// which the destructor clears from the books before the base goes.
void WebserverAgentImpl::followWrites() {
    communication::EventSender* sender = getEventSender();
    if (sender == nullptr) return;
    if (communication::BufferManager* manager = sender->getBufferManager()) {
        const int32_t chunks = manager->getChunkCount();
        // A chunk count of 0 or less is passed as 0, since a negative one cast to size_t would
        // become huge.
        books_.setCommitMarks([manager](uint64_t& lane, uint64_t& records) { return manager->getCommitMark(lane, records); },
                              chunks > 0 ? static_cast<size_t>(chunks) : 0);
    }
    sender->setDropCountsListener(&pingListener_);
    // A request whose path start the sender dropped is a skipped path, as one it refused.
    sender->setDroppedStartsSkipped(true);
}

uint64_t WebserverAgentImpl::bookSentEntries(const util::Properties& properties, uint32_t pid, uint32_t token,
                                             int32_t slot) {
    uint64_t sent = 0;
    // Leaves before the books are touched, so a registration without the property changes nothing
    // in them.
    if (!countProperty(properties, technology::ws::SENT_ENTRIES_PROPERTY, sent)) return 0;
    uint32_t bookedBefore = 0;
    // known tells a stored count of 0 from no stored count at all; without a published
    // configuration it is false.
    const bool known = webserverConfiguration_ != nullptr && webserverConfiguration_->readBooked(slot, pid, token, bookedBefore);
    return books_.registration(ReportBooks::Process{pid, token, slot}, sent, known, bookedBefore);
}

// Handles two kinds of loss: entries the process sent that no master handled (unbooked), and
// requests and records the process itself could not send (newSkipped, newDiscarded). Both end as
// drops at the event sender, but only the second kind is acknowledged to the process. Properties
// that are missing or out of range leave their defaults: token 0, pid as initialised, slot -1.
void WebserverAgentImpl::takeSubAgentLosses(uint64_t slaveId, const util::Properties& properties) {
    SubAgentRegistry::ProcessLosses losses;
    uint64_t token = 0;
    if (countProperty(properties, technology::ws::PROCESS_TOKEN_PROPERTY, token) && token <= UINT32_MAX) {
        losses.token = static_cast<uint32_t>(token);
    }
    uint64_t pid = 0;
    if (countProperty(properties, "subagent.pid", pid) && pid <= INT32_MAX) losses.pid = static_cast<int32_t>(pid);
    int64_t slot = -1;
    const util::Properties::Entry* slotEntry = properties.getEntry(technology::ws::BOOKS_SLOT_PROPERTY);
    // -1 is itself a valid value and means no slot. The reset is needed because slot may already
    // hold a parsed number that is out of range, such as -7.
    if (slotEntry == nullptr || !util::String::parseLong(slotEntry->value.c_str(), slot) || slot < -1 || slot > INT32_MAX) {
        slot = -1;
    }
    communication::EventSender* sender = getEventSender();
    followWrites();
    const uint64_t unbooked =
        bookSentEntries(properties, static_cast<uint32_t>(losses.pid), losses.token, static_cast<int32_t>(slot));
    uint64_t newSkipped = 0;
    uint64_t newDiscarded = 0;
    // Both totals must be present; with only one of them no loss of this kind is taken, while
    // unbooked entries are still counted below.
    if (countProperty(properties, technology::ws::SKIPPED_PATHS_PROPERTY, losses.skippedPaths) &&
        countProperty(properties, technology::ws::DISCARDED_RECORDS_PROPERTY, losses.discarded)) {
        // Absent acknowledgements are 0: nothing the process counted reached the collector.
        countProperty(properties, technology::ws::SKIPPED_PATHS_ACKNOWLEDGED_PROPERTY, losses.skippedPathsAcknowledged);
        countProperty(properties, technology::ws::DISCARDED_RECORDS_ACKNOWLEDGED_PROPERTY,
                      losses.discardedAcknowledged);
        // The registry works out which part of the totals is new. When it declines, both results
        // are set to 0 so that nothing is counted from them.
        if (!registry_.takeLosses(slaveId, losses, newSkipped, newDiscarded)) {
            newSkipped = 0;
            newDiscarded = 0;
        }
    }
    if (unbooked == 0 && newSkipped == 0 && newDiscarded == 0) return;
    if (sender != nullptr) {
        // The sender counts one event per call. With newSkipped 2 and unbooked 3 it is told of
        // five dropped path starts, which followWrites has made it treat as skipped paths.
        for (uint64_t i = 0; i < newSkipped + unbooked; ++i) {
            sender->countDiscardedEvent(communication::event::EVENT_START_ROOT_PATH);
        }
        for (uint64_t i = 0; i < newDiscarded; ++i) sender->countDiscardedEvent(1);
        // The mark is read after the loops, so it includes the drops just counted; a ping that
        // reaches it carries them. Read earlier, it could confirm losses that no ping had reported
        // yet.
        if (unbooked > 0) books_.markCounted(sender->getCountedDropMark().skippedChainlet);
        // Acknowledged to the process once a ping carries them.
        if (newSkipped != 0 || newDiscarded != 0) {
            // The take stores the process's totals, not the increase, together with a mark
            // covering both counts. Unbooked entries alone need no take, as the books follow
            // those.
            acknowledgements_.add(LossAcknowledgements::Take{static_cast<int32_t>(slot), static_cast<uint32_t>(losses.pid),
                                                             losses.token, losses.skippedPaths, losses.discarded,
                                                             sender->getCountedDropMark()});
        }
    }
    if (unbooked > 0) {
        uint64_t folded = 0;
        if (unbookedLines_.admit(static_cast<int64_t>(apr_time_now()), folded)) {
            log(util::Log::WARNING,
                "Slave agent %" APR_UINT64_T_HEX_FMT " (process %u) sent %" APR_UINT64_T_FMT
                " requests that no master turned into paths (counted as skipped paths; %" APR_UINT64_T_FMT
                " more registrations with such requests since the last message)",
                hex64(slaveId), static_cast<unsigned>(losses.pid), static_cast<apr_uint64_t>(unbooked),
                static_cast<apr_uint64_t>(folded));
        }
        // Added even when the line was held back, so the totals in the next loss message are
        // complete. With unbooked 3 and newSkipped 2 on a fresh master, that message names 2
        // requests and a total of 5.
        subAgentSkipped_.fetch_add(unbooked, std::memory_order_relaxed);
    }
    if (newSkipped == 0 && newDiscarded == 0) return;
    subAgentSkipped_.fetch_add(newSkipped, std::memory_order_relaxed);
    // Relaxed order is enough: the totals only feed the log, and no other data depends on them.
    subAgentDiscarded_.fetch_add(newDiscarded, std::memory_order_relaxed);
    uint64_t folded = 0;
    if (lossLines_.admit(static_cast<int64_t>(apr_time_now()), folded)) {
        log(util::Log::WARNING,
            "Slave agent %" APR_UINT64_T_HEX_FMT " could not send %" APR_UINT64_T_FMT " requests and %" APR_UINT64_T_FMT
            " other report records while no master read them (counted as skipped paths and discarded events; "
            "%" APR_UINT64_T_FMT " requests and %" APR_UINT64_T_FMT " records of all slave agents since start)",
            hex64(slaveId), static_cast<apr_uint64_t>(newSkipped), static_cast<apr_uint64_t>(newDiscarded),
            static_cast<apr_uint64_t>(subAgentSkipped_.load(std::memory_order_relaxed)),
            static_cast<apr_uint64_t>(subAgentDiscarded_.load(std::memory_order_relaxed)));
    }
}

// Lookup, removal and deletion happen under the table's mutex, so no other holder of it sees a
// half-removed record. The info pointer is saved first because entry must not be used after
// remove. An unknown id is ignored.
void WebserverAgentImpl::forgetSubAgent(int32_t subAgentId) {
    SubAgents* subAgents = getSubAgents();
    if (subAgents == nullptr) return;
    util::AutoLock<util::Mutex> guard(subAgents->getMutex());
    SubAgents::Entry* entry = subAgents->getEntry(subAgentId);
    if (entry == nullptr) return;
    SubAgentInfo* info = entry->value;
    subAgents->remove(subAgentId);
    delete info;
}

void WebserverAgentImpl::processWebserverMetrics(const WebserverMetricsRecord& record) {
    if (host_ == nullptr) return;
    // Metrics name the slave, while the collector knows the sub-agent id. Records from a slave
    // that is not in the registry are dropped without a message.
    const int32_t subAgentId = registry_.lookup(record.slaveId);
    if (subAgentId == -1) return;
    host_->reportMetricsNow(subAgentId, record);
}

void WebserverAgentImpl::recordSkippedEvents(int64_t sharedCounterValue) {
    if (host_ == nullptr || !WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_SKIPPED_EVENTS)) return;
    // A value that was pending is settled by its removal; one that was not pending is remembered
    // as such.
    if (!host_->removePendingValue(sharedCounterValue)) host_->addNonPendingValue(sharedCounterValue);
}

// With the flag off no sub-agent expires here and the result is 0. The callback lives on the
// stack, so the registry may use it only during expire.
int32_t WebserverAgentImpl::expireSubAgents() {
    if (!WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_ENABLE_SUBAGENT_DEREGISTRATION)) return 0;
    RegistryCallback callback(*this, host_, webserverConfiguration_);
    return registry_.expire(callback);
}

void WebserverAgentImpl::publishClockMode() {
    if (webserverConfiguration_ == nullptr || timeProvider_ == nullptr) return;
    webserverConfiguration_->setClockMode(timeProvider_->getTimerType(), timeProvider_->getRdpmcCounter());
}

// started_ is set only after initialize succeeded, so stop does nothing after a failed start. The
// clock mode is published in both cases, but not when initialize throws.
void WebserverAgentImpl::start(AbortFlag& abortFlag) {
    try {
        properties_->put("agent.type", "master");
        if (initialize(abortFlag)) {
            started_.store(true);
        } else {
            log(util::Log::SEVERE, "Agent failed to initialize");
        }
        publishClockMode();
    } catch (const std::exception& error) {
        log(util::Log::SEVERE, "Error while starting up agent '%s': %s", agentConfiguration_->getAgentName().c_str(),
            error.what());
    }
}

void WebserverAgentImpl::stop() {
    try {
        // The exchange lets exactly one caller through, even if two threads stop at once, and
        // isRunning already answers false while the channels shut down.
        if (!started_.exchange(false)) return;
        shutdownChannels();
        if (webserverConfiguration_ != nullptr) webserverConfiguration_->disable();
    } catch (const std::exception& error) {
        log(util::Log::SEVERE, "Error while shutting down agent '%s': %s", agentConfiguration_->getAgentName().c_str(),
            error.what());
    }
}

void WebserverAgentImpl::requestRestart() {
    // The flag is set before the host is told to stop, so code that looks at isRestartRequested
    // once the host has stopped finds it true.
    restartRequested_.store(true);
    if (host_ != nullptr) host_->stop();
}

// Without a host, started_ alone decides.
bool WebserverAgentImpl::isRunning() { return started_.load() && (host_ == nullptr || host_->isRunning()); }

}  // namespace agent::wsmaster
