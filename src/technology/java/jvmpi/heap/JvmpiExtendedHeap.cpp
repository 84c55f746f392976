/*
 * Walks the sorted level-0 dump and requests an object dump for each id in it. The answering event
 * enters HeapElementDump, which picks a handler by record type; the handler sends its records to
 * the client and its result comes back to the loop in HeapDump as elementResult. Handlers share
 * the sorted dump, which turns ids into positions, and the class cache, which supplies the field
 * lists needed to step through raw field values. The dump must therefore be in place and the
 * client connected before the first request is made.
 */
#include "technology/java/jvmpi/heap/JvmpiExtendedHeap.h"

#include <cinttypes>
#include <cstdio>
#include <new>

#include <apr.h>

#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiRecordReader.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"
#include "technology/java/jvmpi/heap/JvmpiBasicTypes.h"
#include "technology/java/jvmpi/thread/JvmpiThreadSuspender.h"
#include "technology/shared/heap/MemDumpClient.h"
#include "util/Log.h"

namespace technology::java::jvmpi::heap {

namespace {

constexpr const char* EXTENDED_HEAP_SOURCE = "src\\technology\\java\\jvmpi\\heap\\JvmpiExtendedHeap";
constexpr size_t ID_SIZE = sizeof(uint64_t);
// A hierarchy deeper than this is taken as a malformed answer of the machine (a class that is
// its own super class would otherwise be walked for ever).
constexpr int32_t MAX_HIERARCHY_DEPTH = 65536;

// Records carry ids as 64-bit numbers while the JVMPI requests take pointers; this and toId
// convert between the two.
platform::host::jvmpi::ObjectId toObjectId(uint64_t id) {
    return reinterpret_cast<platform::host::jvmpi::ObjectId>(static_cast<uintptr_t>(id));
}

uint64_t toId(platform::host::jvmpi::ObjectId object) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object)); }

// The size of a basic type that a record holds; a type outside the table is a malformed record.
size_t valueSize(uint32_t type, util::Log* log) {
    const uint32_t size = getTypeSize(type, log);
    if (size == 0) throw JvmpiRecordReader::MalformedRecord("value of unknown type " + std::to_string(type));
    return size;
}

}  // namespace

JvmpiExtendedHeap::JvmpiExtendedHeap(JvmpiAgent* agent, JNIEnv* env, platform::host::jvmpi::Interface* jvmpi)
    : JvmpiHeap(agent, env, jvmpi) {}

JvmpiExtendedHeap::~JvmpiExtendedHeap() = default;

void JvmpiExtendedHeap::logCaught(int line, const char* what) {
    util::Log::logAt(getJvmpiAgent()->getLog(), util::Log::SEVERE, "Caught exception at %s:%i - %s",
                     EXTENDED_HEAP_SOURCE, line, what);
}

