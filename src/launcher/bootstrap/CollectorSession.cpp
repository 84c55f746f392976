// The bootstrap's collector session: the connect loop over the configured collectors, the
// bootstrap handshake with the runtime's properties, the decision exchange, and the library the
// collector names, found in the storage or downloaded under the interprocess lock.
//
// Wire, after the connection (integers big-endian; strings to the collector tagged, strings from
// it with a 16-bit length; blocks with length and parity):
//   bootstrap: int32 32, four int32 version       collector: four int32 version
//   bootstrap: the character-set name (tag 367)   collector: int16 character-set number
//   bootstrap: agent name, host, int32 pid [, int32 count, key/value strings]
//                                                 collector: int32 200 or a refusal
//   bootstrap: os, architecture, bits, technology bytes, addInfo
//                                                 collector: int32 200 [, hand-over byte ...],
//                                                 four int32 version [, file name], hash block
//   bootstrap: int32 200 (done) or 210            collector (210): the library block
#include <apr_network_io.h>
#include <apr_time.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "agent/Client.h"
#include "agent/CollectorList.h"
#include "agent/Configuration.h"
#include "agent/StartupInfo.h"
#include "launcher/bootstrap/Bootstrap.h"
#include "platform/Thread.h"
#include "util/Apr.h"
#include "util/AutoLock.h"
#include "util/Bin.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/PlatformInfo.h"
#include "util/ProcessLock.h"
#include "util/Properties.h"
#include "util/SSLSocket.h"
#include "util/SocketConnection.h"
#include "util/UrlAvailability.h"

namespace launcher::bootstrap {

namespace {

constexpr int64_t REFUSED_PAUSE = 5000000;  // µs after a pass that ended with a refusal
constexpr int64_t RETRY_PAUSE = 500000;     // µs after any other failed pass
// Ten tries with a pause of 500000 µs come to the five seconds that LOCK_SECONDS reports in the
// warning, so the three values change together.
constexpr int32_t LOCK_TRIES = 10;
constexpr int64_t LOCK_PAUSE = 500000;
constexpr int64_t LOCK_SECONDS = 5;
constexpr int64_t PROBE_LIMIT = 2000000;  // µs for the endpoint probe
constexpr int32_t MAX_FILE_NAME = 255;

// The bound is inclusive: a collector of exactly the given build already takes part in the newer
// exchange.
bool isAtLeast(const util::Version& version, int32_t major, int32_t minor, int32_t revision, int32_t build) {
    return version.compareTo(util::Version::fromParts(major, minor, revision, build)) >= 0;
}

// Decides only the length of the pause between two passes of connectToCollector().
bool isRefused(apr_status_t status) { return status == 107 || APR_STATUS_IS_ECONNREFUSED(status); }

util::String hexText(const util::Bin& bin) {
    static const char digits[] = "0123456789abcdef";
    util::String text;
    for (uint32_t i = 0; i < bin.getLength(); ++i) {
        // The unsigned cast keeps both table indexes within 0 to 15, also for bytes of 0x80 and
        // above: 0xA7 gives "a", then "7".
        const uint8_t byte = static_cast<uint8_t>(bin.getData()[i]);
        text.append(digits[byte >> 4]);
        text.append(digits[byte & 15]);
    }
    return text;
}

util::String hostName() {
    char name[APRMAXHOSTLEN + 1];
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "Bootstrap_host");
    // A failed or empty lookup still yields a text, so the handshake has a host string to send in
    // its fixed place.
    if (apr_gethostname(name, sizeof(name), pool.getPool()) != APR_SUCCESS || name[0] == 0) return "unknown";
    return name;
}

}  // namespace

// Made on first use and kept in tlsContext_, so that repeated connects over TLS share one context.
// An empty CA file setting is passed on as null. While creation yields null, the next call tries
// again.
SSL_CTX* Bootstrap::getTlsContext() {
    if (tlsContext_ == nullptr) {
        const util::String& caFile = configuration_->getSslCaFile();
        tlsContext_ = util::SSLSocket::createContext(caFile.isEmpty() ? nullptr : caFile.c_str(), log_.get());
    }
    return tlsContext_;
}

