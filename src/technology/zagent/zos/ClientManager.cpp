/*
 * Keeps track of the connected clients from registration to deletion, and finds them by host text,
 * asid or sub-agent on behalf of the agent. A client is registered by host text, then by asid;
 * unregistering takes it out of the maps and puts it on the disconnected list, and a later cleanup
 * pass stops its thread and deletes it. Bootstrap clients live in a list of their own with a
 * registration time and expire by age. The maps, the disconnected list and the bootstrap list each
 * have a mutex, taken one at a time; the deletion mutex is taken before any of them. Sends run
 * without a lock but are counted per client, and a deletion waits until that count is gone.
 */
#include "technology/zagent/zos/ClientManager.h"

#include <apr_time.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "technology/zagent/model/ChannelStatistics.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "platform/HeapMemory.h"
#include "util/Log.h"

namespace zagent::zos {

// One counter for the whole process: every manager instance shares it.
std::atomic<int32_t> ClientManager::executing_{0};

namespace {

// The cast matches the %lX the log messages use. The value only identifies a client in the log and
// is not turned back into a pointer.
unsigned long tag(const void* pointer) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pointer)); }

// Expects microseconds since 1970 and answers GMT text: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT",
// which with its terminating null fills the buffer of APR_RFC822_DATE_LEN exactly.
util::String timeText(int64_t micros) {
    char text[APR_RFC822_DATE_LEN] = {0};
    apr_rfc822_date(text, static_cast<apr_time_t>(micros));
    return util::String(text);
}

}  // namespace

// The clock and the pause are held as callables. The default clock answers microseconds since
// 1970; the default pause sleeps one second, so the wait in disconnectAll lasts about
// DISCONNECT_WAITS seconds at most.
ClientManager::ClientManager(util::Log* log)
    : log_(log),
      clock_([] { return static_cast<int64_t>(apr_time_now()); }),
      pause_([] { std::this_thread::sleep_for(std::chrono::seconds(1)); }) {}

// Harmless after an explicit disconnectAll, because the second call returns at once.
ClientManager::~ClientManager() { disconnectAll(); }

// First of the two registration steps; registerClientAsid needs the entry made here. Refuses null,
// a client that is already registered, and everyone once shutdown has begun.
bool ClientManager::registerClient(ManagedClient* client, const util::String& hostNamePid) {
    if (client == nullptr || shuttingDown_.load()) return false;
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        if (registeredThreadMap_.count(client) != 0) {
            util::Log::logAt(log_, util::Log::FINE,
                             "hostSocketMap::registerClient hostNamePid=%s, listener=0x%016lX failed due to listener "
                             "is already registered.",
                             hostNamePid.c_str(), tag(client));
            return false;
        }
        // A newer client with the same text replaces the older one here, while the older one keeps
        // its entry in registeredThreadMap_. The two maps can therefore differ in size until the
        // older client is unregistered.
        hostSocketMap_[std::string(hostNamePid.c_str())] = client;
        registeredThreadMap_[client] = STATE_HOST;
        util::Log::logAt(log_, util::Log::FINE, "registeredThreadMap::registerClient=%s, hostNamePid=%s, listener=0x%016lX",
                         "true", hostNamePid.c_str(), tag(client));
    }
    // Every successful registration also runs a cleanup pass. It has to come after the block
    // above: the pass locks mapMutex_ again through getNumberOfClients, and a std::mutex locked
    // twice by one thread deadlocks.
    deleteDisconnectedThreads();
    return true;
}

