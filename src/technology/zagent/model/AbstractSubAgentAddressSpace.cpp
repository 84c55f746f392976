/*
 * Keeps what the agent knows of one sub-agent region: its transaction contexts by path id, the
 * names and ids of its methods, its attachment pools and its connection pool bytes. Messages ask
 * getContext for their context, which is found or made there and goes back through releaseContext
 * to be used again. Method names are interned once, and two maps refer to the interned text, one
 * keyed by name and one by the sub-agent's method id. reap ends stale or corrupt contexts and then
 * unregisters a region that has expired. The mutex here covers the connection pool bytes and their
 * ccsid; the context and method tables are used without it.
 */
#include "technology/zagent/model/AbstractSubAgentAddressSpace.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "technology/zagent/context/CicsContext.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "agent/communication/ByteBuffer.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/PathMessages.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"
#include "technology/zagent/protocol/osr/communication/pool/AttachmentPools.h"
#include "util/Exceptions.h"
#include "util/Log.h"

namespace zagent::model {

namespace pool = protocol::osr::communication::pool;

constexpr char AbstractSubAgentAddressSpace::FETCH_NAME[];

// Converts on the first request and keeps the result in the entry, so names that nobody asks for
// cost no conversion. An empty text_ means not converted yet; a name of length zero is therefore
// converted again at each call, with the same empty result.
const std::string& AbstractSubAgentAddressSpace::RegisteredMethod::getName() {
    if (text_.empty() && name != nullptr) text_ = protocol::osr::StringConv::toAscii(name->data(), length);
    return text_;
}

AbstractSubAgentAddressSpace::AbstractSubAgentAddressSpace(AddressSpaceHost* host, uint16_t asid,
                                                           uint8_t subsystemType)
    : AddressSpace(host, asid, subsystemType),
      dliPool_(new pool::DLIDatabaseNodeAttachmentPool(log_, POOL_CAPACITY)),
      staticSqlPool_(new pool::StaticSqlNodeAttachmentPool(log_, POOL_CAPACITY)),
      connectionPoolPool_(new pool::ConnectionPoolNodeAttachmentPool(log_, POOL_CAPACITY)),
      sqlPool_(new pool::SqlNodeAttachmentPool(log_, POOL_CAPACITY)),
      messagingPool_(new pool::MessagingNodeAttachmentPool(log_, POOL_CAPACITY)) {
    captureTypes_.reserve(16);
    util::Log::logAt(log_, util::Log::FINE, "Created new AbstractSubAgentAddressSpace[0x%016" PRIxPTR "], asid=%i",
                     reinterpret_cast<uintptr_t>(this), static_cast<int>(asid));
}

// The lock is given up before the cleanup starts. cleanUpSubAgent is called directly because a
// virtual call from a destructor would not reach a derived class; if cleanUp ran earlier, it
// returns at once.
AbstractSubAgentAddressSpace::~AbstractSubAgentAddressSpace() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        connectionPoolData_.clear();
    }
    cleanUpSubAgent();
}

