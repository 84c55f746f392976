// The messages of one traced mainframe transaction (path start and end, method enter and exit,
// captured values, links to other paths, log records, exceptions) and the two registrations of
// transformations and connection pools. Texts keep their received (EBCDIC) bytes.
#pragma once

#include <cstdint>
#include <string>

#include "technology/zagent/protocol/osr/communication/CaptureType.h"
#include "technology/zagent/protocol/osr/communication/MessageHeader.h"

namespace zagent::protocol::osr::communication {

// Only a reference to this type is needed here, for a constructor parameter, so the forward
// declaration spares users of this header the attachment's own header.
class ConnectionPoolNodeOSRAttachment;

// Derived messages add their fields by overriding readFields rather than read, which keeps the
// time stamp in front of them.
class TimeStampMessage : public PathIdMessage {
public:
    void reset() override;
    // The time stamp, then readFields.
    void read(Buffer& buffer) override;
    // "... timeStamp=<16 hexadecimal digits> ".
    std::string toString() const override;
    uint64_t getTimeStamp() const { return timeStamp_; }

protected:
    // Empty by default, so a message with nothing after the time stamp needs no override.
    virtual void readFields(Buffer& /*buffer*/) {}

private:
    uint64_t timeStamp_ = 0;
};

// Takes its value through the readFields step. A further override replaces this one, so a derived
// class that adds fields has to call CpuTimeMessage::readFields if the CPU time is still to be
// read.
class CpuTimeMessage : public TimeStampMessage {
public:
    void reset() override;
    std::string toString() const override;
    uint64_t getCpuTime() const { return cpuTime_; }

protected:
    void readFields(Buffer& buffer) override;

private:
    uint64_t cpuTime_ = 0;
};

class EnterMessage : public MessageOfKind<CpuTimeMessage, EventId::Enter> {
public:
    // The kinds of an identification that starts with a zero byte.
    static constexpr uint32_t KIND_TRANSFORMATION = 0;
    static constexpr uint32_t KIND_TRANSACTION_PROGRAM = 1;
    static constexpr uint32_t KIND_DATABASE = 2;

    void reset() override;
    std::string toString() const override;
    uint32_t getHopCount() const { return hopCount_; }
    // True when the identification names a transformation id (kind 0).
    bool isTransformation() const { return transformation_; }
    // Returns the same field as getValue, so the number is a transformation id only while
    // isTransformation is true. Test that first.
    uint32_t getTransformationId() const { return value_; }
    // The kind word, or the number an unknown kind carries.
    uint32_t getKind() const { return kind_; }
    uint32_t getValue() const { return value_; }
    const std::string& getProgramName() const { return programName_; }
    bool isDb() const { return db_; }
    bool isTp() const { return tp_; }

protected:
    void readFields(Buffer& buffer) override;

private:
    uint32_t hopCount_ = 0;
    bool transformation_ = false;
    uint32_t kind_ = 0;
    uint32_t value_ = 0;
    std::string programName_;
    bool db_ = false;
    bool tp_ = false;
};

// Adds no member to CpuTimeMessage; the event id in the template argument is what sets it apart
// from ExitExceptionMessage.
class ExitMessage : public MessageOfKind<CpuTimeMessage, EventId::Exit> {};

class ExitExceptionMessage : public MessageOfKind<CpuTimeMessage, EventId::ExitException> {};

class CaptureMessage : public MessageOfKind<PathIdMessage, EventId::Capture> {
public:
    void reset() override;
    // The whole body is left to CaptureType. No time stamp is read first, since the base is
    // PathIdMessage and not TimeStampMessage.
    void read(Buffer& buffer) override { capture_.read(buffer); }
    std::string toString() const override;
    const CaptureType& getCapture() const { return capture_; }

private:
    CaptureType capture_;
};

class StartPathMessage : public MessageOfKind<TimeStampMessage, EventId::StartPath> {
public:
    void reset() override;
    std::string toString() const override;
    uint32_t getThread() const { return thread_; }
    uint32_t getPathNumber() const { return pathNumber_; }
    uint8_t getSensorId() const { return sensorId_; }
    const std::string& getThreadName() const { return threadName_; }
    uint16_t getCcsid() const { return ccsid_; }
    const std::string& getPathName() const { return pathName_; }

protected:
    void readFields(Buffer& buffer) override;

private:
    uint32_t thread_ = 0;
    uint32_t pathNumber_ = 0;
    uint8_t sensorId_ = 0;
    std::string threadName_;
    uint16_t ccsid_ = 0;
    std::string pathName_;
};

// Built on PathIdMessage directly, so unlike StartPathMessage it does not pass through the time
// stamp reading of TimeStampMessage.
class EndPathMessage : public MessageOfKind<PathIdMessage, EventId::EndPath> {};

// The form of protocol 04.03: with the string-tag flag the tag bytes get a zero byte appended.
class StartLinkedPathMessage : public MessageOfKind<TimeStampMessage, EventId::StartLinkedPath> {
public:
    void reset() override;
    std::string toString() const override;
    // Points at a member, so the result is not null here and is valid only as long as the message.
    // A later reset or read may change the text behind it.
    const std::string* getTagData() const override { return &tagBytes_; }
    // This form has no CCSID, and 0 stands for its absence. StartLinkedPath51Message returns the
    // received one, so callers can ask either form without a cast.
    virtual uint16_t getCcsid() const { return 0; }
    // Returns 0 for this form, as getCcsid does; the later form overrides it.
    virtual uint32_t getStartLinkedPathId() const { return 0; }

