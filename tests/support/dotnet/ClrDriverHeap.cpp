// The driver's scripted heap and the runtime's answers and walk over it.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "support/dotnet/ClrDriver.h"

namespace testsupport {

using namespace platform::host::clr;

// On false, flags and enclosing keep what the caller passed, so they mean something only after
// true.
bool ClrModuleMetadata::typeFlagsOf(mdToken type, DWORD& flags, mdToken& enclosing) const {
    auto found = typeFlags_.find(type);
    if (found == typeFlags_.end()) return false;
    flags = found->second.first;
    enclosing = found->second.second;
    return true;
}

// Each entry is nested as the type, then a pair of name and flags, hence the two levels of
// unpacking. An unknown field leaves all three outputs untouched.
bool ClrModuleMetadata::fieldOf(mdToken field, mdToken& type, std::string& name, DWORD& flags) const {
    auto found = fields_.find(field);
    if (found == fields_.end()) return false;
    type = found->second.first;
    name = found->second.second.first;
    flags = found->second.second.second;
    return true;
}

ClrHeap::ClrHeap() = default;

ClrHeap::~ClrHeap() = default;

// Null for an unknown id, which the runtime's answers below turn into E_FAIL.
const ClrHeap::Class* ClrHeap::findClass(ClassID id) const {
    auto found = classes_.find(id);
    return found == classes_.end() ? nullptr : &found->second;
}

const ClrHeap::Object* ClrHeap::findObject(ObjectID id) const {
    auto found = index_.find(id);
    return found == index_.end() ? nullptr : &objects_[found->second];
}

// Used while the heap is being built: an id that addObject never returned throws std::out_of_range
// here, where findObject gives null.
ClrHeap::Object& ClrHeap::object(ObjectID id) { return objects_.at(index_.at(id)); }

// An object's id is the address of its own zeroed block, so reading through the id reads real
// memory. The block is rounded up to whole 8-byte words: size 20 gives (20 + 7) / 8 = 3 words,
// size 0 gives 1. The recorded size stays the one asked for.
ClrHeap::ObjectID ClrHeap::addObject(ClassID classId, ULONG size) {
    const size_t words = (std::max<ULONG>(size, 8) + 7) / 8;
    memory_.push_back(std::make_unique<uint64_t[]>(words));
    const auto id = reinterpret_cast<ObjectID>(memory_.back().get());
    // Must come before the push_back, while size() is still the position the new object will take.
    index_[id] = objects_.size();
    objects_.push_back({id, classId, size, {}});
    return id;
}

// Keeps both views of a reference in step: the pointer in the object's bytes and the list that
// walkHeap reports. The offset plus 8 bytes must fit in the block. Set each offset once, as a
// second call replaces the bytes but adds to the list.
void ClrHeap::setField(ObjectID from, ULONG offset, ObjectID to) {
    Object& source = object(from);
    std::memcpy(reinterpret_cast<uint8_t*>(from) + offset, &to, sizeof to);
    source.references.push_back(to);
}

void ClrHeap::addReference(ObjectID from, ObjectID to) { object(from).references.push_back(to); }

ClrHeap::ObjectID ClrHeap::addString(ClassID stringClass, const std::u16string& text) {
    const auto length = static_cast<uint32_t>(text.size());
    // The extra character is the terminator, already zero in the new block. For a text of 3
    // characters the size is STRING_BUFFER_OFFSET + 8, the capacity 4 and the length 3.
    const ObjectID id = addObject(stringClass, STRING_BUFFER_OFFSET + 2 * (length + 1));
    auto* bytes = reinterpret_cast<uint8_t*>(id);
    const uint32_t capacity = length + 1;
    std::memcpy(bytes + STRING_BUFFER_LENGTH_OFFSET, &capacity, sizeof capacity);
    std::memcpy(bytes + STRING_LENGTH_OFFSET, &length, sizeof length);
    std::memcpy(bytes + STRING_BUFFER_OFFSET, text.data(), 2 * text.size());
    return id;
}

HRESULT ClrRuntimeInfo::GetObjectSize(ObjectID objectId, ULONG* pcSize) {
    const ClrHeap::Object* object = heap_.findObject(objectId);
    if (object == nullptr) return E_FAIL;
    if (pcSize != nullptr) *pcSize = object->size;
    return S_OK;
}

// An unknown class is E_FAIL and a known class without an element class is S_FALSE. The outputs
// are written only with S_OK.
HRESULT ClrRuntimeInfo::IsArrayClass(ClassID classId, CorElementType* pBaseElemType, ClassID* pBaseClassId,
                                     ULONG* pcRank) {
    const ClrHeap::Class* known = heap_.findClass(classId);
    if (known == nullptr) return E_FAIL;
    if (known->element == 0) return S_FALSE;
    if (pBaseElemType != nullptr) *pBaseElemType = 0x12;  // a class
    if (pBaseClassId != nullptr) *pBaseClassId = known->element;
    if (pcRank != nullptr) *pcRank = known->rank;
    return S_OK;
}

HRESULT ClrRuntimeInfo::GetClassIDInfo2(ClassID classId, ModuleID* pModuleId, mdToken* pTypeDefToken,
                                        ClassID* pParentClassId) {
    const ClrHeap::Class* known = heap_.findClass(classId);
    if (known == nullptr) return E_FAIL;
    if (pModuleId != nullptr) *pModuleId = known->module;
    if (pTypeDefToken != nullptr) *pTypeDefToken = known->typeDef;
    if (pParentClassId != nullptr) *pParentClassId = known->parent;
    return S_OK;
}

HRESULT ClrRuntimeInfo::GetClassLayout(ClassID classId, COR_FIELD_OFFSET rFieldOffset[], ULONG cFieldOffset,
                                       ULONG* pcFieldOffset, ULONG* pulClassSize) {
    const ClrHeap::Class* known = heap_.findClass(classId);
    if (known == nullptr) return E_FAIL;
    const auto count = static_cast<ULONG>(known->fields.size());
    // A capacity of 0 asks for the field count alone. Otherwise at most cFieldOffset entries are
    // copied and the number copied is reported: 5 fields with room for 3 report 3.
    if (cFieldOffset == 0) {
        if (pcFieldOffset != nullptr) *pcFieldOffset = count;
    } else {
        const ULONG written = std::min(count, cFieldOffset);
        if (rFieldOffset != nullptr) std::copy_n(known->fields.begin(), written, rFieldOffset);
        if (pcFieldOffset != nullptr) *pcFieldOffset = written;
    }
    // One 8-byte word per field and one more: 3 fields give 32.
    if (pulClassSize != nullptr) *pulClassSize = 8 * (count + 1);
    return S_OK;
}

HRESULT ClrRuntimeInfo::GetStringLayout(ULONG* pBufferLengthOffset, ULONG* pStringLengthOffset, ULONG* pBufferOffset) {
    if (pBufferLengthOffset != nullptr) *pBufferLengthOffset = ClrHeap::STRING_BUFFER_LENGTH_OFFSET;
    if (pStringLengthOffset != nullptr) *pStringLengthOffset = ClrHeap::STRING_LENGTH_OFFSET;
    if (pBufferOffset != nullptr) *pBufferOffset = ClrHeap::STRING_BUFFER_OFFSET;
    return S_OK;
}

ClrRuntimeInfo::Walk ClrRuntimeInfo::lastWalk() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return walk_;
}

