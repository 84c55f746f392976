// The agent's message factories: one per protocol version of the chosen family, each with a
// new handler of its version, the newest version's factory also the default (messages without an
// address space). A factory joins the list once, and createMessages runs when it joins; the
// factory of a version is the first in list order with that version.
//
// Reused messages are never shared between reader threads: each reader takes its factories
// through ReaderFactories, which gives it a list of its own in the reused family and the
// agent's list in the queued family.
//
// Threads: the list is filled while the agent is constructed and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "technology/zagent/handler/MessageFactory.h"

namespace util {
class Log;
}

namespace zagent::handler {

class MessageFactoryList {
public:
    // The handler of a version's factory (may answer null).
    using HandlerMaker = std::function<Message43Handler*(uint16_t version)>;

    // The factories of the versions of ProtocolVersions.def in the queued or the reused family:
    // the newest first (the default), then every version oldest first, the newest again being
    // the one already made.
    MessageFactoryList(bool queued, HandlerMaker makeHandler);
    // A list over factories that stay the caller's: defaultFactory first, then others (a reader's
    // stand-in); the family is the default factory's.
    MessageFactoryList(MessageFactory& defaultFactory, const std::vector<MessageFactory*>& others);
    ~MessageFactoryList();
    MessageFactoryList(const MessageFactoryList&) = delete;
    MessageFactoryList& operator=(const MessageFactoryList&) = delete;

    // Adds factory (the list owns it) after its createMessages; a factory already in the list
    // is left as it is (false).
    bool addFactory(MessageFactory* factory);
    // The first factory of version in list order; null when none.
    MessageFactory* getFactory(uint16_t version) const;
    MessageFactory* getDefaultFactory() const { return default_; }
    // The factory that reads the messages of an address space of protocolVersion: the one of the
    // version its row in ProtocolVersions.def is served by, else 04.03's; null for 0 (no init yet).
    MessageFactory* factoryOfVersion(int32_t protocolVersion) const;
    bool isQueued() const { return queued_; }
    size_t size() const { return list_.size(); }

    // The family the agent creates (true: queued), from its settings zagentqueuedmessagefactory,
    // zagentqueuedpooledmessagefactory and zagentnumberofworkerthreads and the default worker
    // count; logs the choice at info level.
    static bool chooseQueuedFamily(bool queuedSetting, bool pooledSetting, int64_t workerThreads,
                                   uint32_t defaultWorkerThreads, util::Log* log);

private:
    friend class ReaderFactories;

    bool queued_;
    HandlerMaker makeHandler_;
    MessageFactory* default_ = nullptr;
    std::vector<std::unique_ptr<MessageFactory>> owned_;
    std::vector<MessageFactory*> list_;
    std::map<uint16_t, MessageFactory*> byVersion_;
};

// The factories one reader thread (one connection) uses.
class ReaderFactories {
public:
    explicit ReaderFactories(MessageFactoryList& agentFactories);
    MessageFactoryList& get() const { return *list_; }

private:
    std::unique_ptr<MessageFactoryList> own_;
    MessageFactoryList* list_;
};

}  // namespace zagent::handler
