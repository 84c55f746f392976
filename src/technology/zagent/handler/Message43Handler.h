// The message handler of protocol version 04.03: turns the messages of the mainframe side into
// operations on the traced transactions (agent::Chainlet), the method and transformation
// registries and the sub-agent registry of the remote agent. The later protocol versions derive
// from it and override its virtual operations. One handler belongs to each message factory.
//
// Many operations log a line named after the native kit function the remote agent plays
// ("nxi.enter", "nxi.start_server_chainlet" ...): its kit trace.
//
// Threads: the messages of one address space are handled by one thread at a time. The handler is
// shared by the address spaces of its factory: the warned sub-agents and the statement cache each
// take their own mutex.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent/MethodInfo.h"
#include "technology/zagent/context/CicsContext.h"
#include "technology/zagent/handler/MessageHandler.h"
#include "technology/zagent/protocol/osr/communication/MessageKinds.h"
#include "util/ArrayList.h"

namespace agent {
class Attachment;
class LinkId;
class SQLNodeAttachment;
}  // namespace agent
namespace zagent::model {
class AddressSpace;
class AbstractSubAgentAddressSpace;
}  // namespace zagent::model
namespace zagent::protocol::osr::communication {
class CpuTimeMessage;
class PathIdMessage;
class StaticSqlNodeOSRAttachment;
struct TagData;
}  // namespace zagent::protocol::osr::communication
namespace util {
class Properties;
}

namespace zagent::handler {

class HandlerAgent;

class Message43Handler : public MessageHandler {
public:
    // A bit of the register-transformation API type mask: its API type name and technology name.
    struct APIMappingEntry {
        const char* apiTypeName;
        const char* technologyName;
    };
    // The frame pushed on a context at every enter and popped at its exit.
    using MethodFrame = context::CicsContext::MethodEntry;
    using Message = protocol::osr::communication::MessageHeader;

    static constexpr int32_t LAST_NODE_NAME_SIZE = 8;
    static constexpr uint16_t AGENT_CCSID = 367;
    // Why a link or a linked path whose text tag does not parse is dropped.
    static constexpr const char* MALFORMED_TAG = "The standard tag is malformed.";

    // agent is not owned; it may be null for a factory that only reads.
    explicit Message43Handler(HandlerAgent* agent);

    Message43Handler(const Message43Handler&) = delete;
    Message43Handler& operator=(const Message43Handler&) = delete;

    // The virtual operations.

    // Ends the context when it has no open frames, then deletes the frame (may be null).
    virtual void releaseMethodFrame(model::AddressSpace* space, context::CicsContext* context, MethodFrame* frame);
    virtual void fillSubAgentProperties(util::Properties& properties, model::AddressSpace* space,
                                        const protocol::osr::communication::InitMessage& message);
    // Hands the context the statement text and the two integers of a static SQL attachment as
    // three captured arguments (or the open DB2 aggregate); pooled may be null while DB2 calls roll up.
    virtual void addStaticSqlArguments(context::CicsContext* context,
                                       const protocol::osr::communication::StaticSqlNodeOSRAttachment& message,
                                       agent::SQLNodeAttachment* pooled, uint16_t ccsid);
    // Appends 17, 6, 6; answers 3.
    virtual int32_t addStaticSqlArgumentTypes(util::ArrayList<agent::CaptureType>& types);
    virtual bool getMethodName(model::AddressSpace* space, uint32_t methodId, std::string& out);
    ~Message43Handler() override;
    // Registers the version's built-in transformations for space; false when that ends its init.
    virtual bool registerBuiltInTransformations(model::AddressSpace* space);
    // handle<Kind>Message for every kind of MessageKinds.def with a handler (MessageHandler's).
#define Z_MESSAGE_KIND(Kind, Id, Class, Name, NeedsSpace, Made, Args, Result, Road) \
    Z_IF_HANDLED_##Road(Z_HANDLER_RESULT_##Result handle##Kind##Message(Z_HANDLER_PARAMS_##Args(Class)) override;)
#include "technology/zagent/protocol/osr/communication/MessageKinds.def"

    // Plain members, shared with the later versions.

