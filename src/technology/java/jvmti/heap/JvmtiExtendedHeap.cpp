/*
 * Writes a snapshot of the Java heap to a connected client: classes with their fields, then
 * objects with optional string and primitive values, then the references between them. HeapDump
 * connects, suspends the other threads and picks the JVMTI environment that carries the ids;
 * dumpSuspended then runs the walks in a fixed order, because references are sent as ids that
 * earlier steps stored in the object tags. The static callbacks get their JvmtiExtendedHeap back
 * through the user data pointer. Their records collect in held_ while it has room and go straight
 * to the client once it is gone.
 */
#include "technology/java/jvmti/heap/JvmtiExtendedHeap.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "agent/BaseAgent.h"
#include "technology/java/JavaMemDumpClient.h"
#include "util/ConnectionError.h"
#include "util/EntryGuard.h"
#include "util/Log.h"

namespace technology::java::jvmti::heap {

namespace {

constexpr const char* SOURCE = "src/technology/java/jvmti/heap/JvmtiExtendedHeap.cpp";
constexpr const char* LOADED_CLASSES_TAG = "JvmtiExtendedHeap::HeapDump(): loaded classes tag";
// Ends an IterateThroughHeap walk when a callback returns it; 0 lets the walk go on. The older
// walks use jvmtiIterationControl values instead.
constexpr jint VISIT_ABORT = JVMTI_VISIT_ABORT;

// Allocates the block, touches its last byte and frees it.
bool probeNativeMemory(size_t bytes) {
    // bytes must be at least 1, since with 0 the touched byte would lie before the block. The
    // volatile write keeps the compiler from dropping the malloc and free pair as unused.
    char* block = static_cast<char*>(std::malloc(bytes));
    if (block == nullptr) return false;
    *static_cast<volatile char*>(block + bytes - 1) = 1;
    std::free(block);
    return true;
}

// JVMTI 1.1 or later.
bool atLeast11(jint version) {
    // The masks also strip the interface type bits. JVMTI 1.2 is 0x30010200, which gives major 1
    // and minor 2; 0x30090000 gives major 9 and minor 0 and passes on the major number alone.
    const int major = (version & JVMTI_VERSION_MASK_MAJOR) >> JVMTI_VERSION_SHIFT_MAJOR;
    const int minor = (version & JVMTI_VERSION_MASK_MINOR) >> JVMTI_VERSION_SHIFT_MINOR;
    return major > 1 || (major == 1 && minor >= 1);
}

// Widens a field value to the 64 bits of its record, with code as returned by mapPrimitiveType.
// Boolean and char are zero-extended; byte, short and int are sign-extended. Code 0 would be read
// as a double here, so primitiveFieldCallback drops it beforehand.
int64_t primitiveValue(jvalue value, uint8_t code) {
    switch (code) {
        case 1: return value.z;
        case 2: return value.b;
        case 3: return value.c;
        case 4: return value.s;
        case 5: return value.i;
        case 6: return value.j;
        case 7: {
            // Copies the bit pattern instead of converting the number: 1.0f gives 0x3F800000,
            // which is 1065353216. The int32_t is sign-extended on return, so -1.0f gives
            // -1082130432 and only the low 32 bits are the float.
            int32_t bits = 0;
            std::memcpy(&bits, &value.f, sizeof bits);
            return bits;
        }
        // Code 8, a double, whose 64 bits are copied unchanged: 1.0 gives 0x3FF0000000000000.
        default: {
            int64_t bits = 0;
            std::memcpy(&bits, &value.d, sizeof bits);
            return bits;
        }
    }
}

// An environment of the dump's own for its ids: disposing of it drops every id at once, so no
// untagging walk is needed and the threads resume after the last walk. Null when the virtual
// machine gives no such environment with tagging; the dump then tags in the agent's.
jvmtiEnv* newTagEnvironment(JNIEnv* env) {
    JavaVM* vm = nullptr;
    if (env == nullptr || env->GetJavaVM(&vm) != JNI_OK || vm == nullptr) return nullptr;
    jvmtiEnv* tags = nullptr;
    // GetEnv with a JVMTI version creates a new environment on each call. Tags are kept per
    // environment, so ids written in this one leave the tags of the agent's environment alone.
    if (vm->GetEnv(reinterpret_cast<void**>(&tags), JVMTI_VERSION_1_1) != JNI_OK || tags == nullptr) return nullptr;
    // Capabilities belong to one environment as well, so tagging has to be requested here even if
    // the agent's environment already has it.
    jvmtiCapabilities wanted;
    std::memset(&wanted, 0, sizeof wanted);
    wanted.can_tag_objects = 1;
    if (tags->AddCapabilities(&wanted) != JVMTI_ERROR_NONE) {
        // No one else has the pointer yet, so it must be disposed of here or it would leak.
        tags->DisposeEnvironment();
        return nullptr;
    }
    return tags;
}

}  // namespace

JvmtiExtendedHeap::~JvmtiExtendedHeap() = default;

// Moves root kinds 1 to 7 to 33 to 39 and turns the rest into 32, so JVMTI_HEAP_ROOT_STACK_LOCAL,
// which is 4, becomes 36. This keeps root codes apart from the reference codes of the two methods
// below.
uint8_t JvmtiExtendedHeap::mapRootKind(int32_t kind) {
    return static_cast<uint8_t>(kind >= 1 && kind <= 7 ? kind + 32 : 32);
}

// Kinds 1 to 9 keep their number; 0 marks an unknown kind.
uint8_t JvmtiExtendedHeap::mapObjectReferenceKind(int32_t kind) {
    return static_cast<uint8_t>(kind >= 1 && kind <= 9 ? kind : 0);
}

// Closes the gaps in JVMTI's numbering: 1 to 9 stay, 10 becomes 16, and 21 to 27 become 17 to 23,
// so 24 is sent as 20. Unknown kinds, such as 11, give 0.
uint8_t JvmtiExtendedHeap::mapHeapReferenceKind(int32_t kind) {
    if (kind >= 1 && kind <= 9) return static_cast<uint8_t>(kind);
    if (kind == 10) return 16;
    if (kind >= 21 && kind <= 27) return static_cast<uint8_t>(kind - 4);
    return 0;
}

// JVMTI's primitive type values are the character codes of the signature letters, which is why the
// cases are letters. The result selects the branch in primitiveValue; 0 means unknown and makes
// primitiveFieldCallback skip the field.
uint8_t JvmtiExtendedHeap::mapPrimitiveType(int32_t type) {
    switch (type) {
        case 'Z': return 1;
        case 'B': return 2;
        case 'C': return 3;
        case 'S': return 4;
        case 'I': return 5;
        case 'J': return 6;
        case 'F': return 7;
        case 'D': return 8;
        default: return 0;
    }
}

// Each return path ends in cleanup, either here or in dumpSuspended, and a new early return has to
// do the same. The connect and send calls return 0 for success. Once the client is connected, the
// failure branches here also send it an abort record.
void JvmtiExtendedHeap::HeapDump(bool runGarbageCollection, bool captureStrings, bool capturePrimitiveFields) {
    const int64_t startTicks = currentTicks();
    jvmtiEnv* jvmti = getJvmti();
    try {
        if (jvmti == nullptr) {
            logAt(util::Log::WARNING, "JvmtiExtendedHeap::HeapDump(): Could not get Memory Dump. JVMTI pointer is NULL");
            // There is nothing to dump without JVMTI, but the client is still connected so that it
            // receives the abort code.
            if (connectClient() == 0) sendAbortDump(ABORT_NO_JVMTI);
            cleanup(getEnv(), nullptr, 0);
            return;
        }
        // Numbering starts at 1 because an id of 0 means "no id" in tags and records alike.
        nextClassId_ = 1;
        // Collecting comes before the counting walk, so objects it removes get neither an id nor a
        // record.
        if (runGarbageCollection) {
            logAt(util::Log::INFO, "Run Garbage Collector");
            jvmti->ForceGarbageCollection();
        }
        if (connectClient() != 0) {
            logAt(util::Log::WARNING, "JvmtiExtendedHeap::HeapDump(): Could not connect to the server");
            cleanup(getEnv(), nullptr, 0);
            return;
        }
        if (sendHeapDumpStart(DUMP_KIND_TOOL_EXTENDED, startTicks, static_cast<int32_t>(visitedObjects_)) != 0) {
            logAt(util::Log::WARNING, "JvmtiExtendedHeap::HeapDump(): Sending \"Start Heap Dump\" failed.");
            sendAbortDump(ABORT_JVMTI_FAILED);
            cleanup(getEnv(), nullptr, 0);
            return;
        }
        // Declared outside the inner try so that the suspension outlasts it. dumpSuspended
        // receives it by reference and resets it as soon as the last heap walk is over, well
        // before the dump has been sent.
        std::unique_ptr<agent::thread::ThreadSuspender> suspended;
        try {
            suspended = suspendOtherThreads();
        } catch (const std::exception& e) {
            logAt(util::Log::WARNING, "JvmtiExtendedHeap::HeapDump(): %s", e.what());
            sendAbortDump(ABORT_SUSPEND_FAILED);
            cleanup(getEnv(), nullptr, 0);
            return;
        }
        // Declared after suspended: on a path that did not resume the threads, the dump's
        // environment goes while they are still suspended.
        TagEnvironment tags(*this, jvmti);
        dumpSuspended(suspended, tags.own(), captureStrings, capturePrimitiveFields);
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", SOURCE, __LINE__, e.what());
        cleanup(getEnv(), nullptr, 0);
    }
}

// Makes the new environment the heap's current one, so each getJvmti() inside dumpSuspended and
// its helpers works on the dump's own ids. If none could be created, the agent's environment
// simply stays in place.
JvmtiExtendedHeap::TagEnvironment::TagEnvironment(JvmtiExtendedHeap& heap, jvmtiEnv* agentJvmti)
    : heap_(heap), agentJvmti_(agentJvmti), own_(newTagEnvironment(heap.getEnv())) {
    if (own_ != nullptr) heap_.setJvmti(own_);
}

JvmtiExtendedHeap::TagEnvironment::~TagEnvironment() {
    if (own_ == nullptr) return;
    // The agent's environment goes back first, so getJvmti() does not return one that has been
    // disposed of.
    heap_.setJvmti(agentJvmti_);
    own_->DisposeEnvironment();
}

// Runs the dump proper: count objects and clear old ids, number the classes, number the objects,
// report references, resume the threads, write held records, send the end record. getJvmti() must
// already be the environment meant for the ids. Without ownTags they sit in the agent's tags, so a
// path that leaves after numbering has begun must clear them.
void JvmtiExtendedHeap::dumpSuspended(std::unique_ptr<agent::thread::ThreadSuspender>& suspended, bool ownTags,
                                      bool captureStrings, bool capturePrimitiveFields) {
    jvmtiEnv* jvmti = getJvmti();
    JNIEnv* env = getEnv();
    jclass* classes = nullptr;
    jint count = 0;
    // True from just before the first id is written until the ids are cleared or left to the
    // dump's environment. It tells the catch block whether an untagging walk is still due.
    bool idsWritten = false;
    // Every way out frees the records still held.
    struct DropHeld {
        std::unique_ptr<HeldRecords>& held;
        ~DropHeld() { held.reset(); }
    } dropHeld{held_};
    try {
        // A holdLimit_ of 0 turns holding off: hold() then fails at once and records are sent
        // during the walks.
        held_ = holdLimit_ != 0 ? std::make_unique<HeldRecords>(holdLimit_) : nullptr;
        counting_ = true;
        // Besides counting, this walk strips ids left in the tags, so that afterwards an id of 0
        // reliably means "not numbered in this dump".
        const jvmtiError counted = jvmti->IterateOverHeap(JVMTI_HEAP_OBJECT_EITHER, &countObject, this);
        counting_ = false;
        // A callback that aborts ends the walk early, yet IterateOverHeap still returns
        // JVMTI_ERROR_NONE. The abort code therefore needs a check of its own.
        if (getAbortCode() != 0) {
            sendAbortDump(getAbortCode());
            cleanup(env, nullptr, 0);
            return;
        }
        if (counted != JVMTI_ERROR_NONE) {
            logAt(util::Log::WARNING, "JvmtiExtendedHeap::HeapDump(): Could not tag all the heap elements");
            sendAbortDump(ABORT_JVMTI_FAILED);
            cleanup(env, nullptr, 0);
            return;
        }
        reportNullTags(untaggingNullTags_, "JvmtiExtendedHeap::HeapDump(): tag_ptr is NULL for %ld objects!");
        logAt(util::Log::INFO, "Number of objects in heap: %" PRId64, visitedObjects_);
        sendStatisticsUpdate(static_cast<int32_t>(visitedObjects_));

        if (jvmti->GetLoadedClasses(&count, &classes) != JVMTI_ERROR_NONE) {
            logAt(util::Log::WARNING, "JvmtiExtendedHeap::HeapDump(): Could not get loaded classes");
            sendAbortDump(ABORT_JVMTI_FAILED);
            cleanup(env, nullptr, 0);
            return;
        }
        logAt(util::Log::INFO, "Iterate over loaded Classes - %i classes", static_cast<int>(count));
        // Ids up to count are reserved for classes: with 3 loaded classes they get 1 to 3 and the
        // first object gets 4. tagOne tells classes from other objects by this split. Both values
        // must be set before sendClasses, which already draws ids for class loaders from
        // nextObjectId_.
        classCount_ = count;
        nextObjectId_ = count + 1;
        // Set before the call, because an exception in sendClasses can leave just some of the
        // classes numbered.
        idsWritten = true;
        sendClasses(classes, count);

        if (!tagPass(captureStrings, capturePrimitiveFields)) {
            // Held records have to reach the client ahead of the abort record. If the walk stopped
            // inside writeHeld, held_ is already empty and this does nothing.
            writeHeld();
            sendAbortDump(getAbortCode() != 0 ? getAbortCode() : ABORT_JVMTI_FAILED);
            // Only a tagged object can carry an id, so the filter spares visiting the rest.
            if (!ownTags) untagPass(JVMTI_HEAP_OBJECT_TAGGED);
            cleanup(env, classes, count);
            return;
        }
        reportNullTags(taggingNullTags_, "JvmtiExtendedHeap::tagObject(): tag_ptr is NULL for %ld objects!");
        reportNullTags(untaggedClasses_, "JvmtiExtendedHeap::tagObject(): the class is not tagged for %ld objects!");

        logAt(util::Log::INFO, "IterateOverReachableObjects");
        // Has to follow tagPass, since the callbacks turn tags into ids. The threads are still
        // suspended, so the references belong to the same heap that was just numbered.
        if (jvmti->IterateOverReachableObjects(&heapRootCallback, &stackReferenceCallback, &objectReferenceCallback,
                                               this) != JVMTI_ERROR_NONE) {
            logAt(util::Log::WARNING, "JvmtiExtendedHeap::HeapDump(): Could not iterate over the heap");
            writeHeld();
            sendAbortDump(ABORT_JVMTI_FAILED);
            if (!ownTags) untagPass(JVMTI_HEAP_OBJECT_TAGGED);
            cleanup(env, classes, count);
            return;
        }

        if (ownTags) {
            // The ids go with the dump's environment: the application need not wait for that.
            suspended.reset();
        } else {
            // The application runs again once the ids are cleared.
            logAt(util::Log::INFO, "Untagging Objects");
            if (!untagPass(JVMTI_HEAP_OBJECT_EITHER)) {
                logAt(util::Log::WARNING, "JvmtiExtendedHeap::HeapDump(): Could not untag all the heap elements");
            } else {
                reportNullTags(untaggingNullTags_,
                               "JvmtiExtendedHeap::untagObject(): tag_ptr is NULL for %ld objects!");
                logAt(util::Log::INFO, "Untagging %i classes", static_cast<int>(count));
                clearClassIds(classes, count, LOADED_CLASSES_TAG);
            }
            suspended.reset();
        }
        // The threads are running again and no ids are left to clear, so an exception while
        // sending must not start another heap walk.
        idsWritten = false;
        if (held_ != nullptr) {
            logAt(util::Log::INFO, "JvmtiExtendedHeap::HeapDump(): writing the held records (%" PRIu64 " bytes)",
                  static_cast<uint64_t>(held_->allocated()));
        }
        // Nothing below depends on a frozen heap, so a slow connection now holds up this thread
        // and not the suspended ones. It returns at once if the records were already written
        // during a walk.
        writeHeld();
        if (sendJavaHeapDumpEnd(getMemoryValues(env)) != 0) {
            logAt(util::Log::WARNING, "JvmtiExtendedHeap::HeapDump(): Sending \"End Heap Dump\" failed.");
        }
        // classes was obtained through the current environment, and this runs before
        // TagEnvironment switches back to the agent's.
        cleanup(env, classes, count);
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", SOURCE, __LINE__, e.what());
        // With ownTags no walk is needed, because disposing of the environment removes the ids.
        if (idsWritten && !ownTags) {
            untagPass(JVMTI_HEAP_OBJECT_TAGGED);
            clearClassIds(classes, count, LOADED_CLASSES_TAG);
        }
        cleanup(env, classes, count);
    }
}

// message must contain one %ld. The counter is reset because untaggingNullTags_ is filled by both
// the counting walk and the final untagging, and each should report only its own objects.
void JvmtiExtendedHeap::reportNullTags(int32_t& count, const char* message) {
    if (count != 0) logAt(util::Log::WARNING, message, static_cast<long>(count));
    count = 0;
}

// Numbers the loaded classes from 1 and sends each with its loader and fields. These records go
// directly to the client and precede all object records, which refer to classes by these ids.
void JvmtiExtendedHeap::sendClasses(jclass* classes, jint count) {
    jvmtiEnv* jvmti = getJvmti();
    JNIEnv* env = getEnv();
    for (jint i = 0; i < count; ++i) {
        jclass klass = classes[i];
        char* signature = nullptr;
        if (jvmti->GetClassSignature(klass, &signature, nullptr) != JVMTI_ERROR_NONE || signature == nullptr) {
            logAt(util::Log::WARNING, "JvmtiExtendedHeap::HeapDump(): Could not get signature for class: %" PRIu64,
                  static_cast<uint64_t>(reinterpret_cast<uintptr_t>(klass)));
            // The class is still sent, with "---" in place of its signature.
            signature = nullptr;
        }
        jlong tag = 0;
        jvmtiError error = jvmti->GetTag(klass, &tag);
        // withId builds the new tag from the existing one, hence the GetTag first; if that failed,
        // no tag is written.
        if (error == JVMTI_ERROR_NONE) error = jvmti->SetTag(klass, withId(tag, nextClassId_));
        if (error != JVMTI_ERROR_NONE) {
            logJvmtiError(error, LOADED_CLASSES_TAG);
            deallocate(signature);
            // The class is left out and its id goes to the next one: if the third of five fails,
            // ids 1 to 4 are used and objects still start at 6. tagOne counts its instances in
            // untaggedClasses_.
            continue;
        }
        const int32_t classId = nextClassId_;
        int32_t loaderId = 0;
        jobject loader = nullptr;
        error = jvmti->GetClassLoader(klass, &loader);
        if (error != JVMTI_ERROR_NONE) logJvmtiError(error, "JVMTIExtendedHeap::HeapDump(): GetClassLoader");
        if (loader != nullptr) {
            jlong loaderTag = 0;
            error = jvmti->GetTag(loader, &loaderTag);
            if (error != JVMTI_ERROR_NONE) {
                logJvmtiError(error, "JVMTIExtendedHeap::HeapDump(): GetTag of ClassLoader");
            } else {
                loaderId = idOf(loaderTag);
                // A loader may already have an id from an earlier class. A new one comes from the
                // object range, and tagOne later finds it and sends the loader's object record
                // under the same id. A class without a loader object, such as a bootstrap class,
                // reports 0.
                if (loaderId == 0) {
                    loaderId = nextObjectId_++;
                    error = jvmti->SetTag(loader, withId(loaderTag, loaderId));
                    if (error != JVMTI_ERROR_NONE) logJvmtiError(error, "JVMTIExtendedHeap::HeapDump(): setTag()");
                }
            }
            // GetClassLoader returns a new local reference for each class; without this they would
            // pile up over thousands of classes.
            if (env != nullptr) env->DeleteLocalRef(loader);
        }
        jboolean isInterface = JNI_FALSE;
        error = jvmti->IsInterface(klass, &isInterface);
        if (error != JVMTI_ERROR_NONE) logJvmtiError(error, "JVMTIExtendedHeap::HeapDump(): IsInterface() failed");
        getClient()->sendClassDumpType(classId, loaderId, static_cast<uint8_t>(isInterface ? 1 : 0),
                                       signature != nullptr ? signature : "---");
        deallocate(signature);
        sendClassFields(klass, classId);
        // Advanced only after a class was tagged and sent, which keeps the class ids free of gaps.
        ++nextClassId_;
    }
}

// Sends one record per field the class itself declares, numbered from 0 in the order of
// GetClassFields. The class must already have its id.
void JvmtiExtendedHeap::sendClassFields(jclass klass, int32_t classId) {
    jvmtiEnv* jvmti = getJvmti();
    jint status = 0;
    // GetClassFields fails on a class that is not prepared. Array and primitive classes lack the
    // status bit too and leave here, having no fields.
    if (jvmti->GetClassStatus(klass, &status) != JVMTI_ERROR_NONE || (status & JVMTI_CLASS_STATUS_PREPARED) == 0) {
        return;
    }
    jint count = 0;
    jfieldID* fields = nullptr;
    const jvmtiError error = jvmti->GetClassFields(klass, &count, &fields);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(error, "JVMTIExtendedHeap::HeapDump(): GetTag ClassFields");
        return;
    }
    for (jint i = 0; i < count; ++i) {
        char* name = nullptr;
        char* signature = nullptr;
        char* generic = nullptr;
        jint modifiers = 0;
        if (jvmti->GetFieldName(klass, fields[i], &name, &signature, &generic) != JVMTI_ERROR_NONE) {
            // The field is still sent, with "-" for its texts, so the numbers of the later fields
            // do not shift.
            name = signature = generic = nullptr;
        }
        if (jvmti->GetFieldModifiers(klass, fields[i], &modifiers) != JVMTI_ERROR_NONE) modifiers = 0;
        getClient()->sendClassDumpType(classId, i, name != nullptr ? name : "-", signature != nullptr ? signature : "-",
                                       generic != nullptr ? generic : "-", modifiers);
        deallocate(name);
        deallocate(signature);
        deallocate(generic);
    }
    deallocate(fields);
}

