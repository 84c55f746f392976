// One sub-agent an agent::Agent reports for: its id, whether the collector currently knows it, a
// copy of its registration properties, the statistics counters it registered and its
// connection-pool registrations. The agent enters itself as sub-agent -1.
//
// Threads: a record is used under the agent's sub-agent map mutex (re-entrant); the counters map
// is synchronised besides, and each counter has its own lock for the sub-agent's samples.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/AprPool.h"
#include "util/HashFunctions.h"
#include "util/HashMap.h"
#include "util/StringParam.h"

namespace util {
class Counter;
class Log;
class Properties;
}  // namespace util

namespace agent {

class Agent;

namespace communication {
class EventSender;
}

class SubAgentInfo {
public:
    // The arguments of one ConnectionPool event after the sub-agent id, with copies of the texts.
    class ConnectionPoolRegistration {
    public:
        static constexpr int TEXTS = 6;

        // Copies the bytes of every text (a null or negative-length text stays null).
        ConnectionPoolRegistration(int32_t poolId, int32_t poolKind, const util::StringParam (&texts)[TEXTS],
                                   int32_t number, const util::StringParam& lastText);
        ConnectionPoolRegistration(const ConnectionPoolRegistration&) = delete;
        ConnectionPoolRegistration& operator=(const ConnectionPoolRegistration&) = delete;

        // 1 once the event for this registration reached the event sender, 0 when it is due again.
        int32_t sent = 1;
        const int32_t poolId;
        const int32_t poolKind;
        // Point into the registration's own copies.
        util::StringParam texts[TEXTS];
        const int32_t number;
        util::StringParam lastText;

    private:
        util::StringParam keep(const util::StringParam& text, std::string& storage);

        std::string storage_[TEXTS + 1];
    };

    using Counters = util::HashMap<int, util::Counter*, util::intHashFunc>;
    using ConnectionPools = util::HashMap<int, ConnectionPoolRegistration*, util::intHashFunc>;

    // agent is not owned; properties (may be null) are copied. Throws AprException or
    // std::bad_alloc.
    SubAgentInfo(Agent* agent, int32_t subAgentId, bool registered, const util::Properties* properties);
    // Deletes the properties copy, the counters and the connection-pool registrations.
    virtual ~SubAgentInfo();

    SubAgentInfo(const SubAgentInfo&) = delete;
    SubAgentInfo& operator=(const SubAgentInfo&) = delete;

    Agent* getAgent() const { return agent_; }
    int32_t getSubAgentId() const { return subAgentId_; }
    // Null for none.
    const util::Properties* getProperties() const { return properties_.get(); }
    bool isRegistered() const { return registered_; }
    void setRegistered(bool registered) { registered_ = registered; }

    // Sends RegisterSubAgent again when the record has an id other than -1 and properties; marks
    // it registered when the event sender accepts it. Every connection-pool registration becomes
    // due again (sent = 0). log may be null. Throws what the event sender throws.
    void reregister(communication::EventSender& eventSender, uint16_t charset, util::Log* log);

    // The counter of counterId, made in the record's pool on first use. Throws AprException or
    // std::bad_alloc.
    util::Counter* getOrCreateCounter(int32_t counterId);
    // Null when none.
    util::Counter* getCounter(int32_t counterId) const;
    // Removes and deletes the counter; nothing for an unknown id.
    void removeCounter(int32_t counterId);
    // Null before the first counter registration.
    Counters* getCounters() const { return counters_.get(); }

    // Stores a registration (sent = 1) in place of an earlier one of the same pool id.
    void addConnectionPool(int32_t poolId, int32_t poolKind, const util::StringParam (&texts)[6], int32_t number,
                           const util::StringParam& lastText);
    // Null before the first connection-pool registration.
    ConnectionPools* getConnectionPools() const { return connectionPools_.get(); }
    // Null when none.
    ConnectionPoolRegistration* getConnectionPool(int32_t poolId) const;

private:
    util::AprPool pool_;
    Agent* agent_;
    int32_t subAgentId_;
    std::unique_ptr<util::Properties> properties_;
    std::unique_ptr<Counters> counters_;
    std::unique_ptr<ConnectionPools> connectionPools_;
    bool registered_;
};

}  // namespace agent