// Second registration step. It succeeds once per client, and only after registerClient; the state
// word in registeredThreadMap_ records how far the client has come.
bool ClientManager::registerClientAsid(ManagedClient* client, uint16_t asid) {
    if (client == nullptr || shuttingDown_.load()) return false;
    std::lock_guard<std::mutex> lock(mapMutex_);
    auto found = registeredThreadMap_.find(client);
    if (found == registeredThreadMap_.end()) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "socketAsidMap::registerClient for asid=%i, listener=0x%016lX failed since the PID for the "
                         "listener was never registered.",
                         asid, tag(client));
        return false;
    }
    // The high byte of the state stands for the host registration, the low byte for the asid. A
    // state of 0x0100 would pass both checks below; 0x0101 would be refused as already registered,
    // and 0x0001 as well, since the low byte is tested first.
    const uint16_t state = found->second;
    if ((state & 0x00FF) != 0) {
        util::Log::logAt(log_, util::Log::FINE,
                         "socketAsidMap::registerClient asid=%i, listener=0x%016lX failed due to listener and asid is "
                         "already registered.",
                         asid, tag(client));
        return false;
    }
    if ((state & 0xFF00) == 0) {
        util::Log::logAt(log_, util::Log::FINE,
                         "socketAsidMap::registerClient asid=%i, listener=0x%016lX failed since the PID for the "
                         "listener was registered, but registrations state is invalid.",
                         asid, tag(client));
        return false;
    }
    // emplace does not overwrite: if the client still has an asid entry, the old asid stays, the
    // low byte of the state remains 0 and the caller gets false.
    const bool put = socketAsidMap_.emplace(client, asid).second;
    found->second = static_cast<uint16_t>((state & 0xFF00) | (put ? STATE_ASID : 0));
    if (put) {
        util::Log::logAt(log_, util::Log::FINE, "socketAsidMap::registerClient=%s, asid=%i, listener=0x%016lX", "true",
                         asid, tag(client));
    } else {
        util::Log::logAt(log_, util::Log::FINE,
                         "socketAsidMap::registerClient for asid=%i, listener=0x%016lX failed due to a faling put.",
                         asid, tag(client));
    }
    return put;
}

// Answers 0 for a client without an asid entry, so 0 cannot be told apart from an asid registered
// as 0. The pointer is only compared, not dereferenced.
uint16_t ClientManager::getAsid(ManagedClient* client) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    auto found = socketAsidMap_.find(client);
    return found != socketAsidMap_.end() ? found->second : 0;
}

uint16_t ClientManager::getState(ManagedClient* client) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    auto found = registeredThreadMap_.find(client);
    return found != registeredThreadMap_.end() ? found->second : 0;
}

// The lock ends with the call, so it does not keep the returned client alive. A caller that goes
// on using the pointer while other threads may run a cleanup pass needs withoutDeletions around
// both the lookup and the use.
ManagedClient* ClientManager::getClientByHostNamePid(const util::String& hostNamePid) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    auto found = hostSocketMap_.find(std::string(hostNamePid.c_str()));
    return found != hostSocketMap_.end() ? found->second : nullptr;
}

ManagedClient* ClientManager::getClientByAsid(const util::String& hostName, uint16_t asid) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    return findByAsid(hostName, asid);
}

// Runs hold while mapMutex_ is still locked, so the client cannot be taken out of the maps and
// deleted between the lookup and the hold. hold must not call a method of this manager that locks
// mapMutex_, or it deadlocks. Without a matching client, collector or address space, hold is not
// called and the answer is null.
model::AddressSpace* ClientManager::holdDataCollectorOf(const util::String& hostName, uint16_t asid,
                                                        const std::function<void(ClientDataCollector&)>& hold) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    ManagedClient* client = findByAsid(hostName, asid);
    ClientDataCollector* collector = client != nullptr ? client->getOsrAddressSpace() : nullptr;
    model::AddressSpace* space = collector != nullptr ? collector->asAddressSpace() : nullptr;
    if (space != nullptr) hold(*collector);
    return space;
}

// The caller must hold mapMutex_. The scan asks each client for its own host name and asid and
// does not consult socketAsidMap_; the first match in map order wins. A client whose host text was
// taken over by a newer one is not found, since only hostSocketMap_ is walked.
ManagedClient* ClientManager::findByAsid(const util::String& hostName, uint16_t asid) {
    util::Log::logAt(log_, util::Log::FINE, "getClientByAsid:: hostNameAsid=%s.%i", hostName.c_str(), asid);
    for (const auto& entry : hostSocketMap_) {
        ManagedClient* client = entry.second;
        const util::String clientHost = client->getHostName();
        util::Log::logAt(log_, util::Log::FINE, "getClientByAsid:: listener=0x%016lX, hostName=%s, tmpHostName=%s",
                         tag(client), hostName.c_str(), clientHost.c_str());
        if (!clientHost.equals(hostName)) continue;
        const uint16_t clientAsid = client->getAsid();
        util::Log::logAt(log_, util::Log::FINE, "getClientByAsid:: asid=%i, tmpAsid=%i", asid, clientAsid);
        if (clientAsid == asid) return client;
    }
    return nullptr;
}