// Gives the objects their ids and records in one walk. False means the walk returned an error or a
// callback set an abort code.
bool JvmtiExtendedHeap::tagPass(bool captureStrings, bool capturePrimitiveFields) {
    jvmtiEnv* jvmti = getJvmti();
    jint version = 0;
    jvmtiCapabilities capabilities;
    std::memset(&capabilities, 0, sizeof capabilities);
    // IterateThroughHeap exists only from JVMTI 1.1 on and needs the tagging capability. The order
    // of the tests matters: each is made only if the one before it held.
    const bool throughHeap = jvmti->GetVersionNumber(&version) == JVMTI_ERROR_NONE && atLeast11(version) &&
                             jvmti->GetCapabilities(&capabilities) == JVMTI_ERROR_NONE &&
                             capabilities.can_tag_objects != 0;
    jvmtiError error = JVMTI_ERROR_NONE;
    if (throughHeap) {
        logAt(util::Log::INFO, "Starting IterateThroughHeap");
        jvmtiHeapCallbacks callbacks;
        // A null entry means the callback is not wanted, so strings and primitive fields are
        // visited only when requested. The older walk below has no such callbacks and ignores both
        // flags.
        std::memset(&callbacks, 0, sizeof callbacks);
        callbacks.heap_iteration_callback = &tagHeapObject;
        if (captureStrings) callbacks.string_primitive_value_callback = &stringValueCallback;
        if (capturePrimitiveFields) callbacks.primitive_field_callback = &primitiveFieldCallback;
        // Filter 0 and a null class let the walk visit all objects, tagged or not.
        error = jvmti->IterateThroughHeap(0, nullptr, &callbacks, this);
    } else {
        logAt(util::Log::INFO, "Starting IterateOverHeap");
        error = jvmti->IterateOverHeap(JVMTI_HEAP_OBJECT_EITHER, &tagObject, this);
    }
    if (error != JVMTI_ERROR_NONE) {
        logAt(util::Log::WARNING, "JvmtiExtendedHeap::HeapDump(): Could not tag all the heap elements");
        return false;
    }
    // An abort from a callback does not make the walk return an error; the code is how it shows up
    // here.
    return getAbortCode() == 0;
}

