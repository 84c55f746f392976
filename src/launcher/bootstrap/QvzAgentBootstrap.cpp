/*
 * Obtains the agent library from a remote agent over one bootstrap channel. resolveAgentBinary
 * opens the channel, learns the remote version from the handshake and derives the local library
 * path from it; a stored copy that passes the storage's check ends the work, otherwise a fetch
 * follows. downloadAgent sends a fixed 81-byte request and reads back the digest and then the
 * library. Both work on collectorConnection_ and agentHash_, so downloadAgent needs the channel
 * open and past its handshake.
 */
#include "launcher/bootstrap/QvzAgentBootstrap.h"

#include <apr_network_io.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/Thread.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/base/ZHandshake.h"
#include "util/Apr.h"
#include "util/Bin.h"
#include "util/BuildInfo.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/SocketConnection.h"
#include "util/String.h"

namespace launcher::bootstrap {

namespace {

constexpr apr_status_t FAILED = 2;

// Writes the high byte first whatever the host's byte order, so 367 (0x016F) becomes 01 6F.
void put16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xFF));
}

void put32(std::string& out, uint32_t value) {
    put16(out, static_cast<uint16_t>(value >> 16));
    put16(out, static_cast<uint16_t>(value & 0xFFFF));
}

// A fixed-width text, padded with 0x40.
void putText(std::string& out, const char* text, std::size_t width) {
    // Exactly width bytes are appended: longer text is cut, shorter text filled. "BOOTSTRAP
    // TOLVAR" has 16 characters, so a width of 17 adds one 0x40 and the later fields keep their
    // offsets.
    std::size_t n = std::strlen(text);
    out.append(text, n < width ? n : width);
    if (n < width) out.append(width - n, '\x40');
}

void putEbcdic(std::string& out, const char* text) {
    for (; *text != '\0'; ++text)
        out.push_back(static_cast<char>(util::asciiToEbcdic(static_cast<unsigned char>(*text))));
}

}  // namespace

QvzAgentBootstrap::~QvzAgentBootstrap() {}

std::string QvzAgentBootstrap::buildRequest(const Platform& platform, int32_t technologyType) {
    std::string request;
    // The lengths are constants, so a field added or resized below must be matched in
    // REQUEST_LENGTH. The 76 counted bytes are 16 of header, 52 of the first message and 8 of the
    // second.
    put32(request, REQUEST_LENGTH - 5);  // block length: what follows the flag
    request.push_back(0);                // not compressed
    put32(request, REQUEST_LENGTH - 5);  // package length, header included
    put16(request, 1);
    put16(request, 0);
    request.append(8, '\0');
    // 52 spans this field through the zero pair before the second message; the 8 there likewise
    // spans its own two fields and the four single bytes.
    put16(request, 52);  // registration message
    put16(request, 2);
    putEbcdic(request, "06.02.00");
    request.push_back(4);  // subsystem type
    put16(request, 367);   // the texts that follow are ASCII
    putText(request, "BOOT", 4);
    putText(request, "BOOTSTRP", 8);
    putText(request, "BOOTSTRAP TOLVAR", 17);
    putText(request, "BOOT", 4);
    char release[16];
    // Modulo 10 holds each number to one digit, so the field stays two bytes wide: versions 12 and
    // 3 give "23".
    std::snprintf(release, sizeof(release), "%i%i", static_cast<int>(util::BuildInfo::getMajorVersion() % 10),
                  static_cast<int>(util::BuildInfo::getMinorVersion() % 10));
    putEbcdic(request, release);
    put16(request, 0);
    put16(request, 8);  // bootstrap request message
    put16(request, 75);
    request.push_back(static_cast<char>(platform.os));
    request.push_back(static_cast<char>(platform.architecture));
    request.push_back(static_cast<char>(platform.bits));
    request.push_back(static_cast<char>(technologyType));
    return request;
}

