/*
 * Sends .NET modules to a collector over one shared socket and takes back a metadata delta, plus
 * class records when recovery is enabled. A send checks and opens the module file first, takes the
 * client lock, and then runs the whole request and answer dialogue under it, because the stream
 * has no framing that could separate two interleaved exchanges. Each read must consume just what
 * the collector wrote; where a length or count makes no sense, the connection is closed instead of
 * read further. Recovery records go into the agent's loaded class table under an id derived from
 * the module. Releasing a module is a shorter exchange under the same lock.
 */
#include "technology/dotnet/modules/DotNetInstrumentorClient.h"

#include <apr_file_info.h>
#include <apr_file_io.h>

#include <cerrno>
#include <cinttypes>
#include <exception>
#include <memory>
#include <new>

#include "technology/dotnet/modules/DotNetLoadedClasses.h"
#include "technology/dotnet/modules/TransformedMethodMap.h"
#include "technology/runtimes/dotnet/DotNetConfiguration.h"
#include "technology/shared/ClassInfo.h"
#include "technology/shared/LoadedClasses.h"
#include "technology/shared/RecoveryInformation.h"
#include "technology/shared/SharedAgent.h"
#include "util/AprFile.h"
#include "util/AprPool.h"
#include "util/ArrayList.h"
#include "util/Bin.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/MD5.h"
#include "util/MemberOfConstEntryLeaveHook.h"
#include "util/SocketConnection.h"
#include "util/String.h"
#include "util/TimeProvider.h"

