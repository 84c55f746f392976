// The client connections of an agent: one client thread per connection of a mainframe-side
// agent, registered in two steps (by host name and process id once its data channel completed
// the handshake, state 0x0100; then by the ASID of the data collector speaking on it, state
// 0x0101), the list of disconnected clients awaiting deletion, and the bootstrap clients with
// their registration time (removed once older than 20 s). It answers which client serves an
// ASID or a host name, finds sub-agent address spaces across the data collectors, hands
// outbound events to one or all clients and finds the clients that stopped pinging.
//
// The client threads and the data collectors' address spaces are seen through ManagedClient
// and ClientDataCollector. The maps do not own the clients; a listed client is deleted by
// deleteDisconnectedThreads when it answers true to canBeDisconnected, and is then forgotten
// everywhere (no map or list keeps a deleted client).
//
// Threads: client threads, the agent's main thread, the housekeeping tasks and the event
// processors call in concurrently. The map mutex guards the three client maps, the list mutex
// the disconnected list, the bootstrap mutex the bootstrap map; no operation holds two of them,
// and no thread is joined while one is held. The map mutex is held while a data collector's
// registry is asked (before its pool mutex), never while an event is sent: a send writes to the
// mainframe side and may wait for its reply, so it runs unlocked, and forget waits it out. A
// client swaps its data collector under the map mutex (withoutLookups) and releases the one it
// gave up only after, so that no lookup holds a collector that is being deleted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "util/String.h"

namespace zagent::model {
class AddressSpace;
class ChannelStatistics;
}
namespace zagent::protocol::osr::outbound {
class BaseEvent;
}
namespace util {
class Log;
}

namespace zagent::zos {

// The data collector's address space of one client connection, as the client manager uses it.
class ClientDataCollector {
public:
    virtual ~ClientDataCollector() = default;
    virtual util::String getHostName() const = 0;
    virtual uint16_t getAsid() const = 0;
    virtual int32_t getSubAgentId() const = 0;
    virtual bool isDead() const = 0;
    virtual void markDead() = 0;
    // No message within its ping interval, as of now (microseconds).
    virtual bool isAlive(int64_t now) const = 0;
    virtual bool isBootstrapChannel() const = 0;
    // Microseconds.
    virtual int64_t getLastMessageTime() const = 0;
    virtual int64_t getPingInterval() const = 0;
    // Stops pings, deletions and reaping of the collector's sub-agents.
    virtual void setDisconnected() = 0;
    virtual model::AddressSpace* getSubAgentBySnaId(const util::String& snaId) = 0;
    virtual model::AddressSpace* getSubAgentBySubAgentId(int32_t subAgentId) = 0;
    // Answers the collector's own address space when host name and ASID are its own.
    virtual model::AddressSpace* getSubAgentByHostNameAsid(const util::String& hostName, uint16_t asid) = 0;
    virtual model::AddressSpace* asAddressSpace() = 0;
    virtual void logSubAgents() = 0;
    // Adds the collector's statistics of the interval to sum (sendEvents: it may send its own
    // metrics now) and answers its number of sub-agents.
    virtual uint32_t addStatistics(model::ChannelStatistics& /*sum*/, bool /*sendEvents*/) { return 0; }
};

// A client thread (or bootstrap client thread), as the client manager uses it.
class ManagedClient {
public:
    virtual ~ManagedClient() = default;
    virtual util::String getName() const = 0;
    // "<remote host>.<peer process id>".
    virtual util::String getHostNamePid() const = 0;
    virtual util::String getHostName() const = 0;
    virtual uint16_t getAsid() const = 0;
    virtual bool canBeDisconnected() const = 0;
    // None before the init message.
    virtual ClientDataCollector* getOsrAddressSpace() = 0;
    // Takes the event over.
    virtual bool sendEvent(protocol::osr::outbound::BaseEvent* event) = 0;
    virtual void terminate() = 0;
    // Closes the connection.
    virtual void onStop() = 0;
    virtual bool isStopped() const = 0;
    // Stops and joins the thread.
    virtual void shutdown() = 0;
    // Handler commands still name what the client owns: it may not be deleted yet.
    virtual bool hasCommandsInFlight() { return false; }
};

class ClientManager {
public:
    static constexpr uint16_t STATE_HOST = 0x0100;
    static constexpr uint16_t STATE_ASID = 0x0001;
    static constexpr int64_t BOOTSTRAP_LIFETIME = 20000000;
    static constexpr int32_t DISCONNECT_WAITS = 5;

    // log is not owned (may be null).
    explicit ClientManager(util::Log* log);
    // disconnectAll.
    virtual ~ClientManager();

    ClientManager(const ClientManager&) = delete;
    ClientManager& operator=(const ClientManager&) = delete;