bool JvmtiExtendedHeap::untagPass(jvmtiHeapObjectFilter filter) {
    return getJvmti()->IterateOverHeap(filter, &untagObject, this) == JVMTI_ERROR_NONE;
}

// Numbers one object and holds or sends its record. Returning false ends the walk. Objects that
// are merely skipped return true, so a missing tag pointer or an unnumbered class costs one object
// and not the dump.
bool JvmtiExtendedHeap::tagOne(jlong classTag, jlong size, jlong* tag) {
    if (tag == nullptr) {
        ++taggingNullTags_;
        return true;
    }
    const int32_t classId = idOf(classTag);
    // No record is possible without a class id. The object stays unnumbered, unless it is a loader
    // sendClasses already numbered, and references to it are then sent with id 0.
    if (classId == 0) {
        ++untaggedClasses_;
        return true;
    }
    int32_t id = idOf(*tag);
    if (id == 0) {
        // Checked before the id is handed out, so MAX_ID itself is still used.
        if (nextObjectId_ > MAX_ID) {
            setAbortCode(ABORT_TOO_MANY_OBJECTS);
            return false;
        }
        id = nextObjectId_++;
        *tag = withId(*tag, id);
        // Tests at intervals whether PROBE_BYTES can still be allocated, so the dump gives up
        // before it starves the process of native memory. A set probe_ replaces the built-in test.
        if (nextObjectId_ % PROBE_INTERVAL == 0 && !(probe_ != nullptr ? probe_ : &probeNativeMemory)(PROBE_BYTES)) {
            logAt(util::Log::SEVERE, "not enough native memory while iterating over heap, aborting dump to prevent OOM");
            setAbortCode(ABORT_OUT_OF_MEMORY);
            return false;
        }
        if (nextObjectId_ % PROGRESS_INTERVAL == 0) {
            // Subtracts the class range to get the number of object ids handed out: with 3 classes
            // and nextObjectId_ at 10, ids 4 to 9 are taken, and 10 - 3 - 1 = 6.
            logAt(util::Log::FINE, "JvmtiExtendedHeap:: sent %li of %" PRId64 " object-records",
                  static_cast<long>(nextObjectId_ - classCount_ - 1), visitedObjects_);
        }
    } else if (id <= classCount_) {
        // This is a class, which sendClasses has already reported. A loader numbered there has a
        // higher id and goes on to get its object record.
        return true;
    }
    // The same three steps recur in the other callbacks: hold the record, else write out what is
    // held, else send this one. Writing the held records first keeps them in the order of the
    // walk.
    if (hold([&](HeldRecords& held) { return held.object(classId, id, static_cast<int32_t>(size)); })) return true;
    if (!writeHeld()) return false;
    if (getClient()->sendObjectDumpType(classId, id, static_cast<int32_t>(size)) != 0) {
        logAt(util::Log::WARNING, "JvmtiExtendedHeap::tagObject(): %s", getClient()->getLastError().what());
        return false;
    }
    return true;
}

