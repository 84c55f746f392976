/*
 * Turns an init message into a published address space, and holds helpers that end contexts and
 * write log texts. createAddressSpace first asks isInitBlocked, which may refuse the message or
 * remove an older sub-agent, then builds the space, fills in its identity and publishes it as the
 * last step. endCorruptContext ends a context's path where that is allowed and releases the
 * context. The describe and format functions only build text, and logCapturedArgument writes it
 * when the log level and the debug switch permit.
 */
#include "technology/zagent/model/MessageSide.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>

#include "technology/zagent/context/CicsContext.h"
#include "technology/zagent/model/AbstractSubAgentAddressSpace.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "util/SecretMasking.h"
#include "util/Log.h"

namespace zagent::model {

namespace oc = protocol::osr::communication;

int64_t getSubAgentId(const AddressSpace* space) {
    return space != nullptr ? static_cast<int64_t>(space->getSubAgentId()) : -1;
}

// More than a query: for CICS and IMS Connect it unregisters an older sub-agent and lets the new
// one in. For IMS control and application regions the one already known wins and the newcomer is
// refused. Other subsystem types pass, and without a data collector behind the message nothing is
// checked.
bool isInitBlocked(AddressSpaceHost& host, SubAgentDirectory& directory, const oc::InitMessage& message) {
    auto* collector = osrOf(model::spaceOf(message));
    if (collector == nullptr) return false;
    util::Log* log = host.getLog();
    const uint8_t type = message.getSubsystemType();
    if (type == AddressSpace::CICS || type == AddressSpace::IMS_CONNECT) {
        AddressSpace* stale =
            directory.findSubAgent(message.getSnaId(), collector->getHostName(), collector->getAsid(), false);
        if (stale != nullptr) {
            util::Log::logAt(log, util::Log::INFO,
                             "Trying to initialize a stale subagent address space based on snaID, stale data: %s %s "
                             "%s subAgentId=%x",
                             stale->toString().c_str(), protocol::osr::StringConv::toAscii(stale->getSnaId()).c_str(),
                             stale->getHostName().c_str(), stale->getSubAgentId());
            // The stale space's own collector removes it, as that need not be the one that sent
            // this message; the sender steps in only when there is none.
            OsrAddressSpace* owner = stale->getDataCollector();
            (owner != nullptr ? owner : collector)->unregisterSubAgent(stale, true);
        }
        return false;
    }
    if (type == AddressSpace::IMS_CONTROL_REGION || type == AddressSpace::IMS_APPLICATION_REGION) {
        AddressSpace* existing = directory.findSubAgent(message.getSnaId(), collector->getHostName(), 0, true);
        // A match of some other kind does not block the init.
        if (existing != nullptr && (existing->isImsControlRegion() || existing->isImsApplicationRegion())) {
            util::Log::logAt(log, util::Log::WARNING,
                             "Trying to initialize a second instance of an IMS address space. This initialization is "
                             "blocked. Disable any extra OSR jobs from this IMS Address space. Previously initialized "
                             "address space: %s %s %s subAgentId=%x, OSR Address space that is sending the INIT=%s",
                             existing->toString().c_str(), protocol::osr::StringConv::toAscii(existing->getSnaId()).c_str(),
                             existing->getHostName().c_str(), existing->getSubAgentId(), collector->toString().c_str());
            return true;
        }
    }
    return false;
}

// Answers null when the init is blocked or no space could be constructed for the type. A data
// collector's own init skips the block test. For the others the test comes before construction, so
// an older sub-agent is unregistered before its successor exists.
AddressSpace* createAddressSpace(AddressSpaceHost& host, SubAgentDirectory& directory, const oc::InitMessage& message,
                                 const std::string& remoteHost) {
    util::Log* log = host.getLog();
    const uint8_t type = message.getSubsystemType();
    if (type != AddressSpace::DATA_COLLECTOR && isInitBlocked(host, directory, message)) return nullptr;
    util::Log::logAt(log, util::Log::FINER, "Initializing a new address space.");
    AddressSpace* space = AddressSpace::constructAddressSpace(type, &host, message.getAsid());
    if (space == nullptr) {
        util::Log::logAt(log, util::Log::SEVERE, "Could not create address space for message:%s",
                         message.toString().c_str());
        return nullptr;
    }
    // The ccsid goes first because an IMS application region's setSysId registers its connection
    // pool with the ccsid already set.
    space->setCcsid(message.getCcsid());
    space->setJobName(message.getJobname());
    space->setSnaId(message.getSnaId());
    space->setSmfId(message.getSmfId());
    space->setSysId(message.getSubsystem().data(), message.getSubsystem().size());
    space->setSubsystemType(type);
    space->parseVersion(message.getVersion());
    if (auto* subAgent = subAgentOf(space)) {
        subAgent->setDataCollector(osrOf(model::spaceOf(message)));
    }
    space->setHostName(remoteHost);
    space->setSubAgentId(space->generateAgentId());
    // Needs parseVersion to have run. Versions 5.6 and 6.0 count as later, 5.5 does not; it gets
    // N/A, as does a message that is no Init56Message.
    const bool later = space->getMajor() > 5 || (space->getMajor() == 5 && space->getMinor() > 5);
    const oc::Init56Message* init56 = message.asInit56();
    space->setVersionText(later && init56 != nullptr ? init56->getAddressSpaceVersion() : std::string("N/A"));
    if (message.getAsid() == 1) {
        util::Log::logAt(log, util::Log::INFO,
                         "Bootstrap connection was successfully initialized with protocol version=%d.%d.%d",
                         space->getMajor(), space->getMinor(), space->getPatch());
    }
    // Only now may its worker's reap passes read it: they read the identity written above.
    host.publishAddressSpace(space);
    return space;
}

// Ends the path only if it has started and the context is not corrupt, or force is set; a corrupt
// context without force is just logged. The context is then released, so the caller must not go on
// using the pointer.
void endCorruptContext(AddressSpaceHost& host, AbstractSubAgentAddressSpace* space, context::CicsContext* context,
                       bool force) {
    if (space == nullptr || context == nullptr) return;
    util::Log* log = host.getLog();
    try {
        agent::Chainlet* path = context->getPath();
        if (path != nullptr) {
            if (force || !context->isCorrupt()) {
                if (path->isStarted()) {
                    if (host.hasRoadSetting(AddressSpaceHost::DEBUG_CHAINLET)) {
                        util::Log::logAt(log, util::Log::INFO, "nxi.end_server_chainlet: tag_id=%d, transId=%s",
                                         path->getTagId(), context->getTransactionId().c_str());
                    }
                    host.endPath(path);
                }
            } else {
                util::Log::logAt(log, util::Log::FINE,
                                 "Context: %s in region %s for transaction[%s] is corrupted, so end path event is not "
                                 "sent.",
                                 context->getContextPath().c_str(), space->toString().c_str(),
                                 context->getTransactionId().c_str());
            }
        }
    } catch (const std::exception& error) {
        util::Log::logAt(log, util::Log::SEVERE, "Exception during releaseContext for %s: error: %s",
                         context->getContextPath().c_str(), error.what());
    }
    // Stands after the try block so that a std::exception thrown while ending the path does not
    // keep the context from being released.
    space->releaseContext(context);
}

// The type code decides how the 64-bit value is read; text, ccsid and serialNumber matter only for
// type 17. A code without a case yields its number as text.
std::string describeCapturedArgument(int32_t serialNumber, const agent::CapturedArgument& argument,
                                     const std::string& text, uint16_t ccsid) {
    char line[160];
    // Only the low seven bits select the type: 0x91 is handled as 17.
    const int32_t type = static_cast<int32_t>(argument.type & 0x7F);
    const int64_t value = argument.value;
    switch (type) {
        case 0:
            return "none";
        case 1:
            return std::string("boolean, value=") + (value != 0 ? "true" : "false");
        case 2:
            // The cast keeps the low byte with its sign, so 255 prints as -1.
            std::snprintf(line, sizeof line, "byte, value=%i", static_cast<int>(static_cast<int8_t>(value)));
            return line;
        case 3:
            return "wchar";
        case 4: {
            double number;
            // The value holds the bit pattern of the double, so it is copied and not converted:
            // 0x3FF0000000000000 prints as 1.000000. snprintf cuts a very long number to the size
            // of line.
            std::memcpy(&number, &value, sizeof number);
            std::snprintf(line, sizeof line, "double, value=%lf", number);
            return line;
        }
        case 5: {
            // A float occupies the low 32 bits, which are taken out first: 0x3F800000 prints as
            // 1.000000.
            const auto bits = static_cast<uint32_t>(value);
            float number;
            std::memcpy(&number, &bits, sizeof number);
            std::snprintf(line, sizeof line, "float, value=%f", static_cast<double>(number));
            return line;
        }
        case 6:
            std::snprintf(line, sizeof line, "int32, value=%i", static_cast<int>(static_cast<int32_t>(value)));
            return line;
        case 7:
            std::snprintf(line, sizeof line, "int64, value=%" PRId64, value);
            return line;
        case 8:
            std::snprintf(line, sizeof line, "int16, value=%hi", static_cast<short>(value));
            return line;
        case 17:
            // Only the fixed start goes through line; the captured text is appended as a string,
            // since it may be longer than 160 bytes.
            std::snprintf(line, sizeof line, "capture: serial_no=%d, arg.type=string, ccsid=%d, value=",
                          static_cast<int>(serialNumber), static_cast<int>(ccsid));
            // A captured text shows with its secrets masked.
            return line + ("\"" + std::string(util::maskQuerySecrets(text.data(), text.size()).c_str()) + "\"");
        case 19:
            std::snprintf(line, sizeof line, "char, value=%c", static_cast<char>(value));
            return line;
        default:
            std::snprintf(line, sizeof line, "unknown, type=%d", static_cast<int>(type));
            return line;
    }
}

void logCapturedArgument(util::Log* log, bool nxiDebug, int32_t serialNumber, const agent::CapturedArgument& argument,
                         const std::string& text, uint16_t ccsid) {
    // Tested before the description is built, so that no masking or formatting is done for a line
    // that will not be written.
    if (!util::Log::isLoggable(log, util::Log::INFO) || !nxiDebug) return;
    const std::string description = describeCapturedArgument(serialNumber, argument, text, ccsid);
    // The description is an argument and not the format, so a percent sign in a captured text is
    // printed as it is.
    log->log(util::Log::INFO, "nxi.capture: serial_no=%d, arg.type=%s", static_cast<int>(serialNumber),
             description.c_str());
}

// Space and context are both optional: with neither, the result is the message's text alone; with
// both, it reads space, Transaction[id], contextPath[path] - message.
std::string formatMessageContext(const AddressSpace* space, const oc::MessageHeader& message,
                                 context::CicsContext* context) {
    std::string text;
    if (space != nullptr) text = space->toString() + ", ";
    if (context != nullptr) {
        text += "Transaction[" + context->getTransactionId() + "], contextPath[" + context->getContextPath() + "] - ";
    }
    return text + message.toString();
}

}  // namespace zagent::model