// Counts registeredThreadMap_, which also holds clients whose host text a newer connection took
// over. With two clients under one text the sizes are 2 and 1: the mismatch is logged and 2 is
// returned.
uint16_t ClientManager::getNumberOfClients() {
    std::lock_guard<std::mutex> lock(mapMutex_);
    if (registeredThreadMap_.size() != hostSocketMap_.size()) {
        util::Log::logAt(log_, util::Log::FINER,
                         "Client manager out of sync. registeredThreadMap.size[%i] != hostSocketMap.size[%i]",
                         static_cast<int>(registeredThreadMap_.size()), static_cast<int>(hostSocketMap_.size()));
    }
    return static_cast<uint16_t>(registeredThreadMap_.size());
}

// Puts the client on the list at most once, because the cleanup pass would otherwise stop and
// delete the same pointer twice. name only selects the wording of the log line. The caller must
// not hold listMutex_.
void ClientManager::listDisconnected(ManagedClient* client, const char* name) {
    util::Log::logAt(log_, util::Log::FINER, "Locking list mutex....");
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        if (std::find(disconnected_.begin(), disconnected_.end(), client) == disconnected_.end()) {
            const util::String hostNamePid = client->getHostNamePid();
            if (name != nullptr) {
                util::Log::logAt(log_, util::Log::FINE, "add %s to disconnected list hostNamePid=%s, listener=0x%016lX",
                                 name, hostNamePid.c_str(), tag(client));
            } else {
                util::Log::logAt(log_, util::Log::FINE, "add to disconnected list hostNamePid=%s, listener=0x%016lX",
                                 hostNamePid.c_str(), tag(client));
            }
            disconnected_.push_back(client);
        }
    }
    util::Log::logAt(log_, util::Log::FINER, "Unlocking list mutex....");
}

// Only lists the client; its map entries stay, so lookups still find it until destroy removes
// them.
bool ClientManager::addDeadClientListener(ManagedClient* client) {
    util::Log::logAt(log_, util::Log::FINER, "Started ClientManager::addDeadClientListener()");
    bool result = false;
    if (client == nullptr) {
        util::Log::logAt(log_, util::Log::SEVERE, "could not add dead listener, as listener was null.");
    } else {
        const util::String name = client->getName();
        listDisconnected(client, name.c_str());
        result = true;
    }
    util::Log::logAt(log_, util::Log::FINER, "Started ClientManager::addDeadClientListener(), rc=%i", result ? 1 : 0);
    return result;
}

// Moves a client from the maps to the disconnected list; the stop and the deletion are left to a
// later deleteDisconnectedThreads. For a client that was registered, the result only tells whether
// it had an asid entry: one that got no further than registerClient is removed and listed too, but
// the answer is false.
bool ClientManager::unRegisterClient(ManagedClient* client) {
    if (client == nullptr) return false;
    bool result = false;
    util::Log::logAt(log_, util::Log::FINER, "Locking map mutex....");
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        // A client that is no longer registered counts as success and is not listed again. Up to
        // this point the pointer has only been compared, so the client itself is not touched on
        // that path.
        if (registeredThreadMap_.erase(client) == 0) {
            util::Log::logAt(log_, util::Log::FINER, "Unlocking map mutex....");
            return true;
        }
        const util::String hostNamePid = client->getHostNamePid();
        const util::String name = client->getName();
        util::Log::logAt(log_, util::Log::INFO, "The Pellin Agent[%s] %s listener has been removed from the registered map.",
                         hostNamePid.c_str(), name.c_str());
        auto host = hostSocketMap_.find(std::string(hostNamePid.c_str()));
        // Only the entry of this client: a newer connection with the same text keeps its own.
        if (host != hostSocketMap_.end() && host->second == client) {
            hostSocketMap_.erase(host);
            util::Log::logAt(log_, util::Log::INFO, "The Pellin Agent[%s] listener %s has been removed from the socket map.",
                             hostNamePid.c_str(), name.c_str());
        } else {
            util::Log::logAt(log_, util::Log::WARNING, "hostSocketMap::unregisterClient=%s failed, hostNamePid=%s, listener=0x%016lX",
                             "false", hostNamePid.c_str(), tag(client));
        }
        result = socketAsidMap_.erase(client) != 0;
        if (result) {
            util::Log::logAt(log_, util::Log::INFO,
                             "The Pellin Agent[%s] %s listener has been removed from the socket ASID map.",
                             hostNamePid.c_str(), name.c_str());
        } else {
            util::Log::logAt(log_, util::Log::WARNING, "socketAsidMap::unregisterClient=%s failed, listener=0x%016lX",
                             "false", tag(client));
        }
    }
    util::Log::logAt(log_, util::Log::FINER, "Unlocking map mutex....");
    listDisconnected(client, nullptr);
    util::Log::logAt(log_, util::Log::FINER, "Finished ClientManager::unRegisterClient(), rc=%i", result ? 1 : 0);
    return result;
}

