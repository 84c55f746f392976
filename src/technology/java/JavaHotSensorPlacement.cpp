// Hot sensor placement: command 7 of the controller channel pushes instrumented class files for
// classes already loaded. Payload (big-endian, the command value K is the number of classes):
//   flags                 byte: bit 0 global recovery blob, bit 1 per-class recovery blobs
//   global recovery blob  blob (int32 length, int32 length XOR 0xAAAAAAAA, bytes), only with
//                         bits 0 and 1 both set
//   K times               class name (int16 length, bytes; as Class.forName takes it), class
//                         file (blob), int16 agent class count and the names, int32 class-loader
//                         id (0: the system class loader), recovery blob (only with bit 1)
#include <cinttypes>
#include <cstring>
#include <new>
#include <stdexcept>

#include "agent/communication/ByteBuffer.h"
#include "technology/java/AutoJniLocalFrame.h"
#include "technology/java/ClassRedefiner.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaController.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/java/JniUtil.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "util/SocketConnection.h"
#include "util/Log.h"
#include "util/TimeProvider.h"
#include "util/Utf8.h"

namespace technology::java {

namespace {

constexpr uint8_t GLOBAL_RECOVERY = 1;
// With flags 3 both kinds of blob are read, with 2 only those of the classes, and with 1 neither.
constexpr uint8_t CLASS_RECOVERY = 2;

// One request's classes as read, before they are looked up.
struct Request {
    // Payload length in bytes, kept only for the closing log line.
    uint32_t size = 0;
    util::Bin globalRecovery;
    RedefinitionBatch classes;
};

// Reads the payload; throws the buffer's exceptions for a payload that ends early or holds a
// bad blob, std::invalid_argument for negative counts.
void readRequest(agent::communication::ByteBuffer& payload, int32_t count, Request& request) {
    request.size = payload.limit();
    // A negative count would otherwise skip the loop and pass as an empty request. Zero is
    // accepted and gives an empty batch.
    if (count < 0) throw std::invalid_argument("negative class count");
    const uint8_t flags = payload.get();
    const bool classRecovery = (flags & CLASS_RECOVERY) != 0;
    if ((flags & (GLOBAL_RECOVERY | CLASS_RECOVERY)) == (GLOBAL_RECOVERY | CLASS_RECOVERY)) {
        payload.getBin(request.globalRecovery);
    }
    // Every class takes bytes of the payload, so a count beyond them ends in an underflow
    // before anything large is allocated.
    RedefinitionBatch& classes = request.classes;
    // Each pass adds one entry to every list, so index i means the same class in all of them. What
    // the payload lacks is filled with an empty blob or a null class to keep the lists aligned.
    for (int32_t i = 0; i < count; ++i) {
        classes.names.push_back(payload.getString());
        classes.bytes.emplace_back();
        payload.getBin(classes.bytes.back());
        const int16_t agentClassCount = payload.getShort();
        // Treated as zero names, a negative count would let the reader go on with the loader id at
        // a position that cannot be relied on.
        if (agentClassCount < 0) throw std::invalid_argument("negative agent class count");
        classes.agentClasses.emplace_back();
        for (int16_t j = 0; j < agentClassCount; ++j) classes.agentClasses.back().push_back(payload.getString());
        // The id is stored unsigned and cast back to signed at the lookup, so -1 is kept as
        // 4294967295 and becomes -1 again.
        classes.loaderIds.push_back(static_cast<uint32_t>(payload.getInt()));
        classes.recovery.emplace_back();
        if (classRecovery) payload.getBin(classes.recovery.back());
        classes.classes.push_back(nullptr);
    }
}

// Moves class from of the request to the end of the found classes.
void moveFound(RedefinitionBatch& request, int32_t from, jclass klass, RedefinitionBatch& found) {
    // The found list has no gaps: if class 1 of 0, 1 and 2 is skipped, class 2 gets index 1 there.
    // The request loses no entries, so the caller's loop index stays valid, but the moved entry's
    // blobs are emptied and it must not be moved twice.
    found.names.push_back(request.names[from]);
    found.classes.push_back(klass);
    found.bytes.emplace_back();
    found.bytes.back().assign(request.bytes[from]);
    request.bytes[from].clear();
    found.agentClasses.push_back(std::move(request.agentClasses[from]));
    found.loaderIds.push_back(request.loaderIds[from]);
    found.recovery.emplace_back();
    found.recovery.back().assign(request.recovery[from]);
    request.recovery[from].clear();
}

// Zero without a clock or when time did not advance. Multiplying before dividing keeps short
// spans: 25000 ticks at 10000000 per second give 25000000 / 10000000 = 2 ms, where dividing first
// would give 0.
int64_t millisBetween(int64_t from, int64_t to, util::TimeProvider* time) {
    const uint64_t frequency = time != nullptr ? time->getFrequency() : 0;
    if (frequency == 0 || to <= from) return 0;
    return static_cast<int64_t>(static_cast<uint64_t>(to - from) * 1000 / frequency);
}

}  // namespace

// Works in three stages: read the whole payload, resolve each class with its loader, then redefine
// all found classes as one batch. A class that cannot be resolved is skipped without failing the
// others. The reply is written only after the batch has run, so a JVMTI failure can still be
// answered with the failure form alone.
void JavaController::redefineClasses(agent::communication::ByteBuffer& payload, int32_t value, int32_t) {
    // A redefiner set on the controller comes first; otherwise the current agent serves if it
    // implements the interface.
    ClassRedefiner* redefiner =
        redefiner_ != nullptr ? redefiner_ : dynamic_cast<ClassRedefiner*>(JavaAgent::getCurrent());
    JavaControllerClient* client = dynamic_cast<JavaControllerClient*>(getControllerClient());
    if (redefiner == nullptr || client == nullptr || env_ == nullptr) {
        // Goes through the base client, because the cast one may be the null that led here.
        getControllerClient()->writeReply(REPLY_UNKNOWN);
        return;
    }
    util::Log* log = getLog();
    util::TimeProvider* time = getAgent()->getTimeProvider();
    const int64_t startTicks = time != nullptr ? time->getTicks() : 0;

    Request request;
    try {
        readRequest(payload, value, request);
    } catch (const std::bad_alloc&) {
        // bad_alloc is also a std::exception, so it is passed on first; otherwise a lack of memory
        // would be answered as a malformed request.
        throw;
    } catch (const std::exception& e) {
        // The frame was read whole, so the channel stays in step: the request alone fails.
        util::Log::logAt(log, util::Log::WARNING, "Hot sensor placement request for %i class(es) is malformed: %s",
                         static_cast<int>(value), e.what());
        util::Log::logAt(log, util::Log::WARNING, "Hot sensor placement failed (%i).",
                         static_cast<int>(JVMTI_ERROR_ILLEGAL_ARGUMENT));
        client->sendRedefinitionFailure(JVMTI_ERROR_ILLEGAL_ARGUMENT);
        return;
    }

    JavaAgent* agent = JavaAgent::getCurrent();
    try {
        redefiner->clearRedefinedClasses();
        // Remembers loaders already resolved, so several classes with the same id need one lookup.
        // The freed ids form a set, so each is reported once however many classes name it.
        std::map<int32_t, jobject> loaders;
        std::set<int32_t> freed;
        RedefinitionBatch found;
        // The class references collected in found are local to this frame, so they may be used
        // only until the try block is left.
        AutoJniLocalFrame frame(env_);
        RedefinitionBatch& classes = request.classes;
        for (int32_t i = 0; i < classes.size(); ++i) {
            const char* name = classes.names[i].c_str();
            const int32_t loaderId = static_cast<int32_t>(classes.loaderIds[i]);
            if (freed.count(loaderId) != 0) {
                util::Log::logAt(log, util::Log::FINE,
                                 "Skipping Class %s for Hot Sensor Placement, because classloader with id %i has "
                                 "been freed! (black list)",
                                 name, static_cast<int>(loaderId));
                continue;
            }
            jobject loader = nullptr;
            if (loaderId == 0) {
                loader = reinterpret_cast<jobject>(static_cast<intptr_t>(
                    JniUtil::callStaticMethod(agent, env_, "java/lang/ClassLoader", "getSystemClassLoader",
                                              "()Ljava/lang/ClassLoader;", 'l')));
                // This check stands outside the inner try: failing to get the system class loader
                // ends the request instead of skipping one class.
                JniUtil::checkJniException(agent, env_);
            } else if (loaders.count(loaderId) != 0) {
                loader = loaders[loaderId];
            } else {
                loader = redefiner->getClassLoaderForId(loaderId);
                if (loader == nullptr) {
                    util::Log::logAt(log, util::Log::FINE,
                                     "Skipping Class %s for Hot Sensor Placement, because classloader with id %i "
                                     "has been freed!",
                                     name, static_cast<int>(loaderId));
                    freed.insert(loaderId);
                    continue;
                }
                loaders[loaderId] = loader;
            }
            jclass klass = nullptr;
            try {
                // A name the virtual machine cannot take as it is names no class.
                const uint32_t length = static_cast<uint32_t>(classes.names[i].length());
                // NewStringUTF stops at the first zero byte, so a name containing one could turn
                // into another class's name. For example, "a.B", a zero byte and "x" have length 5
                // but strlen 3 and are refused. The throw leads to the same skip as a class that
                // is not found.
                if (length == 0 || std::strlen(name) != length || !util::isValidUtf8(name, length)) {
                    throw std::invalid_argument("java.lang.ClassNotFoundException: not a class name");
                }
                jstring javaName = env_->NewStringUTF(name);
                // Null means the virtual machine ran out of memory. Its Java exception is cleared
                // before bad_alloc is thrown, which passes the not-found handler and ends the
                // request.
                if (javaName == nullptr) {
                    JniUtil::clearPendingException(env_);
                    throw std::bad_alloc();
                }
                // JNI_FALSE asks for the class without initialising it, so the lookup does not run
                // its static initialisers.
                klass = reinterpret_cast<jclass>(static_cast<intptr_t>(JniUtil::callStaticMethod(
                    agent, env_, "java/lang/Class", "forName",
                    "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;", 'l', javaName,
                    static_cast<jint>(JNI_FALSE), loader)));
                // Released before the check, which may throw; JNI allows deleting a local
                // reference while an exception is pending.
                env_->DeleteLocalRef(javaName);
                JniUtil::checkJniException(agent, env_);
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception& e) {
                util::Log::logAt(log, util::Log::FINE,
                                 "Skipping Class %s for Hot Sensor Placement, because the class could not be found!",
                                 name);
                util::Log::logAt(log, util::Log::FINE, "%s", e.what());
                continue;
            }
            if (klass == nullptr) continue;
            moveFound(classes, i, klass, found);
            // The mark is set before the batch runs, so it also covers classes whose redefinition
            // then fails.
            redefiner->markRedefinedClass(klass);
        }

        const int64_t redefineTicks = time != nullptr ? time->getTicks() : 0;
        const int32_t steps = redefiner->redefineClassBatch(env_, found, 0, found.size());
        const int64_t redefineMillis = millisBetween(redefineTicks, time != nullptr ? time->getTicks() : 0, time);
        const uint64_t failed = found.errors.size();
        // The global blob is stored only if at least one class was redefined. With nothing found,
        // 0 < 0 is false and it is dropped.
        if (failed < static_cast<uint64_t>(found.size()) && agent != nullptr) {
            agent->storeApiStringData(request.globalRecovery);
        }
        // The order is part of the reply: first the freed loaders, then the result. Classes
        // skipped because they were not found appear in neither, only in the log.
        client->sendFreedClassLoaders(freed);
        client->sendRedefinitionErrors(found.errors);
        const int64_t totalMillis = millisBetween(startTicks, time != nullptr ? time->getTicks() : 0, time);
        util::Log::logAt(log, util::Log::INFO, "Hot sensor placement request for %i class(es) (%i KiB) took %" PRId64 "ms.",
                         static_cast<int>(value), static_cast<int>(request.size / 1024), totalMillis);
        util::Log::logAt(log, util::Log::INFO, "  redefineClasses took %" PRId64 "ms.", redefineMillis);
        // The total is the requested count, not the found one: with 10 requested, 8 found and 1
        // failed, the line reads 1 error and 7/10 redefined.
        util::Log::logAt(log, util::Log::INFO,
                         "  %" PRIu64 " error(s) occurred, %" PRIu64 "/%i class(es) redefined in %i step(s).", failed,
                         static_cast<uint64_t>(found.size()) - failed, static_cast<int>(value),
                         static_cast<int>(steps));
    } catch (const jvmti::JvmtiError& e) {
        util::Log::logAt(log, util::Log::WARNING, "Hot sensor placement failed (%i).", static_cast<int>(e.getCode()));
        client->sendRedefinitionFailure(static_cast<int32_t>(e.getCode()));
    }
}

void JavaControllerClient::sendFreedClassLoaders(const std::set<int32_t>& freed) {
    util::SocketConnection* connection = getConnection();
    // The count is sent even when it is 0, so the reader can tell where the result begins. The ids
    // follow in ascending order.
    connection->writeInt(static_cast<int32_t>(freed.size()));
    for (int32_t id : freed) connection->writeInt(id);
    flush();
}

void JavaControllerClient::sendRedefinitionErrors(const std::map<int32_t, int32_t>& errors) {
    util::SocketConnection* connection = getConnection();
    // Success is the single reply code; a failure adds the number of errors and then a key and an
    // error code for each.
    if (errors.empty()) {
        connection->writeInt(agent::Controller::REPLY_OK);
    } else {
        connection->writeInt(agent::Controller::REPLY_FAILED);
        connection->writeInt(static_cast<int32_t>(errors.size()));
        for (const auto& error : errors) {
            connection->writeInt(error.first);
            connection->writeInt(error.second);
        }
    }
    flush();
}

// Keeps the layout of the normal reply: 0 stands for an empty list of freed loaders, followed by
// the failed code. The -1 takes the place of the error count, which is never negative in a
// per-class reply, and marks the next value as one error for the whole request.
void JavaControllerClient::sendRedefinitionFailure(int32_t error) {
    util::SocketConnection* connection = getConnection();
    connection->writeInt(0);
    connection->writeInt(agent::Controller::REPLY_FAILED);
    connection->writeInt(-1);
    connection->writeInt(error);
    flush();
}

}  // namespace technology::java