void Bootstrap::releaseSessionState() {
    runtimeProperties_.reset();
    agentHash_.reset();
    if (tlsContext_ != nullptr) util::releaseSslContext(tlsContext_);
    // Cleared after the release, so that a second call does not release the context twice and
    // getTlsContext() makes a new one for a later session.
    tlsContext_ = nullptr;
}

// May be called repeatedly. Once the pointer is gone, sendResponseOk() does nothing and
// downloadAgent() answers STATUS_CHANNEL_DOWN.
void Bootstrap::closeCollectorConnection() {
    if (collectorConnection_ == nullptr) return;
    collectorConnection_->close();
    collectorConnection_.reset();
}

// Tells the collector that no library block is wanted. Without a live connection it does nothing,
// so callers need not know whether one was made. A ConnectionError from the writes is not caught
// here; on the road of a requested version provideRequestedAgentBinary() catches it.
void Bootstrap::sendResponseOk() {
    if (collectorConnection_ == nullptr || !collectorConnection_->isConnected()) return;
    collectorConnection_->writeInt(RESPONSE_OK);
    collectorConnection_->flush();
}

// Goes round the configured collectors until one accepts or the budget, in microseconds, is used
// up. Returns APR_SUCCESS with the connection open, otherwise the error of the last attempt. A
// failed connection object stays in place until closeCollectorConnection().
apr_status_t Bootstrap::connectToCollector(int64_t budget) {
    agent::Configuration& configuration = *configuration_;
    if (collectorConnection_ == nullptr) {
        agent::EndPoint collector = configuration.getCollector();
        collectorConnection_.reset(new util::SocketConnection(
            log_.get(), collector.host.c_str(), static_cast<uint16_t>(collector.port), configuration.getSocketTimeout(),
            configuration.getConnectTimeout(), configuration.getBufferSize()));
    } else {
        // An existing object is reused, and keeps the time-outs and buffer size it was built with;
        // host and port are set anew before each connect.
        collectorConnection_->close();
    }
    // TLS wins when both TLS and HTTP are configured.
    const int transport = configuration.isUseSsl()    ? util::SocketConnection::TRANSPORT_TLS
                          : configuration.isUseHttp() ? util::SocketConnection::TRANSPORT_HTTP_TUNNEL
                                                      : util::SocketConnection::TRANSPORT_PLAIN;
    const apr_time_t deadline = apr_time_now() + budget;
    // Every connect, read and write of the session (handshake, decision, download) ends by the
    // budget's end, or earlier by the socket time-outs. A budget of 0 still makes its pass of
    // connects; what follows has nothing left.
    collectorConnection_->setCallDeadline(budget > 0 ? deadline : 0);
    log(util::Log::INFO, "Trying to connect to Collector for up to %" PRId64 " seconds", budget / 1000000);
    apr_status_t status = STATUS_CHANNEL_DOWN;
    bool connected = false;
    uint64_t collectors = configuration.getCollectorList().getEndPointCount();
    // With an empty collector list the address from getCollector() still gets one attempt per
    // pass.
    if (collectors == 0) collectors = 1;
    // A budget of 0 still makes one pass.
    for (apr_time_t now = deadline; !connected && now <= deadline;) {
        for (uint64_t i = 0; i < collectors && !connected; ++i) {
            // Asked again for each attempt, because nextEndPoint() may have changed the answer
            // after the last failure.
            agent::EndPoint collector = configuration.getCollector();
            collectorConnection_->setHost(collector.host.c_str());
            collectorConnection_->setPort(static_cast<uint16_t>(collector.port));
            try {
                SSL_CTX* context = transport == util::SocketConnection::TRANSPORT_TLS ? getTlsContext() : nullptr;
                collectorConnection_->connect(transport, context);
                connected = true;
            } catch (const util::ConnectionError& error) {
                log(util::Log::INFO, "Error connecting: %s", error.what());
                // An error without a code must not leave status at 0, which is APR_SUCCESS: the
                // caller would then take the failed connect for a connection.
                status = error.getCode() != 0 ? error.getCode() : STATUS_GENERAL;
                // Moving on to the next collector is best effort. If it throws, the loop goes on
                // with whatever getCollector() answers next.
                try {
                    if (configuration.getCollectorList().getEndPointCount() > 0) {
                        configuration.getCollectorList().nextEndPoint(true);
                    }
                } catch (const std::exception&) {
                }
            }
        }
        // Looked at after a full pass, when status holds the error of the last collector tried.
        // STATUS_STOP ends the attempts even with budget left.
        if (connected || status == STATUS_STOP) break;
        // The pause between passes never runs past the budget: wait=0 makes one pass and goes on.
        now = apr_time_now();
        if (now >= deadline) break;
        // With a budget of 7 s and passes refused at once, the first pause is 5 s and the second
        // only the remaining 2 s. For an error that is not a refusal the pause is half a second.
        apr_sleep(std::min<apr_time_t>(isRefused(status) ? REFUSED_PAUSE : RETRY_PAUSE, deadline - now));
        now = apr_time_now();
    }
    if (!connected) {
        log(util::Log::SEVERE, "Unable to connect to Server/Collector. Last error was: %s",
            util::getAprErrorText(status).c_str());
        // Names the last collector tried, since host and port are overwritten for each attempt.
        log(util::Log::WARNING, "Unable to register with Server/Collector %s:%i", collectorConnection_->getHost(),
            static_cast<int>(collectorConnection_->getPort()));
        return status;
    }
    // Matters for a budget of 0, whose connects ran with 0 in place of a deadline: from here the
    // instant already reached applies. The 1 keeps a deadline that is not positive from turning
    // into that 0.
    collectorConnection_->setCallDeadline(deadline > 0 ? deadline : 1);
    log(util::Log::INFO, "Connected to Collector %s:%i", collectorConnection_->getHost(),
        static_cast<int>(collectorConnection_->getPort()));
    return APR_SUCCESS;
}