// Empties the maps of all clients that can be disconnected and lists them for the next cleanup
// pass. They are collected first because erasing from registeredThreadMap_ inside the loop over it
// would invalidate the loop's iterator.
void ClientManager::markAllDisconnected() {
    std::vector<ManagedClient*> listed;
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        for (const auto& entry : registeredThreadMap_) {
            if (entry.first->canBeDisconnected()) listed.push_back(entry.first);
        }
        // A client that cannot be disconnected (a pipe's) belongs to its listener, which deletes
        // it: it stays registered rather than forgotten alive.
        for (ManagedClient* client : listed) {
            registeredThreadMap_.erase(client);
            socketAsidMap_.erase(client);
        }
        for (auto it = hostSocketMap_.begin(); it != hostSocketMap_.end();) {
            // erase answers the iterator after the removed entry, so the loop never steps from an
            // erased one.
            it = it->second->canBeDisconnected() ? hostSocketMap_.erase(it) : std::next(it);
        }
    }
    // The list mutex is taken after the map mutex is released.
    for (ManagedClient* client : listed) listDisconnected(client, nullptr);
}

size_t ClientManager::getDisconnectedCount() {
    std::lock_guard<std::mutex> lock(listMutex_);
    return disconnected_.size();
}

// Removes every trace of a client so that it can be deleted. The order matters: once it is out of
// the maps no new send can start, so the wait below can only get shorter. Must be called without
// any of the three mutexes held, and not from inside a sendEvent of the same client, which would
// wait for itself.
void ClientManager::forget(ManagedClient* client) {
    {
        std::unique_lock<std::mutex> lock(mapMutex_);
        registeredThreadMap_.erase(client);
        socketAsidMap_.erase(client);
        // Searched by pointer, not by text, so another client registered under the same text keeps
        // its entry.
        for (auto it = hostSocketMap_.begin(); it != hostSocketMap_.end();) {
            it = it->second == client ? hostSocketMap_.erase(it) : std::next(it);
        }
        // Out of the maps, no send begins in it: the ones running end before it is deleted.
        sendEnded_.wait(lock, [&] { return sending_.count(client) == 0; });
    }
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        disconnected_.erase(std::remove(disconnected_.begin(), disconnected_.end(), client), disconnected_.end());
        kept_.erase(std::remove(kept_.begin(), kept_.end(), client), kept_.end());
    }
    std::lock_guard<std::mutex> lock(bootstrapMutex_);
    bootstrapClients_.erase(std::remove_if(bootstrapClients_.begin(), bootstrapClients_.end(),
                                           [client](const std::pair<ManagedClient*, int64_t>& e) { return e.first == client; }),
                            bootstrapClients_.end());
}

// Deletes the client, whose thread the caller must have shut down before. forget has to come
// first, or the maps and lists would hold a dangling pointer. deletionMutex_ covers both steps,
// which is what withoutDeletions relies on.
void ClientManager::destroy(ManagedClient* client) {
    std::lock_guard<std::mutex> lock(deletionMutex_);
    forget(client);
    delete client;
}

// While work runs, no client is deleted through destroy, so pointers from the lookups stay valid
// if they were fetched inside work. work must not itself lead to destroy, for instance through
// registerClient and its cleanup pass: that would lock deletionMutex_ twice.
void ClientManager::withoutDeletions(const std::function<void()>& work) {
    std::lock_guard<std::mutex> lock(deletionMutex_);
    work();
}

// Holds back everything that needs mapMutex_, including registration and the start of new sends; a
// sendEvent already under way goes on. work must not call methods that lock mapMutex_, such as
// getAsid.
void ClientManager::withoutLookups(const std::function<void()>& work) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    work();
}