// Removes only the id from the tag, through withoutId. A null tag pointer is counted for
// reportNullTags and does not end the walk.
bool JvmtiExtendedHeap::untagOne(jlong* tag) {
    if (tag == nullptr) {
        ++untaggingNullTags_;
    } else {
        *tag = withoutId(*tag);
    }
    return true;
}

// Callback of the first walk: counts each object and clears its old id in the same visit.
jvmtiIterationControl JNICALL JvmtiExtendedHeap::countObject(jlong, jlong, jlong* tag, void* data) {
    auto* heap = static_cast<JvmtiExtendedHeap*>(data);
    return util::guardEntry<jvmtiIterationControl>(
        {"JvmtiExtendedHeap::countObject", SOURCE, __LINE__}, [data] { return logOf(data); }, JVMTI_ITERATION_ABORT,
        [&]() -> jvmtiIterationControl {
            // The increment comes first, so exactly MAX_OBJECTS objects pass and the next one
            // aborts.
            if (++heap->visitedObjects_ > MAX_OBJECTS) {
                heap->logAt(
                    util::Log::SEVERE,
                    "JvmtiExtendedHeap::untagObject(): Heap contains too many objects. Maximum number of allowed "
                    "objects: %" PRId64 ". Dump aborted.",
                    MAX_OBJECTS);
                heap->setAbortCode(ABORT_TOO_MANY_OBJECTS);
                return JVMTI_ITERATION_ABORT;
            }
            heap->untagOne(tag);
            return JVMTI_ITERATION_CONTINUE;
        });
}

