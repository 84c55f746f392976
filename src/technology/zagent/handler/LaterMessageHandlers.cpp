/*
 * Turns the messages a mainframe sub-agent sends into calls on the agent: path starts and ends,
 * attachments, method names, pings, log files, library bootstraps and metrics. The handler classes
 * build on each other: a later one treats what differs for it and hands the rest to an earlier
 * one, and newMessageHandler picks the class for a protocol version. Path and attachment handlers
 * need a context, taken from the call or from the message, and stop when the data collector guard
 * says so. Attachments are filled from the address space's pools, converted to ASCII where needed
 * and then handed to the context.
 */
#include "technology/zagent/handler/LaterMessageHandlers.h"

#include <apr_file_info.h>
#include <apr_time.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "agent/Agent.h"
#include "agent/CapturedArgument.h"
#include "agent/Chainlet.h"
#include "agent/ConnectionPoolAttachment.h"
#include "agent/LogFileRequestHandler.h"
#include "agent/SQLNodeAttachment.h"
#include "agent/communication/event/SendArguments.h"
#include "agent/communication/ByteBuffer.h"
#include "technology/zagent/context/CicsContext.h"
#include "technology/zagent/zos/SubAgentProperties.h"
#include "technology/zagent/handler/HandlerAgent.h"
#include "technology/zagent/handler/HandlerText.h"
#include "technology/zagent/model/AbstractSubAgentAddressSpace.h"
#include "technology/zagent/model/AddressSpace.h"
#include "technology/zagent/model/AddressSpaceHost.h"
#include "technology/zagent/model/ImsAddressSpace.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "technology/zagent/protocol/osr/communication/ZosNodeAttachments.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/Attachments.h"
#include "technology/zagent/protocol/osr/communication/PathMessages.h"
#include "technology/zagent/protocol/osr/communication/pool/AttachmentPools.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "util/Bin.h"
#include "util/Log.h"
#include "util/MD5.h"

