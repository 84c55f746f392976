/*
 * Carries out the opening exchange on a new connection, from either end. The client sends its
 * version, channel type, host name, process id and clock values, the server answers with its own
 * version and the channel type, and a recent enough client then adds its properties and processor
 * count. No field carries a tag, so both ends must read and write in exactly the same order and
 * decide on the optional parts from the same versions. In both roles peerVersion_ is the client's
 * version, while remoteVersion_ is the server's as the client reads it. A connection error is
 * logged and ends the handshake with false.
 */
#include "technology/zagent/base/ZHandshake.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "platform/Thread.h"
#include "util/BuildInfo.h"
#include "util/Connection.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/PlatformInfo.h"
#include "util/TimeProvider.h"

namespace zagent::base {

namespace {

// Room for one property text with its terminator, so the formatted build description is cut at 255
// characters. Before raising it, compare MAX_TEXT_LENGTH, above which readString rejects a text.
constexpr std::size_t PROPERTY_BUFFER = 256;
constexpr const char* CONNECTION_EXCEPTION =
    "Invalid handshake received. Unknown connection exception(%s) occurred. Connection aborted.";

// At least major.minor (later revisions and builds included).
bool isAtLeast(const util::Version& version, int32_t major, int32_t minor) {
    // A higher major number decides alone: 7.0 is at least 6.1, while 6.0 is not.
    return version.getMajor() > major || (version.getMajor() == major && version.getMinor() >= minor);
}

// Both ends must ask this about the client's version. If they disagreed, the server would wait for
// a number that never comes or leave one unread in the stream.
bool sendsProcessorCount(const util::Version& version) {
    return version.compareTo(util::Version::fromParts(6, 2, 0, 1127)) >= 0;
}

void writeText(util::Connection& connection, const char* text) { connection.writeString(text); }

// Logs the refusal at severe level; false.
bool refuse(util::Log* log, const char* format, ...) __attribute__((__format__(__printf__, 2, 3)));
bool refuse(util::Log* log, const char* format, ...) {
    if (util::Log::isLoggable(log, util::Log::SEVERE)) {
        va_list args;
        va_start(args, format);
        log->vlog(util::Log::SEVERE, format, args);
        va_end(args);
    }
    return false;
}

}  // namespace

// Fills version from the build's own numbers and, given a connection, sends them in the order
// readVersion expects. With a null connection it only fills version.
void ZHandshake::writeVersion(util::Version& version, util::Connection* connection) {
    version = util::Version::fromParts(util::BuildInfo::getMajorVersion(), util::BuildInfo::getMinorVersion(),
                                       util::BuildInfo::getRevision(), util::BuildInfo::getBuildNumber());
    if (connection != nullptr) {
        connection->writeInt(version.getMajor());
        connection->writeInt(version.getMinor());
        connection->writeInt(version.getRevision());
        connection->writeInt(version.getBuild());
    }
    util::Log::logAt(log_, util::Log::FINE, "Wrote version[%s]", version.toString().c_str());
}

void ZHandshake::readVersion(util::Connection& connection, util::Version& version) {
    // Read into locals one by one because C++ does not fix the order in which arguments are
    // evaluated. Reads placed inside the fromParts call could swap the parts. It also leaves
    // version untouched when a read throws.
    int32_t major = connection.readInt();
    int32_t minor = connection.readInt();
    int32_t revision = connection.readInt();
    int32_t build = connection.readInt();
    version = util::Version::fromParts(major, minor, revision, build);
}

// Reads a 16-bit character set number, a length and then that many bytes. The bytes are stored as
// they came, with no conversion, so whoever interprets the text needs the number handed out
// through ccsid, which may be null.
void ZHandshake::readString(util::Connection& connection, util::String& text, uint16_t* ccsid) {
    const auto number = static_cast<uint16_t>(connection.readShort());
    if (ccsid != nullptr) *ccsid = number;
    int32_t length = connection.readInt();
    text.clear();
    // Both lengths mean an empty text with no bytes after them. The character set number has been
    // stored by then.
    if (length == -1 || length == 0) return;
    // Must come before the receive, as it keeps the length within the fixed stack buffer. The
    // exception ends the handshake, since the position in the stream is no longer known.
    if (length < 0 || length > MAX_TEXT_LENGTH) {
        throw util::ConnectionError("invalid length while reading handshake.", util::Connection::PROTOCOL_ERROR);
    }
    char buffer[MAX_TEXT_LENGTH];
    connection.receiveExact(buffer, static_cast<apr_size_t>(length), false);
    text = util::String(buffer, length);
}

// Sends five texts in the order readProperties takes them. One buffer serves the first four, so
// each must be written before the next is fetched.
void ZHandshake::writeProperties(util::Connection& connection) {
    char buffer[PROPERTY_BUFFER];
    util::getOsName(buffer, sizeof(buffer));
    writeText(connection, buffer);
    util::getProcessorArchitecture(buffer, sizeof(buffer));
    writeText(connection, buffer);
    util::getOsVersion(buffer, sizeof(buffer));
    writeText(connection, buffer);
    // Describes the system this program was built for, unlike the three texts before it, which
    // describe the one it runs on.
    std::snprintf(buffer, sizeof(buffer), "%s %s %d-bit", util::BuildInfo::getOsName(),
                  util::BuildInfo::getArchitecture(), static_cast<int>(util::BuildInfo::getBitness()));
    writeText(connection, buffer);
    // A fixed text that the reader stores in platformText_. Without it the reader would take the
    // processor count that follows for the start of a text.
    writeText(connection, "z/OS");
    util::Log::logAt(log_, util::Log::FINE, "Wrote the properties");
}

void ZHandshake::readProperties(util::Connection& connection) {
    readString(connection, osName_, &propertyCcsids_[OS_NAME]);
    readString(connection, architecture_, &propertyCcsids_[ARCHITECTURE]);
    readString(connection, osVersion_, &propertyCcsids_[OS_VERSION]);
    readString(connection, buildDescription_, &propertyCcsids_[BUILD_DESCRIPTION]);
    readString(connection, platformText_, &propertyCcsids_[PLATFORM_TEXT]);
    util::Log::logAt(log_, util::Log::FINE, "Read the properties");
}

// channelType_, hostName_ and tickFrequency_ are sent as they stand, so they must be set before
// the call. True means that the exchange was completed, not that the channel was granted:
// accepted_ tells that.
bool ZHandshake::clientHandshake(util::Connection* connection, util::Log* log, util::TimeProvider* timeProvider) {
    log_ = log;
    if (connection == nullptr) {
        util::Log::logAt(log, util::Log::SEVERE, "Client handshake failed due to an invalid connection.");
        return false;
    }
    try {
        // 0 means not set yet; an id given beforehand is kept.
        if (processId_ == 0) processId_ = platform::currentProcessId();
        writeVersion(peerVersion_, connection);
        connection->writeInt(channelType_);
        connection->writeString(hostName_.c_str());
        connection->writeInt(processId_);
        // Without a time provider the tick count already in the object is sent.
        if (timeProvider != nullptr) tickCount_ = timeProvider->getTicks();
        connection->writeLong(tickCount_);
        connection->writeLong(tickFrequency_);
        util::Log::logAt(log, util::Log::FINE, "Client handshake TickCount=%" PRId64, tickCount_);
        // The server answers only after reading all of this. Data left in a buffer here would have
        // both ends waiting for each other.
        connection->flush();

        util::Log::logAt(log, util::Log::FINE, "reading TolvarAgent version....");
        readVersion(*connection, remoteVersion_);
        const util::String remote = remoteVersion_.toString();
        util::Log::logAt(log, util::Log::FINE, "TolvarAgent version[%s]", remote.c_str());
        util::Log::logAt(log, util::Log::FINE, "reading channel type....");
        int32_t answered = connection->readInt();
        util::Log::logAt(log, util::Log::FINE, "...channel type=%i", static_cast<int>(answered));

        // Each end tests the other's version for the properties: the client looks at the server's
        // here, the server at the client's. A 6.0 server is sent none.
        if (isAtLeast(remoteVersion_, 6, 1)) {
            writeProperties(*connection);
            // peerVersion_ is this program's own version here, the one sent above, so the server
            // reaches the same answer from what it read.
            if (sendsProcessorCount(peerVersion_)) {
                uint32_t cores = 0;
                uint32_t logical = 0;
                util::getLogicalProcessorInformation(cores, logical);
                // Only the core count is sent, narrowed to 16 bits; the logical count is dropped.
                processorCount_ = static_cast<int16_t>(cores);
                connection->writeShort(processorCount_);
            }
            connection->flush();
        } else if (channelType_ == CHANNEL_DATA) {
            util::Log::logAt(log, util::Log::WARNING,
                             "The Tolvar Agent version[%s] is less than 06.01.00. Certain subagent properties will be "
                             "incorrect.",
                             remote.c_str());
        }

        // Servers from 5.6 up to 6.0 are accepted without properties, while 5.5 is refused.
        if (!isAtLeast(remoteVersion_, 5, 6)) {
            return refuse(log,
                          "Invalid handshake received. Version[%s] is not supported. Upgrade your Tolvar agent. "
                          "Connection aborted.",
                          remote.c_str());
        }
        if (!isValidChannelType(channelType_)) {
            return refuse(log,
                          "Invalid handshake received. Invalid type[%i[ of channel trying to connect. Connection "
                          "aborted.",
                          static_cast<int>(channelType_));
        }
        // The server repeats the requested type when it agrees. A different answer still returns
        // true below, with accepted_ false.
        accepted_ = answered == channelType_;
        util::Log::logAt(log, util::Log::FINE,
                         "TolvarAgent handshake rcvd %i, %s, %i, response, type[%i]=%i, TolvarAgent version[%s].",
                         static_cast<int>(channelType_), hostName_.c_str(), static_cast<int>(processId_),
                         static_cast<int>(channelType_), static_cast<int>(answered), remote.c_str());
        return true;
    } catch (const util::ConnectionError& error) {
        // Only connection errors become a false result; other exceptions reach the caller. Fields
        // filled before the failure keep their new values.
        return refuse(log, CONNECTION_EXCEPTION, error.what());
    }
}

// Mirrors clientHandshake step by step. serverTickCount is not sent, only stored next to the
// client's tick count.
bool ZHandshake::serverHandshake(util::Connection* connection, util::Log* log, int64_t serverTickCount) {
    log_ = log;
    if (connection == nullptr) return false;
    try {
        readVersion(*connection, peerVersion_);
        const util::String peer = peerVersion_.toString();
        util::Log::logAt(log, util::Log::FINE, "Read  version[%s]", peer.c_str());
        channelType_ = connection->readInt();
        // Needs both the version and the channel type, so it waits until the two are read. A
        // client refused here or by the next check has been sent nothing.
        if (!isSupportedPeer(peerVersion_, channelType_)) {
            return refuse(log,
                          "Invalid handshake received. Version[%s] is not supported. Upgrade your Pellin agent. "
                          "Connection aborted.",
                          peer.c_str());
        }
        if (!isValidChannelType(channelType_)) {
            return refuse(log,
                          "Invalid handshake received. Invalid type[%i] of channel trying to connect. Connection "
                          "aborted.",
                          static_cast<int>(channelType_));
        }
        readString(*connection, hostName_);
        util::Log::logAt(log, util::Log::FINE, "Server handshake, hostName=%s", hostName_.c_str());
        processId_ = connection->readInt();
        tickCount_ = connection->readLong();
        serverTickCount_ = serverTickCount;
        tickFrequency_ = connection->readLong();
        util::Log::logAt(log, util::Log::FINE, "Server handshake TickCount=%" PRId64, tickCount_);

        // A separate variable, because peerVersion_ must go on holding the client's version for
        // the tests below.
        util::Version own;
        writeVersion(own, connection);
        connection->writeInt(channelType_);
        // The client sends its properties only after reading this answer, so it has to go out
        // before the reads below.
        connection->flush();

        if (isAtLeast(peerVersion_, 6, 1)) {
            readProperties(*connection);
            // For a client older than this, processorCount_ keeps the value it had.
            if (sendsProcessorCount(peerVersion_)) processorCount_ = connection->readShort();
        } else {
            util::Log::logAt(log, util::Log::WARNING,
                             "The Pellin Agent version[%s] is less than 06.01.00. Certain subagent properties will be "
                             "incorrect.",
                             peer.c_str());
        }
        util::Log::logAt(log, util::Log::FINE, "server handshake recv %i, %s, %i, Pellin Agent version[%s].",
                         static_cast<int>(channelType_), hostName_.c_str(), static_cast<int>(processId_), peer.c_str());
        return true;
    } catch (const util::ConnectionError& error) {
        return refuse(log, CONNECTION_EXCEPTION, error.what());
    }
}

// Channels other than the data channel take any version. The data channel needs 6.3.10 or later:
// 6.3.9 and 5.9 fail, 6.4.0 and 7.0 pass, and the build number plays no part.
bool ZHandshake::isSupportedPeer(const util::Version& version, int32_t channelType) {
    if (channelType != CHANNEL_DATA) return true;
    // A major number other than 6 settles the answer, so the minor and revision tests below see
    // only 6.x and then only 6.3.x.
    if (version.getMajor() != 6) return version.getMajor() > 6;
    if (version.getMinor() != 3) return version.getMinor() > 3;
    return version.getRevision() >= 10;
}

// "SYS1" and 42 give "SYS1.42".
util::String makeClientKey(const util::String& text, int32_t number) {
    util::String key;
    key.format("%s.%i", text.c_str(), static_cast<int>(number));
    return key;
}

// Uses the same dot as the overload with a number, so "SYS1" and "42" as texts give the same key
// as "SYS1" and 42.
util::String makeClientKey(const util::String& first, const util::String& second) { return first + "." + second; }

}  // namespace zagent::base
