/*
 * Gives the IMS regions their expiry rule, node pools and path texts. The control region also
 * keeps a set of pointers to application regions: registration and merging add to it,
 * unregistration and clearing remove from it, and touch passes its message time on to the members.
 * Access to the set is guarded by dependentsMutex_, and a region has to leave the set before it is
 * deleted, because touch dereferences the pointers.
 */
#include "technology/zagent/model/ImsAddressSpace.h"

#include <cstdio>
#include <ctime>

#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "technology/zagent/protocol/osr/communication/pool/AttachmentPools.h"
#include "util/Log.h"

namespace zagent::model {

namespace pool = protocol::osr::communication::pool;

ImsAddressSpace::ImsAddressSpace(AddressSpaceHost* host, uint16_t asid, uint8_t subsystemType)
    : AbstractSubAgentAddressSpace(host, asid, subsystemType),
      transactionPool_(new pool::ImsTransactionNodeAttachmentPool(log_, IMS_POOL_CAPACITY)),
      executionPool_(new pool::ImsTransactionExecutionNodeAttachmentPool(log_, IMS_POOL_CAPACITY)) {}

ImsAddressSpace::~ImsAddressSpace() { cleanUp(); }

// When the setting is off, the base class's test is not run at all.
bool ImsAddressSpace::isExpired(int64_t now) {
    return host_->getBoolean("autoimsdisable", true) && AbstractSubAgentAddressSpace::isExpired(now);
}

void ImsAddressSpace::cleanUp() {
    cleanUpSubAgent();
    // The destructor comes here again after an explicit cleanUp; resetting an empty pool pointer
    // does nothing.
    transactionPool_.reset();
    executionPool_.reset();
}

ImsControlAddressSpace::ImsControlAddressSpace(AddressSpaceHost* host, uint16_t asid)
    : ImsAddressSpace(host, asid, IMS_CONTROL_REGION) {}

ImsControlAddressSpace::~ImsControlAddressSpace() {
    std::lock_guard<std::mutex> hold(dependentsMutex_);
    util::Log::logAt(log_, util::Log::INFO, "Delete IMS Control AddressSpace ... imsdCount[%i]",
                     static_cast<int>(dependents_.size()));
    // Only the pointers go, since the application regions are not owned here. The base destructor
    // runs next and does the clean-up of the pools.
    dependents_.clear();
}

void ImsControlAddressSpace::touch(bool flag) {
    const int64_t now = host_->now();
    // The region's own time is renewed whatever the flag says, and without taking the lock.
    setLastTime(now);
    if (!flag) return;
    std::lock_guard<std::mutex> hold(dependentsMutex_);
    if (dependents_.empty()) return;
    for (AddressSpace* space : dependents_) space->setLastTime(now);
    util::Log::logAt(log_, util::Log::FINE, "Updated message time for IMS applications under Control asID[%i]",
                     static_cast<int>(getAsid()));
}

// The caller holds dependentsMutex_. It is not recursive, so locking it here again would hang
// subAgentRegistered and mergeDependents.
void ImsControlAddressSpace::track(AddressSpace* space) {
    dependents_.insert(space);
    util::Log::logAt(log_, util::Log::FINE, "Tracking IMS Application asId[%i] imsdCount[%i]",
                     static_cast<int>(space->getAsid()), static_cast<int>(dependents_.size()));
}

void ImsControlAddressSpace::subAgentRegistered(AddressSpace* space) {
    if (space == nullptr || !space->isImsApplicationRegion()) return;
    std::lock_guard<std::mutex> hold(dependentsMutex_);
    track(space);
}

void ImsControlAddressSpace::subAgentUnregistered(AddressSpace* space) {
    if (space == nullptr || !space->isImsApplicationRegion()) return;
    std::lock_guard<std::mutex> hold(dependentsMutex_);
    dependents_.erase(space);
    util::Log::logAt(log_, util::Log::FINE, "Stop tracking IMS Application asId[%i] imsdRemain[%i]",
                     static_cast<int>(space->getAsid()), static_cast<int>(dependents_.size()));
}

void ImsControlAddressSpace::clearDependents() {
    std::lock_guard<std::mutex> hold(dependentsMutex_);
    dependents_.clear();
}

void ImsControlAddressSpace::mergeDependents(const Dependents* dependents) {
    if (dependents == nullptr || dependents->empty()) return;
    std::lock_guard<std::mutex> hold(dependentsMutex_);
    for (AddressSpace* space : *dependents) {
        if (space != nullptr && space->isImsApplicationRegion()) track(space);
    }
    util::Log::logAt(log_, util::Log::FINE, "Merged %i IMS Applications", static_cast<int>(dependents->size()));
}

// Answers a copy, so the caller can walk it without the lock. Later changes do not show in it, and
// its pointers are good only while the regions exist.
AddressSpace::Dependents ImsControlAddressSpace::getDependents() const {
    std::lock_guard<std::mutex> hold(dependentsMutex_);
    return dependents_;
}

int32_t ImsControlAddressSpace::formatPath(std::string& text, const uint8_t* pathBytes) {
    if (pathBytes == nullptr) {
        text.clear();
        return 0;
    }
    char digits[17];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in digits[16], hence 17 bytes.
    for (int i = 0; i < 8; ++i) std::snprintf(digits + 2 * i, 3, "%02X", pathBytes[i]);
    const int64_t micros = protocol::osr::StringConv::parseStck(pathBytes);
    // Fractions are dropped: 2500000 microseconds give 2 seconds. If gmtime_r fails, clock stays
    // empty and the text ends with the dash.
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm parts{};
    char clock[32] = "";
    if (gmtime_r(&seconds, &parts) != nullptr) std::strftime(clock, sizeof clock, "%Y%m%d@%H%M%S", &parts);
    text = std::string(digits, 16) + "-" + clock;
    return 0;
}

ImsDependentAddressSpace::ImsDependentAddressSpace(AddressSpaceHost* host, uint16_t asid)
    : ImsAddressSpace(host, asid, IMS_APPLICATION_REGION) {}

protocol::osr::communication::MutableInit63Message* ImsDependentAddressSpace::createInitMessage() {
    protocol::osr::communication::MutableInit63Message* message = ImsAddressSpace::createInitMessage();
    // The message takes the region id as it stands now, 0 by default, so setRegionId has to come
    // before.
    if (message != nullptr) message->setRegionId(regionId_);
    return message;
}

void ImsDependentAddressSpace::setSysId(const char* bytes, size_t length) {
    ImsAddressSpace::setSysId(bytes, length);
    // Registers with the ccsid in force at this moment, so setCcsid has to be called first.
    registerConnectionPool(bytes, static_cast<uint32_t>(length), getCcsid());
}

int32_t ImsDependentAddressSpace::formatPath(std::string& text, const uint8_t* pathBytes) {
    if (pathBytes == nullptr) {
        text.clear();
        return 0;
    }
    // Eight digits, a point, eight digits and the terminator need 18 bytes: C1 C2 C3 C4 00 00 00
    // 2A becomes C1C2C3C4.0000002A.
    char digits[18];
    std::snprintf(digits, sizeof digits, "%02X%02X%02X%02X.%02X%02X%02X%02X", pathBytes[0], pathBytes[1], pathBytes[2],
                  pathBytes[3], pathBytes[4], pathBytes[5], pathBytes[6], pathBytes[7]);
    text = digits;
    return 0;
}

}  // namespace zagent::model