// Searches from cheapest to dearest: the context of the previous call, the region's current
// transaction, the table, and last a spare or new context. Whichever way it is found, its last
// activity is set to now, which is what keeps reapContexts from ending it.
context::CicsContext* AbstractSubAgentAddressSpace::getContext(uint64_t pathId, uint16_t sequenceNumber) {
    // With nothing cached, cachedPathId_ is 0, so a request for path id 0 then answers null and
    // creates no context. A non-zero id needs a cached context as well to be answered here.
    if (pathId == cachedPathId_ && (cachedContext_ != nullptr || pathId == 0)) {
        if (cachedContext_ != nullptr) cachedContext_->setLastActivity(host_->now());
        return cachedContext_;
    }
    uint8_t bytes[8];
    std::memcpy(bytes, &pathId, sizeof bytes);
    // A hit here returns without filling the cache: the current context is owned by the region,
    // not by the table.
    if (context::CicsContext* current = findTransactionContext(bytes)) {
        current->setLastActivity(host_->now());
        return current;
    }
    context::CicsContext* found = contexts_.at(contexts_.find(pathId));
    if (found != nullptr) {
        // The texts are built only when the line is written: this runs for every message.
        if (util::Log::isLoggable(log_, util::Log::FINER)) {
            util::Log::logAt(log_, util::Log::FINER, "Getting      context: %s in region %s for transaction[%s].",
                             found->getContextPath().c_str(), toString().c_str(), found->getTransactionId().c_str());
        }
    } else {
        uint32_t slot = 0;
        // A spare from an earlier releaseContext is preferred to an allocation. It still carries
        // its former use, hence renew before the common reset below.
        found = contexts_.reuseSpare(pathId, slot);
        if (found != nullptr) {
            found->renew();
        } else {
            std::unique_ptr<context::CicsContext> created(new context::CicsContext(host_));
            // The plain pointer is taken before the table receives ownership; moving the
            // unique_ptr leaves the object at its address.
            found = created.get();
            contexts_.insert(pathId, std::move(created));
        }
        found->reset(pathId, -1);
        // The message that creates the context counts as received, so the next number is expected.
        // The cast wraps at 16 bits: after 7 comes 8, after 65535 comes 0.
        found->setExpectedSequenceNumber(static_cast<uint16_t>(sequenceNumber + 1));
        found->setStartSequenceNumber(static_cast<uint16_t>(sequenceNumber + 1));
        const uint32_t settings = host_->getRoadSettings();
        // Either the region's own switch or the host's test setting turns the rollup on. The
        // choice is made when the context is set up; a change of settings does not reach a context
        // already in use through this method.
        found->setDb2Rollup(db2RollupEnabled_ || (settings & AddressSpaceHost::TEST_DB2_ROLLUP) != 0);
        found->setDliRollup(dliRollupEnabled_ || (settings & AddressSpaceHost::TEST_DLI_ROLLUP) != 0);
        if ((settings & AddressSpaceHost::DEBUG_SEQUENCE_NUMBERS) != 0) {
            util::Log::logAt(log_, util::Log::INFO, "creating new context[%i.%s], starting with seq nbr=%i",
                             static_cast<int>(getAsid()), found->getContextPath().c_str(),
                             static_cast<int>(sequenceNumber));
        }
        if (util::Log::isLoggable(log_, util::Log::FINER)) {
            util::Log::logAt(log_, util::Log::FINER, "Creating new context: %s in region %s.",
                             found->getContextPath().c_str(), toString().c_str());
        }
    }
    found->setLastActivity(host_->now());
    // Set only after the context is complete, so the short path at the top never hands out one
    // that is half prepared.
    cachedPathId_ = pathId;
    cachedContext_ = found;
    return found;
}

void AbstractSubAgentAddressSpace::releaseContext(context::CicsContext* context) {
    if (context == nullptr) return;
    // The cache is emptied first; otherwise the next message with this path id would be given a
    // context that has already been cleared.
    if (cachedContext_ == context) {
        cachedContext_ = nullptr;
        cachedPathId_ = 0;
    }
    // Cleared before it leaves the index: clear does not change its path id.
    const bool inTable = contexts_.at(contexts_.find(context->getPathId())) == context;
    context->clear(host_);
    if (inTable) {
        // The table takes the context out of its index and may hold it as a spare for reuseSpare,
        // within the limit passed here.
        contexts_.release(context, SPARE_CONTEXTS);
        return;
    }
    // The current context's key first: a CICS region's context pointer lies on a line of its own.
    if (static_cast<uint32_t>(context->getPathId()) == currentKey_ && getCurrentContext() == context) {
        // The region must let go of the context before the table adopts it, or two owners would
        // hold the same object.
        clearTransactionContext();
        // The current context is owned by the region, outside the table.
        contexts_.adoptSpare(std::unique_ptr<context::CicsContext>(context), SPARE_CONTEXTS);
    }
    // A context that is neither in the table nor current is not ours to delete.
}

