/*
 * Runs a listener's thread loop, formats its message counts and builds the set of listeners that
 * the configuration asks for. The thread enters runTimerThread(), which calls runOnce(); that
 * keeps reading while the listener is enabled and connected, and falls back to a short wait
 * otherwise. The connection is closed, tested and freed under readPendingMutex_. createListeners()
 * works in two phases, first constructing the listeners and then initializing them, so that a
 * failed construction leaves none of the new ones behind.
 */
#include "technology/zagent/listener/Listener.h"

#include <cinttypes>
#include <exception>

#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/listener/ListenerHost.h"
#include "technology/zagent/listener/OsrListeners.h"
#include "technology/zagent/listener/PipeListener.h"
#include "technology/zagent/listener/ServerSocketListener.h"
#include "technology/zagent/protocol/BaseProtocol.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"
#include "util/Condition.h"
#include "util/Connection.h"
#include "util/ConnectionError.h"
#include "util/Log.h"

namespace zagent::listener {

using util::Log;

namespace {

using protocol::osr::communication::EventId;
// A disabled or disconnected listener waits this long between its looks at its state.
constexpr int64_t IDLE_WAIT = 100000;
constexpr uint16_t LAST_ATTACHMENT_TYPE = 9;

}  // namespace

Listener::Listener(ListenerHost& host)
    : zos::ZosListenerThread(host.getZosAgent().getLog(), host.getZosAgent().getConfiguration()),
      log_(host.getZosAgent().getLog()),
      host_(host),
      agent_(host.getZosAgent()) {}

// The explicit resets fix the order, protocol before connection, whatever order the members are
// declared in.
Listener::~Listener() {
    std::lock_guard<std::recursive_mutex> lock(readPendingMutex_);
    protocol_.reset();
    connection_.reset();
}

// Returns when any of the three conditions fails, which is checked between reads and not during
// one. If read() throws, lastRead_ keeps the result of the read before it.
void Listener::runOnce() {
    while (!isStopped() && isEnabled() && isConnected()) lastRead_.store(read());
}

apr_status_t Listener::createThread() { return startRuntimeThread(); }

// onStop() runs after the loop on this same thread, so it also follows a stop that an exception
// caused.
void Listener::runTimerThread() {
    const util::String name = getName();
    onStart();
    Log::logAt(log_, Log::INFO, "%s started", name.c_str());
    while (!isStopped()) {
        // An exception ends the listener instead of being retried: requestStop() makes the loop
        // condition false, and the wait below is skipped as well.
        try {
            runOnce();
        } catch (const std::exception& e) {
            Log::logAt(log_, Log::WARNING, "Exception occurred in %s: %s", name.c_str(), e.what());
            requestStop();
        } catch (...) {
            Log::logAt(log_, Log::WARNING, "Unexpected exception occurred in %s.", name.c_str());
            requestStop();
        }
        // A disabled or closed listener does not spin: it looks again after a short wait, and a
        // shutdown wakes it at once.
        if (!isStopped() && getWakeUp() != nullptr) getWakeUp()->waitFor(IDLE_WAIT);
    }
    Log::logAt(log_, Log::FINE, "%s stopped", name.c_str());
    onStop();
}

util::String Listener::getStatistics() { return formatStatistics(protocol_.get()); }

// Disabling comes before taking the mutex, so the loop in runOnce() can end at its next check even
// while this call still waits for the lock. The connection object is only closed here and stays
// allocated until the destructor.
void Listener::close() {
    disable();
    std::lock_guard<std::recursive_mutex> lock(readPendingMutex_);
    if (connection_ != nullptr) connection_->close();
}

bool Listener::isConnected() {
    std::lock_guard<std::recursive_mutex> lock(readPendingMutex_);
    return connection_ != nullptr && connection_->isConnected();
}

// A null protocol still gives a complete text, with osrBlocks and Total both 0. The block count is
// not part of Total.
util::String formatStatistics(const protocol::BaseProtocol* protocol) {
    std::string text = "Message Event Statistics\n";
    const uint32_t blocks = protocol == nullptr ? 0 : protocol->getPackageCount();
    text += protocol::osr::communication::formatText("    %-30s: %i\n", "osrBlocks", static_cast<int>(blocks));
    uint64_t total = 0;
    if (protocol != nullptr) {
        for (uint16_t id = 1; id < protocol::osr::communication::kinds::ROWS.size(); ++id) {
            const char* name = protocol::osr::communication::getEventName(id);
            const uint64_t count = protocol->getEventCount(id);
            // Ids without a name are left out of the total as well as the listing, so Total
            // matches the lines printed above it.
            if (name == nullptr || *name == '\0' || count == 0) continue;
            text += protocol::osr::communication::formatText("    %-30s: %i\n", name, static_cast<int>(count));
            total += count;
            // Attachment events get a further breakdown by type, and those counts are added to the
            // total on top of the events themselves: 10 events of another kind, 2 attachment
            // events and 3 typed attachments give 15.
            if (id != EventId::Attachment) continue;
            for (uint16_t type = 1; type <= LAST_ATTACHMENT_TYPE; ++type) {
                const uint64_t attached = protocol->getAttachmentCount(type);
                if (attached == 0) continue;
                text += protocol::osr::communication::formatText("        %-26s: %i\n",
                                                       protocol::osr::communication::getAttachmentTypeName(type),
                                                       static_cast<int>(attached));
                total += attached;
            }
        }
    }
    text += protocol::osr::communication::formatText("    %-30s: %i", "Total", static_cast<int>(total));
    return util::String(text.c_str(), static_cast<int32_t>(text.size()));
}

// Appends to listeners and leaves the entries already there alone. True means that no construction
// failed, not that a listener was added: some settings create none.
bool createListeners(std::vector<std::unique_ptr<Listener>>& listeners, ListenerHost& host,
                     const RelayParts& relay) {
    zos::AbstractZosAgent& agent = host.getZosAgent();
    Log* log = agent.getLog();
    base::ZConfiguration* c = agent.getConfiguration();
    if (c == nullptr) {
        Log::logAt(log, Log::SEVERE, "No configuration; no listener is created.");
        return false;
    }
    const bool proxy = c->hasRemoteAgent();
    // Marks where this call's own entries begin; with 2 listeners on entry, first is 2 and a
    // rollback keeps entries 0 and 1.
    const size_t first = listeners.size();
    bool ok = true;
    try {
        // A socket listener needs a port of at least 1 and no data pipe name. With port 5000 and a
        // pipe name set, this branch is taken and the port goes unused.
        if (c->getOsrListenerPort() < 1 || !c->getDataPipeName().isEmpty()) {
            // The transaction buffer and memory object settings are independent, so both listeners
            // can be created in one call.
            if (c->isUseTransactionBuffers()) {
                if (proxy) {
                    Log::logAt(log, Log::INFO, "Creating PellinAgent transaction buffer listener");
                    listeners.emplace_back(new OffPlatformDataSpaceListener(host));
                } else {
                    Log::logAt(log, Log::INFO, "Creating full z/OS UnixAgent transaction buffer listener");
                    listeners.emplace_back(new InstrumentationDataSpaceListener(host));
                }
            }
            if (c->isUseMemoryObject()) {
                if (c->isZiipEnabled()) {
                    // This combination is only logged: no memory object listener is created, yet
                    // the call can still succeed with the others.
                    if (!proxy) {
                        Log::logAt(log, Log::INFO,
                                   "Invalid set of parameters. Can't create a non-Tolvar zIIP-Enabled SMO listener.");
                    } else {
                        Log::logAt(log, Log::INFO, "Creating PellinAgent zIIP-enabled SMO listener");
                        listeners.emplace_back(new OffPlatformZIIPMemoryObjectListener(host, relay.client));
                    }
                } else {
                    if (proxy) {
                        Log::logAt(log, Log::INFO, "Creating PellinAgent SMO listener");
                        listeners.emplace_back(new OffPlatformMemoryObjectListener(host));
                    } else {
                        Log::logAt(log, Log::INFO, "Creating full z/OS UnixAgent SMO listener");
                        listeners.emplace_back(new InstrumentationMemoryObjectListener(host));
                    }
                }
            }
        } else {
            const auto port = static_cast<uint16_t>(c->getOsrListenerPort());
            if (!proxy) {
                Log::logAt(log, Log::INFO, "Creating TolvarAgent socket listener, port=%" PRId64, c->getOsrListenerPort());
                listeners.emplace_back(new InstrumentationSocketListener(host, port));
            } else {
                Log::logAt(log, Log::INFO, "Creating test PellinAgent socket listener, port=%" PRId64,
                           c->getOsrListenerPort());
                listeners.emplace_back(new OffPlatformSocketListener(host, port));
            }
        }
        // The pipe listener comes in addition to the buffer and memory object listeners chosen
        // above.
        if (!c->getDataPipeName().isEmpty()) {
            Log::logAt(log, Log::INFO,
                       proxy ? "Opening off platform data pipe listener with name: %s"
                             : "Opening Instrumentation data pipe listener with name: %s",
                       c->getDataPipeName().c_str());
            const util::String& name = c->getDataPipeName();
            const int32_t flags = c->getDataPipeOpenMode();
            if (proxy) {
                listeners.emplace_back(
                    new OffPlatformPipeListener(host, name, flags, relay.makeProtocol, relay.makeProcessor));
            } else {
                listeners.emplace_back(new InstrumentationPipeListener(host, name, flags));
            }
        } else if (c->getDataPipeDescriptor() >= 0) {
            Log::logAt(log, Log::INFO, "Control channel from Osr, FD=%" PRId64, c->getDataPipeDescriptor());
        }
    } catch (const util::ConnectionError& error) {
        // The data pipe could not be opened: without it nothing is read.
        Log::logAt(log, Log::SEVERE, "%s", error.getMessage());
        ok = false;
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    // Initialization waits until every construction has succeeded, so a pipe that fails to open
    // never leaves an earlier listener initialized.
    for (size_t i = first; i < listeners.size(); ++i) {
        if (ok) listeners[i]->initialize();
    }
    if (!ok) listeners.erase(listeners.begin() + static_cast<std::ptrdiff_t>(first), listeners.end());
    return ok;
}

}  // namespace zagent::listener