// A client kept because of running commands comes through here again on every later pass, so
// onStop and shutdown must bear repeated calls.
void ClientManager::stopClient(ManagedClient* client, const char* agent, const char* stopping, const char* stopped) {
    const util::String name = client->getName();
    util::Log::logAt(log_, util::Log::INFO, "The Pellin Agent[%s] %s listener %s", agent, name.c_str(), stopping);
    client->onStop();
    client->shutdown();
    util::Log::logAt(log_, util::Log::INFO, "The Pellin Agent[%s] %s listener %s", agent, name.c_str(), stopped);
}

// The cleanup pass, run by each successful registerClient and by disconnectAll. Each listed client
// is stopped, and then either deleted, put back on the list if commands are still in flight, or,
// if it cannot be disconnected, left to its owner. After that come the bootstrap clients that have
// expired. Must be called without any of the manager's mutexes held.
void ClientManager::deleteDisconnectedThreads() {
    util::Log::logAt(log_, util::Log::FINER, "Started ClientManager::deleteDisconnectedThreads(), numberofClients=%i",
                     static_cast<int>(getNumberOfClients()));
    // The list is taken out under its mutex; the threads are joined without a lock held, so a
    // client thread that unregisters itself while it ends cannot wait on this one.
    std::vector<ManagedClient*> listed;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        listed.swap(disconnected_);
    }
    size_t deleted = 0;
    std::vector<ManagedClient*> busy;
    for (ManagedClient* client : listed) {
        // Fetched before the deletion, because the last log line needs it after the client is
        // gone.
        const util::String hostNamePid = client->getHostNamePid();
        stopClient(client, hostNamePid.c_str(), "is marked for deletion, so is being shut down.", "has been shut down.");
        if (client->canBeDisconnected() && client->hasCommandsInFlight()) {
            // Deleted by a later pass, once no handler command names its processor.
            busy.push_back(client);
        } else if (client->canBeDisconnected()) {
            destroy(client);
            ++deleted;
            util::Log::logAt(log_, util::Log::INFO, "The Pellin Agent[%s] listener has been removed.", hostNamePid.c_str());
        }
    }
    // Put back only after the loop, so a busy client is tried once per pass. It may have been
    // listed again while the mutex was free, hence the search before the push. kept_ remembers who
    // has been warned about: the warning appears once per client, however many passes it takes,
    // until forget drops the entry.
    for (ManagedClient* client : busy) {
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            if (std::find(disconnected_.begin(), disconnected_.end(), client) == disconnected_.end()) {
                disconnected_.push_back(client);
            }
            if (std::find(kept_.begin(), kept_.end(), client) == kept_.end()) {
                kept_.push_back(client);
                first = true;
            }
        }
        if (first) {
            util::Log::logAt(log_, util::Log::WARNING,
                             "The Pellin Agent[%s] %s listener is kept until its handler commands finish.",
                             client->getHostNamePid().c_str(), client->getName().c_str());
        }
    }
    // A client's address spaces, transactions and buffers went with it: the heap gives their
    // memory back, so that resident memory returns once a burst of connections is gone.
    if (deleted != 0) platform::returnFreeHeapMemory();
    // Read once, so the whole bootstrap part of the pass follows the same rule even if shutdown
    // begins meanwhile.
    const bool closing = shuttingDown_.load();
    util::Log::logAt(log_, closing ? util::Log::INFO : util::Log::FINER,
                     "Removing any bootstrap clients that are still connected.");
    // Expired clients are moved out under the mutex and ended after it is released, since destroy
    // locks bootstrapMutex_ again in forget. An age of exactly BOOTSTRAP_LIFETIME is still kept;
    // when closing, age does not matter.
    std::vector<ManagedClient*> expired;
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex_);
        const int64_t current = now();
        for (auto it = bootstrapClients_.begin(); it != bootstrapClients_.end();) {
            if (closing || current - it->second > BOOTSTRAP_LIFETIME) {
                expired.push_back(it->first);
                it = bootstrapClients_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (ManagedClient* client : expired) {
        const util::String hostNamePid = client->getHostNamePid();
        const util::String name = client->getName();
        util::Log::logAt(log_, util::Log::INFO, "The Pellin Agent[%s] %s listener is being terminated.", hostNamePid.c_str(),
                         name.c_str());
        client->terminate();
        util::Log::logAt(log_, util::Log::INFO, "The Pellin Agent[%s] %s listener is being shut down.", hostNamePid.c_str(),
                         name.c_str());
        client->shutdown();
        util::Log::logAt(log_, util::Log::INFO, "The Pellin Agent[%s] %s listener is shut down.", hostNamePid.c_str(),
                         name.c_str());
        // A client that cannot be disconnected is ended and off the bootstrap list by now, but is
        // not deleted here.
        if (client->canBeDisconnected()) destroy(client);
    }
    util::Log::logAt(log_, util::Log::FINER, "Finished removing any disconnected bootstrap clients.");
    if (closing) {
        util::Log::logAt(log_, util::Log::INFO, "All remaining bootstrap clients have been disconnected and deleted.");
    }
}

// Works in two stages. The call that first finds a collector no longer alive marks it dead and,
// unless it is a bootstrap channel, terminates its client, but does not return it; a later call
// returns the client if its collector reports dead and it has not stopped. The list is built under
// mapMutex_, but the pointers are used after its release, so the caller must keep deletions away.
std::vector<ManagedClient*> ClientManager::getDeadPellinAgents() {
    std::vector<ManagedClient*> dead;
    std::lock_guard<std::mutex> lock(mapMutex_);
    util::Log::logAt(log_, util::Log::FINER, "Started ClientManager::getDeadPellinAgents()");
    const int64_t current = now();
    for (const auto& entry : hostSocketMap_) {
        ManagedClient* client = entry.second;
        ClientDataCollector* collector = client->getOsrAddressSpace();
        if (collector == nullptr) continue;
        if (collector->isDead()) {
            if (!client->isStopped() && std::find(dead.begin(), dead.end(), client) == dead.end()) dead.push_back(client);
        } else if (!collector->isAlive(current)) {
            collector->markDead();
            const util::String host = collector->getHostName();
            if (collector->isBootstrapChannel()) {
                util::Log::logAt(log_, util::Log::INFO, "The Pellin Agent[%s] bootstrap channel is disconnected.",
                                 host.c_str());
            } else {
                // Called with mapMutex_ held, so a client's terminate must not call back into
                // methods that lock it, such as unRegisterClient.
                client->terminate();
                util::Log::logAt(log_, util::Log::SEVERE,
                                 "The Pellin Agent[%s:%i] channel is disconnected and has been marked for deletion: the "
                                 "agent stopped sending ping events, currentTime=%s, lastMessageTime=%s, interval=%i "
                                 "seconds",
                                 host.c_str(), collector->getAsid(), timeText(current).c_str(),
                                 timeText(collector->getLastMessageTime()).c_str(),
                                 static_cast<int>(collector->getPingInterval() / 1000000));
                collector->setDisconnected();
            }
        }
    }
    util::Log::logAt(log_, util::Log::FINER, "Finished ClientManager::getDeadPellinAgents()");
    return dead;
}

// Bootstrap clients are kept apart from the maps: this registration alone does not make them count
// in getNumberOfClients or receive events from sendEventToAll.
bool ClientManager::registerBootstrapClient(ManagedClient* client) {
    if (client == nullptr || shuttingDown_.load()) return false;
    const util::String name = client->getName();
    std::lock_guard<std::mutex> lock(bootstrapMutex_);
    for (const auto& entry : bootstrapClients_) {
        if (entry.first == client) {
            util::Log::logAt(log_, util::Log::WARNING,
                             "Could not register a bootstrap client[%s] since the listener is already registered.",
                             name.c_str());
            return false;
        }
    }
    // The time stored here is where the client's age starts; deleteDisconnectedThreads compares it
    // with BOOTSTRAP_LIFETIME.
    bootstrapClients_.emplace_back(client, now());
    util::Log::logAt(log_, util::Log::INFO, "Registered a bootstrap client[%s]", name.c_str());
    return true;
}

// Answers true in every case, also for null and for a client that was not found; only the log
// tells the difference.
bool ClientManager::unRegisterBootstrapClient(ManagedClient* client) {
    util::Log::logAt(log_, util::Log::FINER,
                     "Started ClientManager::unRegisterClient((BootstrapClientSocketListenerThread *listener)");
    if (client == nullptr) return true;
    const util::String name = client->getName();
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex_);
        for (auto it = bootstrapClients_.begin(); it != bootstrapClients_.end(); ++it) {
            if (it->first == client) {
                bootstrapClients_.erase(it);
                found = true;
                break;
            }
        }
    }
    // A client not found may have been taken out by the expiry in deleteDisconnectedThreads, which
    // ends and deletes it itself. Listing it here as well would hand it to a second deletion.
    if (found) {
        util::Log::logAt(log_, util::Log::INFO, "Unregistered a bootstrap client[%s]", name.c_str());
        listDisconnected(client, nullptr);
    } else {
        util::Log::logAt(log_, util::Log::INFO,
                         "Unregistered a bootstrap client[%s] failed. The listener was no longer registered.", name.c_str());
    }
    return true;
}