// Works in two steps: the walk only selects and describes contexts, and they are ended after it,
// so the table is not changed while it is being walked. Times are in microseconds.
void AbstractSubAgentAddressSpace::reapContexts(int64_t now, int64_t timeout) {
    int active = 0;
    int corrupt = 0;
    std::vector<context::CicsContext*> selected;
    std::string described;
    const bool everything = host_->isDebugFlag("debugZosTimeoutsNative");
    bool truncated = false;
    try {
        contexts_.forEachLive([&](context::CicsContext* context) {
            ++active;
            const bool isCorrupt = context->isCorrupt();
            // The limit itself is not yet a timeout. With a last activity of 1000000 and a timeout
            // of 300000000, the context is kept at 301000000 and selected at 301000001. A corrupt
            // context is selected whatever its age.
            if (!isCorrupt && !(context->getLastActivity() + timeout < now)) return;
            if (isCorrupt) ++corrupt;
            // The limit shortens the log text only. Contexts beyond it are still added to the
            // selection below and ended.
            if (static_cast<int>(selected.size()) < TRUNCATED_CONTEXTS || everything) {
                std::string transaction = context->getTransactionId();
                if (transaction != "<  >") transaction = protocol::osr::StringConv::toAscii(transaction);
                described += "\n    " + transaction + "[" + context->getContextPath() + "]=" +
                             (isCorrupt ? "sequence error" : "timeout");
            } else if (!truncated) {
                truncated = true;
                char line[128];
                std::snprintf(line, sizeof line,
                              "\n    Truncated to the first %i contexts. Enable debugZosTimeoutsNative to see the full "
                              "list.",
                              TRUNCATED_CONTEXTS);
                described += line;
            }
            selected.push_back(context);
        });
    } catch (const util::OutOfRangeException& error) {
        // Leaves before the loop that ends contexts, so a walk that breaks off ends none, not even
        // those already selected.
        host_->logAsync(util::Log::WARNING, std::string("Failed to complete cleanup step: ") + error.what());
        return;
    }
    char line[256];
    if (selected.empty()) {
        // Every address space reaps on every pass: the line is made only when the log writes it.
        if (!util::Log::isLoggable(log_, util::Log::FINE)) return;
        std::snprintf(line, sizeof line, "%s: active contexts=%i, timeouts=%i, corrupt paths=%i, true timeouts=%i",
                      toString().c_str(), active, 0, 0, 0);
        host_->logAsync(util::Log::FINE, line);
        return;
    }
    if (util::Log::isLoggable(log_, util::Log::FINE)) {
        described += "\nDeleting contexts: ";
        for (context::CicsContext* context : selected) {
            described += context->getTransactionId() + "[" + context->getContextPath() + "] ";
        }
    }
    const int count = static_cast<int>(selected.size());
    // Timed-out contexts take this way as well as corrupt ones. Their description was built
    // beforehand, because a context must not be read once it has been ended.
    for (context::CicsContext* context : selected) host_->endCorruptContext(this, context, false);
    // The timeouts figure counts the whole selection, corrupt paths included. With 7 selected and
    // 2 of them corrupt, the line shows timeouts=7, corrupt paths=2, true timeouts=5.
    std::snprintf(line, sizeof line, "%s: active contexts=%i, timeouts=%i, corrupt paths=%i, true timeouts=%i",
                  toString().c_str(), active, count, corrupt, count - corrupt);
    host_->logAsync(util::Log::WARNING, line + described);
}

void AbstractSubAgentAddressSpace::reap(int64_t now) {
    if (isUnregistered()) return;
    util::Log::logAt(log_, util::Log::FINE, "Reaping subagent[%s].", toString().c_str());
    const bool expired = isExpired(now);
    // The contexts go first: once its data collector listed it for deletion, another thread may
    // delete the address space, so the unregistration is the last use of it.
    reapContexts(now, static_cast<int64_t>(host_->getTransactionTimeout()) * 1000000);
    if (!expired) return;
    util::Log::logAt(log_, util::Log::INFO, "Sending the unregister message for subagent[%x] to the Osr.",
                     getSubAgentId());
    host_->queueUnInit(getAsid());
    // Its data collector unregisters it with the collector; without one it is done here.
    if (dataCollector_ == nullptr) host_->unregisterSubAgent(static_cast<int32_t>(getSubAgentId()));
    // The time-out is in microseconds and the division drops the remainder: 600000000 is shown as
    // 10 minutes, 90000000 as 1.
    util::Log::logAt(log_, util::Log::WARNING,
                     "The subagent[%s] is unresponsive for at least %i minutes so it is being unregistered. %s",
                     toString().c_str(), static_cast<int>(getTimeout() / 60000000),
                     isCics() ? "Verify that the QVAX transaction is enabled and installed correctly." : "");
    if (dataCollector_ != nullptr) {
        // Nothing may touch this object after the call, so it has to stay the last statement on
        // this branch.
        dataCollector_->unregisterSubAgent(this, true);
    } else {
        setUnregistered(true);
    }
}

void AbstractSubAgentAddressSpace::cleanUp() { cleanUpSubAgent(); }