jvmtiIterationControl JNICALL JvmtiExtendedHeap::untagObject(jlong, jlong, jlong* tag, void* data) {
    return util::guardEntry<jvmtiIterationControl>(
        {"JvmtiExtendedHeap::untagObject", SOURCE, __LINE__}, [data] { return logOf(data); }, JVMTI_ITERATION_ABORT,
        [&]() -> jvmtiIterationControl {
            static_cast<JvmtiExtendedHeap*>(data)->untagOne(tag);
            return JVMTI_ITERATION_CONTINUE;
        });
}

jvmtiIterationControl JNICALL JvmtiExtendedHeap::tagObject(jlong classTag, jlong size, jlong* tag, void* data) {
    return util::guardEntry<jvmtiIterationControl>(
        {"JvmtiExtendedHeap::tagObject", SOURCE, __LINE__}, [data] { return logOf(data); }, JVMTI_ITERATION_ABORT,
        [&]() -> jvmtiIterationControl {
            return static_cast<JvmtiExtendedHeap*>(data)->tagOne(classTag, size, tag) ? JVMTI_ITERATION_CONTINUE
                                                                                      : JVMTI_ITERATION_ABORT;
        });
}

// Callback for IterateThroughHeap. It shares tagOne with tagObject and differs only in how it
// tells the walk to stop.
jint JNICALL JvmtiExtendedHeap::tagHeapObject(jlong classTag, jlong size, jlong* tag, jint, void* data) {
    return util::guardEntry<jint>(
        {"JvmtiExtendedHeap::tagHeapObject", SOURCE, __LINE__}, [data] { return logOf(data); }, VISIT_ABORT,
        [&]() -> jint { return static_cast<JvmtiExtendedHeap*>(data)->tagOne(classTag, size, tag) ? 0 : VISIT_ABORT; });
}

