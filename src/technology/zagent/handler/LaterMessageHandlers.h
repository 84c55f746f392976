// The message handlers of the protocol versions after 04.03, each deriving from the one before:
// 05.01, 05.06, 06.00, 06.01, 06.02, 06.03, 07.01 and 07.02 (as 07.01). What they add so far:
// 05.01 starts a root path keyed by its path number, keys a linked path by its start-linked-path
// id, ends a path on its end-path message (a corrupt context sends none) and then the context,
// and releases a method frame without ending the context; 05.06 adds the release, the region id
// and the data collector's buffer to the registration and the IMS transaction and transaction
// execution attachments; 06.00 names the MQ and SQL method ids from its two registration tables, registers both tables
// as the agent's built-in transformations when a sub-agent initialises (a registration slower
// than 200 ms on an address space above ASID 1 logs a severe line and, outside playback mode,
// ends that init), and echoes only pings of exactly 8 bytes, with the address space's
// ASID, and on a test for SMO access touches the address space and ends a context without open
// frames; 06.01 handles the control and no-op messages and passes the mainframe-side agent's
// log-file listing and log file on to the agent's waiting requests; 06.02 answers a bootstrap
// request with the library's digest and the library; 06.03 logs the mainframe-side agent's log information; 07.01 caches the data
// collector's metrics (TCB-specific ids through its thread mapper) and replaces its thread
// mapping. newMessageHandler makes the handler of a protocol version number.
//
// Threads: as Message43Handler; the tables are filled at construction and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "technology/zagent/handler/Message43Handler.h"
#include "technology/zagent/model/RegistrationArray.h"

namespace zagent::handler {

class Message51Handler : public Message43Handler {
public:
    using Message43Handler::Message43Handler;

    void releaseMethodFrame(model::AddressSpace* space, context::CicsContext* context, MethodFrame* frame) override;
    void handleEndPathMessage(model::AddressSpace* space, context::CicsContext* context,
                              protocol::osr::communication::EndPathMessage* message) override;
    void handleStartPathMessage(model::AddressSpace* space, context::CicsContext* context,
                                protocol::osr::communication::StartPathMessage* message) override;
    void handleStartLinkedPathMessage(model::AddressSpace* space, context::CicsContext* context,
                                      protocol::osr::communication::StartLinkedPathMessage* message) override;

protected:
    // The context's chainlet, made for the key of number (a path number or start-linked-path id)
    // and the sub-agent id when it has none; null when none is available.
    agent::Chainlet* chainletFor(model::AddressSpace* space, context::CicsContext* context, uint32_t number);
};

class Message56Handler : public Message51Handler {
public:
    static constexpr int64_t BUFFER_MEGABYTE = 1024000;

    using Message51Handler::Message51Handler;

    // Adds the address space's release, an IMS application region's region id, and for the data
    // collector takes its buffer's size and kind from the region id field (megabytes; negative
    // for a data space).
    void fillSubAgentProperties(util::Properties& properties, model::AddressSpace* space,
                                const protocol::osr::communication::InitMessage& message) override;
    // Kinds 41 (IMS transaction: dropped, with a throttled warning, when its code is not 7-bit
    // clean) and 42 (IMS transaction execution), then the inherited kinds.
    void handleAttachmentMessage(model::AddressSpace* space, context::CicsContext* context,
                                 protocol::osr::communication::AttachmentMessage* message) override;

protected:
    // Adds an IMS attachment of kind 41 or 42; false for any other kind.
    bool addImsAttachment(model::AddressSpace* space, context::CicsContext* context,
                          protocol::osr::communication::AttachmentMessage* message, bool convertTransactionCode);
    // The throttled "Unexpected encoding" warning of message.
    void warnUnexpectedEncoding(Message* message);
};

class Message60Handler : public Message56Handler {
public:
    static constexpr uint32_t MQ_MASK = 0xD4000000u;
    static constexpr uint32_t SQL_MASK = 0xC4000000u;
    static constexpr int64_t SLOW_REGISTRATION_MICROS = 200000;
    static constexpr uint32_t MQ_API_TYPE = 1;
    static constexpr uint32_t SQL_API_TYPE = 2;

    explicit Message60Handler(HandlerAgent* agent);

    // The base's three arguments, then the CCSID, the RDI time and the low 16 bits of the SQL verb
    // (none while DB2 calls roll up).
    void addStaticSqlArguments(context::CicsContext* context,
                               const protocol::osr::communication::StaticSqlNodeOSRAttachment& message,
                               agent::SQLNodeAttachment* pooled, uint16_t ccsid) override;
    // The base's types, then 8, 7, 8; answers 6.
    int32_t addStaticSqlArgumentTypes(util::ArrayList<agent::CaptureType>& types) override;