    uint32_t getThread() const { return thread_; }
    const TagData& getTag() const { return tag_; }
    const std::string& getThreadName() const { return threadName_; }
    const std::string& getPathName() const { return pathName_; }

protected:
    // Adds a second hook below readFields. The later protocol form replaces the link layout
    // through readLinkFields, while the time stamp is still read once, in TimeStampMessage::read.
    void readFields(Buffer& buffer) override { readLinkFields(buffer); }
    // The fields after the time stamp.
    virtual void readLinkFields(Buffer& buffer);
    std::string linkText() const;

    // These fields are protected and not private, so that StartLinkedPath51Message::readLinkFields
    // can fill them directly.
    uint32_t thread_ = 0;
    TagData tag_;
    std::string threadName_;
    std::string pathName_;
    // Owned storage behind getTagData, kept apart from the tag_ structure.
    std::string tagBytes_;
};

// The form of protocol 05.01 and later: a start-linked-path id and a CCSID; with the string-tag
// flag the tag bytes are also converted to ASCII.
class StartLinkedPath51Message : public StartLinkedPathMessage {
public:
    void reset() override;
    std::string toString() const override;
    uint16_t getCcsid() const override { return ccsid_; }
    uint32_t getStartLinkedPathId() const override { return startLinkedPathId_; }

protected:
    // Reached through the inherited readFields, so the time stamp has already been taken from the
    // buffer when this runs.
    void readLinkFields(Buffer& buffer) override;

private:
    uint32_t startLinkedPathId_ = 0;
    uint16_t ccsid_ = 0;
};

// Carries a tag and its bytes as StartLinkedPathMessage does, but is not derived from it: there
// are no thread or name fields, and code that handles both must go through getTagData.
class InsertLinkMessage : public MessageOfKind<TimeStampMessage, EventId::InsertLink> {
public:
    void reset() override;
    std::string toString() const override;
    const std::string* getTagData() const override { return &tagBytes_; }
    const TagData& getTag() const { return tag_; }

protected:
    void readFields(Buffer& buffer) override;

private:
    TagData tag_;
    std::string tagBytes_;
};

// Has no event id of its own. ExceptionMessage supplies one through MessageOfKind and adds no
// fields.
class TranIdMessage : public TimeStampMessage {
public:
    void reset() override;
    std::string toString() const override;
    uint32_t getValue() const { return value_; }
    const std::string& getText() const { return text_; }

protected:
    void readFields(Buffer& buffer) override;

private:
    uint32_t value_ = 0;
    std::string text_;
};

class ExceptionMessage : public MessageOfKind<TranIdMessage, EventId::Exception> {};

class InternalLogMessage : public MessageOfKind<TimeStampMessage, EventId::InternalLog> {
public:
    static constexpr const char* INVALID_LEVEL_TEXT = "Message was sent with an invalid log level. Setting to SEVERE.";