    // True (and logged) when the init of a sub-agent comes while the agent is not active.
    bool checkInstrumentorInactive(const protocol::osr::communication::InitMessage& message, const std::string& hostName);
    // Logs the failure of the operation that handled message with its kind's text, folded: repeats
    // within the throttler's window are counted and the next line says how many there were.
    void reportFailure(model::AddressSpace* space, context::CicsContext* context, Message* message,
                       const std::exception& error) override;
    // The same folded line for a message the handler drops for reason, without an exception.
    void reportDropped(model::AddressSpace* space, context::CicsContext* context, Message* message, const char* reason);
    // The message's tag bytes; null (logged) when it has none.
    const std::string* getTag(model::AddressSpace* space, protocol::osr::communication::PathIdMessage* message,
                              context::CicsContext* context);
    // The link id of a start-linked-path or insert-link message for the chainlet filter, owning its
    // bytes; an empty link id (no bytes) when the tag is missing or does not parse. Never throws.
    std::unique_ptr<agent::LinkId> buildLinkId(model::AddressSpace* space, protocol::osr::communication::PathIdMessage* message,
                                               context::CicsContext* context,
                                               const protocol::osr::communication::TagData* tagData) override;
    void startLinkedPath(agent::Chainlet* chainlet, model::AddressSpace* space, context::CicsContext* context,
                         protocol::osr::communication::StartLinkedPathMessage* message);
    bool registerArgumentTypes(const std::vector<agent::CapturedArgument>* arguments, int32_t methodId,
                               std::vector<agent::CaptureType>& captureTypes, model::AddressSpace* space,
                               Message* message, context::CicsContext* context);
    // A captured value as text: by type code (bit 0x80 cleared).
    static std::string formatCapturedValue(const agent::CapturedArgument& argument);
    // The message id in ASCII; level becomes 2 for "ZQVC010I" and "ZQVL001I", 3 for "OSR951I".
    static std::string messageId(const std::string& ebcdicId, int32_t& level);

    // A message's client tick count (top bit cleared); 0 becomes 1.
    static int64_t clientTicks(uint64_t timeStamp);
    // A CPU time in STCK units (4096 per microsecond) as nanoseconds without overflow; 0 becomes 1.
    static int64_t cpuNanos(uint64_t stck);

    const util::ArrayList<APIMappingEntry>& getApiMappings() const { return apiMappings_; }
    bool isWarned(const std::string& key);
    // Holds the statement texts of static SQL attachments: equal texts share one copy.
    const std::string* internStatement(const std::string& text);

protected:
    HandlerAgent* getAgent() const { return agent_; }
    void log(int32_t level, const char* format, ...) __attribute__((__format__(__printf__, 3, 4)));
    bool isDebugChainlet() const;
    bool isDebugTagging() const;
    // The exit of a method, normal or by an exception.
    void exitMethod(model::AddressSpace* space, context::CicsContext* context,
                    protocol::osr::communication::CpuTimeMessage* message);
    // Rule 1: true (logged) when space is the data collector.
    bool isDataCollectorGuarded(model::AddressSpace* space, Message* message, context::CicsContext* context);
    // Rule 2: true (logged) when context is null.
    bool isContextMissing(model::AddressSpace* space, Message* message, const char* kind);
    std::string messageContext(model::AddressSpace* space, Message* message, context::CicsContext* context);
    // The chainlet of context, made from the message's path key when it has none; null when none.
    agent::Chainlet* takeChainlet(model::AddressSpace* space, context::CicsContext* context, Message* message);
    // The throttler's window in minutes for the line of key; -1 while the line is suppressed.
    int64_t throttledMinutes(const char* key);
    // The severe line of key, folded by the throttler: a repeat inside its window is counted, and
    // the next line written says how many were folded.
    void logFolded(const util::String& key, const char* text);

private:
    std::mutex warnedMutex_;
    std::unordered_set<std::string> warnedSubAgents_;
    util::ArrayList<APIMappingEntry> apiMappings_;
    char lastNodeName_[LAST_NODE_NAME_SIZE];
    HandlerAgent* agent_;
    std::mutex statementMutex_;
    std::unordered_set<std::string> statementCache_;
};

}  // namespace zagent::handler