namespace zagent::handler {

namespace oc = protocol::osr::communication;
using util::Log;
using text::isSevenBitClean;
using text::pooledOf;

namespace {

// The codes stand here without MQ_MASK; look-ups use the code with the mask's bits added. A row's
// position is also its index in mqRowIds_, and the row with code 0 ends the table, so no real row
// may have code 0 and new rows go above it.
const model::RegistrationArray::Row MQ_TABLE[] = {
    {1u, "MQOPEN"}, {2u, "MQCLOSE"}, {3u, "MQGET"}, {4u, "MQPUT"}, {5u, "MQPUT1"}, {6u, "MQINQ"}, {8u, "MQSET"},
    {12u, "MQCMIT"}, {13u, "MQBACK"}, {21u, "MQCONNX"}, {42u, "MQSUB"}, {43u, "MQSUBRQ"}, {44u, "MQCB "},
    {45u, "MQCTL"}, {46u, "MQSTAT"}, {65536u, "MQCONN"}, {65537u, "MQDISC"}, {1048577u, "MQCRTMH"},
    {1048578u, "MQDLTMH"}, {1048579u, "MQSETMP"}, {1048581u, "MQINQMP"}, {1048582u, "MQDLTMP"},
    {1048583u, "MQMHBUF"}, {1048584u, "MQBUFMH"},
    {0, nullptr},
};

// Built like the MQ table, with SQL_MASK and sqlRowIds_. Texts may repeat, since the code is the
// key: 14 and 1035 are both PREPARE, 231 and 239 both SELECT. The last two codes are 0xFFFFFFFE
// and 0xFFFFFFFF; adding mask bits to 0xFFFFFFFF changes nothing, so it is its own key.
const model::RegistrationArray::Row SQL_TABLE[] = {
    {3u, "OPEN"}, {4u, "FETCH"}, {5u, "CLOSE"}, {6u, "FETCH RELATIVE"}, {7u, "FETCH ABSOLUTE"},
    {8u, "FETCH BEFORE"}, {9u, "FETCH AFTER"}, {10u, "FETCH PRIOR"}, {11u, "FETCH CURRENT"}, {12u, "FETCH FIRST"},
    {13u, "FETCH LAST"}, {14u, "PREPARE"}, {15u, "EXECUTE"}, {16u, "EXECUTE IMMEDIATE"}, {17u, "DESCRIBE"},
    {18u, "EXPLAIN"}, {35u, "FETCH ROWSET NEXT"}, {36u, "FETCH ROWSET RELATIVE"}, {37u, "FETCH ROWSET ABSOLUTE"},
    {38u, "FETCH ROWSET PRIOR"}, {39u, "FETCH ROWSET CURRENT"}, {40u, "FETCH ROWSET FIRST"},
    {41u, "FETCH ROWSET LAST"}, {44u, "UPDATE ROWSET"}, {45u, "DELETE ROWSET"}, {46u, "FETCH REL ROWSET MRS"},
    {47u, "FETCH ABS ROWSET MRS"}, {48u, "FETCH PRIOR ROWSET MRS"}, {49u, "FETCH CURRENT ROWSET MRS"},
    {50u, "FETCH FIRST ROWSET MRS"}, {51u, "FETCH LAST ROWSET MRS"}, {52u, "FETCH NEXT ROWSET MRS"},
    {229u, "TRUNCATE"}, {231u, "SELECT"}, {232u, "INSERT"}, {233u, "DELETE"}, {234u, "UPDATE"},
    {235u, "INSERT WITHIN SELECT"}, {236u, "MULTIROW INSERT"}, {239u, "SELECT"}, {250u, "MULTIROW DIST. INSERT"},
    {259u, "SET CURRENT SQLID"}, {268u, "GRANT"}, {271u, "REVOKE"}, {276u, "REMOTE SQL"}, {277u, "ROLLBACK"},
    {278u, "LOCK"}, {308u, "CREATE VIEW"}, {310u, "COMMIT"}, {313u, "RENAME TABLE"}, {666u, "INTOPEN"},
    {710u, "CREATE DATABASE"}, {716u, "CREATE TABLESPACE"}, {719u, "CREATE STOGROUP"}, {721u, "CREATE TABLE"},
    {726u, "CREATE INDEX"}, {728u, "CREATE SYNONYM"}, {729u, "DROP VIEW"}, {730u, "DROP SYNONYM"},
    {731u, "DROP INDEX"}, {732u, "DROP TABLE"}, {733u, "DROP TABLESPACE"}, {734u, "DROP DATABASE"},
    {735u, "DROP STOGROUP"}, {736u, "ALTER STOGROUP"}, {738u, "ALTER TABLESPACE"}, {739u, "ALTER INDEX"},
    {740u, "ALTER TABLE"}, {741u, "COMMENT ON"}, {742u, "LABEL ON"}, {745u, "SET CURRENT PACKAGESET"},
    {746u, "SET HOST VAR"}, {747u, "CONNECT TO"}, {748u, "ALTER VIEW"}, {749u, "CONNECT"},
    {750u, "IMPLICIT CONNECT"}, {751u, "CONNECT USER/USING TYPE1"}, {752u, "CNCT TO USER/USING TYPE1"},
    {753u, "CONNECT USER/USING TYPE2"}, {754u, "CNCT TO USER/USING TYPE2"}, {755u, "CREATE ALIAS"},
    {759u, "DROP ALIAS"}, {761u, "DROP PACKAGE/PROGRAM"}, {763u, "ALTER DATABASE"}, {768u, "SET CURRENT DEGREE"},
    {769u, "SET OPTIMIZATION HINT"}, {770u, "TYPE2 CONNECT RESET"}, {771u, "TYPE2 CONNECT"},
    {772u, "SET CONNECTION"}, {773u, "RELEASE LOCATION && HV"}, {774u, "RELEASE CURRENT"}, {775u, "RELEASE ALL"},
    {776u, "RELEASE ALL SQL"}, {777u, "RELEASE ALL PRIVATE"}, {780u, "FETCH RELATIVE MRS"},
    {781u, "SET CURRENT RULES"}, {782u, "CALL STATEMENT"}, {783u, "FETCH ABSOLUTE MRS"}, {784u, "FETCH BEFORE MRS"},
    {785u, "FETCH AFTER MRS"}, {786u, "FETCH PRIOR MRS"}, {787u, "FETCH CURRENT MRS"}, {788u, "FETCH FIRST MRS"},
    {789u, "FETCH LAST MRS"}, {795u, "ALLOCATE CURSOR"}, {797u, "DESCRIBE PROCEDURE"}, {798u, "ASSOCIATE LOCATORS"},
    {799u, "FETCH ALLOC CURSOR"}, {800u, "CLOSE ALLOC CURSOR"}, {801u, "DESCRIBE ALLOC CURSOR"},
    {802u, "CREATE TRIGGER"}, {803u, "DESCRIBE INPUT"}, {807u, "SIGNAL SQLSTATE"}, {810u, "HOLD LOCATOR"},
    {811u, "FREE LOCATOR"}, {812u, "CREATE AUXILIARY TABLE"}, {820u, "CREATE DISTINCT TYPE"},
    {821u, "CREATE FUNCTION"}, {824u, "SET CURRENT PATH"}, {825u, "ALTER FUNCTION"}, {827u, "DROP DISTINCT TYPE"},
    {828u, "DROP FUNCTION"}, {829u, "DROP PROCEDURE"}, {830u, "DROP SPECIFIC FUNCTION"}, {833u, "DROP TRIGGER"},
    {835u, "SET ASSIGNMENT"}, {845u, "CREATE PROCEDURE"}, {846u, "ALTER PROCEDURE"},
    {851u, "DCL TMP TABLE WIHOUT AS"}, {853u, "DCL TMP TABLE WITH AS"}, {854u, "SAVEPOINT"}, {855u, "RELEASE"},
    {859u, "CREATE JAR"}, {860u, "DROP JAR"}, {861u, "SET CURR APPL EN SCHEME"}, {867u, "REFRESH TABLE"},
    {869u, "CREATE SEQUENCE"}, {870u, "ALTER SEQUENCE"}, {871u, "DROP SEQUENCE"}, {875u, "GET DIAGNOSTICS"},
    {893u, "MERGE"}, {900u, "CREATE TRUSTED CONTEXT"}, {901u, "ALTER TRUSTED CONTEXT"},
    {902u, "DROP TRUSTED CONTEXT"}, {909u, "CREATE ROLE"}, {910u, "DROP ROLE"}, {911u, "ALTER JAR"},
    {917u, "EXCHANGE"}, {922u, "ALTER TRIGGER"}, {927u, "CREATE MASK, PERMISSION"},
    {929u, "ALTER  MASK, PERMISSION"}, {930u, "DROP   MASK, PERMISSION"}, {931u, "CREATE SESSION VARIABLE"},
    {932u, "DROP   SESSION VARIABLE"}, {943u, "TRANSFER OWNERSHIP"}, {1035u, "PREPARE"}, {1040u, "DESCRIBE"},
    {1045u, "CLOSE"}, {1050u, "OPEN"}, {1150u, "COMMIT"}, {1155u, "ROLLBACK"}, {4294967294u, "IBM MODULE"},
    {4294967295u, "UNKNOWN"},
    {0, nullptr},
};

// The CCSID of 7-bit US-ASCII, in which the names of both tables are written. registerArray sets
// it on the address space for as long as it registers them.
constexpr uint16_t ASCII_CCSID = 367;

// Gives an address space its CCSID back however the registration ends.
class CcsidRestore {
public:
    // The old CCSID is saved in the initializer list, so before the body overwrites it. The space
    // is held by reference and must outlive this object.
    CcsidRestore(model::AddressSpace& space, uint16_t ccsid) : space_(space), saved_(space.getCcsid()) {
        space_.setCcsid(ccsid);
    }
    // Runs on each way out of the scope, including an early return and an exception, so a text
    // that arrives later is again read in the space's own character set.
    ~CcsidRestore() { space_.setCcsid(saved_); }
    CcsidRestore(const CcsidRestore&) = delete;
    CcsidRestore& operator=(const CcsidRestore&) = delete;

private:
    model::AddressSpace& space_;
    uint16_t saved_;
};

// Closes a bootstrap client when the request's handling ends, however it ends.
class BootstrapClientClose {
public:
    // Takes over the duty to close the client, so the code that creates this object must not close
    // it as well. The agent is held by reference and must outlive it.
    BootstrapClientClose(HandlerAgent& agent, void* client) : agent_(agent), client_(client) {}
    ~BootstrapClientClose() { agent_.closeBootstrapClient(client_); }
    BootstrapClientClose(const BootstrapClientClose&) = delete;
    BootstrapClientClose& operator=(const BootstrapClientClose&) = delete;

private:
    HandlerAgent& agent_;
    void* client_;
};

// Returns the words true and false, not yes and no. The results are string literals, so they can
// be passed to a log call without a lifetime to look after.
const char* yesNo(bool value) { return value ? "true" : "false"; }

// Reads big-endian fields of a payload; false once a field runs past its end.
class PayloadReader {
public:
    // Keeps a reference and copies nothing: the payload must stay alive and unchanged while the
    // reader is used, and a temporary string must not be passed.
    explicit PayloadReader(const std::string& bytes) : bytes_(bytes) {}
    // Shifts in one byte at a time, high byte first: the bytes 00 00 01 02 read with n = 4 give
    // 258. At most 8 bytes fit the value. A failed read changes neither the value nor the
    // position. The second argument's type chooses between this overload and the one for text.
    bool read(int n, uint64_t& value) {
        if (bytes_.size() - position_ < static_cast<size_t>(n)) return false;
        value = 0;
        for (int i = 0; i < n; ++i) value = (value << 8) | static_cast<uint8_t>(bytes_[position_++]);
        return true;
    }
    // The length is compared with what is left and not added to the position, so a huge length
    // from the payload, such as 0xFFFFFFFF, cannot overflow the sum and pass the test. A length of
    // 0 succeeds and gives an empty text.
    bool read(size_t n, std::string& text) {
        if (bytes_.size() - position_ < n) return false;
        text.assign(bytes_, position_, n);
        position_ += n;
        return true;
    }

private:
    const std::string& bytes_;
    // Never goes past the end of the bytes, because both reads test before they advance it. The
    // subtraction in those tests therefore cannot wrap around.
    size_t position_ = 0;
};

}  // namespace

// --- 05.01

void Message51Handler::releaseMethodFrame(model::AddressSpace*, context::CicsContext* context, MethodFrame* frame) {
    // The frame belongs to this method once it is called. With a context it goes back to that
    // context for reuse; without one nobody can take it back, so it is deleted. A null frame also
    // ends in the delete, which does nothing for null.
    if (context != nullptr && frame != nullptr) {
        context->giveBackMethodEntry(frame);
    } else {
        delete frame;
    }
}

// Ends the context's path through the host and then has the host end the context itself. The
// context is looked up in the message before the guard is asked, so the guard sees the context
// that will really be used. Without a context there is nothing to end, and the message stops after
// isContextMissing.
void Message51Handler::handleEndPathMessage(model::AddressSpace* space, context::CicsContext* context,
                                            oc::EndPathMessage* message) {
    if (context == nullptr) context = model::contextOf(*message);
    if (isDataCollectorGuarded(space, message, context)) return;
    if (context == nullptr) {
        isContextMissing(space, message, "an endpath message");
        return;
    }
    HandlerAgent* agent = getAgent();
    model::AddressSpaceHost* host = agent != nullptr ? agent->getHost() : nullptr;
    agent::Chainlet* chainlet = context->getPath();
    if (chainlet != nullptr) {
        // A corrupt context gets no regular path end, only a log line. The clean-up at the end of
        // the method still runs for it.
        if (context->isCorrupt()) {
            log(Log::SEVERE, "The context is corrupted, so no endpath message[%s] will be sent, asid:%i",
                messageContext(space, message, context).c_str(), static_cast<int16_t>(message->getAsid()));
        } else if (host != nullptr) {
            host->endPath(chainlet);
            if (isDebugChainlet()) {
                log(Log::INFO, "nxi.end_server_chainlet: tag_id=%d, tagString=%s, transid=%s", chainlet->getTagId(),
                    chainlet->getTagString().c_str(), context->getContextPath().c_str());
            }
        }
    } else if (isDebugTagging()) {
        log(Log::INFO, "nxi.End Linked Path:: %s", "path not started");
    }
    model::AbstractSubAgentAddressSpace* subAgent = model::subAgentOf(space);
    // Runs whether the path was ended, was corrupt or had never started, so a context does not
    // stay behind merely because its path has no chainlet. It needs a sub-agent address space and
    // a host.
    if (subAgent != nullptr && host != nullptr) host->endCorruptContext(subAgent, context, false);
}

// Gives the path's chainlet, made on first need. A context that already has one returns it at
// once, and the number is then not looked at. Null means that there is no agent or no address
// space to create it with.
agent::Chainlet* Message51Handler::chainletFor(model::AddressSpace* space, context::CicsContext* context,
                                               uint32_t number) {
    if (context->getPath() != nullptr) return context->getPath();
    HandlerAgent* agent = getAgent();
    if (agent == nullptr || space == nullptr) return nullptr;
    // The key is the path number followed by the sub-agent id, 4 bytes each in the machine's own
    // byte order. Path 7 of sub-agent 3 and path 7 of sub-agent 4 thus get different keys. The key
    // is only good for comparison within this process's byte order.
    uint8_t key[8];
    std::memcpy(key, &number, 4);
    const uint32_t subAgentId = space->getSubAgentId();
    std::memcpy(key + 4, &subAgentId, 4);
    return context->getOrCreateChainletId(agent->getHost(), key, space);
}

// Starts a root path: finds or creates the chainlet, works out the thread, the character set of
// the name and the time, and sends all of it in one call. Nothing is sent when the chainlet cannot
// be had.
void Message51Handler::handleStartPathMessage(model::AddressSpace* space, context::CicsContext* context,
                                              oc::StartPathMessage* message) {
    if (context == nullptr) context = model::contextOf(*message);
    if (isDataCollectorGuarded(space, message, context)) return;
    if (context == nullptr) {
        isContextMissing(space, message, "a start path message");
        return;
    }
    if (message == nullptr || space == nullptr) return;
    agent::Chainlet* chainlet = chainletFor(space, context, message->getPathNumber());
    if (chainlet == nullptr) return;
    std::string threadName;
    int32_t threadId = 0;
    // The cast below relies on this test. For an address space that is not a sub-agent the thread
    // name stays empty and the thread id 0, and the path is still started.
    if (space->isSubAgent()) {
        threadId =
            static_cast<model::AbstractSubAgentAddressSpace*>(space)->formatPath(threadName, message->getPathId());
    }
    // The first CCSID that is not 0 wins: the message's, then the address space's, then the
    // agent's. With 0 in the message and 1047 in the space, the path name is passed on as 1047.
    const uint16_t pathCcsid =
        message->getCcsid() != 0 ? message->getCcsid() : (space->getCcsid() != 0 ? space->getCcsid() : AGENT_CCSID);
    const std::string& pathName = message->getPathName();
    context->setSensorId(message->getSensorId());
    // The message carries a client's clock value. It goes through clientTicks and then the space's
    // own conversion before it is given to the chainlet as the start time.
    const int64_t tick = space->convertTickCount(clientTicks(message->getTimeStamp()));
    chainlet->sendStartRootPath(
        tick, threadId, util::StringParam{threadName.data(), static_cast<int32_t>(threadName.size()), AGENT_CCSID},
        util::StringParam{pathName.data(), static_cast<int32_t>(pathName.size()), pathCcsid}, message->getSensorId(),
        -1, -1, -1, -1);
}

// Differs from a root path in that the chainlet is looked up by the linked path id, and that the
// rest of the work is left to startLinkedPath. A context that already has a path keeps it, as
// chainletFor returns that one first.
void Message51Handler::handleStartLinkedPathMessage(model::AddressSpace* space, context::CicsContext* context,
                                                    oc::StartLinkedPathMessage* message) {
    if (context == nullptr) context = model::contextOf(*message);
    if (isDataCollectorGuarded(space, message, context)) return;
    if (context == nullptr) {
        isContextMissing(space, message, "a start path message");
        return;
    }
    if (message == nullptr) return;
    startLinkedPath(chainletFor(space, context, message->getStartLinkedPathId()), space, context, message);
}

// --- 05.06

void Message56Handler::fillSubAgentProperties(util::Properties& properties, model::AddressSpace* space,
                                              const oc::InitMessage& message) {
    // The earlier version's properties go in first. A message that is not an Init56Message ends
    // with just those, because the release and the region id can be read only from that type.
    Message51Handler::fillSubAgentProperties(properties, space, message);
    const oc::Init56Message* init = message.asInit56();
    if (init == nullptr || space == nullptr) return;
    HandlerAgent* agent = getAgent();
    std::string release = init->getAddressSpaceVersion();
    // In playback mode the release is turned into EBCDIC first, since the call below stores it as
    // an EBCDIC property.
    if (agent != nullptr && agent->isPlaybackMode()) release = protocol::osr::StringConv::toEbcdic(release);
    zos::putEbcdicProperty(properties, "mainframe.release", release);
    // Read as a signed 16-bit number because the sign chooses the kind of buffer for an OSR: zero
    // or more is SMO, below zero is a dataspace, and the amount is the size in megabytes. A region
    // id of 65526 becomes -10, so a dataspace logged as 10M; the size set on the collector keeps
    // the minus sign. An IMS application region gets the unconverted id instead.
    const int16_t regionId = static_cast<int16_t>(init->getRegionId());
    if (space->isImsApplicationRegion()) {
        zos::putIntProperty(properties, "mainframe.regionid", init->getRegionId());
        if (auto* region = model::imsDependentOf(space)) region->setRegionId(init->getRegionId());
    }
    if (auto* collector = model::osrOf(space)) {
        // In 64 bits: the product of a large region id does not fit 32.
        collector->setBufferSize(static_cast<int64_t>(regionId) * BUFFER_MEGABYTE);
        collector->setSmo(regionId >= 0);
        if (collector->getAsid() != 1) {
            log(Log::INFO, "Osr[%s] %s is initialized with size=%iM.",
                protocol::osr::StringConv::toAscii(collector->getSysId()).c_str(), regionId >= 0 ? "SMO" : "dataspace",
                regionId >= 0 ? static_cast<int>(regionId) : -static_cast<int>(regionId));
        }
    }
}

// One throttle key serves each caller, so a bad IMS transaction code and a bad DL/I database name
// share the same quiet period. A negative result from throttledMinutes means the warning is being
// held back.
void Message56Handler::warnUnexpectedEncoding(Message* message) {
    const int64_t minutes = throttledMinutes("USS00012");
    if (minutes < 0) return;
    log(Log::WARNING, "Unexpected encoding in %s ... suppressing this warning for another %i minutes",
        message->toString().c_str(), static_cast<int>(minutes));
}

// The result says whether the message was dealt with, not whether an attachment was added. False
// is kept for a null message or another kind of attachment, which the caller then passes to an
// earlier handler. A guarded, contextless or misplaced IMS attachment is dropped but still gives
// true, so nobody handles it a second time. The flag decides if the execution node's transaction
// code is converted too.
bool Message56Handler::addImsAttachment(model::AddressSpace* space, context::CicsContext* context,
                                        oc::AttachmentMessage* message, bool convertTransactionCode) {
    if (message == nullptr) return false;
    const uint32_t kind = message->getAttachmentId();
    if (kind != oc::ImsTranNodeOSRAttachment::ATTACHMENT_ID && kind != oc::ImsTranExecutionNodeOSRAttachment::ATTACHMENT_ID) {
        return false;
    }
    if (isDataCollectorGuarded(space, message, context)) return true;
    if (context == nullptr) context = model::contextOf(*message);
    if (context == nullptr) {
        isContextMissing(space, message, "an attachment message");
        return true;
    }
    model::ImsAddressSpace* ims = model::imsOf(space);
    if (ims == nullptr) {
        log(Log::WARNING, "An IMS attachment from an address space that is not an IMS region is ignored: %s",
            messageContext(space, message, context).c_str());
        return true;
    }
    auto trace = [&] {
        if (isDebugChainlet()) log(Log::INFO, "nxi.%s", message->toString().c_str());
    };
    // The transaction node: its code is converted into a local copy and tested before the
    // attachment is changed.
    if (kind == oc::ImsTranNodeOSRAttachment::ATTACHMENT_ID) {
        auto* owner = ims->getTransactionPool();
        auto* pooled = pooledOf(*owner, message->toNativeAttachment(*owner));
        if (pooled == nullptr) return true;
        const std::string code = protocol::osr::StringConv::toAscii(pooled->getTranCode());
        // A transaction code that still has a byte above 0x7F after the conversion was not in the
        // expected encoding. The attachment is not yet in the context's list at this point, so it
        // must be released here or it would be lost to its pool.
        if (!isSevenBitClean(code)) {
            warnUnexpectedEncoding(message);
            pooled->release();
            return true;
        }
        pooled->setTranCode(code);
        pooled->setTerminalName(protocol::osr::StringConv::toAscii(pooled->getTerminalName()));
        pooled->setUserId(protocol::osr::StringConv::toAscii(pooled->getUserId()));
        trace();
        context->getAttachmentList(pooled, owner);
    } else {
        // The execution node comes from a pool of its own. The PSB name is converted in each case,
        // the transaction code only when the caller asks: handler 5.6 passes false and leaves it
        // as received, handler 6.3 passes true.
        auto* owner = ims->getExecutionPool();
        auto* pooled = pooledOf(*owner, message->toNativeAttachment(*owner));
        if (pooled == nullptr) return true;
        pooled->setPsbName(protocol::osr::StringConv::toAscii(pooled->getPsbName()));
        if (convertTransactionCode) pooled->setTranCode(protocol::osr::StringConv::toAscii(pooled->getTranCode()));
        trace();
        context->getAttachmentList(pooled, owner);
    }
    return true;
}

// Tries the IMS kinds first; a false result means that the message is not one of them and belongs
// to the 5.1 handler.
void Message56Handler::handleAttachmentMessage(model::AddressSpace* space, context::CicsContext* context,
                                               oc::AttachmentMessage* message) {
    if (!addImsAttachment(space, context, message, false)) Message51Handler::handleAttachmentMessage(space, context, message);
}

// --- 06.00

namespace {

// The rows of a table (up to its terminating row).
size_t rowsOf(const model::RegistrationArray::Row* table) {
    // Counts without the terminating row, so the result equals the number of indexes that
    // registerArray can reach in the same table. The row id lists are sized with it.
    size_t rows = 0;
    while (table[rows].code != 0) ++rows;
    return rows;
}

}  // namespace

// Loads both tables into their look-up arrays and gives each table row a slot for its registered
// id. Atomics cannot be copied or moved, so the slots are sized here, once, and filled in place.
Message60Handler::Message60Handler(HandlerAgent* agent)
    : Message56Handler(agent),
      mqRegistrations_(MQ_MASK),
      sqlRegistrations_(SQL_MASK),
      mqRowIds_(rowsOf(MQ_TABLE)),
      sqlRowIds_(rowsOf(SQL_TABLE)) {
    mqRegistrations_.load(MQ_TABLE);
    sqlRegistrations_.load(SQL_TABLE);
    // 0 stands for a row that has not been registered yet; registerArray trusts a slot only when
    // it is above 0.
    for (RowIds* ids : {&mqRowIds_, &sqlRowIds_}) {
        for (std::atomic<int32_t>& id : *ids) id.store(0, std::memory_order_relaxed);
    }
}

// Adds three values after those of the 5.6 handler: the CCSID, the RDI time and the SQL verb.
// Their number, order and types must match addStaticSqlArgumentTypes, or the values would be read
// under the wrong type. A context in Db2 rollup, or none at all, gets none of the three.
void Message60Handler::addStaticSqlArguments(context::CicsContext* context, const oc::StaticSqlNodeOSRAttachment& sql,
                                             agent::SQLNodeAttachment* pooled, uint16_t ccsid) {
    Message56Handler::addStaticSqlArguments(context, sql, pooled, ccsid);
    if (context == nullptr || context->isDb2Rollup()) return;
    agent::CapturedArgument argument;
    argument.type = agent::CapturedArgument::TYPE_INT16;
    argument.value = ccsid;
    context->getCapturedArguments(argument);
    argument.type = agent::CapturedArgument::TYPE_INT64;
    argument.value = static_cast<int64_t>(sql.getRdiTime());
    context->getCapturedArguments(argument);
    argument.type = agent::CapturedArgument::TYPE_INT16;
    // Only the low 16 bits of the verb fit the declared type: 0x000100E7 is captured as 0x00E7,
    // which is 231.
    argument.value = static_cast<uint16_t>(sql.getSqlVerb() & 0xFFFF);
    context->getCapturedArguments(argument);
}

// Declares the types of the three values that addStaticSqlArguments captures, in the same order.
// The result counts the earlier handler's types as well, so a type added here must also raise the
// 3.
int32_t Message60Handler::addStaticSqlArgumentTypes(util::ArrayList<agent::CaptureType>& types) {
    const int32_t added = Message56Handler::addStaticSqlArgumentTypes(types);
    types.add(static_cast<agent::CaptureType>(agent::CapturedArgument::TYPE_INT16));
    types.add(static_cast<agent::CaptureType>(agent::CapturedArgument::TYPE_INT64));
    types.add(static_cast<agent::CaptureType>(agent::CapturedArgument::TYPE_INT16));
    return added + 3;
}

// Handles a DL/I call itself and sends other kinds on to the 5.6 handler. A call gives the context
// up to three attachments, in this order: the call, a statement naming the DL/I function, and the
// connection pool. In rollup mode none of them is added and at most a pool record is kept.
void Message60Handler::handleAttachmentMessage(model::AddressSpace* space, context::CicsContext* context,
                                               oc::AttachmentMessage* message) {
    if (message == nullptr || message->getAttachmentId() != oc::DLIDatabaseNodeOSRAttachment::ATTACHMENT_ID) {
        Message56Handler::handleAttachmentMessage(space, context, message);
        return;
    }
    if (isDataCollectorGuarded(space, message, context)) return;
    if (context == nullptr) context = model::contextOf(*message);
    if (context == nullptr) {
        isContextMissing(space, message, "an attachment message");
        return;
    }
    model::AbstractSubAgentAddressSpace* subAgent = model::subAgentOf(space);
    HandlerAgent* agent = getAgent();
    if (subAgent == nullptr || agent == nullptr) return;
    const uint16_t ccsid = space->getCcsid() != 0 ? space->getCcsid() : AGENT_CCSID;
    const int32_t subAgentId = static_cast<int32_t>(space->getSubAgentId());
    const std::string database = subAgent->getConnectionPoolData();
    const uint16_t databaseCcsid = subAgent->getConnectionPoolCcsid() != 0 ? subAgent->getConnectionPoolCcsid() : ccsid;
    model::ImsDependentAddressSpace* region = space->isImsApplicationRegion() ? model::imsDependentOf(space) : nullptr;
    const bool databaseCall = context->isDatabaseCall();
    // Requires the region, because the DC pool id is stored there. The pool code below runs only
    // for a database call or a transaction call and so can use the region without testing it
    // again. A program call outside an IMS application region counts as neither.
    const bool transactionCall = !databaseCall && context->isProgramCall() && region != nullptr;
    auto text = [](const std::string& value, uint16_t set) {
        return util::StringParam{value.data(), static_cast<int32_t>(value.size()), set};
    };
    // The pool id of the call's kind, set on first use.
    auto poolId = [&](bool& first) {
        first = false;
        if (databaseCall) {
            first = subAgent->getDliConnectionPoolId() == 0;
            if (first) subAgent->setDliConnectionPoolId(IMS_DB_POOL_ID);
            return subAgent->getDliConnectionPoolId();
        }
        first = region->getDliDcConnectionPoolId() == 0;
        if (first) region->setDliDcConnectionPoolId(IMS_DC_POOL_ID);
        return region->getDliDcConnectionPoolId();
    };
    const std::string technology = databaseCall ? "DL/I" : "DL/I DC";

    // With rollup the single calls are not reported. The context gets a pool record of the
    // matching kind only until it says that this pool was reported, so a long run of calls does
    // not repeat it.
    if (context->isDliRollup()) {
        if ((databaseCall && !context->isDliPoolReported()) || (transactionCall && !context->isDliDcPoolReported())) {
            agent::communication::event::ConnectionPoolArguments record;
            bool first = false;
            record.poolId = poolId(first);
            record.kind = POOL_KIND;
            record.texts[1] = text(database, databaseCcsid);
            record.texts[2] = text(technology, AGENT_CCSID);
            if (databaseCall) {
                context->addDliAttachment(subAgentId, record);
            } else {
                context->addDliDcAttachment(subAgentId, record);
            }
        }
        return;
    }

    auto* dliOwner = subAgent->getDliPool();
    auto* call = pooledOf(*dliOwner, message->toNativeAttachment(*dliOwner));
    if (call == nullptr) return;
    using Field = protocol::osr::communication::DLIDatabaseNodeAttachment;
    // These fields are converted in place, and the database name is then the one tested. The
    // status code is converted only after that test, when the attachment is sure to be kept.
    for (Field::Field field : {Field::PCB, Field::SEGMENT_NAME, Field::SEGMENT_LEVEL, Field::PROCOPT, Field::DB_NAME}) {
        call->setField(field, protocol::osr::StringConv::toAscii(call->getField(field)));
    }
    // Same rule as for the IMS transaction code: the attachment has not reached the context's
    // list, so it is released to its pool before the message is dropped.
    if (!isSevenBitClean(call->getField(Field::DB_NAME))) {
        warnUnexpectedEncoding(message);
        call->release();
        return;
    }
    call->setField(Field::STATUS_CODE, protocol::osr::StringConv::toAscii(call->getField(Field::STATUS_CODE)));
    if (isDebugChainlet()) log(Log::INFO, "nxi.%s", message->toString().c_str());
    context->getAttachmentList(call, dliOwner);

    auto* sqlOwner = subAgent->getSqlPool();
    // The DL/I function is shown as a statement. Its text is not converted but passed with the
    // space's CCSID. If the pool has nothing to give, the call is reported without it.
    if (auto* statement = sqlOwner->acquire()) {
        const std::string& program = context->getDliFunction();
        statement->setStatement(text(program, ccsid));
        context->getAttachmentList(statement, sqlOwner);
    }

    // A call of neither kind has no connection pool; its call and statement attachments are
    // already in the list and stay there.
    if (!databaseCall && !transactionCall) return;
    bool first = false;
    const int32_t id = poolId(first);
    // The agent needs the pool's description just once per id, so only the call that set the id
    // registers it. The texts carry the database name at index 1 and the technology at index 2,
    // with the rest left empty. A refused registration is logged, and the pool attachment is still
    // added.
    if (first) {
        const util::StringParam texts[6] = {text("", AGENT_CCSID),         text(database, databaseCcsid),
                                            text(technology, AGENT_CCSID), text("", AGENT_CCSID),
                                            text("", AGENT_CCSID),         text("", AGENT_CCSID)};
        if (!agent->getAgent()->registerConnectionPool(id, POOL_KIND, texts, 0, text("", AGENT_CCSID), subAgentId)) {
            log(Log::SEVERE, "Error while registering an IMS %s connection pool for address space=%s",
                databaseCall ? "DB" : "DC", space->toString().c_str());
        }
    }
    // Acquired after the registration: nothing is left out of its pool when that raises.
    auto* poolOwner = subAgent->getConnectionPoolPool();
    auto* pool = poolOwner->acquire();
    pool->setAgent(agent->getAgent(), subAgentId);
    pool->setPoolId(id);
    context->getAttachmentList(pool, poolOwner);
}

// Uses the host's clock when there is one, else the APR clock, which counts microseconds.
// registerArray and registerBuiltInTransformations subtract two of these values to get a duration.
int64_t Message60Handler::now() {
    HandlerAgent* agent = getAgent();
    model::AddressSpaceHost* host = agent != nullptr ? agent->getHost() : nullptr;
    return host != nullptr ? host->now() : static_cast<int64_t>(apr_time_now());
}

// The mask bits of the id tell which array to ask. With the bits of neither mask, out is left as
// it was; with a known mask but no such row, out becomes empty. Both cases return false.
bool Message60Handler::getMethodName(model::AddressSpace*, uint32_t methodId, std::string& out) {
    const bool mq = (methodId & MQ_MASK) == MQ_MASK;
    const bool sql = (methodId & SQL_MASK) == SQL_MASK;
    if (!mq && !sql) return false;
    // An id with every bit of both masks (0xFFFFFFFE "IBM MODULE") is an SQL row the MQ table lacks.
    const model::RegistrationArray::Entry* entry = mq ? mqRegistrations_.find(methodId) : nullptr;
    if (entry == nullptr && sql) entry = sqlRegistrations_.find(methodId);
    out = entry != nullptr ? entry->text : "";
    return entry != nullptr;
}

// Registers the MQ names and then the SQL names for one address space. False means that
// registerArray gave up because the registration was too slow; the SQL table is then not begun if
// the MQ table was the slow one. A null space has nothing to register and counts as success.
bool Message60Handler::registerBuiltInTransformations(model::AddressSpace* space) {
    if (space == nullptr) return true;
    const int64_t start = now();
    if (!registerArray(space, mqRegistrations_, MQ_TABLE, MQ_API_TYPE, mqRowIds_) ||
        !registerArray(space, sqlRegistrations_, SQL_TABLE, SQL_API_TYPE, sqlRowIds_)) {
        return false;
    }
    HandlerAgent* agent = getAgent();
    log(Log::INFO, "Register Transformations from subagent[%x] with ccsid[%d] took %" PRId64 " microseconds",
        agent != nullptr ? static_cast<uint32_t>(agent->getSubAgentId(*space)) : 0u, space->getCcsid(), now() - start);
    return true;
}

// Registers each row of a table for one address space. The first time, a row goes through a
// register-transformation message built here, and the id it gets is kept in rowIds. Later address
// spaces reuse that id and skip the message. The index ties table and rowIds together, so both
// must belong to the same table.
bool Message60Handler::registerArray(model::AddressSpace* space, const model::RegistrationArray& array,
                                     const model::RegistrationArray::Row* table, uint32_t apiType,
                                     RowIds& rowIds) {
    // Must come before the first row, since the names are ASCII while the space normally has
    // another character set. It also covers the early return for a slow registration.
    CcsidRestore ascii(*space, ASCII_CCSID);
    HandlerAgent* agent = getAgent();
    const bool debug = isDebugChainlet();
    if (debug) {
        log(Log::INFO, "nxi.Registered method names, apiTtype=%i, table size=%i, subagentID=0x%08x",
            static_cast<int>(apiType), static_cast<int>(array.size()),
            agent != nullptr ? static_cast<uint32_t>(agent->getSubAgentId(*space)) : 0u);
    }
    model::AbstractSubAgentAddressSpace* subAgent = model::subAgentOf(space);
    const uint8_t noPath[oc::MessageHeader::PATH_ID_SIZE] = {};
    for (size_t index = 0; table[index].code != 0; ++index) {
        // The mask keeps equal codes apart: 3 is MQGET in one table and OPEN in the other.
        const model::RegistrationArray::Entry* entry = array.find(table[index].code | array.getMask());
        if (entry == nullptr) continue;
        const std::string& name = entry->text;
        // What the register-transformation message below would register, without the agent's
        // look-up of a method it knows (the debug flag's lines come from the message's road).
        const int32_t known = rowIds[index].load(std::memory_order_relaxed);
        if (known > 0 && subAgent != nullptr && !debug) {
            subAgent->registerTransformation(name.data(), static_cast<uint32_t>(name.size()), ASCII_CCSID, known,
                                             entry->key);
            continue;
        }
        // The body of a register-transformation message: id, API type, no class name, the name.
        agent::communication::ByteBuffer body(static_cast<uint32_t>(12 + name.size()));
        body.putInt(static_cast<int32_t>(entry->key));
        body.putInt(static_cast<int32_t>(apiType));
        body.putShort(0);
        body.putShort(static_cast<int16_t>(name.size()));
        body.put(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
        // Switches the buffer from writing to reading; without it the read would begin behind the
        // name instead of at the key.
        body.flip();
        oc::RegisterTransformationMessage message;
        message.read(body);
        message.setHeader(static_cast<int32_t>(4 + body.limit()), space->getAsid(), noPath);
        // The message did not arrive over a connection, so its address space has to be attached by
        // hand, as do the header fields above.
        model::setSpaceOf(message, space);

        const int64_t before = now();
        // One row that fails is reported folded; the rows after it are still registered.
        const int32_t registered =
            guarded(*this, space, nullptr, message, [&] { return handleRegisterTransformationMessage(space, &message); });
        // A result of 0 or less is not kept, so the row takes the message road again for the next
        // address space.
        if (registered > 0) rowIds[index].store(registered, std::memory_order_relaxed);
        const int64_t took = now() - before;
        log(Log::FINE, "Register Transformation took %" PRId64 " microseconds", took);
        // Only rows sent as a message are timed, one by one. The row that was too slow has already
        // been handled and its id stored; the return gives up on the rows after it. In playback
        // mode the loop goes on after the log line.
        if (took > SLOW_REGISTRATION_MICROS && space->getAsid() > 1) {
            log(Log::SEVERE,
                "Register Transformations are very slow [%" PRId64 "] microseconds. Verify the network connection "
                "speed between the TolvarAgent and its distributed collector.",
                took);
            if (agent == nullptr || !agent->isPlaybackMode()) return false;
        }
    }
    return true;
}

// Answers a ping by queueing an event with the same data. The data must be exactly 8 bytes long,
// otherwise the ping gets no answer. Without an address space the answer carries ASID 0.
void Message60Handler::handlePingMessage(model::AddressSpace* space, oc::PingMessage* message) {
    HandlerAgent* agent = getAgent();
    if (message == nullptr || agent == nullptr || !agent->hasOutboundProcessor()) return;
    if (message->getData().size() != 8) {
        log(Log::SEVERE, "Invalid ping message.");
        return;
    }
    // Held by a unique_ptr so that an exception in the log call does not leak the event. release()
    // then hands the ownership over to queueEvent.
    std::unique_ptr<protocol::osr::outbound::PingEvent> event(
        new protocol::osr::outbound::PingEvent(message->getData(), space != nullptr ? space->getAsid() : 0));
    log(Log::INFO, "%s Ping data=%s", space != nullptr ? space->toString().c_str() : "", event->toString().c_str());
    agent->queueEvent(event.release(), nullptr);
}

// The content of the message is not used; its arrival is what counts. A context with a method
// depth of 0 has no method open, and only such a context is ended here.
void Message60Handler::handleTestForSMOMessage(model::AddressSpace* space, context::CicsContext* context,
                                               oc::TestForSMOMessage* /*message*/) {
    if (space == nullptr) return;
    space->touch();
    HandlerAgent* agent = getAgent();
    model::AbstractSubAgentAddressSpace* subAgent = model::subAgentOf(space);
    if (context != nullptr && context->getMethodDepth() == 0 && subAgent != nullptr && agent != nullptr &&
        agent->getHost() != nullptr) {
        agent->getHost()->endCorruptContext(subAgent, context, false);
    }
}

// --- 06.01

void Message61Handler::handleControlMessage(model::AddressSpace* /*space*/, oc::ControlMessage* message) {
    // One action is known, which logs the clients; any other is reported and dropped.
    if (message == nullptr) return;
    log(Log::FINE, "Control Message action[%x] from the Osr being handled.", message->getAction());
    if (message->getAction() == ACTION_LOG_CLIENTS) {
        if (getAgent() != nullptr) getAgent()->logClients();
    } else {
        log(Log::WARNING, "Ignored invalid Control Message action[%x].", message->getAction());
    }
}

// The message asks for nothing, but its clock tick is kept on the agent.
void Message61Handler::handleNoopMessage(oc::NoopMessage* message) {
    if (message == nullptr || getAgent() == nullptr) return;
    getAgent()->setPellinTickCount(static_cast<int64_t>(message->getClockTick()));
}

// Reads a counted list of file entries and passes it on as APR file records. It works in two
// passes: first the texts and numbers are collected, then the records are linked to their names.
// An entry that is cut short drops the whole list, so no partial list is sent.
void Message61Handler::handleListLogFilesMessage(model::AddressSpace* /*space*/, oc::ListLogFilesMessage* message) {
    if (message == nullptr) return;
    PayloadReader reader(message->getPayload());
    uint64_t count = 0;
    // A payload with fewer than 4 bytes counts as an empty list, and that empty list is still
    // sent.
    if (!reader.read(4, count)) count = 0;
    log(Log::FINE, "ListLogFiles Message message received from Pellin, count=%i.", static_cast<int>(count));
    // The records name the texts of names; both stay put while the controller copies them.
    std::vector<std::string> names;
    std::vector<apr_finfo_t> records;
    // The count comes from the payload and may be as large as 4294967295, so it must not decide
    // the memory taken. An entry needs at least 30 bytes (2 + 4 + 8 + 8 + 8, with an empty name),
    // so the payload size is always enough.
    names.reserve(static_cast<size_t>(std::min<uint64_t>(count, message->getPayload().size())));
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t charset = 0, length = 0, created = 0, modified = 0, size = 0;
        std::string name;
        // The conditions run from left to right, which is the order of the fields in the payload.
        // The length has to be read before the name that it measures. The charset is read to get
        // past it.
        if (!reader.read(2, charset) || !reader.read(4, length) || !reader.read(static_cast<size_t>(length), name) ||
            !reader.read(8, created) || !reader.read(8, modified) || !reader.read(8, size)) {
            log(Log::WARNING, "The log file list from Pellin ends within entry %i of %i; the list is dropped.",
                static_cast<int>(i + 1), static_cast<int>(count));
            return;
        }
        names.push_back(std::move(name));
        apr_finfo_t record{};
        record.ctime = static_cast<apr_time_t>(created);
        record.mtime = static_cast<apr_time_t>(modified);
        record.size = static_cast<apr_off_t>(size);
        records.push_back(record);
    }
    agent::LogFileRequestHandler::FileInfoList files;
    // The pointers are set only now that both vectors have stopped growing. A push_back may move
    // the elements, and a pointer to a record or to a short name taken earlier would then dangle.
    for (size_t i = 0; i < records.size(); ++i) {
        records[i].name = names[i].c_str();
        files.add(&records[i]);
    }
    if (getAgent() != nullptr) getAgent()->sendLogFileList(files);
}

// Copies the payload into a buffer, converts it from the mainframe's character set and only then
// wakes the main thread with it. An empty file or a failed conversion ends with a warning, and the
// main thread is not woken.
void Message61Handler::handleSendLogFileMessage(model::AddressSpace* /*space*/, oc::SendLogFileMessage* message) {
    if (message == nullptr) return;
    const std::string& payload = message->getPayload();
    log(Log::FINE, "SendLogFile Message message received from Pellin, size=%i.", static_cast<int>(payload.size()));
    if (payload.empty()) {
        log(Log::WARNING, "Fetching the Pellin log file failed, due to zero length file binary.");
        return;
    }
    util::Bin contents(payload.data(), static_cast<uint32_t>(payload.size()));
    agent::Agent* collectorAgent = getAgent() != nullptr ? getAgent()->getAgent() : nullptr;
    agent::LogFileRequestHandler checker(collectorAgent != nullptr ? collectorAgent->getLog() : nullptr);
    if (!checker.convertMainframeLogFile(contents)) {
        log(Log::WARNING, "Fetching the Pellin log file failed, due to an ebcdic-ascii conversion problem.");
        return;
    }
    if (getAgent() != nullptr) getAgent()->wakeMainThread(contents);
}

// --- 06.02

void Message62Handler::handleBootstrapRequestMessage(oc::BootstrapRequestMessage* message) {
    // Sends an agent library to the client that asked for it: the library is located, read whole
    // into memory, checked against its digest and then written to the client, digest first. Each
    // failure is logged and ends the request; there is no second try.
    HandlerAgent* agent = getAgent();
    if (message == nullptr || agent == nullptr) return;
    // The message's owner is the bootstrap client. When it is null there is nothing to close,
    // which is why the closing guard is created only after this test.
    void* client = message->getOwner();
    if (client == nullptr) {
        log(Log::SEVERE,
            "Error while fetching the boostrapped PellinAgent. No bootstrap client was located, message[%x]=%s.",
            static_cast<uint32_t>(message->getType()), message->toString().c_str());
        return;
    }
    // The bootstrap client is closed however the request ends, also when a write raises.
    const BootstrapClientClose close(*agent, client);
    log(Log::FINE, "Fetching a PellinAgent for os=%x, arch=%x", message->getOs(), message->getArch());
    HandlerAgent::AgentLibrary library;
    // Two failures are told apart: false means that no bootstrapper could be had, while true with
    // an empty path means that it ran without giving a library, and its status is logged.
    if (!agent->fetchAgentLibrary(message->getOs(), message->getArch(), message->getApiBits(), library)) {
        log(Log::SEVERE, "Error while fetching the boostrapped PellinAgent. A bootstrapper could not be allocated.");
        return;
    }
    if (library.path.empty()) {
        log(Log::SEVERE, "Error while attempting to bootstrap the PellinAgent, status:%d.", library.status);
        return;
    }
    std::FILE* file = std::fopen(library.path.c_str(), "rb");
    if (file == nullptr) {
        log(Log::SEVERE, "Error[%s] while opening the bootstrapped PellinAgent:%s", std::strerror(errno),
            library.path.c_str());
        return;
    }
    log(Log::FINE, "Succesfully opened the bootstrapped PellinAgent: %s", library.path.c_str());
    std::string contents;
    // Read in binary mode and in pieces, as the size is not known beforehand. fread returns 0 both
    // at the end and on an error, so the loop alone cannot tell a complete file from a broken one.
    std::vector<char> chunk(READ_CHUNK);
    size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) contents.append(chunk.data(), n);
    // The error flag and errno are saved before fclose, which ends the use of the stream and may
    // set errno itself.
    const bool readFailed = std::ferror(file) != 0;
    const int readError = errno;
    std::fclose(file);
    if (readFailed) {
        log(Log::SEVERE, "Error[%s] while reading the bootstrapped PellinAgent:%s", std::strerror(readError),
            library.path.c_str());
        return;
    }
    log(Log::FINE, "Writing bootstrap agent, size=%i", static_cast<int>(contents.size()));
    // The client keeps only a library that matches its digest; one that changed since the
    // bootstrap checked it is not sent.
    uint8_t digest[util::MD5::DIGEST_LENGTH];
    // The digest is taken from the bytes in memory, the same ones that are sent, and not from a
    // second reading of the file. If a step fails, the ones after it are skipped and the digest
    // counts as not matching.
    util::MD5::Context md5;
    const bool digested = util::MD5::init(md5) &&
                          util::MD5::update(md5, contents.data(), static_cast<int64_t>(contents.size())) &&
                          util::MD5::final(md5, digest);
    // The expected hash holds raw digest bytes, not hex digits, so its length is compared first
    // and then its bytes. With no hash at all the library is not sent either.
    if (library.hash.empty()) {
        log(Log::SEVERE, "Error while writing the hash for the PellinAgent:%s'", library.path.c_str());
    } else if (!digested || library.hash.size() != sizeof digest ||
               std::memcmp(library.hash.data(), digest, sizeof digest) != 0) {
        log(Log::SEVERE, "The bootstrapped PellinAgent does not match its digest and is not sent:%s",
            library.path.c_str());
    } else {
        std::string error;
        // The client gets the hash before the library. If writing the hash fails, the library is
        // not tried; the error text from the failed write goes into the report.
        if (!agent->sendBootstrapBlob(client, library.hash, error) || !agent->sendBootstrapBlob(client, contents, error)) {
            const std::string reason = error + " while writing the bootstrapped PellinAgent:" + library.path;
            reportDropped(nullptr, nullptr, message, reason.c_str());
            return;
        }
    }
    log(Log::INFO, "Bootstrap request from PellinAgent is completed.");
}