// Builds a new set for each handshake, so no values of an earlier session are sent. handshake()
// calls it only for collectors that read properties, and sends what is put here without further
// selection; a property added here therefore goes to the collector and into the debug log.
void Bootstrap::collectRuntimeProperties() {
    runtimeProperties_.reset(new util::Properties(pool_, true));
    util::Properties& properties = *runtimeProperties_;
    char buffer[256];
    util::getProcessorCount(buffer, sizeof(buffer), false);
    properties.put("runtime.processors", buffer);
    util::getProcessorCount(buffer, sizeof(buffer), true);
    properties.put("runtime.logical.processors", buffer);
    util::getProcessorArchitecture(buffer, sizeof(buffer));
    properties.put("os.arch", buffer);
    util::getOsName(buffer, sizeof(buffer));
    properties.put("os.name", buffer);
    util::getTotalPhysicalMemory(buffer, sizeof(buffer));
    properties.put("runtime.maxmemory", buffer);
    util::getOsVersion(buffer, sizeof(buffer));
    properties.put("os.version", buffer);
    properties.put("agent.host", hostName());
    properties.put("os.edition", agent::getOsEditionText());
    properties.put("os.productid", agent::getOsProductIdText());
    properties.put("os.hypervfriendlyname", agent::getVirtualMachineNameText());
    // A fixed text: the C library is not determined here.
    properties.put("os.libc", "unknown");
    properties.put("host.cpu", util::getCpuDescription());
}

