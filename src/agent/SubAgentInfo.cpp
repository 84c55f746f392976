/*
 * Keeps what an agent needs to announce one sub-agent again. The two maps are made on first use
 * and hold raw pointers that the record owns, so removal, replacement and the destructor delete
 * the values themselves. Counters and maps draw on the record's own pool_, which is declared first
 * and so is destroyed last. reregister repeats the registration and marks the stored connection
 * pools as due, but does not send those itself.
 */
#include "agent/SubAgentInfo.h"

#include <vector>

#include "agent/communication/EventSender.h"
#include "util/AutoLock.h"
#include "util/Counter.h"
#include "util/Log.h"
#include "util/Properties.h"

namespace agent {

SubAgentInfo::ConnectionPoolRegistration::ConnectionPoolRegistration(int32_t id, int32_t kind,
                                                                     const util::StringParam (&given)[TEXTS],
                                                                     int32_t value, const util::StringParam& last)
    : poolId(id), poolKind(kind), number(value) {
    // Runs after storage_ has been constructed, so keep can fill it; slot 6, behind the six texts,
    // takes lastText.
    for (int i = 0; i < TEXTS; ++i) texts[i] = keep(given[i], storage_[i]);
    lastText = keep(last, storage_[TEXTS]);
}

// The result points into storage, which is why a registration cannot be copied and storage must
// not change afterwards. A null text keeps its ccsid, and a text of length 0 stays non-null.
util::StringParam SubAgentInfo::ConnectionPoolRegistration::keep(const util::StringParam& text, std::string& storage) {
    if (text.text == nullptr || text.length < 0) return util::StringParam{nullptr, 0, text.ccsid};
    storage.assign(text.text, static_cast<size_t>(text.length));
    return util::StringParam{storage.data(), text.length, text.ccsid};
}

SubAgentInfo::SubAgentInfo(Agent* agent, int32_t subAgentId, bool registered, const util::Properties* properties)
    : pool_(static_cast<apr_pool_t*>(nullptr), "SubAgentInfo"),
      agent_(agent),
      subAgentId_(subAgentId),
      registered_(registered) {
    if (properties != nullptr) {
        properties_.reset(new util::Properties(nullptr, true));
        properties_->putAll(*properties);
    }
}

SubAgentInfo::~SubAgentInfo() {
    if (counters_ != nullptr) {
        // Just the values are freed during the walk; the entries stay intact until clear(), so the
        // iterator remains valid.
        for (auto walk = counters_->iterator(); walk.hasNext();) delete walk.next()->value;
        counters_->clear();
    }
    if (connectionPools_ != nullptr) {
        for (auto walk = connectionPools_->iterator(); walk.hasNext();) delete walk.next()->value;
        connectionPools_->clear();
    }
}

void SubAgentInfo::reregister(communication::EventSender& eventSender, uint16_t charset, util::Log* log) {
    if (subAgentId_ != -1 && properties_ != nullptr) {
        communication::event::RegisterSubAgentArguments arguments;
        arguments.subAgentId = subAgentId_;
        arguments.properties = properties_.get();
        arguments.tag = static_cast<int16_t>(charset);
        // When the sender refuses, registered_ keeps its former value.
        if (eventSender.send(arguments)) {
            registered_ = true;
            if (util::Log::isLoggable(log, util::Log::INFO)) {
                log->log(util::Log::INFO, "SubAgent %08x reregistered successfully", static_cast<unsigned>(subAgentId_));
            }
        }
    }
    // Done even when the registration above was skipped or refused; an exception from send leaves
    // the marks as they were.
    if (connectionPools_ != nullptr) {
        for (auto walk = connectionPools_->iterator(); walk.hasNext();) walk.next()->value->sent = 0;
    }
}

util::Counter* SubAgentInfo::getOrCreateCounter(int32_t counterId) {
    // The map has to exist before its mutex can be locked, so its creation relies on the caller
    // holding the agent's mutex.
    if (counters_ == nullptr) counters_.reset(new Counters(pool_.getPool(), true, "SubAgentInfo_counters"));
    util::AutoLock<util::Mutex> guard(counters_->getMutex());
    Counters::Entry* entry = counters_->getEntry(counterId);
    if (entry != nullptr) return entry->value;
    std::unique_ptr<util::Counter> counter(new util::Counter(pool_.getPool()));
    counters_->put(counterId, counter.get());
    return counter.release();
}

util::Counter* SubAgentInfo::getCounter(int32_t counterId) const {
    if (counters_ == nullptr) return nullptr;
    Counters::Entry* entry = counters_->getEntry(counterId);
    return entry != nullptr ? entry->value : nullptr;
}

void SubAgentInfo::removeCounter(int32_t counterId) {
    if (counters_ == nullptr) return;
    util::AutoLock<util::Mutex> guard(counters_->getMutex());
    Counters::Entry* entry = counters_->getEntry(counterId);
    if (entry == nullptr) return;
    // Read before remove, since the entry goes with it; a counter pointer handed out earlier is
    // dead once this method returns.
    util::Counter* counter = entry->value;
    counters_->remove(counterId);
    delete counter;
}

void SubAgentInfo::addConnectionPool(int32_t poolId, int32_t poolKind, const util::StringParam (&texts)[6],
                                     int32_t number, const util::StringParam& lastText) {
    // Built before the earlier one is touched, so a failed allocation here leaves the old
    // registration in place.
    std::unique_ptr<ConnectionPoolRegistration> registration(
        new ConnectionPoolRegistration(poolId, poolKind, texts, number, lastText));
    if (connectionPools_ == nullptr) {
        connectionPools_.reset(new ConnectionPools(pool_.getPool(), false, "SubAgentInfo_connectionPools"));
    }
    ConnectionPools::Entry* earlier = connectionPools_->getEntry(poolId);
    if (earlier != nullptr) {
        delete earlier->value;
        connectionPools_->remove(poolId);
    }
    connectionPools_->put(poolId, registration.get());
    registration.release();
}

SubAgentInfo::ConnectionPoolRegistration* SubAgentInfo::getConnectionPool(int32_t poolId) const {
    if (connectionPools_ == nullptr) return nullptr;
    ConnectionPools::Entry* entry = connectionPools_->getEntry(poolId);
    return entry != nullptr ? entry->value : nullptr;
}

}  // namespace agent