// Plays one collection to the callback on the calling thread: suspend, every object in the order
// of the heap, the roots in one batch, resume. Answers other than S_OK are counted and do not stop
// the walk.
void ClrRuntimeInfo::walkHeap(ICorProfilerCallback2* callback) {
    Walk walk;
    const auto start = std::chrono::steady_clock::now();
    callback->RuntimeSuspendStarted(1);
    callback->RuntimeSuspendFinished();
    std::vector<ObjectID> references;
    for (const ClrHeap::Object& object : heap_.objects()) {
        // The callback takes a mutable array, so it gets a copy and the scripted heap stays as it
        // was.
        references.assign(object.references.begin(), object.references.end());
        if (callback->ObjectReferences(object.id, object.classId, static_cast<ULONG>(references.size()),
                                       references.data()) != S_OK) {
            ++walk.refusedObjects;
        }
    }
    std::vector<ObjectID> ids;
    std::vector<COR_PRF_GC_ROOT_KIND> kinds;
    for (const ClrHeap::Root& root : heap_.roots()) {
        ids.push_back(root.id);
        kinds.push_back(root.kind);
    }
    if (!ids.empty()) {
        std::vector<COR_PRF_GC_ROOT_FLAGS> flags(ids.size(), 0);
        std::vector<UINT_PTR> rootIds(ids.size(), 0);
        if (callback->RootReferences2(static_cast<ULONG>(ids.size()), ids.data(), kinds.data(), flags.data(),
                                      rootIds.data()) != S_OK) {
            ++walk.refusedRoots;
        }
    }
    callback->RuntimeResumeStarted();
    callback->RuntimeResumeFinished();
    walk.pauseMicros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    // Locked only to publish the result, so a callback may call lastWalk() during the walk and
    // sees the previous one.
    std::lock_guard<std::mutex> hold(mutex_);
    walk.walks = walk_.walks + 1;
    walk_ = walk;
}

}  // namespace testsupport