// Introduces this process to the collector and returns true once it has agreed. The order of the
// writes and reads is the protocol itself, and each flush must come before the read that waits for
// its answer, or both sides would wait. The connection is left open after a refusal;
// resolveAgentBinary() closes it.
bool Bootstrap::handshake() {
    util::SocketConnection& connection = *collectorConnection_;
    try {
        connection.writeInt(REQUEST_BOOTSTRAP);
        connection.writeInt(bootstrapVersion_.getMajor());
        connection.writeInt(bootstrapVersion_.getMinor());
        connection.writeInt(bootstrapVersion_.getRevision());
        connection.writeInt(bootstrapVersion_.getBuild());
        connection.flush();
        int32_t major = connection.readInt();
        int32_t minor = connection.readInt();
        int32_t revision = connection.readInt();
        int32_t build = connection.readInt();
        // Kept in a member because the later steps also depend on it: it decides which fields are
        // read and written from here on.
        collectorVersion_ = util::Version::fromParts(major, minor, revision, build);
        debugLog("Collector is version %s", collectorVersion_.toString().c_str());

        const char* charset = agent::Client::getCharsetName();
        if (charset == nullptr || charset[0] == 0) log(util::Log::WARNING, "Could not determine charset");
        connection.writeAsciiString(charset);
        connection.flush();
        // Must come before the writeString() calls below, so that they use the agreed character
        // set. The cast restores numbers above 32767, which a signed 16-bit read makes negative:
        // 65001 arrives as -535.
        connection.setCharset(static_cast<uint16_t>(connection.readShort()));

        util::String agentName = configuration_->getAgentName();
        agent::Configuration::sanitizeAgentName(agentName);
        connection.writeString(agentName.c_str());
        connection.writeString(hostName().c_str());
        connection.writeInt(platform::currentProcessId());

        // An older collector gets nothing at all here, not even a count of 0, because it would not
        // expect the extra integer.
        if (isAtLeast(collectorVersion_, 7, 1, 0, 1378)) {
            collectRuntimeProperties();
            // Held over both the count and the loop, so that the number announced matches the
            // pairs that follow.
            util::AutoLock<util::Mutex> guard(runtimeProperties_->getMutex());
            connection.writeInt(static_cast<int32_t>(runtimeProperties_->size()));
            for (util::Properties::Iterator it = runtimeProperties_->iterator(); it.hasNext();) {
                util::Properties::Entry* entry = it.next();
                debugLog("Sending property '%s'='%s'", entry->key.c_str(), entry->value.c_str());
                connection.writeString(entry->key.c_str());
                connection.writeString(entry->value.c_str());
            }
        }
        connection.flush();
        int32_t answer = connection.readInt();
        if (answer != RESPONSE_OK) {
            log(util::Log::SEVERE, "Collector declined service with %i", static_cast<int>(answer));
            return false;
        }
        log(util::Log::INFO, "Handshake with Collector (%s) successful", collectorVersion_.toString().c_str());
        return true;
    } catch (const util::ConnectionError& error) {
        log(util::Log::SEVERE, "Connection error: %s", error.what());
        collectorVersion_ = util::Version::fromParts(0, 0, 0, 0);
        return false;
    }
}

// Stores the name only if it passes every test; otherwise collectorFileName_ keeps its former
// value and the session goes on. The strlen() comparison finds an embedded zero: a name of length
// 8 with a zero at index 3 gives 3, and code using c_str() would see only that beginning.
void Bootstrap::takeCollectorFileName(const util::String& name) {
    // The name becomes part of a path in the storage: only a plain file name is taken.
    const bool plain = !name.isEmpty() && name.length() <= MAX_FILE_NAME && name.indexOf('/') < 0 &&
                       name.indexOf('\\') < 0 && !name.equals(".") && !name.equals("..") &&
                       std::strlen(name.c_str()) == static_cast<std::size_t>(name.length());
    if (!plain) {
        log(util::Log::WARNING, "Ignoring agent file name '%s' from the Collector: not a plain file name",
            name.c_str());
        return;
    }
    collectorFileName_ = name;
}