// --- 06.03

void Message63Handler::handleLogInfoMessage(oc::LogInfoMessage* message) {
    if (message == nullptr) return;
    const model::AddressSpace* space = model::spaceOf(*message);
    // The converted texts are temporaries that live until this log call has returned, so their
    // c_str() pointers are valid for it and must not be kept. Without an address space the line
    // shows ASID 0 and an empty smfID.
    log(Log::INFO,
        "Log info data[ASID[%i], smfID[%s] PellinAgent logfile=%s, PellinAgentName=%s, PellinAgent TimeStamp=%s]",
        space != nullptr ? static_cast<int>(space->getAsid()) : 0,
        space != nullptr ? protocol::osr::StringConv::toAscii(space->getSmfId()).c_str() : "",
        protocol::osr::StringConv::toAscii(message->getLogFileName()).c_str(),
        protocol::osr::StringConv::toAscii(message->getAgentName()).c_str(),
        protocol::osr::StringConv::toAscii(message->getTimeStamp()).c_str());
}

// From this version on, the execution node's transaction code is converted as well, hence the
// true. The result can be ignored: the kind was just checked, and for this kind addImsAttachment
// always returns true.
void Message63Handler::handleAttachmentMessage(model::AddressSpace* space, context::CicsContext* context,
                                               oc::AttachmentMessage* message) {
    if (message != nullptr && message->getAttachmentId() == oc::ImsTranExecutionNodeOSRAttachment::ATTACHMENT_ID) {
        addImsAttachment(space, context, message, true);
        return;
    }
    Message62Handler::handleAttachmentMessage(space, context, message);
}

