// The remote agent as the address-space model sees it, played for tests: a clock the test sets,
// configuration switches and debug flags, a chainlet registry of real chainlets without an agent
// (a test starts one through its tag), and every call recorded as one text, in order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/Chainlet.h"
#include "agent/TraceTag.h"
#include "support/base/LogCapture.h"
#include "technology/zagent/model/AddressSpace.h"
#include "technology/zagent/model/AddressSpaceHost.h"
#include "technology/zagent/protocol/osr/communication/MessageHeader.h"

namespace testsupport {

// Answers the model's questions from public fields and keeps what the model does in containers, so
// a test steers it by assigning a field and checks it by reading one. Actions pass as text through
// record into calls, where callsStartingWith picks them out. Published address spaces, handler
// assignments, event dump bytes and the Pellin ping time have members of their own and leave no
// text in calls. Chainlets are owned here from their first request until their removal. No member
// is guarded by a lock, so callers on several threads have to be serialised by a subclass.
class ModelTestHost : public ::zagent::model::AddressSpaceHost {
public:
    // In microseconds, like the clock that starts from it: a test adds 10000000 to move ten
    // seconds on.
    static constexpr int64_t START = 1700000000000000LL;

    util::Log* getLog() override { return log.get(); }
    int64_t now() override { return clock; }
    bool getBoolean(const char* key, bool defaultValue) override {
        auto entry = switches.find(key);
        // A switch set to false differs from a missing one, which leaves the caller's default in
        // force.
        return entry != switches.end() ? entry->second : defaultValue;
    }
    int32_t getTransactionTimeout() override { return transactionTimeout; }
    bool isDebugFlag(const char* name) override { return debugFlags.count(name) != 0; }
    // What an address space showed of its identity when it was published.
    void publishAddressSpace(::zagent::model::AddressSpace* space) override {
        published.push_back(space->getSnaId() + "@" + space->getHostName());
    }
    void* assignHandlerThread(::zagent::model::AddressSpace* space) override {
        if (!withWorkers) return nullptr;
        assigned.insert(space);
        // The address of the set serves as a non-null handle and is no thread; a null answer
        // stands for an address space without a worker.
        return &assigned;
    }
    void releaseHandlerThread(::zagent::model::AddressSpace* space, void*) override { assigned.erase(space); }