// Results of single elements either stop the whole dump or are only counted, so one vanished
// object does not cost the rest. An exception ends the dump with an abort code, and unwinding has
// already destroyed the suspender by the time a handler below runs.
void JvmpiExtendedHeap::HeapDump(char* begin, char* end) {
    util::Log* log = getJvmpiAgent()->getLog();
    try {
        const int64_t t0 = currentTicks();
        // On false, isDumpUsable has already logged the reason and tried to send the abort code,
        // so nothing is left to do here.
        if (!isDumpUsable("JvmpiExtendedHeap", begin, end)) return;
        util::Log::logAt(log, util::Log::INFO, "Sort heap dump");
        // Sorting is done before the suspension, so the other threads are not held up by it. The
        // member keeps the sorted dump for positionOf, which the element handlers call throughout
        // the loop.
        dump_.emplace(begin, end);
        dump_->sort();
        recordCount_ = dump_->recordCount();

        const std::unique_ptr<thread::JvmpiThreadSuspender> suspender = suspendOrGiveUp("JvmpiExtendedHeap");
        if (suspender == nullptr) return;
        // From here on the threads are resumed when the suspender goes, however the dump ends.

        if (connectClient() != 0) {
            util::Log::logAt(log, util::Log::SEVERE, "JvmpiExtendedHeap::HeapDump(): Can not connect HeapDump-Writer");
            // With no connection there is no channel for an abort code, so the client is only
            // deleted.
            deleteClient();
            return;
        }
        util::Log::logAt(log, util::Log::FINE, "JvmpiExtendedHeap::HeapDump(): connected native Heap-Dump channel");
        if (sendHeapDumpStart(DUMP_KIND_PROFILER_EXTENDED, t0, recordCount_) != 0) {
            // The error text has to be read before abortDump, which may delete a disconnected
            // client and leave only "no client" to report.
            util::Log::logAt(log, util::Log::WARNING, "JvmpiExtendedHeap::HeapDump(): %s", lastErrorText().c_str());
            abortDump(ABORT_START_FAILED);
            deleteClient();
            return;
        }
        JvmpiRequestedEvent& requests = getJvmpiAgent()->getRequestedEvent();
        int64_t failed = 0;
        for (int32_t i = 0; i < recordCount_; ++i) {
            const uint64_t id = dump_->idAt(i);
            if (id == 0) {
                util::Log::logAt(log, util::Log::FINE, "JvmpiExtendedHeap::HeapDump(): Memory Dump object is NULL");
                continue;
            }
            // The request brings the object's record to HeapElementDump, and the handler's result
            // is read from the response afterwards.
            JvmpiObjectDumpEventResponse response;
            if (!requests.requestObjectDump(getJvmpi(), toObjectId(id), response)) continue;
            const int32_t result = response.elementResult;
            // A broken channel or a malformed record makes going on pointless, so both end the
            // dump. The results ELEMENT_NOT_IN_DUMP and ELEMENT_NO_INFORMATION concern one element
            // and are only added to failed.
            if (result == ELEMENT_CHANNEL_FAILED || result == ELEMENT_ERROR) {
                util::Log::logAt(log, util::Log::WARNING,
                                 "JvmpiExtendedHeap::HeapDump(): error during iteration of heap! error: %d", result);
                abortDump(ABORT_NO_DUMP);
                deleteClient();
                return;
            }
            if (result == ELEMENT_NOT_IN_DUMP || result == ELEMENT_NO_INFORMATION) ++failed;
        }
        if (failed > 0) {
            util::Log::logAt(log, util::Log::WARNING,
                             "Received heap dump is incomplete: failed to dereference %" PRId64 " elements!", failed);
        }
        finishDump();
    } catch (const std::bad_alloc&) {
        // This handler must stand before the one for std::exception, its base class, or running
        // out of memory would be reported as ABORT_REQUEST_FAILED. The client is not deleted here;
        // that is left to the JvmpiHeap destructor.
        setAbortCode(ABORT_OUT_OF_MEMORY);
    } catch (const std::exception& error) {
        logCaught(__LINE__, error.what());
        setAbortCode(ABORT_REQUEST_FAILED);
    }
}

// Reads the type byte and passes the reader, now just behind it, to the matching handler.
// Exceptions become ELEMENT_ERROR here, so a malformed record reaches the loop in HeapDump as a
// result and does not unwind through the event callback.
int32_t JvmpiExtendedHeap::HeapElementDump(const char* data, jint length) {
    // ObjectDump requests class dumps while its own record is still being handled. Their events
    // come back in here and must not start a second handler, since only the response to the
    // request is of interest.
    if (busy_) return ELEMENT_DONE;
    // Clears the flag on each way out, including an exception; a flag left set would turn all
    // later records into silent ELEMENT_DONE results.
    struct Busy {
        explicit Busy(bool& flag) : flag_(flag) { flag_ = true; }
        ~Busy() { flag_ = false; }
        bool& flag_;
    } busy(busy_);
    try {
        // A negative length becomes an empty record, so reading the type byte already fails the
        // bounds check.
        JvmpiRecordReader reader(data, length < 0 ? 0 : static_cast<size_t>(length));
        const uint8_t type = reader.u1();
        switch (type) {
            case CLASS_DUMP:
                return ClassDump(reader);
            case INSTANCE_DUMP:
                return ObjectDump(reader);
            case OBJECT_ARRAY_DUMP:
                return ObjectArrayDump(reader);
            case PRIMITIVE_ARRAY_DUMP:
                return PrimitiveArrayDump(reader);
            default:
                util::Log::logAt(getJvmpiAgent()->getLog(), util::Log::WARNING,
                                 "JvmpiExtendedHeap::HeapElementDump(): JVMPI_EVENT_OBJECT_ALLOC Unknown type %d",
                                 type);
                return ELEMENT_ERROR;
        }
    } catch (const std::exception& error) {
        logCaught(__LINE__, error.what());
        return ELEMENT_ERROR;
    }
}

// A failed request is not cached, so the next call for the same class asks again. The returned
// pointer belongs to the cache and stays valid while other classes are added, because entries are
// held by unique_ptr and not erased.
const JvmpiClassLoadEventResponse* JvmpiExtendedHeap::classInfo(platform::host::jvmpi::ObjectId classId) {
    auto found = classCache_.find(classId);
    if (found != classCache_.end()) return found->second.get();
    auto response = std::make_unique<JvmpiClassLoadEventResponse>();
    if (!getJvmpiAgent()->getRequestedEvent().requestClassLoad(getJvmpi(), classId, *response)) return nullptr;
    return classCache_.emplace(classId, std::move(response)).first->second.get();
}