// --- 07.01

bool Message71Handler::isDebugMetrics() const {
    return getAgent() != nullptr && getAgent()->isDebugFlag("debugHostMetricsNative");
}

// Stores the metrics of a message in the OSR collector they came for. An id is first mapped to the
// effective id and then tested, so one bad metric is skipped and the others are still stored.
// Metrics from an address space that is not an OSR are dropped together.
void Message71Handler::handleMetricMessage(model::AddressSpace* space, oc::MetricMessage* message) {
    if (message == nullptr) return;
    const bool debug = isDebugMetrics();
    if (debug) log(Log::INFO, "%s", message->toString().c_str());
    auto* collector = model::osrOf(space);
    if (collector == nullptr) {
        log(Log::WARNING, "Unexpected address space - metrics message is ignored");
        return;
    }
    const bool fromPellin = message->isFromPellinAgent();
    for (const oc::MetricMessage::Metric& metric : message->getMetrics()) {
        uint32_t effective = metric.first;
        bool origin = fromPellin;
        // Ids from this limit on belong to a thread and are replaced by what the collector's
        // thread mapping gives. Their origin is set to true whatever the message says.
        if (metric.first >= FIRST_THREAD_METRIC) {
            effective = collector->lookupThread(metric.first);
            origin = true;
        }
        // Tests the id after the mapping, not the one received. If a look-up gives 0, the metric
        // is not stored and the debug line marks it as ignored.
        const bool cached = effective >= 1 && effective <= LAST_CACHED_METRIC;
        if (cached) collector->storeMetric(effective, metric.second, origin);
        if (debug) {
            log(cached ? Log::INFO : Log::WARNING,
                "isPellin=%d metricID=0x%x effectiveMetricID=0x%x value=%" PRIu64 " ... %s", origin ? 1 : 0,
                metric.first, effective, metric.second, cached ? "cached" : "invalid - ignored");
        }
    }
}