// Takes the event over on every path: a refused event is deleted here, an accepted one is passed
// to the client. false means refused, or whatever the client's sendEvent reported.
bool ClientManager::sendEventToClient(ManagedClient* client, protocol::osr::outbound::BaseEvent* event) {
    if (shuttingDown_.load()) {
        delete event;
        return false;
    }
    bool registered = false;
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        registered = client != nullptr && registeredThreadMap_.count(client) != 0;
        // Raised under the same lock as the membership check, so forget cannot slip in between: it
        // either removes the client first and the send is refused, or it sees the count and waits.
        // The send itself then runs without the lock.
        if (registered) ++sending_[client];
    }
    if (!registered) {
        util::Log::logAt(log_, util::Log::WARNING, "Trying to send an event to a listener that is not registered.");
        delete event;
        return false;
    }
    const bool sent = client->sendEvent(event);
    endSend(client);
    return sent;
}

void ClientManager::endSend(ManagedClient* client) {
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        auto found = sending_.find(client);
        // The entry has to disappear at 0, because forget waits for the key to be absent. With two
        // sends running the count goes from 2 to 1, then the entry is erased and the waiting
        // deletion goes on.
        if (found != sending_.end() && --found->second == 0) sending_.erase(found);
    }
    sendEnded_.notify_all();
}