// Both arguments are dump positions, not ids. Whatever error the client gives is reduced to
// ELEMENT_CHANNEL_FAILED, and only references sent successfully are counted.
int32_t JvmpiExtendedHeap::sendReference(int32_t referenced, int32_t referrer) {
    if (getClient()->sendObjectReference(0, referenced, referrer, -1) != 0) return ELEMENT_CHANNEL_FAILED;
    if (++referencesSent_ % PROGRESS_STEP == 0) {
        util::Log::logAt(getJvmpiAgent()->getLog(), util::Log::FINE,
                         "JvmpiExtendedHeap::SendFieldReferences(): sent %i reference-records", referencesSent_);
    }
    return ELEMENT_DONE;
}

// The class record cannot be read on its own: the number of interfaces and the types of the static
// fields come from the class-load information. That is why classInfo is called halfway through,
// before the reader moves on.
int32_t JvmpiExtendedHeap::ClassDump(JvmpiRecordReader& reader) {
    util::Log* log = getJvmpiAgent()->getLog();
    const uint64_t classId = reader.id();
    reader.skip(6 * ID_SIZE);  // super class, loader, signers, protection domain, name object, reserved
    reader.u4();               // instance size
    const JvmpiClassLoadEventResponse* info = classInfo(toObjectId(classId));
    if (info == nullptr) {
        util::Log::logAt(log, util::Log::FINE,
                         "JvmpiExtendedHeap::ClassDump(): cannot load class infos for JVMPI_GC_CLASS_DUMP");
        return ELEMENT_NO_INFORMATION;
    }
    // The interface ids must be passed over exactly, or the constant count below would be read
    // from the wrong place; two interfaces take 16 bytes.
    reader.skipItems(static_cast<uint64_t>(info->numInterfaces < 0 ? 0 : info->numInterfaces), ID_SIZE);
    const char* name = info->className.c_str();
    if (info->className.isEmpty()) {
        util::Log::logAt(log, util::Log::WARNING,
                         "JvmpiExtendedHeap::ClassDump(): Cannot find Classname for classObject %" PRId64,
                         static_cast<int64_t>(classId));
        name = "---";
    }
    const int32_t position = positionOf(classId);
    if (position == JvmpiLevel0Dump::NO_POSITION) return ELEMENT_NOT_IN_DUMP;
    if (getClient()->sendClassDumpType(position, 0, 0, name) != 0) return ELEMENT_CHANNEL_FAILED;
    const uint16_t constants = reader.u2();
    // Constants vary in length, so each type byte decides how far to move: an int constant takes 2
    // + 1 + 4 = 7 bytes. Nothing is sent for them; they only stand before the static fields.
    for (uint16_t i = 0; i < constants; ++i) {
        reader.u2();  // index
        reader.skip(valueSize(reader.u1(), log));
    }
    // Without the field list the value types are unknown, and the static values cannot be stepped
    // through.
    if (info->numStaticFields > 0 && info->statics.empty()) return ELEMENT_ERROR;
    return SendFieldReferences(info->statics, info->numStaticFields, reader, position);
}

// Steps through packed field values in the order of the field list, sending a reference for each
// non-null object field. Primitive values must be skipped by their exact size to keep the reader
// aligned: the signatures I, Ljava/lang/String; and J use 4, 8 and 8 bytes, 20 in all. The reader
// is left behind the last value, so a caller can continue with another class's fields.
int32_t JvmpiExtendedHeap::SendFieldReferences(const std::vector<JvmpiField>& fields, int32_t count,
                                               JvmpiRecordReader& reader, int32_t referrer) {
    util::Log* log = getJvmpiAgent()->getLog();
    // Bounds the loop by the shorter of the stated count and the list, and a negative count visits
    // no field.
    const size_t n = count < 0 ? 0 : std::min(static_cast<size_t>(count), fields.size());
    int32_t result = ELEMENT_DONE;
    for (size_t i = 0; i < n; ++i) {
        const char letter = fields[i].signature.isEmpty() ? 0 : fields[i].signature.c_str()[0];
        const uint8_t type = sigToTyp(letter, log);
        if (type == JVMPI_CLASS) {
            const uint64_t id = reader.id();
            if (id == 0) continue;
            const int32_t position = positionOf(id);
            if (position == JvmpiLevel0Dump::NO_POSITION) {
                // The gap is remembered for the result, but the remaining fields are still read
                // and sent.
                result = ELEMENT_NOT_IN_DUMP;
                continue;
            }
            if (sendReference(position, referrer) != ELEMENT_DONE) return ELEMENT_CHANNEL_FAILED;
        } else {
            // sigToTyp gives 0 for an unknown letter, which equals JVMPI_NORMAL_OBJECT. valueSize
            // would accept that as 8 bytes and the reader would drift, so it is refused here
            // first.
            if (type == JVMPI_NORMAL_OBJECT) {
                throw JvmpiRecordReader::MalformedRecord("field '" + std::string(fields[i].name.c_str()) +
                                                         "' of unknown signature");
            }
            reader.skip(valueSize(type, log));
        }
    }
    return result;
}