// Sends a string's characters under the id of the string object; the id is 0 if tagOne left that
// object unnumbered.
jint JNICALL JvmtiExtendedHeap::stringValueCallback(jlong, jlong, jlong* tag, const jchar* value, jint length,
                                                    void* data) {
    auto* heap = static_cast<JvmtiExtendedHeap*>(data);
    return util::guardEntry<jint>(
        {"JvmtiExtendedHeap::stringValueCallback", SOURCE, __LINE__}, [data] { return logOf(data); }, VISIT_ABORT,
        [&]() -> jint {
            const int32_t id = tag != nullptr ? idOf(*tag) : 0;
            if (heap->hold([&](HeldRecords& held) { return held.stringValue(id, length, value); })) return 0;
            if (!heap->writeHeld()) return VISIT_ABORT;
            // jchar and uint16_t are both unsigned 16-bit types, so length counts characters and
            // not bytes.
            if (heap->getClient()->sendStringValue(id, length, reinterpret_cast<const uint16_t*>(value)) != 0) {
                heap->logAt(util::Log::WARNING, "JVMTIExtendedHeap::stringValueCallback(): %s",
                            heap->getClient()->getLastError().what());
                return VISIT_ABORT;
            }
            return 0;
        });
}

// Reports one primitive field value with its owner's id. An unknown type is logged and skipped
// without ending the walk; a failed send ends it.
jint JNICALL JvmtiExtendedHeap::primitiveFieldCallback(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info,
                                                       jlong, jlong* tag, jvalue value, jvmtiPrimitiveType type,
                                                       void* data) {
    auto* heap = static_cast<JvmtiExtendedHeap*>(data);
    return util::guardEntry<jint>(
        {"JvmtiExtendedHeap::primitiveFieldCallback", SOURCE, __LINE__}, [data] { return logOf(data); }, VISIT_ABORT,
        [&]() -> jint {
            const uint8_t code = mapPrimitiveType(type);
            if (code == 0) {
                heap->logAt(util::Log::WARNING, "JVMTIExtendedHeap::mapPrimitiveValueType(): unknown primitive-type");
                return 0;
            }
            if (kind == JVMTI_HEAP_REFERENCE_CLASS) return 0;
            const int32_t id = tag != nullptr ? idOf(*tag) : 0;
            // JVMTI's own field index, which also counts the fields of superclasses and
            // interfaces. It is therefore not the number sendClassFields sends. Only the low 16
            // bits are kept.
            const uint16_t index = static_cast<uint16_t>(info != nullptr ? info->field.index : 0);
            const uint8_t referenceKind = mapHeapReferenceKind(kind);
            const int64_t bits = primitiveValue(value, code);
            const auto held = [&](HeldRecords& records) {
                return records.primitiveField(referenceKind, id, index, code, bits);
            };
            if (heap->hold(held)) return 0;
            if (!heap->writeHeld()) return VISIT_ABORT;
            // The cast is unchecked: this dump's client must be a JavaMemDumpClient. writeHeld
            // relies on the same thing.
            auto* client = static_cast<JavaMemDumpClient*>(heap->getClient());
            if (client->sendPrimitiveFieldValue(referenceKind, id, index, code, bits) != 0) {
                heap->logAt(util::Log::WARNING, "JVMTIExtendedHeap::primitiveFieldCallback(): %s",
                            client->getLastError().what());
                return VISIT_ABORT;
            }
            return 0;
        });
}