// Takes the event over unless it is null. Each client gets its own instance, since sendEvent keeps
// what it is given; the original is deleted at the end. With three clients that makes three
// instances and one deletion here. true means the event was handed round, even if there were no
// clients or a single send failed.
bool ClientManager::sendEventToAll(protocol::osr::outbound::BaseEvent* event) {
    if (event == nullptr) return false;
    if (shuttingDown_.load()) {
        delete event;
        return false;
    }
    std::vector<ManagedClient*> clients;
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        for (const auto& entry : hostSocketMap_) {
            clients.push_back(entry.second);
            // All clients are counted before the first send, so the last in the vector cannot be
            // deleted while earlier sends are running. A slow send therefore also delays the
            // deletion of those after it.
            ++sending_[entry.second];
        }
    }
    for (ManagedClient* client : clients) {
        client->sendEvent(static_cast<protocol::osr::outbound::BaseEvent*>(event->newInstance()));
        endSend(client);
    }
    delete event;
    return true;
}

// Asks only collectors of the given host; an asid of 0 means any asid on it. The first sub-agent
// found wins, and the lock does not protect the returned pointer after the call.
model::AddressSpace* ClientManager::getSubAgentBySnaId(const util::String& snaId, const util::String& hostName,
                                                       uint16_t asid) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    util::Log::logAt(log_, util::Log::FINER, "Started ClientManager::getSubAgentBySnaId()");
    model::AddressSpace* found = nullptr;
    for (const auto& entry : hostSocketMap_) {
        ClientDataCollector* collector = entry.second->getOsrAddressSpace();
        if (collector == nullptr || !collector->getHostName().equals(hostName)) continue;
        if (asid != 0 && collector->getAsid() != asid) continue;
        found = collector->getSubAgentBySnaId(snaId);
        if (found != nullptr) break;
    }
    util::Log::logAt(log_, util::Log::FINER, "Finished ClientManager::getSubAgentBySnaId()");
    return found;
}