apr_status_t QvzAgentBootstrap::resolveAgentBinary(int64_t, util::String& path) {
    path.clear();
    // The cast yields null for a configuration of another type, which is refused below together
    // with one that names no remote agent.
    auto* configuration = dynamic_cast<zagent::base::ZConfiguration*>(configuration_);
    apr_status_t status = FAILED;
    try {
        if (configuration == nullptr || !configuration->hasRemoteAgent()) {
            log(util::Log::SEVERE, "The bootstrap channel creation failed.");
            return FAILED;
        }
        const agent::EndPoint& remote = configuration->getRemoteAgent();
        // Held in the member, not in a local, because downloadAgent writes and reads on this same
        // connection.
        collectorConnection_.reset(new util::SocketConnection(
            &getLog(), remote.host.c_str(), static_cast<uint16_t>(remote.port), configuration->getSocketTimeout(),
            configuration->getConnectTimeout(), configuration->getBufferSize()));
    } catch (const std::exception&) {
        log(util::Log::SEVERE, "The bootstrap channel creation failed.");
        return FAILED;
    }
    util::SocketConnection& connection = *collectorConnection_;
    try {
        try {
            connection.connect(util::SocketConnection::TRANSPORT_PLAIN, nullptr);
        } catch (const util::ConnectionError&) {
            log(util::Log::SEVERE, "The bootstrap channel connection to the TolvarAgent failed.");
            closeCollectorConnection();
            return FAILED;
        }
        // Zero switches non-blocking mode off and, on the next line, leaves small writes free to
        // be coalesced.
        connection.setSocketOption(APR_SO_NONBLOCK, 0);
        connection.setSocketOption(APR_TCP_NODELAY, 0);
        connection.setSocketOption(APR_SO_SNDBUF, CHANNEL_BUFFER);
        connection.setSocketOption(APR_SO_RCVBUF, CHANNEL_BUFFER);
        // From the handshake on, waits are set to twice the connect timeout, so 5000 becomes
        // 10000.
        connection.setSoTimeout(2 * configuration->getConnectTimeout());

        zagent::base::ZHandshake handshake(zagent::base::ZHandshake::CHANNEL_BOOTSTRAP);
        handshake.setHostName(configuration->getCollector().host);
        handshake.setProcessId(platform::currentProcessId());
        if (!handshake.clientHandshake(&connection, &getLog(), nullptr)) {
            log(util::Log::SEVERE, "The bootstrap channel handshake to the TolvarAgent failed.");
        } else if (!handshake.isAccepted()) {
            log(util::Log::SEVERE, "The bootstrap channel handshake connection to the TolvarAgent failed.");
        } else {
            const util::Version& version = handshake.getRemoteVersion();
            log(util::Log::INFO, "The bootstrap channel connected successfully, requesting version: %s ",
                version.toString().c_str());
            // The version announced by the remote side picks the path, not this client's own build
            // version.
            path = storage_->getVersionedLibraryPath(version, vantorilHandOver_, getLibraryFileName());
            if (path.isEmpty()) {
                log(util::Log::SEVERE, "The bootstrap channel failed to locate an agentPath.");
            } else if (storage_->checkAgentBinary(path, agentHash_.get()) == APR_SUCCESS) {
                log(util::Log::INFO, "Agent already available locally");
                status = APR_SUCCESS;
            } else {
                status = fetchAgentBinary(path);
                // An empty path keeps the caller from loading a library that was not obtained.
                if (status != APR_SUCCESS) path.clear();
            }
        }
    } catch (const util::ConnectionError& error) {
        log(util::Log::SEVERE, "Connection error[%s] while trying to bootstrap the Pellin.", error.what());
        path.clear();
        status = FAILED;
    }
    closeCollectorConnection();
    return status;
}

apr_status_t QvzAgentBootstrap::downloadAgent(const util::String& path) {
    // The file may have become valid since resolveAgentBinary looked; in that case nothing is
    // sent.
    if (storage_->checkAgentBinary(path, agentHash_.get()) == APR_SUCCESS) {
        log(util::Log::INFO, "Agent already available locally");
        return APR_SUCCESS;
    }
    log(util::Log::INFO, "Requesting Agent library from TolvarAgent");
    const std::string request = buildRequest(target_, getTechnologyType());
    collectorConnection_->write(request.data(), static_cast<uint32_t>(request.size()));
    collectorConnection_->flush();
    util::Bin* hash = nullptr;
    // The digest comes before the library, so the two reads cannot be swapped. Each block is owned
    // here and goes into a holder right after its read.
    collectorConnection_->readBin(&hash);
    agentHash_.reset(hash);
    util::Bin* block = nullptr;
    collectorConnection_->readBin(&block);
    std::unique_ptr<util::Bin> library(block);
    // Without a library block nothing is stored and the result is STATUS_GENERAL. Otherwise the
    // digest just received, not an earlier one, is handed to the storage for its check.
    apr_status_t status =
        library != nullptr ? storage_->storeAndCheck(path, agentHash_.get(), *library) : STATUS_GENERAL;
    if (status != APR_SUCCESS) {
        log(util::Log::SEVERE, "Error storing Agent library: %s", util::getAprErrorText(status).c_str());
    }
    return status;
}

}  // namespace launcher::bootstrap