// Gives the message's thread mapper to the same collector that handleMetricMessage asks for thread
// ids. It is accepted only when the space is an OSR and the message comes from the PellinAgent;
// the warning names both conditions, so the log shows which one failed.
void Message71Handler::handleThreadMappingMessage(model::AddressSpace* space, oc::PellinThreadMappingMessage* message) {
    if (message == nullptr) return;
    if (isDebugMetrics()) log(Log::INFO, "%s", message->toString().c_str());
    const bool fromPellin = message->isFromPellinAgent();
    const int asid = static_cast<int>(message->getAsid());
    if (space == nullptr) {
        log(Log::WARNING, "Unexpected null address space - thread mapping msg[asid=%i] is ignored. isFromPLN=%s", asid,
            yesNo(fromPellin));
        return;
    }
    auto* collector = model::osrOf(space);
    if (collector != nullptr && fromPellin) {
        collector->setThreadMappings(message->getMapper());
        return;
    }
    log(Log::WARNING, "Unexpected address space [%s] - thread mapping msg[asid=%i] is ignored. isOsr=%s, isFromPLN=%s",
        space->toString().c_str(), asid, yesNo(collector != nullptr), yesNo(fromPellin));
}

// Creates the handler for a protocol version. The object is made with new and belongs to the
// caller.
Message43Handler* newMessageHandler(HandlerAgent* agent, uint16_t version) {
    switch (version) {
// The included list is expanded into one case per protocol version, so a new version is added in
// the list and not here. Only the number and the handler class are used. The same number listed
// twice does not compile, as a switch cannot have equal case labels.
#define Z_PROTOCOL_VERSION(Number, Text, Init, LinkedPath, Attachments, Handler, ...) \
    case Number:                                                                      \
        return new Handler(agent);
#include "technology/zagent/protocol/osr/communication/ProtocolVersions.def"
        // A version that is not in the list gets the Message43Handler, so the result is never
        // null.
        default:
            return new Message43Handler(agent);
    }
}

}  // namespace zagent::handler