model::AddressSpace* ClientManager::getSubAgentBySubAgentId(int32_t subAgentId) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    util::Log::logAt(log_, util::Log::FINER, "Started ClientManager::getSubAgentBySubAgentId()");
    model::AddressSpace* found = nullptr;
    for (const auto& entry : hostSocketMap_) {
        ClientDataCollector* collector = entry.second->getOsrAddressSpace();
        if (collector == nullptr) continue;
        found = collector->getSubAgentBySubAgentId(subAgentId);
        if (found != nullptr) break;
    }
    util::Log::logAt(log_, util::Log::FINER, "Finished ClientManager::getSubAgentBySubAgentId()");
    return found;
}

// Compares the id of the collector itself and answers its own address space, whereas
// getSubAgentBySubAgentId asks each collector to search its sub-agents.
model::AddressSpace* ClientManager::getOsrBySubAgentId(int32_t subAgentId) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    util::Log::logAt(log_, util::Log::FINER, "Started ClientManager::getOsrBySubAgentId()");
    model::AddressSpace* found = nullptr;
    for (const auto& entry : hostSocketMap_) {
        ClientDataCollector* collector = entry.second->getOsrAddressSpace();
        if (collector != nullptr && collector->getSubAgentId() == subAgentId) {
            found = collector->asAddressSpace();
            break;
        }
    }
    util::Log::logAt(log_, util::Log::FINER, "Finished ClientManager::getOsrBySubAgentId()");
    return found;
}

// The host name is not used to skip collectors here: each one is asked with host and asid until
// one answers.
model::AddressSpace* ClientManager::getSubAgentByHostNameAsId(const util::String& hostName, uint16_t asid) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    util::Log::logAt(log_, util::Log::FINER, "Started ClientManager::getSubAgentByHostNameAsId()");
    model::AddressSpace* found = nullptr;
    for (const auto& entry : hostSocketMap_) {
        ClientDataCollector* collector = entry.second->getOsrAddressSpace();
        if (collector == nullptr) continue;
        found = collector->getSubAgentByHostNameAsid(hostName, asid);
        if (found != nullptr) break;
    }
    util::Log::logAt(log_, util::Log::FINER, "Finished ClientManager::getSubAgentByHostNameAsId()");
    return found;
}

// Sums up over all clients in hostSocketMap_ that have a collector. subAgents is reset first, so
// whatever the caller had in it is lost. sendEvents is passed through to each collector.
model::ChannelStatistics ClientManager::collectStatistics(bool sendEvents, uint32_t& subAgents) {
    model::ChannelStatistics sum;
    subAgents = 0;
    std::lock_guard<std::mutex> lock(mapMutex_);
    for (const auto& entry : hostSocketMap_) {
        ClientDataCollector* collector = entry.second->getOsrAddressSpace();
        if (collector != nullptr) subAgents += collector->addStatistics(sum, sendEvents);
    }
    return sum;
}

void ClientManager::logClients() {
    std::lock_guard<std::mutex> lock(mapMutex_);
    for (const auto& entry : hostSocketMap_) {
        ClientDataCollector* collector = entry.second->getOsrAddressSpace();
        if (collector != nullptr) collector->logSubAgents();
    }
}

void ClientManager::disconnectAll() {
    // The exchange lets only the first caller through. From here on new registrations and sends
    // are refused, so the set of clients can only shrink.
    if (shuttingDown_.exchange(true)) return;
    // Must be read before markAllDisconnected, which empties the maps of the clients being
    // counted.
    const uint16_t count = getNumberOfClients();
    markAllDisconnected();
    util::Log::logAt(log_, util::Log::INFO, "Client listeners registered, but not connected: %i.", count);
    util::Log::logAt(log_, util::Log::INFO, "Client listeners still executing: %i.", executingClients());
    if (count != 0) {
        for (int32_t attempt = 0; attempt < DISCONNECT_WAITS; ++attempt) {
            const size_t listed = getDisconnectedCount();
            util::Log::logAt(log_, util::Log::FINE, "numberOfClientsInList[%i], numberOfClientsToDelete[%i]",
                             static_cast<int>(listed), count);
            // Only an exact match ends the wait early; otherwise the shutdown goes on after
            // DISCONNECT_WAITS pauses.
            if (listed == count) break;
            pause_();
        }
    }
    // shuttingDown_ is already set, so this pass ends all bootstrap clients whatever their age.
    deleteDisconnectedThreads();
    util::Log::logAt(log_, util::Log::INFO, "Finished disconnecting all remaining clients. %i executing",
                     executingClients());
}

}  // namespace zagent::zos
