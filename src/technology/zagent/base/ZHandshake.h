// The opening of every channel between the mainframe remote agent and a process that connects to
// it: both programs' versions, the channel type, the client's host name, process id and clock,
// and between newer programs a block of platform properties. The remote agent's listeners run
// the server side, every client (mainframe-side agents, proxy, command sender, bootstrap) the
// client side.
//
// Wire (big-endian): a version is four int32 (major, minor, revision, build); a text is a 16-bit
// character-set number, an int32 length (-1: absent) and the bytes, at most 100 when read.
//
// Threads: one handshake object serves one connection on one thread. Neither side closes the
// connection; a false result tells the caller to close it.
#pragma once

#include <cstdint>

#include "util/String.h"
#include "util/Version.h"

namespace util {
class Connection;
class Log;
class TimeProvider;
}  // namespace util

namespace zagent::base {

class ZHandshake {
public:
    static constexpr int32_t CHANNEL_DATA = 1;
    static constexpr int32_t CHANNEL_CONTROL = 2;
    static constexpr int32_t CHANNEL_LOG = 3;
    static constexpr int32_t CHANNEL_BOOTSTRAP = 4;
    static constexpr int32_t CHANNEL_COMMAND = 5;
    // Longest text a reader accepts.
    static constexpr int32_t MAX_TEXT_LENGTH = 100;

    explicit ZHandshake(int32_t channelType = 0) : channelType_(channelType) {}
    virtual ~ZHandshake() {}

    // The program's own version into version and, with a connection, onto it.
    virtual void writeVersion(util::Version& version, util::Connection* connection);

    // The client side; the caller sets channel type, host name and, where it has them, process
    // id and tick frequency first. True when the exchange succeeded; then isAccepted tells
    // whether the server confirmed the channel type.
    bool clientHandshake(util::Connection* connection, util::Log* log, util::TimeProvider* timeProvider);
    // The server side; true when the client was accepted.
    bool serverHandshake(util::Connection* connection, util::Log* log, int64_t serverTickCount);

    // False only for a data channel of a peer older than 6.3.10.
    static bool isSupportedPeer(const util::Version& version, int32_t channelType);
    static bool isValidChannelType(int32_t type) { return type >= CHANNEL_DATA && type <= CHANNEL_COMMAND; }

    void readVersion(util::Connection& connection, util::Version& version);
    // Throws util::ConnectionError "invalid length while reading handshake." above
    // MAX_TEXT_LENGTH; a length of -1 (or 0) reads as empty. The bytes are kept as they came;
    // ccsid, when given, receives the character-set number the text names.
    void readString(util::Connection& connection, util::String& text, uint16_t* ccsid = nullptr);
    void writeProperties(util::Connection& connection);
    void readProperties(util::Connection& connection);

    void setChannelType(int32_t type) { channelType_ = type; }
    void setHostName(const util::String& host) { hostName_ = host; }
    void setProcessId(int32_t pid) { processId_ = pid; }
    void setTickCount(int64_t ticks) { tickCount_ = ticks; }
    void setTickFrequency(int64_t frequency) { tickFrequency_ = frequency; }

    int32_t getChannelType() const { return channelType_; }
    const util::String& getHostName() const { return hostName_; }
    int32_t getProcessId() const { return processId_; }
    int64_t getTickCount() const { return tickCount_; }
    int64_t getTickFrequency() const { return tickFrequency_; }
    int64_t getServerTickCount() const { return serverTickCount_; }
    const util::String& getOsName() const { return osName_; }
    const util::String& getArchitecture() const { return architecture_; }
    const util::String& getOsVersion() const { return osVersion_; }
    const util::String& getPlatformText() const { return platformText_; }
    const util::String& getBuildDescription() const { return buildDescription_; }
    // The character-set number each property text came with (0 until read).
    enum PropertyText { OS_NAME, ARCHITECTURE, OS_VERSION, BUILD_DESCRIPTION, PLATFORM_TEXT, PROPERTY_TEXTS };
    uint16_t getPropertyCcsid(PropertyText text) const { return propertyCcsids_[text]; }
    int16_t getProcessorCount() const { return processorCount_; }
    bool isAccepted() const { return accepted_; }
    const util::Version& getPeerVersion() const { return peerVersion_; }
    const util::Version& getRemoteVersion() const { return remoteVersion_; }

private:
    int32_t channelType_;
    util::String hostName_;
    int32_t processId_ = 0;
    util::Log* log_ = nullptr;
    int64_t tickCount_ = 0;
    int64_t tickFrequency_ = 0;
    int64_t serverTickCount_ = 0;
    util::String osName_;
    util::String architecture_;
    util::String osVersion_;
    util::String platformText_;
    util::String buildDescription_;
    uint16_t propertyCcsids_[PROPERTY_TEXTS] = {};
    int16_t processorCount_ = 0;
    bool accepted_ = false;
    util::Version peerVersion_ = util::Version::fromParts(0, 0, 0, 0);
    util::Version remoteVersion_ = util::Version::fromParts(0, 0, 0, 0);
};

// "<text>.<number>": the key of a listener's client by address and process id.
util::String makeClientKey(const util::String& text, int32_t number);
// "<first>.<second>".
util::String makeClientKey(const util::String& first, const util::String& second);

}  // namespace zagent::base