// Follows a first hand-over answer of true: takes the endpoint URLs, probes them, reports whether
// one can be reached and reads the final decision. Connection errors are left to
// evaluateCollectorAnswer(), which then drops the requested version.
void Bootstrap::exchangeEndpoints() {
    util::SocketConnection& connection = *collectorConnection_;
    endpointUrls_.clear();
    int16_t count = connection.readShort();
    // Checked before the loop relies on it. With a wrong count the position in the stream is lost,
    // so the connection is closed rather than read further.
    if (count < 0 || count > MAX_ENDPOINT_URLS) {
        connection.close();
        throw util::ConnectionError(util::Connection::PROTOCOL_ERROR, "invalid endpoint URL count %d",
                                    static_cast<int>(count));
    }
    util::ArrayList<util::String> received(16);
    for (int16_t i = 0; i < count; ++i) {
        util::String url;
        connection.readString(url);
        debugLog("Received endpoint URL: %s", url.c_str());
        received.add(url);
    }
    // Done before the probe, so it does not depend on the network checks. It gets the URLs as
    // received, while the probe uses the list that buildEndpointUrls() derives from them.
    persistEndpoints(received);
    endpointUrls_ = buildEndpointUrls(received);
    uint64_t reachable = 0;
    try {
        // Declared first in the block and so destroyed last: terminateCurl() runs after checker
        // and results are gone, and also when the probe throws.
        struct CurlUse {
            CurlUse() { util::initializeCurl(); }
            ~CurlUse() { util::terminateCurl(); }
        } curl;
        util::UrlChecker checker{util::String(), util::String(), debug_, log_.get()};
        util::Map<util::String, util::UrlAvailability::Status> results =
            util::checkUrlAvailability(checker, endpointUrls_, PROBE_LIMIT);
        for (uint64_t i = 0; i < endpointUrls_.size(); ++i) {
            const util::String& url = endpointUrls_.get(i);
            const util::UrlAvailability::Status* status = results.get(url);
            // A URL without a result counts as unavailable.
            const int32_t value = status != nullptr ? *status : util::UrlAvailability::UNAVAILABLE;
            debugLog("%s %s", url.c_str(), util::UrlAvailability::getName(value));
            if (value == util::UrlAvailability::OK) ++reachable;
        }
    } catch (const std::exception& e) {
        // A failed probe does not end the session; the collector is told what was counted up to
        // then, which is 0 if the check itself threw.
        log(util::Log::WARNING, "Exception checking endpoint URL availability: %s", e.what());
    }
    debugLog("Endpoint URLs reachable: %" PRIu64 "/%" PRIu64, reachable, static_cast<uint64_t>(endpointUrls_.size()));
    // A collector from 7.0.0.2167 up to 7.0.0.2216 sends the URLs but takes no report, so its
    // first answer stands. Writing the byte to it would put the two sides out of step.
    if (!isAtLeast(collectorVersion_, 7, 0, 0, 2217)) return;
    connection.writeByte(reachable > 0 ? 1 : 0);
    connection.flush();
    // Replaces the first answer and may turn it to false. calculateAgentPath() uses the value, so
    // it has to be final before the path is made.
    vantorilHandOver_ = connection.readBoolean();
    debugLog("Going to bootstrap to Vantoril: %s", vantorilHandOver_ ? "true" : "false");
    if (reachable > 0) return;
    if (!vantorilHandOver_) {
        log(util::Log::INFO,
            "No Vantoril endpoints reachable. Proceeding to boot a classic agent, as decided by the server/collector.");
    } else {
        log(util::Log::WARNING, "Server/Collector forcing us to Vantoril, although no endpoint URL is reachable");
    }
}

bool Bootstrap::evaluateCollectorAnswer(util::Version& requested) {
    util::SocketConnection& connection = *collectorConnection_;
    requested = util::Version::fromParts(0, 0, 0, 0);
    try {
        connection.writeByte(static_cast<uint8_t>(target_.os));
        connection.writeByte(static_cast<uint8_t>(target_.architecture));
        connection.writeByte(static_cast<uint8_t>(target_.bits));
        connection.writeByte(static_cast<uint8_t>(technologyType_ & 0xFF));
        connection.writeString(addInfo_.c_str());
        connection.flush();
        if (connection.readInt() != RESPONSE_OK) {
            log(util::Log::SEVERE, "Server/Collector is unable to send requested Agent");
            return false;
        }
        const bool namesFile = isAtLeast(collectorVersion_, 7, 0, 0, 2167);
        if (namesFile) {
            // Read only from collectors that send it; with an older one the member keeps the value
            // it had.
            vantorilHandOver_ = connection.readBoolean();
            debugLog("Wanting to bootstrap to Vantoril: %s", vantorilHandOver_ ? "true" : "false");
            if (vantorilHandOver_) exchangeEndpoints();
        }
        int32_t major = connection.readInt();
        int32_t minor = connection.readInt();
        int32_t revision = connection.readInt();
        int32_t build = connection.readInt();
        requested = util::Version::fromParts(major, minor, revision, build);
        const bool named = requested != util::Version::fromParts(0, 0, 0, 0);
        if (namesFile) {
            util::String fileName;
            // Read even when no version was named, because the hash block follows it in the
            // stream. The name is used only together with a version.
            connection.readString(fileName);
            debugLog("Received fileName: %s", fileName.c_str());
            if (named && !fileName.isEmpty()) takeCollectorFileName(fileName);
        }
        util::Bin* hash = nullptr;
        int32_t length = connection.readBin(&hash);
        // Takes ownership of the block and frees the hash of an earlier session.
        agentHash_.reset(hash);
        if (agentHash_ != nullptr && length > 0) {
            util::String text = hexText(*agentHash_);
            debugLog("Agent hash value received (size: %d, hash: %s)", static_cast<int>(length), text.c_str());
            // A hash of the wrong length is dropped without failing the request: the version stays
            // requested, and the storage checks get a null hash, as if none had been sent.
            if (length != AgentStorage::DIGEST_LENGTH) {
                log(util::Log::SEVERE, "Agent hash value is invalid (size: %d, hash: %s)", static_cast<int>(length),
                    text.c_str());
                agentHash_.reset();
            }
        } else {
            agentHash_.reset();
        }
        if (named) {
            if (agentHash_ != nullptr) {
                log(util::Log::INFO, "Collector requests to use agent version %s (hash: %s)",
                    requested.toString().c_str(), hexText(*agentHash_).c_str());
            } else {
                log(util::Log::INFO, "Collector requests to use agent version %s", requested.toString().c_str());
            }
        } else {
            log(util::Log::INFO, "Collector requests to use last used agent version");
        }
        return true;
    } catch (const util::ConnectionError& error) {
        log(util::Log::SEVERE, "Connection error: %s", error.what());
        requested = util::Version::fromParts(0, 0, 0, 0);
        return false;
    }
}