namespace technology::dotnet::modules {

namespace {

using SocketHold = util::MemberOfConstEntryLeaveHook<agent::Client>;

constexpr const char* OUT_OF_MEMORY_TEXT = "Out of memory.";

}  // namespace

// The agent is handed to the base class and also kept here, since the recovery code and the clock
// lookup need it. It may be null: each later use tests sharedAgent_ first.
DotNetInstrumentorClient::DotNetInstrumentorClient(technology::shared::SharedAgent* agent,
                                                   DotNetConfiguration* configuration)
    : SharedInstrumentorClient(agent, configuration), sharedAgent_(agent) {}

DotNetInstrumentorClient::~DotNetInstrumentorClient() = default;

// Returns 0 on success. Other results come from several sources: an APR status for file trouble, a
// RESULT_ constant, or the code of a ConnectionError. Exceptions derived from std::exception are
// turned into such a code here, so callers test the return value. The delta is filled only after
// the collector has accepted the module.
int32_t DotNetInstrumentorClient::sendModule(uint64_t moduleId, const util::String& path, TransformedMethodMap* map,
                                             uint16_t major, uint16_t minor, uint16_t build, uint16_t revision,
                                             apr_pool_t* parentPool, util::Bin& delta) {
    util::Log* log = getLog();
    try {
        if (!isConnectedLocked()) {
            util::Log::logAt(log, util::Log::SEVERE,
                             "Module not transformed due to disconnected Instrumentation channel");
            return RESULT_NOT_CONNECTED;
        }
        // The subpool carries the APR allocations of this one call and goes away with it. The file
        // object is declared later than the pool, so it is destroyed first, while the pool it was
        // opened in still exists.
        util::AprPool pool(parentPool, "DotNetInstrumentorClient::sendModule_subpool");
        apr_finfo_t info;
        apr_status_t status = apr_stat(&info, path.c_str(), APR_FINFO_SIZE, pool);
        if (status != APR_SUCCESS) {
            // A dynamic assembly has no file, and its name no directory ('\\' there, '/' here).
            if (path.indexOf('\\') < 0 && path.indexOf('/') < 0) {
                util::Log::logAt(log, util::Log::INFO,
                                 "Unable to get module info for %s. This is expected behavior on dynamic assemblies.",
                                 path.c_str());
            } else {
                util::Log::logAt(log, util::Log::WARNING, "Unable to get module info for %s.", path.c_str());
            }
            // The raw APR status is returned for a dynamic assembly too; only the log level
            // differs. A name such as "Foo" gives INFO, while "C:\x\Foo.dll" gives WARNING.
            return status;
        }
        // The file goes up as one blob, which the collector's reader bounds as ours does.
        if (info.size < 0 || info.size > util::Connection::MAX_BLOB_LENGTH) {
            util::Log::logAt(log, util::Log::WARNING, "Module %s is too large to send (%" PRId64 " bytes, limit %d)",
                             path.c_str(), static_cast<int64_t>(info.size), util::Connection::MAX_BLOB_LENGTH);
            // The errno value is wrapped as an APR status so that it has the same form as the
            // other file errors returned from this method. An empty file passes the check above
            // and is sent with length 0.
            return APR_FROM_OS_ERROR(EFBIG);
        }
        const uint64_t size = static_cast<uint64_t>(info.size);
        util::Log::logAt(log, util::Log::FINE, "module size: %d", static_cast<int>(size));
        util::AprFile file;
        status = file.open(path.c_str(), APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pool);
        if (status != APR_SUCCESS) {
            util::Log::logAt(log, util::Log::WARNING, "unable to open module");
            return status;
        }
        util::Log::logAt(log, util::Log::FINE, "module opened: %s", path.c_str());

        // The lock is taken only once the file is open, so a missing or oversized module never
        // holds up other users of the socket. The hold sits outside the inner try, which means the
        // handlers below still own the lock when they close the connection.
        SocketHold hold(this, &Client::lock, &Client::unlock);
        try {
            const uint16_t version[4] = {major, minor, build, revision};
            return exchangeModule(moduleId, path, map, version, file, size, delta);
        } catch (const util::ConnectionError& error) {
            util::Log::logAt(log, util::Log::SEVERE, "sendModule() --- EXCEPTION: rv:%d, info:<%s>", error.getCode(),
                             error.what());
            setLastError(util::ConnectionError(error.getCode(), "Exception during sending module: info:<%s>",
                                               error.what()));
            return error.getCode();
        } catch (const std::bad_alloc&) {
            util::Log::logAt(log, util::Log::WARNING, "DotNetInstrumentorClient::sendModule(): Out of memory");
            // This constructor takes the text first and the code second, the reverse of the
            // formatting one used in the other handlers.
            setLastError(util::ConnectionError(OUT_OF_MEMORY_TEXT, RESULT_OUT_OF_MEMORY));
            // Memory may have run out halfway through an answer, with unread bytes left in the
            // stream. Closing keeps the next exchange from taking those bytes for its own status.
            getConnection()->close();
            return RESULT_OUT_OF_MEMORY;
        } catch (const std::exception& error) {
            // The runtime's failures inside the exchange (the table's map): the stream's place in
            // the answer is lost, so the connection goes.
            util::Log::logAt(log, util::Log::SEVERE, "sendModule() --- EXCEPTION: rv:%d, info:<%s>", RESULT_FAILED,
                             error.what());
            setLastError(
                util::ConnectionError(RESULT_FAILED, "Exception during sending module: info:<%s>", error.what()));
            getConnection()->close();
            return RESULT_FAILED;
        }
    } catch (const std::bad_alloc&) {
        util::Log::logAt(log, util::Log::WARNING, "DotNetInstrumentorClient::sendModule(): Out of memory");
        setLastError(util::ConnectionError(OUT_OF_MEMORY_TEXT, RESULT_OUT_OF_MEMORY));
        return RESULT_OUT_OF_MEMORY;
    } catch (const std::exception& error) {
        // The runtime's failures before the exchange (the socket mutex): nothing was sent.
        util::Log::logAt(log, util::Log::SEVERE, "sendModule() --- EXCEPTION: rv:%d, info:<%s>", RESULT_FAILED,
                         error.what());
        setLastError(util::ConnectionError(RESULT_FAILED, "Exception during sending module: info:<%s>", error.what()));
        return RESULT_FAILED;
    }
}

// Runs the dialogue with the lock already held by sendModule: request, readiness answer, header
// with digest, the module bytes if asked for, then the delta and any recovery records. Connection
// errors pass through to the caller's handlers. The map is only tested for null here; its contents
// are not touched.
int32_t DotNetInstrumentorClient::exchangeModule(uint64_t moduleId, const util::String& path,
                                                 TransformedMethodMap* map, const uint16_t version[4],
                                                 util::AprFile& file, uint64_t size, util::Bin& delta) {
    util::Log* log = getLog();
    util::SocketConnection* connection = getConnection();
    connection->writeInt(REQUEST_MODULE);
    // Written data has to be flushed before waiting for the reply, otherwise both ends could wait
    // for each other. The same holds for each later flush that precedes a read.
    connection->flush();
    int32_t status = connection->readInt();
    if (status == STATUS_DECLINED) {
        util::Log::logAt(log, util::Log::WARNING,
                         "Collector declined agent instrumentation. Please check if a compatible agent resource is "
                         "available on the collector.");
        return RESULT_DECLINED;
    }
    if (status != STATUS_READY) {
        util::Log::logAt(log, util::Log::WARNING, "Diagnostics Server is not ready to receive module data");
        return RESULT_FAILED;
    }

    // The narrowing loses nothing, since sendModule has bounded the size by MAX_BLOB_LENGTH.
    const uint32_t length = static_cast<uint32_t>(size);
    std::unique_ptr<util::Bin> bytes(new util::Bin(length, 0));
    util::Log::logAt(log, util::Log::FINE, "Diagnostics Server is ready to receive module data");
    util::Log::logAt(log, util::Log::FINE, "%" PRIu64 " bytes should be sent", size);
    if (length > 0) {
        apr_size_t read = 0;
        // A full read either delivers all the requested bytes or reports an error. If the file
        // shrank after its size was taken, the result is an end-of-file status; if it grew, the
        // extra bytes are ignored.
        const apr_status_t readStatus = apr_file_read_full(file.getFile(), bytes->getData(), length, &read);
        if (readStatus != APR_SUCCESS) {
            util::Log::logAt(log, util::Log::WARNING, "unable to read data from module");
            return readStatus;
        }
    }
    // The read wrote straight into the buffer, so the length has to be set by hand before the
    // bytes are sent as a blob.
    bytes->setLength(length);
    file.close();

    // The digest goes ahead of the content so that the collector can recognise a module it already
    // holds and spare the transfer.
    uint8_t digest[util::MD5::DIGEST_LENGTH];
    util::MD5::Context context;
    util::MD5::init(context);
    util::MD5::update(context, bytes->getData(), length);
    util::MD5::final(context, digest);
    const util::Bin digestBin(digest, util::MD5::DIGEST_LENGTH);

    // Only the low 32 bits of the id travel: 0x0000000123456789 is sent as 0x23456789. The field
    // order from here to the digest is part of the protocol.
    connection->writeInt(static_cast<int32_t>(static_cast<uint32_t>(moduleId)));
    connection->writeUtf8String(path.c_str());
    // The cast to a signed short keeps the bits, so a version part of 65535 is written as -1 and
    // reads back unchanged as an unsigned value.
    for (int i = 0; i < 4; ++i) connection->writeShort(static_cast<int16_t>(version[i]));
    connection->writeBlob(&digestBin);
    connection->flush();
    status = connection->readInt();
    // The ready status has a different meaning at each step: before the header it invites the
    // data, here it says no bytes are needed, and after the blob it confirms receipt.
    if (status == STATUS_READY) {
        util::Log::logAt(log, util::Log::FINE, "not transmitting Assembly ... it is already there");
    } else if (status == STATUS_SEND_MODULE) {
        util::Log::logAt(log, util::Log::FINE, "Requested sending ... doing so");
        connection->writeBlob(bytes.get());
        connection->flush();
        util::Log::logAt(log, util::Log::FINE, "%d bytes were sent", static_cast<int>(length));
        status = connection->readInt();
        if (status != STATUS_READY) {
            util::Log::logAt(log, util::Log::WARNING, "module send failed: error code %d", status);
            return RESULT_FAILED;
        }
    } else {
        util::Log::logAt(log, util::Log::WARNING, "module send failed: error code %d", status);
        return RESULT_FAILED;
    }
    // The module copy can be large, so it is freed before waiting for the delta.
    bytes.reset();

    // Without a map the delta cannot be applied; the collector sends it all the same, so it is
    // read and dropped and the next exchange starts in step with the stream.
    util::Bin dropped;
    // The pointer starts out set, so the delta is received into an object owned elsewhere. The
    // recovery code starts from null instead and takes ownership of what it gets back.
    util::Bin* target = &delta;
    if (map == nullptr) {
        util::Log::logAt(log, util::Log::FINE, "transformedMethodMap is null");
        target = &dropped;
    }
    const int32_t deltaLength = readBlob(&target);
    if (deltaLength < 0) return protocolFault("readBin(metaDataDelta)", deltaLength);
    // Recovery records follow the delta on the same stream, so they must be read before the
    // exchange ends.
    if (isRecoveryEnabled()) return readRecoveryRecords(moduleId);
    return 0;
}

// Reads a count, that many class records, and a closing API block. Records are registered one by
// one, so if a later one fails, the earlier ones stay in the table. Without a table the records
// are still read in full and discarded, which keeps the stream in step.
int32_t DotNetInstrumentorClient::readRecoveryRecords(uint64_t moduleId) {
    util::Log* log = getLog();
    util::SocketConnection* connection = getConnection();
    const int32_t count = connection->readInt();
    util::Log::logAt(log, util::Log::FINE, "Reading %d class instances for recovery", count);
    // A count of 0 is valid: the loop is skipped and the API block is still read.
    if (count < 0 || count > MAX_CLASS_RECORDS) {
        util::Log::logAt(log, util::Log::WARNING,
                         "Invalid number of class instances for recovery (%d, limit %d) - closing the socket...", count,
                         MAX_CLASS_RECORDS);
        connection->close();
        return RESULT_FAILED;
    }
    // One loader id, derived from the full 64-bit module id, is shared by all records of this
    // module.
    const int32_t loaderId = DotNetLoadedClasses::loaderIdOf(moduleId);
    technology::shared::LoadedClasses* table = sharedAgent_ != nullptr ? sharedAgent_->getLoadedClasses() : nullptr;
    for (int32_t i = 0; i < count; ++i) {
        util::String name;
        util::String base;
        if (!readName(name) || !readName(base)) return RESULT_FAILED;
        // Reading the count as unsigned lets one comparison catch negative values too: -1 becomes
        // 4294967295 and exceeds the limit. The check comes before the list is sized from the
        // count.
        const uint32_t interfaceCount = static_cast<uint32_t>(connection->readInt());
        if (interfaceCount > MAX_INTERFACES) {
            util::Log::logAt(log, util::Log::WARNING,
                             "Number of interfaces is exceeding 32k - skipping instrumentation to prevent out of "
                             "memory situations");
            connection->close();
            return RESULT_FAILED;
        }
        util::ArrayList<util::String> interfaces(interfaceCount);
        for (uint32_t j = 0; j < interfaceCount; ++j) {
            util::String interfaceName;
            if (!readName(interfaceName)) return RESULT_FAILED;
            interfaces.add(interfaceName);
        }
        const int16_t modifiers = connection->readShort();
        uint8_t digest[DIGEST_SIZE];
        // The digest is a fixed DIGEST_SIZE bytes with no length in front, unlike the names and
        // blobs around it.
        connection->receiveExact(reinterpret_cast<char*>(digest), DIGEST_SIZE, false);
        util::Bin* received = nullptr;
        const int32_t transformationLength = readBlob(&received);
        std::unique_ptr<util::Bin> transformation(received);
        if (transformationLength < 0) return protocolFault("readBin(transformations)", transformationLength);
        // An empty transformation counts as none, so setBytecode is not called for that class.
        if (transformationLength == 0) transformation.reset();

        // The base class travels in the record's source slot, empty for none.
        std::unique_ptr<technology::shared::ClassInfo> record(
            new technology::shared::ClassInfo(name.c_str(), digest, 0, base.c_str(), interfaces, modifiers));
        record->setValue(loaderId);
        if (transformation != nullptr) record->setBytecode(transformation.release());
        if (table == nullptr) {
            record->release();
            continue;
        }
        // The table is locked per record and only after its data has arrived, so a slow collector
        // does not block other users of the table. The lock is declared after the record and is
        // therefore released before a rejected record is deleted.
        technology::shared::LoadedClasses::AutoLock lock(table);
        if (table->registerClass(record.get()) != -1) {
            // The dot matters: record.release() gives up the pointer because the table now holds
            // the object. The arrow form in the other branches calls the class info's own method,
            // and the smart pointer still deletes the object afterwards.
            record.release();
        } else {
            // The module holds a class of that name already.
            record->release();
        }
    }
    util::Bin* received = nullptr;
    const int32_t apiLength = readBlob(&received);
    std::unique_ptr<util::Bin> api(received);
    if (apiLength < 0) return protocolFault("readBin(lpTmpApiStringData)", apiLength);
    // An empty block replaces the one kept before as well.
    if (api == nullptr) api.reset(new util::Bin());
    technology::shared::RecoveryInformation* recovery =
        sharedAgent_ != nullptr ? sharedAgent_->getRecoveryInformation() : nullptr;
    // Ownership of the block passes to the recovery information. If there is none, the smart
    // pointer frees the block on return.
    if (recovery != nullptr) recovery->setApiStringData(api.release());
    return 0;
}

// Maps a length the reader rejected to -1, so that the caller can name the faulty field through
// protocolFault. Other connection errors, such as a lost socket, travel on to sendModule's
// handler.
int32_t DotNetInstrumentorClient::readBlob(util::Bin** bin) {
    try {
        return getConnection()->readBin(bin);
    } catch (const util::ConnectionError& error) {
        // A length out of range; the reader has closed the connection.
        if (error.getCode() == util::Connection::PROTOCOL_ERROR) return -1;
        throw;
    }
}

// Reads a 16-bit length and then exactly that many bytes. A length of 5 takes 5 more bytes, 0
// gives an empty string and still succeeds, and the bytes FF FF read as -1 and are refused. On
// false the connection is already closed, so callers just return.
bool DotNetInstrumentorClient::readName(util::String& text) {
    util::SocketConnection* connection = getConnection();
    text = "";
    const int16_t length = connection->readShort();
    if (length < 0) {
        util::Log::logAt(getLog(), util::Log::SEVERE,
                         "Invalid string length (%d) from the collector. The protocol is faulty -> closing the "
                         "socket...",
                         length);
        connection->close();
        return false;
    }
    if (length == 0) return true;
    util::String received;
    // The length is set first so that the buffer has room for the bytes received directly into it.
    received.setLength(length);
    connection->receiveExact(received.getBuffer(), static_cast<apr_size_t>(length), false);
    text = received;
    return true;
}

// Returns the failure code so that a caller can log, close and leave in one statement. The value
// serves only the log message.
int32_t DotNetInstrumentorClient::protocolFault(const char* what, int32_t value) {
    util::Log::logAt(getLog(), util::Log::SEVERE,
                     "%s returned a negative size (%d). The protocol is faulty -> closing the socket...", what, value);
    getConnection()->close();
    return RESULT_FAILED;
}

// Tells the collector that a module is gone. A return of 0 means the exchange completed, not that
// the collector agreed: an answer other than ready is only logged.
int32_t DotNetInstrumentorClient::releaseModule(uint64_t moduleId) {
    util::Log* log = getLog();
    try {
        SocketHold hold(this, &Client::lock, &Client::unlock);
        util::SocketConnection* connection = getConnection();
        util::TimeProvider* clock = sharedAgent_ != nullptr ? sharedAgent_->getTimeProvider() : nullptr;
        connection->writeInt(REQUEST_RELEASE_MODULE);
        // Without an agent or clock a 0 is sent in place of the ticks, because the collector
        // expects the field either way.
        connection->writeLong(clock != nullptr ? clock->getTicks() : 0);
        // The id is cut to 32 bits just as in exchangeModule, so both requests name the module by
        // the same number.
        connection->writeInt(static_cast<int32_t>(static_cast<uint32_t>(moduleId)));
        connection->flush();
        const int32_t status = connection->readInt();
        if (status != STATUS_READY) {
            util::Log::logAt(log, util::Log::WARNING, "releaseModule() - Server sent response %i; please check server log",
                             status);
        }
        return 0;
    } catch (const util::ConnectionError& error) {
        util::Log::logAt(log, util::Log::FINE, "releaseModule() --- EXCEPTION: rv:%d, info:<%s>", error.getCode(),
                         error.what());
        setLastError(
            util::ConnectionError(error.getCode(), "Exception during sending module: info:<%s>", error.what()));
        return error.getCode();
    } catch (const std::bad_alloc&) {
        util::Log::logAt(log, util::Log::WARNING, "DotNetInstrumentorClient::releaseModule(): Out of memory");
        setLastError(util::ConnectionError(OUT_OF_MEMORY_TEXT, RESULT_OUT_OF_MEMORY));
        return RESULT_OUT_OF_MEMORY;
    } catch (const std::exception& error) {
        util::Log::logAt(log, util::Log::FINE, "releaseModule() --- EXCEPTION: rv:%d, info:<%s>", RESULT_FAILED,
                         error.what());
        setLastError(util::ConnectionError(RESULT_FAILED, "Exception during sending module: info:<%s>", error.what()));
        return RESULT_FAILED;
    }
}

}  // namespace technology::dotnet::modules