    static constexpr int32_t POOL_KIND = 15;
    static constexpr int32_t IMS_DB_POOL_ID = 3;
    static constexpr int32_t IMS_DC_POOL_ID = 2;

    // Kind 43 (DL/I database: while DL/I calls roll up only its connection pool, else the call,
    // its program as a statement and its pool, registered on first use), then the inherited kinds.
    void handleAttachmentMessage(model::AddressSpace* space, context::CicsContext* context,
                                 protocol::osr::communication::AttachmentMessage* message) override;
    // An id with every bit of a mask is named from that mask's table (the empty text and false
    // when the table lacks it); any other id leaves out unchanged and answers false.
    bool getMethodName(model::AddressSpace* space, uint32_t methodId, std::string& out) override;
    // False when a registration was slower than 200 ms on an address space above ASID 1 outside
    // playback mode: the rows after it are left and the init ends.
    bool registerBuiltInTransformations(model::AddressSpace* space) override;
    void handlePingMessage(model::AddressSpace* space, protocol::osr::communication::PingMessage* message) override;
    void handleTestForSMOMessage(model::AddressSpace* space, context::CicsContext* context,
                                 protocol::osr::communication::TestForSMOMessage* message) override;

    const model::RegistrationArray& getMqRegistrations() const { return mqRegistrations_; }
    const model::RegistrationArray& getSqlRegistrations() const { return sqlRegistrations_; }

private:
    // The agent's method ids of a table's rows, by row; 0 until the row was registered with the agent.
    using RowIds = std::vector<std::atomic<int32_t>>;
    bool registerArray(model::AddressSpace* space, const model::RegistrationArray& array,
                       const model::RegistrationArray::Row* table, uint32_t apiType, RowIds& rowIds);
    int64_t now();

    model::RegistrationArray mqRegistrations_;
    model::RegistrationArray sqlRegistrations_;
    // A row's method id is the same for every address space: once the agent gave it, the next
    // address spaces register the row in their own maps alone.
    RowIds mqRowIds_;
    RowIds sqlRowIds_;
};

class Message61Handler : public Message60Handler {
public:
    static constexpr uint8_t ACTION_LOG_CLIENTS = 2;

    using Message60Handler::Message60Handler;

    void handleControlMessage(model::AddressSpace* space, protocol::osr::communication::ControlMessage* message) override;
    void handleNoopMessage(protocol::osr::communication::NoopMessage* message) override;
    // The listing's entries (u32 count; per file a string, created, modified and size) go to the
    // agent's pending listing; a listing that runs past its payload is dropped with a log line.
    void handleListLogFilesMessage(model::AddressSpace* space,
                                   protocol::osr::communication::ListLogFilesMessage* message) override;
    // The file is checked and converted from EBCDIC before it goes to the waiting request.
    void handleSendLogFileMessage(model::AddressSpace* space, protocol::osr::communication::SendLogFileMessage* message) override;
};

class Message62Handler : public Message61Handler {
public:
    static constexpr size_t READ_CHUNK = 262144;

    using Message61Handler::Message61Handler;

    // Sends the client the digest and the agent library for its platform, then closes it. A
    // library whose bytes do not match the digest is not sent.
    void handleBootstrapRequestMessage(protocol::osr::communication::BootstrapRequestMessage* message) override;
};

class Message63Handler : public Message62Handler {
public:
    using Message62Handler::Message62Handler;

    void handleLogInfoMessage(protocol::osr::communication::LogInfoMessage* message) override;
    // Kind 42 with its transaction code converted too, then the inherited kinds.
    void handleAttachmentMessage(model::AddressSpace* space, context::CicsContext* context,
                                 protocol::osr::communication::AttachmentMessage* message) override;
};

class Message71Handler : public Message63Handler {
public:
    // Metric ids below this one are their own effective id; larger ones are TCB-specific.
    static constexpr uint32_t FIRST_THREAD_METRIC = 69;
    static constexpr uint32_t LAST_CACHED_METRIC = 67;

    using Message63Handler::Message63Handler;

    void handleMetricMessage(model::AddressSpace* space, protocol::osr::communication::MetricMessage* message) override;
    void handleThreadMappingMessage(model::AddressSpace* space,
                                    protocol::osr::communication::PellinThreadMappingMessage* message) override;

private:
    bool isDebugMetrics() const;
};

class Message72Handler : public Message71Handler {
public:
    using Message71Handler::Message71Handler;
};

// The handler of a version number (its row of ProtocolVersions.def); 04.03's for any other.
// The caller owns it.
Message43Handler* newMessageHandler(HandlerAgent* agent, uint16_t version);

}  // namespace zagent::handler
