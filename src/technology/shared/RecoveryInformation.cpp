/*
 * Keeps numbers, byte blocks and capability sets in fixed arrays and owns the blocks and sets
 * through raw pointers. Setters delete what they replace, and getters hand out the kept pointer
 * itself. Indexes are checked before the mutex is taken, and a block or set refused for its index
 * is deleted, so the caller gives it up either way.
 */
#include "technology/shared/RecoveryInformation.h"

#include "util/AutoLock.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/Mutex.h"

namespace technology::shared {

namespace {

using Hold = util::AutoLock<util::Mutex>;

// Indexed by Block, so the order must follow the enumeration; a new value without a name here
// would leave a null pointer.
const char* const BLOCK_NAMES[RecoveryInformation::BLOCK_COUNT] = {
    "AgentPeer",    "AgentConfigData",  "ApiStringData", "MethodRuleRealtimeCache",
    "Instrumentation", "ClassRuleCache", "MethodRuleCache", "Sensors", "DelegationGroupCache"};

bool isBlock(RecoveryInformation::Block block) {
    return block >= RecoveryInformation::AGENT_PEER && block < RecoveryInformation::BLOCK_COUNT;
}

}  // namespace

RecoveryInformation::RecoveryInformation(apr_pool_t* parent) : pool_(parent, "RecoveryInformation_mpMemoryPool") {
    mutex_ = new util::Mutex(pool_.getPool(), "RecoveryInformationMutex");
}

RecoveryInformation::~RecoveryInformation() {
    // The mutex was made in pool_, which is destroyed only after this body, as a member.
    delete mutex_;
    mutex_ = nullptr;
    for (util::Bin*& block : blocks_) {
        delete block;
        block = nullptr;
    }
    for (util::Bitset*& set : capabilities_) {
        delete set;
        set = nullptr;
    }
}

const char* RecoveryInformation::getBlockName(Block block) {
    return isBlock(block) ? BLOCK_NAMES[block] : "unknown";
}

int32_t RecoveryInformation::getValue(int32_t index) const {
    if (index < 0 || index >= VALUE_COUNT) return 0;
    Hold hold(mutex_);
    return values_[index];
}

void RecoveryInformation::setValue(int32_t index, int32_t value) {
    if (index < 0 || index >= VALUE_COUNT) return;
    Hold hold(mutex_);
    values_[index] = value;
}

void RecoveryInformation::setBlock(Block block, util::Bin* bin) {
    if (bin == nullptr) return;
    if (!isBlock(block)) {
        delete bin;
        return;
    }
    Hold hold(mutex_);
    // Storing the pointer that getBlock returned must not delete it, or the array would keep a
    // dangling block.
    if (blocks_[block] != bin) delete blocks_[block];
    blocks_[block] = bin;
}

util::Bin* RecoveryInformation::getBlock(Block block) {
    if (!isBlock(block)) return nullptr;
    Hold hold(mutex_);
    // From here on hasBlock reports true for this block, even though it is empty.
    if (blocks_[block] == nullptr) blocks_[block] = new util::Bin();
    return blocks_[block];
}

bool RecoveryInformation::hasBlock(Block block) const {
    if (!isBlock(block)) return false;
    Hold hold(mutex_);
    return blocks_[block] != nullptr;
}

void RecoveryInformation::setCapabilities(int32_t kind, util::Bitset* bitset) {
    if (kind < 0 || kind >= CAPABILITY_KIND_COUNT) {
        delete bitset;
        return;
    }
    Hold hold(mutex_);
    // Unlike setBlock, a null argument is stored: it drops the kept set.
    if (capabilities_[kind] != bitset) delete capabilities_[kind];
    capabilities_[kind] = bitset;
}

util::Bitset* RecoveryInformation::getCapabilities(int32_t kind) const {
    if (kind < 0 || kind >= CAPABILITY_KIND_COUNT) return nullptr;
    Hold hold(mutex_);
    return capabilities_[kind];
}

void RecoveryInformation::clear() {
    Hold hold(mutex_);
    // The numbers and capability sets stay too. Pointers obtained earlier for these six blocks
    // dangle afterwards; the next getBlock makes an empty one.
    for (Block block : {API_STRING_DATA, METHOD_RULE_REALTIME_CACHE, CLASS_RULE_CACHE, METHOD_RULE_CACHE, SENSORS,
                        DELEGATION_GROUP_CACHE}) {
        delete blocks_[block];
        blocks_[block] = nullptr;
    }
}

}  // namespace technology::shared