    agent::Chainlet* getOrCreateChainlet(const agent::ChainletId& key, int32_t subAgentId) override {
        // The explicit length keeps zero bytes inside the key from cutting it short.
        const std::string bytes(static_cast<const char*>(key.getBytes()), static_cast<size_t>(key.getLength()));
        record("getOrCreateChainlet(" + hex(bytes) + "," + std::to_string(subAgentId) + ")");
        // operator[] adds an empty slot for a new key, and the next line fills it. A repeated key
        // gets the same chainlet back; the sub-agent id of the later call then shows only in the
        // record.
        std::unique_ptr<agent::Chainlet>& slot = chainlets[bytes];
        if (slot == nullptr) slot.reset(new agent::Chainlet(nullptr, nullptr, subAgentId));
        return slot.get();
    }
    void removeChainlet(const agent::ChainletId& key) override {
        const std::string bytes(static_cast<const char*>(key.getBytes()), static_cast<size_t>(key.getLength()));
        record("removeChainlet(" + hex(bytes) + ")");
        // Destroys the chainlet, so pointers handed out for this key are dead afterwards. An
        // unknown key is recorded and changes nothing.
        chainlets.erase(bytes);
    }
    void endPath(agent::Chainlet* chainlet) override {
        // The id is put into the text before the reset, so the record does not depend on what the
        // reset leaves in the tag.
        record("endPath(" + std::to_string(chainlet->getTagId()) + ")");
        chainlet->getTag()->reset();
    }
    void sendDBStatementAggregate(agent::Chainlet*, const std::string& name, int32_t poolId, uint8_t kind,
                                  int32_t blockCount, const agent::Chainlet::StatisticsBlock* blocks,
                                  int32_t entryCount, const agent::Chainlet::ExtraEntry*) override {
        std::ostringstream text;
        // int() makes the byte print as a number instead of a character. Without blocks the text
        // is aggregate(X,pool=3,kind=1,blocks=0,extras=0), and the blocks pointer is not read.
        text << "aggregate(" << name << ",pool=" << poolId << ",kind=" << int(kind) << ",blocks=" << blockCount;
        for (int i = 0; i < blockCount; ++i) {
            text << ",[" << blocks[i].kind << " " << blocks[i].values[0] << " " << blocks[i].values[1] << " "
                 << blocks[i].values[2] << "]";
        }
        text << ",extras=" << entryCount << ")";
        record(text.str());
    }
    bool sendConnectionPool(agent::Chainlet*, const agent::communication::event::ConnectionPoolArguments& pool) override {
        record("connectionPool(" + std::to_string(pool.poolId) + ")");
        return true;
    }
    bool unregisterSubAgent(int32_t subAgentId) override {
        record("unregisterSubAgent(" + std::to_string(subAgentId) + ")");
        return true;
    }
    bool hasInstrumentorClient() override { return instrumentorClient; }
    void queueUnInit(uint16_t asid) override { record("queueUnInit(" + std::to_string(asid) + ")"); }
    void logAsync(int32_t level, const std::string& text) override {
        record("logAsync(" + std::to_string(level) + "," + text + ")");
    }
    bool hasEventSender() override { return eventSender; }
    bool sendMetrics(uint32_t subAgentId, uint8_t type, const ::zagent::model::MetricMap& metrics) override {
        std::ostringstream text;
        text << "sendMetrics(" << subAgentId << "," << int(type) << ",{";
        // Each pair ends with a semicolon, the last one too: 6=40 and 21=2 give {6=40;21=2;}, an
        // empty map gives {}.
        for (const auto& [key, value] : metrics) text << key << "=" << value << ";";
        text << "})";
        record(text.str());
        return true;
    }
    bool sendPing(uint32_t subAgentId, int64_t time) override {
        record("sendPing(" + std::to_string(subAgentId) + "," + std::to_string(time) + ")");
        // A ping that is told to fail has still been recorded, so tests can count attempts.
        return pingsSucceed;
    }
    void scheduleRemotePing(int64_t time, uint32_t subAgentId) override {
        // The text names the sub-agent first and the time second, as sendPing does, although the
        // parameters come the other way round.
        record("scheduleRemotePing(" + std::to_string(subAgentId) + "," + std::to_string(time) + ")");
    }
    void setPellinPingTime(int64_t tickCount, int64_t /*frequency*/) override { pellinPingTime = tickCount; }
    void* appendEventDump(void* file, const std::string& bytes) override {
        dumps.push_back(bytes);
        // Handing the caller's file back unchanged lets a test pass null and still collect the
        // records.
        return file;
    }

    std::vector<::zagent::model::ConnectionPoolRecord> getConnectionPools(int32_t subAgentId) override {
        auto entry = connectionPools.find(subAgentId);
        // find instead of operator[] keeps a question about an unknown sub-agent from adding an
        // entry.
        return entry != connectionPools.end() ? entry->second : std::vector<::zagent::model::ConnectionPoolRecord>();
    }

    void record(const std::string& call) { calls.push_back(call); }
    // The recorded calls that start with prefix.
    std::vector<std::string> callsStartingWith(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const std::string& call : calls) {
            // A call shorter than the prefix does not match. The prefix "sendPing(16" would also
            // find sub-agent 161, so a full id needs its comma.
            if (call.compare(0, prefix.size(), prefix) == 0) found.push_back(call);
        }
        return found;
    }
    // Starts the registered chainlet of key bytes as if its path began (tag id 9).
    static void start(agent::Chainlet* chainlet) { chainlet->getTag()->setSerialNumber(1, 9); }
    static std::string hex(const std::string& bytes) {
        static const char* const DIGITS = "0123456789ABCDEF";
        std::string text;
        // unsigned char keeps the shift from going negative for bytes above 0x7F: 0xC1 gives index
        // 12 and then 1, so "C1".
        for (unsigned char byte : bytes) {
            text += DIGITS[byte >> 4];
            text += DIGITS[byte & 15];
        }
        return text;
    }

    LogCapture log;
    int64_t clock = START;
    std::map<std::string, bool> switches;
    std::set<std::string> debugFlags;
    int32_t transactionTimeout = 60;
    bool withWorkers = false;
    bool instrumentorClient = true;
    bool eventSender = true;
    bool pingsSucceed = true;
    int64_t pellinPingTime = 0;
    std::set<::zagent::model::AddressSpace*> assigned;
    std::vector<std::string> published;
    std::map<std::string, std::unique_ptr<agent::Chainlet>> chainlets;
    std::vector<std::string> calls;
    std::vector<std::string> dumps;
    std::map<int32_t, std::vector<::zagent::model::ConnectionPoolRecord>> connectionPools;
};

}  // namespace testsupport