// Distinguishes a client that was never opened from a closed connection, only for the log.
// sendReference calls it before it dereferences the client.
bool JvmtiExtendedHeap::canSend(const char* callback) {
    technology::shared::heap::MemDumpClient* client = getClient();
    if (client == nullptr) {
        logAt(util::Log::WARNING, "%s: Cannot send Reference - Connection not open", callback);
        return false;
    }
    if (!client->isConnected()) {
        logAt(util::Log::WARNING, "%s: Cannot send Reference - Connection already closed", callback);
        return false;
    }
    return true;
}

// Offers a record to held_ and returns true if it was taken. False means that nothing is being
// held or that the limit was reached; either way the caller must call writeHeld and then send the
// same record itself. Because writeHeld drops held_, the limit is logged once and later records go
// straight to the client.
template <typename Hold>
bool JvmtiExtendedHeap::hold(Hold hold) {
    if (held_ == nullptr) return false;
    if (hold(*held_)) return true;
    logAt(util::Log::INFO,
          "JvmtiExtendedHeap::HeapDump(): the held records reached their limit (%" PRIu64 " of %" PRIu64
          " bytes); the rest of the dump is written during the walks",
          static_cast<uint64_t>(held_->allocated()), static_cast<uint64_t>(holdLimit_));
    return false;
}

// Writes out all held records and stops holding for the rest of this dump. True also when nothing
// was held, so callers can use it without checking first.
bool JvmtiExtendedHeap::writeHeld() {
    if (held_ == nullptr) return true;
    HeldRecords::Kind failed = HeldRecords::NONE;
    int32_t status = 0;
    auto* client = static_cast<JavaMemDumpClient*>(getClient());
    if (client == nullptr) {
        status = agent::communication::RecordClient::STATUS_NOT_CONNECTED;
    } else {
        status = held_->writeTo(*client, failed);
    }
    // Released even when writing failed, so a later call does not send the same records again.
    held_.reset();
    if (status == 0) return true;
    const char* line = "JvmtiExtendedHeap::HeapDump(): Cannot send the held records - Connection not open";
    switch (failed) {
        case HeldRecords::OBJECT: line = "JvmtiExtendedHeap::tagObject(): %s"; break;
        case HeldRecords::STRING: line = "JVMTIExtendedHeap::stringValueCallback(): %s"; break;
        case HeldRecords::PRIMITIVE_FIELD: line = "JVMTIExtendedHeap::primitiveFieldCallback(): %s"; break;
        case HeldRecords::HEAP_ROOT: line = "JVMTIExtendedHeap::heapRootCallback(): %s"; break;
        case HeldRecords::STACK_REFERENCE: line = "JVMTIExtendedHeap::stackReferenceCallback(): %s"; break;
        case HeldRecords::OBJECT_REFERENCE: line = "JVMTIExtendedHeap::objectReferenceCallback(): %s"; break;
        case HeldRecords::NONE: break;
    }
    // NONE together with an error status means no record was being written, as with a missing
    // client. The text has no placeholder then, and client, which may be null, is not touched. The
    // other texts are format strings that take the client's last error.
    if (failed == HeldRecords::NONE) {
        logAt(util::Log::WARNING, "%s", line);
    } else {
        logAt(util::Log::WARNING, line, client->getLastError().what());
    }
    return false;
}

