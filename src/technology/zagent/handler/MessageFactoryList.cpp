#include "technology/zagent/handler/MessageFactoryList.h"

#include <algorithm>

#include "util/Log.h"

namespace zagent::handler {

namespace {

template <typename Reused, typename Queued>
MessageFactory* newFactory(bool queued, const MessageFactoryList::HandlerMaker& makeHandler, uint16_t version) {
    Message43Handler* handler = makeHandler ? makeHandler(version) : nullptr;
    if (queued) return new Queued(handler);
    return new Reused(handler);
}

}  // namespace

MessageFactoryList::MessageFactoryList(bool queued, HandlerMaker makeHandler)
    : queued_(queued), makeHandler_(std::move(makeHandler)) {
    default_ = newFactory<Reused72MessageFactory, Queued72MessageFactory>(queued_, makeHandler_, 72);
    owned_.emplace_back(default_);
    addFactory(newFactory<Reused43MessageFactory, Queued43MessageFactory>(queued_, makeHandler_, 43));
    addFactory(newFactory<Reused51MessageFactory, Queued51MessageFactory>(queued_, makeHandler_, 51));
    addFactory(newFactory<Reused56MessageFactory, Queued56MessageFactory>(queued_, makeHandler_, 56));
    addFactory(newFactory<Reused60MessageFactory, Queued60MessageFactory>(queued_, makeHandler_, 60));
    addFactory(newFactory<Reused61MessageFactory, Queued61MessageFactory>(queued_, makeHandler_, 61));
    addFactory(newFactory<Reused62MessageFactory, Queued62MessageFactory>(queued_, makeHandler_, 62));
    addFactory(newFactory<Reused63MessageFactory, Queued63MessageFactory>(queued_, makeHandler_, 63));
    addFactory(newFactory<Reused71MessageFactory, Queued71MessageFactory>(queued_, makeHandler_, 71));
    addFactory(default_);
}

MessageFactoryList::~MessageFactoryList() = default;

bool MessageFactoryList::addFactory(MessageFactory* factory) {
    if (factory == nullptr) return false;
    if (std::find(list_.begin(), list_.end(), factory) != list_.end()) return false;
    const bool owned = std::any_of(owned_.begin(), owned_.end(),
                                   [factory](const std::unique_ptr<MessageFactory>& held) { return held.get() == factory; });
    if (!owned) owned_.emplace_back(factory);
    factory->createMessages();
    list_.push_back(factory);
    byVersion_.emplace(factory->getVersion(), factory);
    return true;
}

MessageFactory* MessageFactoryList::getFactory(uint16_t version) const {
    const auto found = byVersion_.find(version);
    return found == byVersion_.end() ? nullptr : found->second;
}

uint16_t MessageFactoryList::versionNumberOf(const std::string& versionText) {
    static const std::pair<const char*, uint16_t> versions[] = {
        {"04.03.00", 43}, {"05.01.00", 51}, {"05.06.00", 56}, {"06.00.00", 60}, {"06.01.00", 61},
        {"06.02.00", 62}, {"06.03.00", 63}, {"07.01.00", 71}, {"07.02.00", 71},
    };
    for (const auto& entry : versions) {
        if (versionText == entry.first) return entry.second;
    }
    return 43;
}

bool MessageFactoryList::chooseQueuedFamily(bool queuedSetting, bool pooledSetting, int64_t workerThreads,
                                            uint32_t defaultWorkerThreads, util::Log* log) {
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

ReaderFactories::ReaderFactories(MessageFactoryList& agentFactories)
    : own_(agentFactories.isQueued() ? nullptr : new MessageFactoryList(false, agentFactories.makeHandler_)),
      list_(own_ != nullptr ? own_.get() : &agentFactories) {}

}  // namespace zagent::handler