// Runs a whole session and leaves the library's path in path. The returned status covers only the
// connecting: after a declined handshake or a failed download it is still APR_SUCCESS while path
// may be empty, so callers have to look at both.
apr_status_t Bootstrap::resolveAgentBinary(int64_t budget, util::String& path) {
    path.clear();
    namedVersion_ = util::Version::fromParts(0, 0, 0, 0);
    apr_status_t status = connectToCollector(budget);
    util::Version requested = util::Version::fromParts(0, 0, 0, 0);
    if (status == APR_SUCCESS && handshake()) evaluateCollectorAnswer(requested);
    if (agentHash_ != nullptr) namedVersion_ = requested;
    try {
        if (requested != util::Version::fromParts(0, 0, 0, 0)) {
            log(util::Log::INFO, "Checking availability of requested agent binary %s with version %s",
                target_.toString().c_str(), requested.toString().c_str());
            // If this version cannot be provided, path stays empty; there is no falling back to
            // the last used one, which is sought only when no version was requested. That includes
            // the case where no collector could be reached.
            provideRequestedAgentBinary(path, requested);
        } else {
            log(util::Log::INFO, "Checking availability of binary of last used version of agent %s (%s)",
                configuration_->getAgentName().c_str(), target_.toString().c_str());
            useLastUsedAgentBinary(path);
        }
    } catch (const util::ConnectionError& error) {
        log(util::Log::SEVERE, "Connection error: %s", error.what());
    }
    // Reached after success and after connection errors alike, so the session's connection does
    // not outlive this call.
    closeCollectorConnection();
    return status;
}

util::String Bootstrap::calculateAgentPath(const util::Version& version) {
    util::String path = storage_->getVersionedLibraryPath(version, vantorilHandOver_, getLibraryFileName(), target_);
    // Recorded before the file is checked or downloaded, so the result alone does not prove that a
    // library is there.
    if (fetchOnly_) fetchOnlyResult_ = path;
    debugLog("Calculated agent path is %s", path.c_str());
    return path;
}

// Ends with path naming a library that passed the storage's check, or empty. A copy already in the
// storage is tried first, which answers the waiting collector with RESPONSE_OK and saves the
// download.
void Bootstrap::provideRequestedAgentBinary(util::String& path, const util::Version& version) {
    try {
        path = calculateAgentPath(version);
        if (storage_->checkAgentBinary(path, agentHash_.get()) == APR_SUCCESS) {
            sendResponseOk();
            return;
        }
        if (fetchAgentBinary(path) != APR_SUCCESS) path.clear();
    } catch (const util::ConnectionError& error) {
        log(util::Log::SEVERE, "Connection error: %s", error.what());
        path.clear();
    }
}

