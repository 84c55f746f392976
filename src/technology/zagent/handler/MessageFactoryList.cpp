/*
 * Builds the factories of one family and finds them by version. The first constructor makes and
 * owns them, passing each through addFactory, which prepares it before it can be looked up; the
 * second only refers to factories owned elsewhere. list_ keeps the order and guards against
 * duplicates, while byVersion_ serves the lookups. ReaderFactories then decides whether a reader
 * shares the agent's list or gets a new one.
 */
#include "technology/zagent/handler/MessageFactoryList.h"

#include <algorithm>

#include "technology/zagent/protocol/osr/communication/Wire.h"
#include "util/Log.h"

namespace zagent::handler {

namespace {

MessageFactory* newFactory(bool queued, const MessageFactoryList::HandlerMaker& makeHandler, uint16_t version) {
    // An empty std::function throws when called, so without a maker the factory gets a null
    // handler.
    return newVersionMessageFactory(version, queued, makeHandler ? makeHandler(version) : nullptr);
}

}  // namespace

MessageFactoryList::MessageFactoryList(bool queued, HandlerMaker makeHandler)
    : queued_(queued), makeHandler_(std::move(makeHandler)) {
    default_ = newFactory(queued_, makeHandler_, oc::NEWEST_PROTOCOL_VERSION);
    // Only ownership is taken here; the default is prepared and listed when the loop below reaches
    // its version.
    owned_.emplace_back(default_);
    for (int32_t version : oc::PROTOCOL_VERSIONS) {
        addFactory(version == oc::NEWEST_PROTOCOL_VERSION ? default_ : newFactory(queued_, makeHandler_, version));
    }
}

// Does not run createMessages, so the factories must come already prepared. Null and repeated
// entries in others are skipped.
MessageFactoryList::MessageFactoryList(MessageFactory& defaultFactory, const std::vector<MessageFactory*>& others)
    : queued_(defaultFactory.isQueued()), default_(&defaultFactory) {
    list_.push_back(default_);
    byVersion_.emplace(default_->getVersion(), default_);
    for (MessageFactory* factory : others) {
        if (factory == nullptr || std::find(list_.begin(), list_.end(), factory) != list_.end()) continue;
        list_.push_back(factory);
        byVersion_.emplace(factory->getVersion(), factory);
    }
}

MessageFactoryList::~MessageFactoryList() = default;

bool MessageFactoryList::addFactory(MessageFactory* factory) {
    if (factory == nullptr) return false;
    if (std::find(list_.begin(), list_.end(), factory) != list_.end()) return false;
    // The default factory is already owned when it joins, and a second unique_ptr to it would
    // delete it twice.
    const bool owned = std::any_of(owned_.begin(), owned_.end(),
                                   [factory](const std::unique_ptr<MessageFactory>& held) { return held.get() == factory; });
    if (!owned) owned_.emplace_back(factory);
    factory->createMessages();
    list_.push_back(factory);
    // emplace leaves an existing entry alone, which keeps the first factory of a version.
    byVersion_.emplace(factory->getVersion(), factory);
    return true;
}

MessageFactory* MessageFactoryList::getFactory(uint16_t version) const {
    const auto found = byVersion_.find(version);
    return found == byVersion_.end() ? nullptr : found->second;
}

MessageFactory* MessageFactoryList::factoryOfVersion(int32_t protocolVersion) const {
    if (protocolVersion == 0) return nullptr;
    MessageFactory* factory =
        getFactory(static_cast<uint16_t>(protocol::osr::communication::servingProtocolVersion(protocolVersion)));
    // Still null when the list has no factory of version 43 either.
    return factory != nullptr ? factory : getFactory(43);
}

bool MessageFactoryList::chooseQueuedFamily(bool queuedSetting, bool pooledSetting, int64_t workerThreads,
                                            uint32_t defaultWorkerThreads, util::Log* log) {
    // With the queued setting on, a default count of 0 and 4 worker threads, this branch is
    // entered but answers false, without looking at the pooled setting. With 1 worker thread it is
    // skipped and the pooled setting decides.
    if (queuedSetting && (defaultWorkerThreads > 0 || workerThreads > 1)) {
        if (defaultWorkerThreads > 0) {
            util::Log::logAt(log, util::Log::INFO, "Creating queued message factory.");
            return true;
        }
        util::Log::logAt(log, util::Log::INFO, "Not enough CPUs for worker threads. Defaulting to reused message factory.");
        util::Log::logAt(log, util::Log::INFO, "Creating reused message factory.");
        return false;
    }
    if (pooledSetting) {
        util::Log::logAt(log, util::Log::INFO, "Pooled queued message factory not implemented yet.");
        util::Log::logAt(log, util::Log::INFO, "Creating queued message factory.");
        return true;
    }
    util::Log::logAt(log, util::Log::INFO, "Creating reused message factory.");
    return false;
}

// list_ is set from own_, so own_ must stay declared before it. In the queued family the agent's
// list is only pointed to and has to outlive this object.
ReaderFactories::ReaderFactories(MessageFactoryList& agentFactories)
    : own_(agentFactories.isQueued() ? nullptr : new MessageFactoryList(false, agentFactories.makeHandler_)),
      list_(own_ != nullptr ? own_.get() : &agentFactories) {}

}  // namespace zagent::handler
