/*
 * Holds the state of one transaction path between events and condenses repeated DB2 and DL/I calls
 * into statistics. A rolled-up call first leaves its identity and start times in the context;
 * rollupPendingCalls then adds the elapsed and CPU differences to an aggregate of the innermost
 * open method, and flushAggregates sends the aggregates to the host through the chainlet. Flushing
 * has to come before pop, which discards what is unsent. A nonzero start time is the mark of a
 * pending call, and it also holds back releaseAttachments. Raw cache pointers into the aggregate
 * maps have to be forgotten whenever those maps go.
 */
#include "technology/zagent/context/CicsContext.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "agent/SQLNodeAttachment.h"
#include "technology/zagent/model/AddressSpace.h"
#include "technology/zagent/model/AddressSpaceHost.h"
#include "technology/zagent/model/RegistrationArray.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/pool/AttachmentPools.h"
#include "util/Exceptions.h"

namespace zagent::context {

// The bytes are copied out in memory order, so the text depends on the platform:
// 0x0102030405060708 reads 01020304.05060708 on a big-endian machine and 08070605.04030201 on a
// little-endian one.
std::string formatContextPath(uint64_t pathId) {
    uint8_t bytes[8];
    std::memcpy(bytes, &pathId, sizeof bytes);
    // Sixteen digits, the point and the terminating zero make exactly 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X.%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5], bytes[6], bytes[7]);
    return text;
}

// The first value has to set minimum and maximum itself, because their initial zeros would
// otherwise count as measurements. Adding 5, 3 and 9 gives count 3, sum 17, minimum 3 and maximum
// 9.
void DB2Aggregate::Statistics::add(int64_t value) {
    if (count == 0) {
        count = 1;
        sum = minimum = maximum = value;
        return;
    }
    ++count;
    sum += value;
    if (value < minimum) minimum = value;
    if (value > maximum) maximum = value;
}

// Readies an entry for reuse by another method. Cached aggregate pointers into its maps dangle
// afterwards, so callers in this class pair it with forgetCaches.
void CicsContext::MethodEntry::clear() {
    methodId = -1;
    serial = 0;
    flags = 0;
    hasAttachment = false;
    poolId = 0;
    db2.reset();
    dli.reset();
}

CicsContext::ChainletId::ChainletId(const uint8_t* bytes) { std::memcpy(bytes_, bytes, sizeof bytes_); }

// The second argument is read from offset 4, which lets clone pass its own bytes_ as the key: the
// same last four bytes are picked up and the counter is written again in front of them.
CicsContext::Chainlet51Id::Chainlet51Id(uint32_t counter, const uint8_t* key) : counter_(counter) {
    std::memcpy(bytes_, &counter, 4);
    std::memcpy(bytes_ + 4, key + 4, 4);
}

// host is used at once for the clock, so it must not be null.
CicsContext::CicsContext(model::AddressSpaceHost* host) : host_(host) {
    methodStack_.reserve(LIST_CAPACITY);
    lastActivity_ = host_->now();
}

// An entry is on the stack or on the spare list, not on both, so each is deleted once;
// currentEntry_ only points into the stack. The chainlet is not taken out of the registry here:
// clear with a host, or releasePath, has to do that beforehand.
CicsContext::~CicsContext() {
    for (MethodEntry* entry : methodStack_) delete entry;
    for (MethodEntry* entry : spareEntries_) delete entry;
    clearCapturedArguments();
}

// transactionIdView_ is not moved here although its buffer is emptied; reset is what points it
// back at the literal.
void CicsContext::renew() {
    sensorId_ = 3;
    transactionIdBytes_.clear();
    previousSequenceNumber_ = 0;
    lastActivity_ = host_->now();
}

// Spare entries were already cleared when given back, so none needs clearing here. The caller owns
// the result until it hands it to pushMethod or giveBackMethodEntry.
CicsContext::MethodEntry* CicsContext::takeMethodEntry() {
    if (spareEntries_.empty()) return new MethodEntry();
    MethodEntry* entry = spareEntries_.back();
    spareEntries_.pop_back();
    return entry;
}

void CicsContext::giveBackMethodEntry(MethodEntry* entry) {
    if (entry == nullptr) return;
    if (spareEntries_.size() >= LIST_CAPACITY) {
        delete entry;
        return;
    }
    entry->clear();
    spareEntries_.push_back(entry);
}

// Drops the chainlet and its key without telling the agent, so a path that should leave the
// registry needs releasePath or clear with a host first. The rollup flags go off too, which is why
// resetCorrupt saves them.
void CicsContext::reset(uint64_t pathId, int32_t subAgentId) {
    currentEntry_ = nullptr;
    chainlet_ = nullptr;
    chainletKey_.reset();
    pathData_.clear();
    transactionIdText_.clear();
    pathStart_ = corrupt_ = db2Rollup_ = dliRollup_ = false;
    lastNode_ = false;
    sqlPoolReported_ = dliDcPoolReported_ = dliPoolReported_ = false;
    databaseCall_ = programCall_ = false;
    db2Line_ = 0;
    db2StatementType_ = 0;
    db2Program_.clear();
    db2Section_ = 0;
    dliNumber_ = 0;
    dliFunction_.clear();
    db2StartElapsed_ = db2StartCpu_ = dliStartElapsed_ = dliStartCpu_ = 0;
    // Must precede any reuse of the entries: the caches point into maps that giveBackMethodEntry
    // frees below.
    forgetCaches();
    contextPath_.clear();
    expectedSequenceNumber_ = 0;
    startSequenceNumber_ = 1;
    transactionIdView_ = "CICS";
    transactionIdLength_ = 4;
    transactionIdCcsid_ = DEFAULT_TRANSACTION_CCSID;
    lastActivity_ = host_->now();
    // The counter reaches 100 on the hundredth call and starts again at 0. The other 99 resets
    // leave the contents of both lists in place; clear is what empties them. Each list is emptied
    // before it is deleted, since the captured arguments hold owned texts as plain integers that
    // the vector would not free.
    if (++resetCounter_ >= RESETS_BEFORE_SHRINK) {
        resetCounter_ = 0;
        releaseAllAttachments();
        attachments_.reset();
        clearCapturedArguments();
        capturedArguments_.reset();
    }
    for (MethodEntry* entry : methodStack_) giveBackMethodEntry(entry);
    methodStack_.clear();
    pathId_ = pathId;
    subAgentId_ = subAgentId;
}

void CicsContext::clear(model::AddressSpaceHost* agent) {
    pathData_.clear();
    // Removal needs the key, so it comes before the key is dropped. With a null agent the chainlet
    // is merely forgotten.
    if (agent != nullptr && chainlet_ != nullptr && chainletKey_ != nullptr) agent->removeChainlet(*chainletKey_);
    chainlet_ = nullptr;
    chainletKey_.reset();
    for (MethodEntry* entry : methodStack_) giveBackMethodEntry(entry);
    methodStack_.clear();
    clearCapturedArguments();
    // Unlike releaseAttachments this does not wait for a pending call, because the start times are
    // zeroed below as well.
    releaseAllAttachments();
    contextPath_.clear();
    currentEntry_ = nullptr;
    db2StartElapsed_ = db2StartCpu_ = dliStartElapsed_ = dliStartCpu_ = 0;
    forgetCaches();
    sqlPoolReported_ = dliDcPoolReported_ = dliPoolReported_ = false;
    databaseCall_ = programCall_ = false;
    corrupt_ = false;
}

// The flags are saved because reset turns them off. releasePath has already removed the chainlet,
// so clear gets no host.
void CicsContext::resetCorrupt(model::AddressSpaceHost* agent) {
    const bool db2 = db2Rollup_;
    const bool dli = dliRollup_;
    releasePath(agent);
    clear(nullptr);
    reset(pathId_, subAgentId_);
    db2Rollup_ = db2;
    dliRollup_ = dli;
}

// The text is built on first use. An empty string can serve as the mark for "not built" because a
// formatted path has 17 characters; clear and reset empty it, so a new path id is formatted
// afresh.
const std::string& CicsContext::getContextPath() {
    if (contextPath_.empty()) contextPath_ = formatContextPath(pathId_);
    return contextPath_;
}

std::string CicsContext::getTransactionId() const {
    return transactionIdText_.empty() ? std::string("<  >") : transactionIdText_;
}

// A null pointer gives an empty id. The added zero ends the text but is not counted in the length.
// bytes must not point into transactionIdBytes_, which is overwritten, and a pointer obtained
// earlier from getTransactionIdBytes may be invalid after this call.
void CicsContext::setTransactionId(const char* bytes, uint32_t length, uint16_t ccsid) {
    if (bytes == nullptr) length = 0;
    transactionIdBytes_.assign(bytes, bytes + length);
    transactionIdBytes_.push_back('\0');
    transactionIdView_ = transactionIdBytes_.data();
    transactionIdLength_ = length;
    transactionIdCcsid_ = ccsid != 0 ? ccsid : DEFAULT_TRANSACTION_CCSID;
}

// Once a chainlet is held the arguments are ignored. If the agent returns none, the key is kept,
// so a later try asks with the same key and draws no second path counter.
agent::Chainlet* CicsContext::getOrCreateChainletId(model::AddressSpaceHost* agent, const uint8_t* key,
                                                    model::AddressSpace* space) {
    if (chainlet_ != nullptr) return chainlet_;
    if (agent == nullptr || key == nullptr || space == nullptr) return nullptr;
    if (chainletKey_ == nullptr) {
        // Major version 4 uses the eight key bytes as they are; other versions replace the first
        // four with a counter drawn from the address space.
        if (space->getMajor() == 4) {
            chainletKey_.reset(new ChainletId(key));
        } else {
            chainletKey_.reset(new Chainlet51Id(space->nextPathCounter(), key));
        }
    }
    chainlet_ = agent->getOrCreateChainlet(*chainletKey_, static_cast<int32_t>(space->getSubAgentId()));
    return chainlet_;
}

void CicsContext::releasePath(model::AddressSpaceHost* agent) {
    if (chainlet_ == nullptr) return;
    if (agent != nullptr && chainletKey_ != nullptr) agent->removeChainlet(*chainletKey_);
    chainletKey_.reset();
    chainlet_ = nullptr;
}

void CicsContext::pushMethod(MethodEntry* entry) {
    if (entry == nullptr) return;
    methodStack_.push_back(entry);
    currentEntry_ = entry;
}

// flushAggregates has to run first if the aggregates are to be sent. With an empty stack, out is
// cleared so that the caller sees methodId -1 and not old values.
void CicsContext::pop(MethodEntry* out) {
    if (currentEntry_ != nullptr) {
        currentEntry_->db2.reset();
        currentEntry_->dli.reset();
    }
    // The cached aggregates may just have been deleted with the maps above.
    forgetCaches();
    if (!methodStack_.empty()) {
        MethodEntry* last = methodStack_.back();
        methodStack_.pop_back();
        // The move must come before the give-back, which clears or deletes the entry.
        if (out != nullptr) *out = std::move(*last);
        giveBackMethodEntry(last);
    } else if (out != nullptr) {
        out->clear();
    }
    currentEntry_ = methodStack_.empty() ? nullptr : methodStack_.back();
    databaseCall_ = programCall_ = false;
}

void CicsContext::setHasAttachment() {
    if (currentEntry_ != nullptr) currentEntry_->hasAttachment = true;
}

// Index 0 is the outermost method and getMethodDepth() - 1 the innermost.
CicsContext::MethodEntry* CicsContext::getMethodEntry(size_t index) const {
    if (index >= methodStack_.size()) throw util::OutOfRangeException("Out of range");
    return methodStack_[index];
}

// Copies the structure, not the text behind it. An argument with the OWNED_TEXT bit hands its text
// to the list, so the caller must neither free it nor append it twice.
void CicsContext::getCapturedArguments(const agent::CapturedArgument& argument) {
    if (capturedArguments_ == nullptr) {
        capturedArguments_.reset(new std::vector<agent::CapturedArgument>());
        capturedArguments_->reserve(LIST_CAPACITY);
    }
    capturedArguments_->push_back(argument);
}

// The owned texts are stored as integers and must be freed by hand. Texts without the bit, such as
// the program name from setStaticSqlStatement, belong to someone else and are left alone.
void CicsContext::clearCapturedArguments() {
    if (capturedArguments_ == nullptr) return;
    for (const agent::CapturedArgument& argument : *capturedArguments_) {
        if ((argument.type & agent::CapturedArgument::OWNED_TEXT) != 0) {
            delete[] reinterpret_cast<char*>(static_cast<intptr_t>(argument.value));
        }
    }
    capturedArguments_->clear();
}

void CicsContext::getAttachmentList(agent::Attachment* attachment,
                                    protocol::osr::communication::pool::AbstractOSRAttachmentPool* owner) {
    if (attachments_ == nullptr) attachments_.reset(new event::PooledAttachmentList());
    attachments_->add(attachment, owner);
}

void CicsContext::releaseAttachments() {
    if (hasPendingDb2() || hasPendingDli()) return;
    releaseAllAttachments();
}

void CicsContext::releaseAllAttachments() {
    if (attachments_ != nullptr) attachments_->release();
}

// The pool id is kept in the current entry because rollupPendingCalls copies it into each
// aggregate it creates; an aggregate that already exists keeps its earlier id.
void CicsContext::reportPool(const agent::communication::event::ConnectionPoolArguments& pool) {
    if (currentEntry_ != nullptr) currentEntry_->poolId = pool.poolId;
    if (chainlet_ != nullptr) host_->sendConnectionPool(chainlet_, pool);
}

// The mark outlives the method: pop leaves it, clear and reset take it back.
void CicsContext::addAttachment(int32_t /*subAgentId*/, const agent::communication::event::ConnectionPoolArguments& pool) {
    reportPool(pool);
    sqlPoolReported_ = true;
}

void CicsContext::addDliAttachment(int32_t /*subAgentId*/,
                                   const agent::communication::event::ConnectionPoolArguments& pool) {
    reportPool(pool);
    dliPoolReported_ = true;
}

void CicsContext::addDliDcAttachment(int32_t /*subAgentId*/,
                                     const agent::communication::event::ConnectionPoolArguments& pool) {
    reportPool(pool);
    dliDcPoolReported_ = true;
}

// --- rollup -------------------------------------------------------------------------------------

uint64_t CicsContext::db2Key(uint32_t line, uint16_t section, uint16_t statementType) {
    return static_cast<uint64_t>(line) | (static_cast<uint64_t>(section) << 32) |
           (static_cast<uint64_t>(statementType) << 48);
}

// The upper half holds the first four bytes of the function name, zero-filled when it is shorter.
// Its numeric value depends on the byte order, so flushMap reads just the number from the key and
// takes the name from the aggregate.
uint64_t CicsContext::dliKey(uint32_t number, const std::string& function) {
    uint8_t bytes[4] = {};
    std::memcpy(bytes, function.data(), function.size() < 4 ? function.size() : 4);
    uint32_t high = 0;
    std::memcpy(&high, bytes, 4);
    return static_cast<uint64_t>(number) | (static_cast<uint64_t>(high) << 32);
}

// With rollup on, the statement is merely remembered as the key parts for the next
// rollupPendingCalls. With rollup off, it becomes an attachment plus three captured arguments in a
// fixed order: program, line, section.
void CicsContext::setStaticSqlStatement(const std::string* program, uint32_t line, uint16_t section,
                                        uint16_t statementType, agent::SQLNodeAttachment* attachment,
                                        protocol::osr::communication::pool::AbstractOSRAttachmentPool* owner,
                                        const std::string& statementValue) {
    if (db2Rollup_) {
        db2Line_ = line;
        db2Section_ = section;
        db2StatementType_ = statementType;
        db2Program_ = program != nullptr ? *program : std::string();
        // An attachment without a pool, or one its pool does not take, is still owned here and has
        // to be deleted.
        if (attachment != nullptr && (owner == nullptr || !owner->release(attachment))) delete attachment;
        return;
    }
    if (attachment != nullptr) {
        attachment->setStatement(util::StringParam{statementValue.data(), static_cast<int32_t>(statementValue.size()),
                                                   DEFAULT_TRANSACTION_CCSID});
        attachment->setNumber(0);
        getAttachmentList(attachment, owner);
    }
    agent::CapturedArgument argument;
    argument.type = agent::CapturedArgument::TYPE_TEXT;
    // Only the address of the interned name is stored, without the owned bit, so that string must
    // outlive the captured list.
    argument.value = program != nullptr ? static_cast<int64_t>(reinterpret_cast<intptr_t>(program->data())) : 0;
    argument.length = program != nullptr ? static_cast<int32_t>(program->size()) : 0;
    getCapturedArguments(argument);
    agent::CapturedArgument number;
    number.type = agent::CapturedArgument::TYPE_INT32;
    number.value = static_cast<int32_t>(line);
    getCapturedArguments(number);
    number.value = section;
    getCapturedArguments(number);
}

void CicsContext::setDliCall(const std::string& function) {
    // A single captured 32-bit integer is taken as the call's number and consumed, so that it does
    // not go out with a later event. The mask strips the owned bit from the type. In other cases
    // the list and dliNumber_ stay as they are.
    if (capturedArguments_ != nullptr && capturedArguments_->size() == 1 &&
        (capturedArguments_->front().type & 0x7F) == agent::CapturedArgument::TYPE_INT32) {
        dliNumber_ = static_cast<uint32_t>(capturedArguments_->front().value);
        clearCapturedArguments();
    }
    dliFunction_ = function;
}

// Charges the pending DB2 and DL/I calls to the innermost open method. A call started at 100 and
// ended at 130 adds 30 to ELAPSED, or to EXCEPTION_ELAPSED when byException is set. Returns true
// when at least one call was added, false with no open method or nothing pending.
bool CicsContext::rollupPendingCalls(int64_t endElapsed, int64_t endCpu, bool byException) {
    if (methodStack_.empty()) return false;
    MethodEntry* last = methodStack_.back();
    const int elapsedBlock = byException ? DB2Aggregate::EXCEPTION_ELAPSED : DB2Aggregate::ELAPSED;
    const int cpuBlock = byException ? DB2Aggregate::EXCEPTION_CPU : DB2Aggregate::CPU;
    const int32_t poolId = currentEntry_ != nullptr ? currentEntry_->poolId : 0;
    bool rolled = false;
    try {
        if (db2StartElapsed_ != 0) {
            if (last->db2 == nullptr) last->db2.reset(new AggregateMap());
            const uint64_t key = db2Key(db2Line_, db2Section_, db2StatementType_);
            // Repeated calls of one statement skip the map lookup. Key and entry must both match,
            // since an enclosing method can hold the same key.
            DB2Aggregate* aggregate = lastDb2_ != nullptr && lastDb2Key_ == key && lastDb2Entry_ == last ? lastDb2_ : nullptr;
            if (aggregate == nullptr) {
                std::unique_ptr<DB2Aggregate>& slot = (*last->db2)[key];
                if (slot == nullptr) {
                    slot.reset(new DB2Aggregate());
                    slot->name = db2Program_;
                    slot->poolId = poolId;
                }
                aggregate = slot.get();
                lastDb2_ = aggregate;
                lastDb2Key_ = key;
                lastDb2Entry_ = last;
            }
            aggregate->blocks[elapsedBlock].add(endElapsed - db2StartElapsed_);
            aggregate->blocks[cpuBlock].add(endCpu - db2StartCpu_);
            // Zero ends the pending state, so the same call is not added twice and
            // releaseAttachments works again.
            db2StartElapsed_ = db2StartCpu_ = 0;
            rolled = true;
        }
        if (dliStartElapsed_ != 0) {
            if (last->dli == nullptr) last->dli.reset(new AggregateMap());
            const uint64_t key = dliKey(dliNumber_, dliFunction_);
            DB2Aggregate* aggregate = lastDli_ != nullptr && lastDliKey_ == key && lastDliEntry_ == last ? lastDli_ : nullptr;
            if (aggregate == nullptr) {
                std::unique_ptr<DB2Aggregate>& slot = (*last->dli)[key];
                if (slot == nullptr) {
                    slot.reset(new DB2Aggregate());
                    slot->name = dliFunction_;
                    slot->poolId = poolId;
                }
                aggregate = slot.get();
                lastDli_ = aggregate;
                lastDliKey_ = key;
                lastDliEntry_ = last;
            }
            // The latest call decides; flushMap turns this into kind 3 or 2.
            aggregate->databaseCall = databaseCall_ ? 1 : 0;
            aggregate->blocks[elapsedBlock].add(endElapsed - dliStartElapsed_);
            aggregate->blocks[cpuBlock].add(endCpu - dliStartCpu_);
            dliStartElapsed_ = dliStartCpu_ = 0;
            rolled = true;
        }
    } catch (const std::bad_alloc&) {
        // The call's times are dropped; its start times stay pending until the next exit.
    }
    return rolled;
}

// Sends one statistic per map element in key order. Without a chainlet nothing is sent, yet the
// map is emptied all the same.
void CicsContext::flushMap(AggregateMap& map, bool db2) {
    for (auto& [key, aggregate] : map) {
        std::string name;
        uint8_t kind;
        if (db2) {
            const auto statementType = static_cast<int16_t>(static_cast<uint16_t>(key >> 48));
            model::RegistrationArray::lookupStatementType(statementType, name);
            const size_t blank = aggregate->name.find(static_cast<char>(protocol::osr::StringConv::EBCDIC_BLANK));
            const std::string program = aggregate->name.substr(0, blank);
            char numbers[32];
            std::snprintf(numbers, sizeof numbers, ";%u;%u)", static_cast<unsigned>(key & 0xFFFFFFFFu),
                          static_cast<unsigned>((key >> 32) & 0xFFFFu));
            name += " (" + protocol::osr::StringConv::toAscii(program) + numbers;
            kind = 1;
        } else {
            // At most four characters, ending early at a zero byte. Number 26 is appended as
            // "(0x0000001a)".
            size_t length = 0;
            while (length < 4 && length < aggregate->name.size() && aggregate->name[length] != '\0') ++length;
            char number[16];
            std::snprintf(number, sizeof number, "(0x%08x)", static_cast<unsigned>(key & 0xFFFFFFFFu));
            name = protocol::osr::StringConv::toAscii(aggregate->name.data(), length) + number;
            kind = aggregate->databaseCall != 0 ? 3 : 2;
        }
        if (chainlet_ != nullptr) {
            agent::Chainlet::StatisticsBlock blocks[DB2Aggregate::BLOCKS];
            for (int i = 0; i < DB2Aggregate::BLOCKS; ++i) {
                // The kind field of a block carries the number of calls.
                blocks[i].kind = aggregate->blocks[i].count;
                blocks[i].values[0] = aggregate->blocks[i].sum;
                blocks[i].values[1] = aggregate->blocks[i].minimum;
                blocks[i].values[2] = aggregate->blocks[i].maximum;
            }
            host_->sendDBStatementAggregate(chainlet_, name, aggregate->poolId, kind, blockCount_, blocks, extraCount_,
                                            aggregate->extras);
        }
    }
    map.clear();
}

// Returns whether the entry had aggregates, even if no chainlet was there to receive them.
// Clearing the cached pointer is enough, because the lookup tests it before key and entry.
bool CicsContext::flushAggregates(MethodEntry* entry) {
    if (entry == nullptr) return false;
    const bool had = entry->db2 != nullptr || entry->dli != nullptr;
    if (entry->db2 != nullptr) {
        flushMap(*entry->db2, true);
        entry->db2.reset();
        lastDb2_ = nullptr;
    }
    if (entry->dli != nullptr) {
        flushMap(*entry->dli, false);
        entry->dli.reset();
        lastDli_ = nullptr;
    }
    return had;
}

// The outermost method is tried only when the innermost had no aggregates. At depth one both are
// the same entry and the second try finds nothing.
void CicsContext::stopRollup() {
    if (methodStack_.empty()) return;
    if (!flushAggregates(methodStack_.back())) flushAggregates(methodStack_.front());
    db2Rollup_ = dliRollup_ = false;
}

// Comparing entries does not replace this call: a recycled entry has the same address as before,
// so a stale pointer could match a new method.
void CicsContext::forgetCaches() {
    lastDb2_ = lastDli_ = nullptr;
    lastDb2Entry_ = lastDliEntry_ = nullptr;
    lastDb2Key_ = lastDliKey_ = 0;
}

}  // namespace zagent::context