// Prepares the directory, then lets one process at a time download to this path. Failures come
// back as a status, except a ConnectionError from sendResponseOk(), which passes through to the
// caller.
apr_status_t Bootstrap::fetchAgentBinary(const util::String& path) {
    if (path.isEmpty()) return STATUS_NOT_FOUND;
    debugLog("Try to fetch agent binary: %s", path.c_str());
    apr_status_t status = storage_->createParentDirectories(path);
    if (status != APR_SUCCESS) {
        log(util::Log::SEVERE, "Error creating path[%s] for Agent library: %s", path.c_str(),
            util::getAprErrorText(status).c_str());
        return status;
    }
    util::ProcessLock lock = util::WinProcessMutex::create(path + ".lck");
    // The result is either a status or a system error number raised by SYSTEM_ERROR_OFFSET; the
    // branch below takes the offset off again, so offset + 13 is reported as system error 13. The
    // lock's name comes from path, so processes fetching other files do not wait here.
    status = static_cast<apr_status_t>(lock.acquire(LOCK_TRIES, LOCK_PAUSE, debug_ ? log_.get() : nullptr));
    if (status == APR_SUCCESS) {
        log(util::Log::INFO, "Interprocess lock acquired for %s", path.c_str());
        status = downloadAgent(path);
    } else {
        // Nothing is downloaded without the lock, so the collector is released first. The check
        // after it covers the case where the process holding the lock has stored the library in
        // the meantime, which then counts as success.
        sendResponseOk();
        if (storage_->checkAgentBinary(path, agentHash_.get()) == APR_SUCCESS) {
            status = APR_SUCCESS;
        } else if (status > util::ProcessLock::SYSTEM_ERROR_OFFSET) {
            // Among others a lock segment that another account left open to everyone.
            log(util::Log::WARNING, "Could not use interprocess lock %s: %s", lock.getName().c_str(),
                util::getSystemErrorText(status - util::ProcessLock::SYSTEM_ERROR_OFFSET).c_str());
        } else {
            log(util::Log::WARNING, "Could not acquire interprocess lock %s in %" PRId64 " seconds",
                lock.getName().c_str(), LOCK_SECONDS);
        }
    }
    if (status == APR_SUCCESS) {
        log(util::Log::INFO, "Fetching agent binary succeeded for %s", path.c_str());
    } else {
        log(util::Log::SEVERE, "Error fetching agent binary for %s: %s", path.c_str(),
            util::getAprErrorText(status).c_str());
    }
    return status;
}

apr_status_t Bootstrap::downloadAgent(const util::String& path) {
    // Checked again now that the lock is held: of two processes starting together, the second
    // waits while the first downloads, then finds the file here and needs no download of its own.
    if (storage_->checkAgentBinary(path, agentHash_.get()) == APR_SUCCESS) {
        sendResponseOk();
        return APR_SUCCESS;
    }
    if (collectorConnection_ == nullptr) return STATUS_CHANNEL_DOWN;
    log(util::Log::INFO, "Downloading agent for %s from Collector", target_.toString().c_str());
    util::Bin* block = nullptr;
    try {
        collectorConnection_->writeInt(REQUEST_DOWNLOAD);
        collectorConnection_->flush();
        int32_t length = collectorConnection_->readBin(&block);
        // Takes ownership as soon as the read returns, so the block is freed on each way out
        // below, including the early return for an empty one.
        std::unique_ptr<util::Bin> library(block);
        if (length <= 0 || library == nullptr) {
            log(util::Log::SEVERE, "Error storing Agent library: %s", "no library received");
            return STATUS_GENERAL;
        }
        // The library is stored under the hash received in this session, and its status decides
        // whether provideRequestedAgentBinary() keeps the path or clears it.
        apr_status_t status = storage_->storeAndCheck(path, agentHash_.get(), *library);
        if (status != APR_SUCCESS) {
            log(util::Log::SEVERE, "Error storing Agent library: %s", util::getAprErrorText(status).c_str());
        }
        return status;
    } catch (const util::ConnectionError& error) {
        log(util::Log::SEVERE, "Connection error: %s", error.what());
        return STATUS_BROKEN;
    }
}

}  // namespace launcher::bootstrap