// Common path of the three reference callbacks. hold and send must describe the same record,
// because send is used exactly when hold was refused. The result tells the walk to go on or stop.
template <typename Hold, typename Send>
jvmtiIterationControl JvmtiExtendedHeap::sendReference(const char* callback, Hold hold, Send send) {
    try {
        // this-> is required, because the parameter hides the member function of the same name.
        if (this->hold(hold)) return JVMTI_ITERATION_CONTINUE;
        if (!writeHeld()) return JVMTI_ITERATION_ABORT;
        if (!canSend(callback)) return JVMTI_ITERATION_ABORT;
        if (send(*getClient()) != 0) {
            logAt(util::Log::WARNING, "%s: %s", callback, getClient()->getLastError().what());
            return JVMTI_ITERATION_ABORT;
        }
        return JVMTI_ITERATION_CONTINUE;
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", SOURCE, __LINE__, e.what());
        return JVMTI_ITERATION_ABORT;
    }
}

jvmtiIterationControl JNICALL JvmtiExtendedHeap::heapRootCallback(jvmtiHeapRootKind kind, jlong, jlong, jlong* tag,
                                                                  void* data) {
    return util::guardEntry<jvmtiIterationControl>(
        {"JvmtiExtendedHeap::heapRootCallback", SOURCE, __LINE__}, [data] { return logOf(data); },
        JVMTI_ITERATION_ABORT,
        [&]() -> jvmtiIterationControl {
            // An object that tagPass did not number is reported with id 0.
            const int32_t id = tag != nullptr ? idOf(*tag) : 0;
            const uint8_t rootKind = mapRootKind(kind);
            return static_cast<JvmtiExtendedHeap*>(data)->sendReference(
                "JVMTIExtendedHeap::heapRootCallback()", [&](HeldRecords& held) { return held.heapRoot(rootKind, id); },
                [&](technology::shared::heap::MemDumpClient& client) { return client.sendHeapRoot(rootKind, id); });
        });
}

// Like heapRootCallback, but also names the thread whose stack holds the reference, by the id in
// that thread object's tag. Depth, method and slot are not sent.
jvmtiIterationControl JNICALL JvmtiExtendedHeap::stackReferenceCallback(jvmtiHeapRootKind kind, jlong, jlong,
                                                                        jlong* tag, jlong threadTag, jint, jmethodID,
                                                                        jint, void* data) {
    return util::guardEntry<jvmtiIterationControl>(
        {"JvmtiExtendedHeap::stackReferenceCallback", SOURCE, __LINE__}, [data] { return logOf(data); },
        JVMTI_ITERATION_ABORT,
        [&]() -> jvmtiIterationControl {
            const int32_t id = tag != nullptr ? idOf(*tag) : 0;
            const uint8_t rootKind = mapRootKind(kind);
            const int32_t threadId = idOf(threadTag);
            return static_cast<JvmtiExtendedHeap*>(data)->sendReference(
                "JVMTIExtendedHeap::stackReferenceCallback()",
                [&](HeldRecords& held) { return held.stackReference(rootKind, id, threadId); },
                [&](technology::shared::heap::MemDumpClient& client) {
                    return client.sendStackReference(rootKind, id, threadId);
                });
        });
}

// Sends one edge from the referrer to the object, both by id, with referrerIndex passed on
// unchanged. References to an object's class can be left out because the object's own record
// already carries the class id.
jvmtiIterationControl JNICALL JvmtiExtendedHeap::objectReferenceCallback(jvmtiObjectReferenceKind kind, jlong, jlong,
                                                                         jlong* tag, jlong referrerTag,
                                                                         jint referrerIndex, void* data) {
    return util::guardEntry<jvmtiIterationControl>(
        {"JvmtiExtendedHeap::objectReferenceCallback", SOURCE, __LINE__}, [data] { return logOf(data); },
        JVMTI_ITERATION_ABORT,
        [&]() -> jvmtiIterationControl {
            auto* heap = static_cast<JvmtiExtendedHeap*>(data);
            const int32_t id = tag != nullptr ? idOf(*tag) : 0;
            // An object's reference to its class is not sent (unless the channel is gone, which
            // ends the walk); while records are held the channel is not looked at.
            if (kind == JVMTI_REFERENCE_CLASS &&
                (heap->held_ != nullptr || (heap->getClient() != nullptr && heap->getClient()->isConnected()))) {
                return JVMTI_ITERATION_CONTINUE;
            }
            const uint8_t referenceKind = mapObjectReferenceKind(kind);
            const int32_t referrerId = idOf(referrerTag);
            // Counted before the outcome is known, so progress is logged below only if the walk
            // continues.
            ++heap->referenceRecords_;
            const jvmtiIterationControl control = heap->sendReference(
                "JVMTIExtendedHeap::objectReferenceCallback()",
                [&](HeldRecords& held) { return held.objectReference(referenceKind, id, referrerId, referrerIndex); },
                [&](technology::shared::heap::MemDumpClient& client) {
                    return client.sendObjectReference(referenceKind, id, referrerId, referrerIndex);
                });
            if (control == JVMTI_ITERATION_CONTINUE && heap->referenceRecords_ % PROGRESS_INTERVAL == 0) {
                heap->logAt(util::Log::FINE, "JvmtiExtendedHeap::objectReferenceCallback() sent %i reference-records",
                            static_cast<int>(heap->referenceRecords_));
            }
            return control;
        });
}

// Finds the log for the entry guards. data must be the JvmtiExtendedHeap given to the walk; the
// result is null when it has no agent.
util::Log* JvmtiExtendedHeap::logOf(void* data) {
    agent::BaseAgent* agent = static_cast<JvmtiExtendedHeap*>(data)->getAgent();
    return agent != nullptr ? agent->getLog() : nullptr;
}

}  // namespace technology::java::jvmti::heap