// Shared by cleanUp and the destructor, and effective once: the flag is set before any work, so a
// second call finds nothing to do.
void AbstractSubAgentAddressSpace::cleanUpSubAgent() {
    if (cleanedUp_) return;
    cleanedUp_ = true;
    util::Log::logAt(log_, util::Log::FINE, "Cleaning up address space[%s]", toString().c_str());
    contexts_.forEachLive([this](context::CicsContext* context) {
        util::Log::logAt(log_, util::Log::FINER, "Releasing transaction context. %s.",
                         context->getContextPath().c_str());
        // Each context is cleared while the host and the table still hold, and before the table
        // deletes it. Its path id survives the clearing, so the log line that follows still names
        // the right path.
        context->clear(host_);
        util::Log::logAt(log_, util::Log::FINER, "Transaction context released. %s.",
                         context->getContextPath().c_str());
    });
    contexts_.clear();
    util::Log::logAt(log_, util::Log::FINER, "Transaction contexts given back,");
    // The cached pointer may refer to a context just deleted.
    cachedContext_ = nullptr;
    cachedPathId_ = 0;
    // The remembered method would otherwise go on answering registerMethod with an id from the map
    // emptied next.
    lastMethod_ = LastMethod();
    nameMap_.clear();
    idMap_.clear();
    dliPool_.reset();
    staticSqlPool_.reset();
    connectionPoolPool_.reset();
    messagingPool_.reset();
    sqlPool_.reset();
    util::Log::logAt(log_, util::Log::FINE, "Finished cleanup of address space[%s]", toString().c_str());
}

// Returns the file to use from here on, since appendEventDump may answer with another than it was
// given; a caller must keep the returned one. Without connection pools the argument comes back
// unchanged.
void* AbstractSubAgentAddressSpace::writeConnectionPoolRecords(void* file) {
    namespace oc = protocol::osr::communication;
    // One width for each text, in the order of the record; together 8 + 4 + 8 + 4 + 8 + 8 = 40
    // bytes. The order and the widths must match what the message reads back below.
    static const uint32_t WIDTHS[ConnectionPoolRecord::TEXTS] = {8, 4, 8, 4, 8, 8};
    for (const ConnectionPoolRecord& pool : host_->getConnectionPools(static_cast<int32_t>(getSubAgentId()))) {
        // The message is rebuilt from its body as the mainframe would send it.
        agent::communication::ByteBuffer body(oc::RegisterConnectionPoolMessage::WIRE_SIZE);
        body.putInt(pool.poolId);
        for (int i = 0; i < ConnectionPoolRecord::TEXTS; ++i) oc::writeFixedText(body, pool.texts[i], WIDTHS[i]);
        body.putInt(pool.maxThreads);
        // Turns the buffer from writing to reading; without it, read would start behind the last
        // field.
        body.flip();
        oc::RegisterConnectionPoolMessage message;
        message.read(body);
        message.setHeader(oc::RegisterConnectionPoolMessage::WIRE_SIZE, getAsid(), nullptr);
        // The size in the package's first field includes the header itself, written below as 4 + 2
        // + 2 + 8 = 16 bytes.
        const uint32_t size = static_cast<uint32_t>(message.getWireSize()) + oc::PACKAGE_HEADER_SIZE;
        agent::communication::ByteBuffer package(size);
        package.putInt(static_cast<int32_t>(size));
        package.putShort(static_cast<int16_t>(getAsid()));
        package.putShort(0);
        const uint8_t path[8] = {};
        package.put(path, sizeof path);
        message.serialize(package);
        file = host_->appendEventDump(
            file, std::string(reinterpret_cast<const char*>(package.array()), package.position()));
    }
    return file;
}

// Replaces the bytes of an earlier registration. A null pointer is stored as empty data, whatever
// length says.
void AbstractSubAgentAddressSpace::registerConnectionPool(const char* bytes, uint32_t length, uint16_t ccsid) {
    std::lock_guard<std::mutex> hold(mutex_);
    connectionPoolData_.assign(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    connectionPoolCcsid_ = ccsid;
}

// Returns a copy made under the lock, because a later registration may replace the text as soon as
// the lock is released.
std::string AbstractSubAgentAddressSpace::getConnectionPoolData() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return connectionPoolData_;
}

uint16_t AbstractSubAgentAddressSpace::getConnectionPoolCcsid() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return connectionPoolCcsid_;
}

// Gives equal texts one shared address. Both method maps and the last-method entry keep that
// address, so a text must not be removed while they refer to it. A null pointer counts as the
// empty text.
const std::string* AbstractSubAgentAddressSpace::intern(const char* bytes, size_t length) {
    std::string text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    auto found = strings_.find(text);
    if (found != strings_.end()) return &*found;
    return &*strings_.insert(std::move(text)).first;
}