// Sends the object itself, then its references class by class up the hierarchy. The record holds
// only packed values, so each class's field list is needed to tell ids from primitives.
int32_t JvmpiExtendedHeap::ObjectDump(JvmpiRecordReader& reader) {
    util::Log* log = getJvmpiAgent()->getLog();
    const uint64_t objectId = reader.id();
    const uint64_t classId = reader.id();
    const uint32_t valueBytes = reader.u4();
    JvmpiRecordReader values = reader.slice(valueBytes, 1);  // the field values must lie inside the record
    const int32_t classPosition = positionOf(classId);
    const int32_t objectPosition = positionOf(objectId);
    if (classPosition == JvmpiLevel0Dump::NO_POSITION || objectPosition == JvmpiLevel0Dump::NO_POSITION) {
        return ELEMENT_NOT_IN_DUMP;
    }
    JvmpiRequestedEvent& requests = getJvmpiAgent()->getRequestedEvent();
    // The size sent to the client comes from this object-alloc request; the record's own length
    // covers just the field values.
    JvmpiObjectAllocEventResponse alloc;
    if (!requests.requestObjectAlloc(getJvmpi(), toObjectId(objectId), alloc)) {
        util::Log::logAt(log, util::Log::FINE,
                         "JvmpiExtendedHeap::ObjectDump(): cannot load object infos for JVMPI_GC_OBJ_ARRAY_DUMP");
        return ELEMENT_NO_INFORMATION;
    }
    if (getClient()->sendObjectDumpType(classPosition, objectPosition, alloc.size) != 0) return ELEMENT_CHANNEL_FAILED;
    // Progress follows the object's position in the sorted dump, not a count of objects sent.
    if (objectPosition % PROGRESS_STEP == 0) {
        util::Log::logAt(log, util::Log::FINE, "JvmpiExtendedHeap::ObjectDump(): sent %i of %i object-records",
                         objectPosition, recordCount_);
    }
    // The walk starts at the object's own class, whose values come first in the record, and ends
    // when a class has no super class.
    platform::host::jvmpi::ObjectId current = toObjectId(classId);
    for (int32_t depth = 0; current != nullptr; ++depth) {
        if (depth == MAX_HIERARCHY_DEPTH) {
            throw JvmpiRecordReader::MalformedRecord("class hierarchy deeper than " +
                                                     std::to_string(MAX_HIERARCHY_DEPTH));
        }
        const JvmpiClassLoadEventResponse* info = classInfo(current);
        if (info == nullptr) {
            util::Log::logAt(log, util::Log::FINE, "JVMPIExtendedHeap::ObjectDump(): error requesting class details");
            return ELEMENT_NO_INFORMATION;
        }
        // The same values reader serves all rounds, so each class picks up where its subclass
        // stopped. Changing the order of the walk would pair values with the wrong fields.
        const int32_t result = SendFieldReferences(info->instances, info->numInstanceFields, values, objectPosition);
        // Here a reference whose target is not in the dump ends the walk too, and the super
        // classes' fields are not visited.
        if (result != ELEMENT_DONE) return result;
        JvmpiObjectDumpEventResponse classDump;
        // Requested only for superClassId. The record it triggers is turned away by the busy_
        // check in HeapElementDump.
        if (!requests.requestObjectDump(getJvmpi(), current, classDump)) return ELEMENT_NO_INFORMATION;
        current = classDump.superClassId;
    }
    return ELEMENT_DONE;
}