    bool registerClient(ManagedClient* client, const util::String& hostNamePid);
    bool registerClientAsid(ManagedClient* client, uint16_t asid);
    uint16_t getAsid(ManagedClient* client);
    ManagedClient* getClientByHostNamePid(const util::String& hostNamePid);
    ManagedClient* getClientByAsid(const util::String& hostName, uint16_t asid);
    // The address space of the data collector that the client of host name and ASID has, after
    // hold ran on it while no client can be deleted; null (hold not run) when there is none.
    model::AddressSpace* holdDataCollectorOf(const util::String& hostName, uint16_t asid,
                                             const std::function<void(ClientDataCollector&)>& hold);
    uint16_t getNumberOfClients();
    // The registration state of a client (0: not registered).
    uint16_t getState(ManagedClient* client);
    bool unRegisterClient(ManagedClient* client);
    bool addDeadClientListener(ManagedClient* client);
    // Lists every client that can be disconnected and takes it out of the maps; the others stay.
    void markAllDisconnected();
    void deleteDisconnectedThreads();
    // The clients whose data collector stopped pinging and whose thread still runs.
    std::vector<ManagedClient*> getDeadPellinAgents();
    // Stops a client thread (onStop, then shutdown) between the lines "The Pellin Agent[<agent>]
    // <name> listener <stopping>" and the same with stopped.
    void stopClient(ManagedClient* client, const char* agent, const char* stopping, const char* stopped);
    bool registerBootstrapClient(ManagedClient* client);
    bool unRegisterBootstrapClient(ManagedClient* client);
    // Without the map mutex held while the clients send.
    bool sendEventToClient(ManagedClient* client, protocol::osr::outbound::BaseEvent* event);
    bool sendEventToAll(protocol::osr::outbound::BaseEvent* event);
    model::AddressSpace* getSubAgentBySnaId(const util::String& snaId, const util::String& hostName, uint16_t asid);
    model::AddressSpace* getSubAgentBySubAgentId(int32_t subAgentId);
    model::AddressSpace* getOsrBySubAgentId(int32_t subAgentId);
    model::AddressSpace* getSubAgentByHostNameAsId(const util::String& hostName, uint16_t asid);
    void logClients();
    // The sum of every data collector's statistics; subAgents their sub-agents.
    model::ChannelStatistics collectStatistics(bool sendEvents, uint32_t& subAgents);
    void disconnectAll();

    size_t getDisconnectedCount();
    // Runs work while no client is deleted (what a client's address spaces unregister as they go
    // is then either done or not begun).
    void withoutDeletions(const std::function<void()>& work);
    // Runs work while no lookup reads a client's data collector (a client swaps its own in it).
    void withoutLookups(const std::function<void()>& work);
    // Removes a client about to be deleted by its owner (not by the manager) from every map and
    // list, once no send is in it.
    void forget(ManagedClient* client);
    bool isShuttingDown() const { return shuttingDown_.load(); }

    // The process-wide number of client threads still executing, kept by the client threads.
    static void clientStarted() { executing_.fetch_add(1); }
    static void clientEnded() { executing_.fetch_sub(1); }
    static int32_t executingClients() { return executing_.load(); }

    // Test seams: the clock of the bootstrap registrations and of the dead check
    // (microseconds), and the pause between disconnectAll's looks at the list.
    void setClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
    void setDisconnectPause(std::function<void()> pause) { pause_ = std::move(pause); }

private:
    // Appends the client to the disconnected list unless it is there; takes the list mutex.
    void listDisconnected(ManagedClient* client, const char* name);
    // getClientByAsid under the map mutex.
    ManagedClient* findByAsid(const util::String& hostName, uint16_t asid);
    // One send in client ends (its count taken under the map mutex).
    void endSend(ManagedClient* client);
    void destroy(ManagedClient* client);
    int64_t now() const { return clock_(); }

    std::map<ManagedClient*, uint16_t> socketAsidMap_;
    std::map<std::string, ManagedClient*> hostSocketMap_;
    std::map<ManagedClient*, uint16_t> registeredThreadMap_;
    std::vector<std::pair<ManagedClient*, int64_t>> bootstrapClients_;
    std::vector<ManagedClient*> disconnected_;
    // Listed clients kept for their handler commands (each logged once).
    std::vector<ManagedClient*> kept_;
    std::mutex listMutex_;
    util::Log* log_;
    std::mutex mapMutex_;
    // Under the map mutex: the sends running in each client, and their end.
    std::map<ManagedClient*, int32_t> sending_;
    std::condition_variable sendEnded_;
    std::mutex bootstrapMutex_;
    // Held while a client is forgotten and deleted.
    std::mutex deletionMutex_;
    std::atomic<bool> shuttingDown_{false};
    std::function<int64_t()> clock_;
    std::function<void()> pause_;

    static std::atomic<int32_t> executing_;
};

}  // namespace zagent::zos