void AbstractSubAgentAddressSpace::registerTransformation(const char* name, uint32_t length, uint16_t ccsid,
                                                          int32_t agentMethodId, uint32_t subAgentMethodId) {
    const std::string* interned = intern(name, length);
    // The bytes are compared as they arrived, before any conversion. The fixed readable name is
    // stored beside the id, and getMethodName answers with it.
    if (length == 5 && std::memcmp(interned->data(), FETCH_NAME, 5) == 0) {
        fetchMethodId_ = subAgentMethodId;
        fetchName_ = "FETCH";
    }
    RegisteredMethod method;
    method.name = interned;
    method.length = length;
    method.ccsid = ccsid;
    method.methodId = agentMethodId;
    // A repeated sub-agent id takes over the new method, unlike registerMethodIfAbsent, where the
    // first entry stays.
    idMap_[subAgentMethodId] = method;
}

// Only looks a name up, in spite of what it is called: 0 means that the name with this ccsid is
// unknown, and registerMethodIfAbsent is what stores it.
int32_t AbstractSubAgentAddressSpace::registerMethod(const char* name, uint32_t length, uint16_t ccsid) {
    // A name keeps its method id once stored, so the last one found answers again without the
    // look-ups (the programs of a region mostly repeat).
    if (lastMethod_.name != nullptr && lastMethod_.ccsid == ccsid) {
        // A short name is compared with the copy beside the id, a longer one with its interned text.
        const bool same = length <= SHORT_NAME
                              ? lastMethod_.length == length &&
                                    (length == 0 || std::memcmp(lastMethod_.bytes, name, length) == 0)
                              : lastMethod_.length > SHORT_NAME && lastMethod_.name->size() == length &&
                                    std::memcmp(lastMethod_.name->data(), name, length) == 0;
        if (same) return lastMethod_.methodId;
    }
    const NameKey key{intern(name, length), length, ccsid};
    auto entry = nameMap_.find(key);
    // A miss is not remembered, so the name is found as soon as it has been stored.
    if (entry == nameMap_.end()) return 0;
    lastMethod_.name = key.name;
    lastMethod_.ccsid = ccsid;
    lastMethod_.methodId = entry->second.methodId;
    // A long name is marked with SHORT_NAME + 1 instead of its real length, which the comparison
    // above takes from the interned text.
    lastMethod_.length = length <= SHORT_NAME ? static_cast<uint8_t>(length) : SHORT_NAME + 1;
    // The zero check matters because memcpy must not be given a null pointer, even for no bytes.
    if (length <= SHORT_NAME && length != 0) std::memcpy(lastMethod_.bytes, name, length);
    return entry->second.methodId;
}

// The ccsid is part of the key, so the same bytes under two ccsids are two methods. For a key
// already present the stored id stays and the answer is false.
bool AbstractSubAgentAddressSpace::registerMethodIfAbsent(const char* name, uint32_t length, uint16_t ccsid,
                                                          int32_t agentMethodId) {
    const NameKey key{intern(name, length), length, ccsid};
    if (nameMap_.count(key) != 0) return false;
    RegisteredMethod method;
    method.name = key.name;
    method.length = length;
    method.ccsid = ccsid;
    method.methodId = agentMethodId;
    nameMap_.emplace(key, method);
    return true;
}

int32_t AbstractSubAgentAddressSpace::findRegisteredMethod(uint32_t subAgentMethodId) const {
    auto entry = idMap_.find(subAgentMethodId);
    return entry != idMap_.end() ? entry->second.methodId : 0;
}

// A fetchMethodId_ of 0 means that no such method was registered, so id 0 is never taken for it.
// An unknown id gives an empty name.
std::string AbstractSubAgentAddressSpace::getMethodName(uint32_t subAgentMethodId) {
    if (fetchMethodId_ != 0 && subAgentMethodId == fetchMethodId_) return fetchName_;
    auto entry = idMap_.find(subAgentMethodId);
    return entry != idMap_.end() ? entry->second.getName() : std::string();
}

// Neither map is keyed by the agent's id, so both are walked from the start, and the cost grows
// with the number of methods. If both hold the id, the name in nameMap_ wins. The entries are
// taken by non-const reference because getName stores the converted text in them.
std::string AbstractSubAgentAddressSpace::getExitMethodName(int32_t agentMethodId) {
    for (auto& [key, method] : nameMap_) {
        if (method.methodId == agentMethodId) return method.getName();
    }
    for (auto& [id, method] : idMap_) {
        if (method.methodId == agentMethodId) return method.getName();
    }
    return std::string();
}

}  // namespace zagent::model