    // LogMessage builds on this class and overrides neither this method nor needsCollector, so a
    // change to either answer reaches it too.
    bool isSubAgentMessage() const override { return false; }
    bool needsCollector() const override { return false; }
    void reset() override;
    std::string toString() const override;
    const std::string& getMessageId() const { return messageId_; }
    uint8_t getLogLevel() const { return logLevel_; }
    // The text in its received bytes; a corrected level appends INVALID_LEVEL_TEXT in EBCDIC.
    const std::string& getMessage() const { return message_; }

protected:
    void readFields(Buffer& buffer) override;

private:
    std::string messageId_;
    // Starts at 8, whereas the other numeric fields in this header start at 0; code that clears
    // the message by hand must not assume zero.
    uint8_t logLevel_ = 8;
    std::string message_;
};

// Extends InternalLogMessage, so code that takes that type also receives these messages; the event
// id tells the two apart.
class LogMessage : public MessageOfKind<InternalLogMessage, EventId::Log> {
public:
    void reset() override;
    std::string toString() const override;
    const std::string& getLoggerName() const { return loggerName_; }

protected:
    void readFields(Buffer& buffer) override;

private:
    std::string loggerName_;
};

// Built straight on MessageHeader, so it passes through neither PathIdMessage nor TimeStampMessage
// and reads its whole body in its own read.
class RegisterTransformationMessage : public MessageOfKind<MessageHeader, EventId::RegisterTransformation> {
public:
    void reset() override;
    void read(Buffer& buffer) override;
    std::string toString() const override;
    uint32_t getTransformationId() const { return transformationId_; }
    uint32_t getApiType() const { return apiType_; }
    const std::string& getClassName() const { return className_; }
    const std::string& getMethodName() const { return methodName_; }

private:
    uint32_t transformationId_ = 0;
    uint32_t apiType_ = 0;
    std::string className_;
    std::string methodName_;
};

// Of the messages in this header, this one alone declares serialize, so it can be built here and
// written as well as received.
class RegisterConnectionPoolMessage : public MessageOfKind<MessageHeader, EventId::RegisterConnectionPool> {
public:
    // The size is fixed although six of the fields are strings, so it does not follow the length
    // of the texts. A change to the layout in read or serialize has to be matched here.
    static constexpr int32_t WIRE_SIZE = 52;

    RegisterConnectionPoolMessage() = default;
    // From a connection-pool attachment: its id, user id (as user name) and thread count (as
    // maximum threads).
    explicit RegisterConnectionPoolMessage(const ConnectionPoolNodeOSRAttachment& attachment);

    int32_t getWireSize() const override { return WIRE_SIZE; }
    void reset() override;
    void read(Buffer& buffer) override;
    int32_t serialize(Buffer& buffer) override;
    std::string toString() const override;

    uint32_t getConnectionPoolId() const { return connectionPoolId_; }
    const std::string& getPoolName() const { return poolName_; }
    const std::string& getDbName() const { return dbName_; }
    const std::string& getUrl() const { return url_; }
    const std::string& getHost() const { return host_; }
    const std::string& getUserName() const { return userName_; }
    const std::string& getPath() const { return path_; }
    uint32_t getMaxThreads() const { return maxThreads_; }

private:
    uint32_t connectionPoolId_ = 0;
    std::string poolName_;
    std::string dbName_;
    std::string url_;
    std::string host_;
    std::string userName_;
    std::string path_;
    uint32_t maxThreads_ = 0;
};

}  // namespace zagent::protocol::osr::communication