// Sends up to three kinds of record: the array's class if its name starts with '[', the array,
// then one reference for each non-null element found in the dump.
int32_t JvmpiExtendedHeap::ObjectArrayDump(JvmpiRecordReader& reader) {
    util::Log* log = getJvmpiAgent()->getLog();
    const uint64_t arrayId = reader.id();
    const uint32_t count = reader.u4();
    const uint64_t elementClassId = reader.id();
    JvmpiRecordReader elements = reader.slice(count, ID_SIZE);  // every element id must lie inside the record
    JvmpiObjectAllocEventResponse alloc;
    if (!getJvmpiAgent()->getRequestedEvent().requestObjectAlloc(getJvmpi(), toObjectId(arrayId), alloc)) {
        util::Log::logAt(log, util::Log::FINE,
                         "JvmpiExtendedHeap::ObjectArrayDump(): cannot load object infos for JVMPI_GC_OBJ_ARRAY_DUMP");
        return ELEMENT_NO_INFORMATION;
    }
    // The class from the alloc event is preferred, and the element class in the record is only the
    // fallback.
    platform::host::jvmpi::ObjectId arrayClass = alloc.classId;
    if (arrayClass == nullptr) {
        util::Log::logAt(log, util::Log::FINE,
                         "JvmpiExtendedHeap::ObjectArrayDump(): alternative elementClass used since requested is null");
        arrayClass = toObjectId(elementClassId);
    }
    const JvmpiClassLoadEventResponse* info = classInfo(arrayClass);
    if (info == nullptr) {
        util::Log::logAt(log, util::Log::FINE,
                         "JvmpiExtendedHeap::ObjectArrayDump(): cannot load class infos for JVMPI_GC_OBJ_ARRAY_DUMP");
        return ELEMENT_NO_INFORMATION;
    }
    const char* name = info->className.c_str();
    int32_t classPosition = positionOf(toId(arrayClass));
    if (classPosition == JvmpiLevel0Dump::NO_POSITION) {
        // A class without class object in the dump: a position made from its name.
        const unsigned char second = info->className.length() >= 2 ? static_cast<unsigned char>(name[1]) : 0;
        // With 1000 records and the name "[Ljava.lang.String;", the second character 'L' is 76 and
        // the position becomes 1000 - 1 + 76 = 1075.
        classPosition = recordCount_ - 1 + second;
    }
    // The class record goes out ahead of the array record that refers to its position, and is sent
    // again for each such array.
    if (name[0] == '[' && getClient()->sendClassDumpType(classPosition, 0, 0, name) != 0) {
        return ELEMENT_CHANNEL_FAILED;
    }
    const int32_t arrayPosition = positionOf(arrayId);
    if (arrayPosition == JvmpiLevel0Dump::NO_POSITION) return ELEMENT_NOT_IN_DUMP;
    if (getClient()->sendObjectArrayDumpType(classPosition, arrayPosition, alloc.size) != 0) {
        return ELEMENT_CHANNEL_FAILED;
    }
    int32_t result = ELEMENT_DONE;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t id = elements.id();
        // Null elements have no target and do not count as missing.
        if (id == 0) continue;
        const int32_t position = positionOf(id);
        if (position == JvmpiLevel0Dump::NO_POSITION) {
            result = ELEMENT_NOT_IN_DUMP;
            continue;
        }
        if (sendReference(position, arrayPosition) != ELEMENT_DONE) return ELEMENT_CHANNEL_FAILED;
    }
    return result;
}

int32_t JvmpiExtendedHeap::PrimitiveArrayDump(JvmpiRecordReader& reader) {
    util::Log* log = getJvmpiAgent()->getLog();
    const uint64_t arrayId = reader.id();
    const uint32_t count = reader.u4();
    const uint8_t type = reader.u1();
    const size_t size = valueSize(type, log);
    const char letter = typeToSig(type, log);
    // A normal object passes valueSize with 8 bytes but has no signature letter, so it is caught
    // only here.
    if (letter == 0) throw JvmpiRecordReader::MalformedRecord("primitive array of type " + std::to_string(type));
    reader.skipItems(count, size);  // the elements must lie inside the record
    const int32_t position = positionOf(arrayId);
    if (position == JvmpiLevel0Dump::NO_POSITION) return ELEMENT_NOT_IN_DUMP;
    const char signature[] = {'[', letter, 0};
    // The product is formed in 64 bits because the wire field is a signed 32-bit value:
    // 300,000,000 longs make 2,400,000,000 bytes, which is sent as 2,147,483,647.
    const uint64_t bytes = static_cast<uint64_t>(count) * size;
    const auto sent = static_cast<int32_t>(bytes > INT32_MAX ? INT32_MAX : bytes);
    if (getClient()->sendPrimitiveArrayDumpType(position, sent, signature) != 0) return ELEMENT_CHANNEL_FAILED;
    return ELEMENT_DONE;
}

}  // namespace technology::java::jvmpi::heap
