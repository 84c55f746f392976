/*
 * Keeps a record for each runtime thread and an index from OS thread id to runtime thread id, both
 * guarded by one mutex. Creation, binding and naming events all go through entryOf, which makes a
 * missing record, so they may arrive in any order. Destruction removes the record and its index
 * entry; lookups copy their results out under the lock.
 */
#include "technology/dotnet/runtime/DotNetThreadMap.h"

#include <apr_time.h>

#include <string>
#include <vector>

#include "util/AutoLock.h"
#include "util/Mutex.h"
#include "util/Utf8.h"

namespace technology::dotnet::runtime {

namespace {

// UTF-8 of the first units of name that fits max bytes, cut before a character that would not.
std::string boundedUtf8(const char16_t* name, uint32_t units, size_t max) {
    if (name == nullptr || units == 0) return std::string();
    std::string text = util::utf16ToUtf8(name, static_cast<int32_t>(units));
    if (text.size() <= max) return text;
    // With max 5, "abcdéf" takes 7 bytes and byte 5 is the second half of é, so cut moves back to
    // 4 and "abcd" remains.
    size_t cut = max;
    // Back to the first byte of the character that straddles the bound.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

}  // namespace

DotNetThreadMap::DotNetThreadMap(apr_pool_t* pool) : mutex_(new util::Mutex(pool, "DotNetThreadMapMutex")) {}

DotNetThreadMap::~DotNetThreadMap() { delete mutex_; }

void DotNetThreadMap::lock() { mutex_->lock(); }

void DotNetThreadMap::unlock() { mutex_->unlock(); }

// The caller holds the lock, and the reference is good only until the entry is erased.
DotNetThreadMap::ThreadEntry& DotNetThreadMap::entryOf(uint64_t threadId) {
    auto found = threads_.find(threadId);
    if (found != threads_.end()) return found->second;
    ThreadEntry entry;
    entry.threadId = threadId;
    // Only the low 32 bits are shown, as a signed number: id 0x100000007 gives "Thread-7".
    entry.name.format("Thread-%d", static_cast<int32_t>(static_cast<uint32_t>(threadId)));
    entry.created = apr_time_now();
    return threads_.emplace(threadId, entry).first->second;
}

void DotNetThreadMap::threadCreated(uint64_t threadId) {
    util::AutoLock<DotNetThreadMap> hold(*this);
    entryOf(threadId);
}

void DotNetThreadMap::threadAssignedToOSThread(uint64_t threadId, uint32_t osThreadId) {
    util::AutoLock<DotNetThreadMap> hold(*this);
    entryOf(threadId).osThreadId = osThreadId;
    systemThreads_.emplace(osThreadId, threadId);
}

void DotNetThreadMap::threadNameChanged(uint64_t threadId, uint32_t length, const char16_t* name) {
    // Each UTF-16 unit yields at least one UTF-8 byte, so units beyond the byte limit could never
    // fit.
    const uint32_t units = length > MAX_NAME_BYTES ? static_cast<uint32_t>(MAX_NAME_BYTES) : length;
    // Converted before locking to keep the lock short; a null or empty name gives empty text,
    // which replaces the default name.
    const std::string text = boundedUtf8(name, units, MAX_NAME_BYTES);
    util::AutoLock<DotNetThreadMap> hold(*this);
    entryOf(threadId).name = util::String(text.c_str());
}

void DotNetThreadMap::threadDestroyed(uint64_t threadId) {
    util::AutoLock<DotNetThreadMap> hold(*this);
    auto found = threads_.find(threadId);
    if (found == threads_.end()) return;
    // Copied first, because erasing the entry invalidates found.
    const uint32_t osThreadId = found->second.osThreadId;
    threads_.erase(found);
    auto bound = systemThreads_.find(osThreadId);
    if (bound != systemThreads_.end()) systemThreads_.erase(bound);
}

bool DotNetThreadMap::getThreadEntry(uint64_t threadId, ThreadEntry& entry) {
    util::AutoLock<DotNetThreadMap> hold(*this);
    auto found = threads_.find(threadId);
    if (found == threads_.end()) return false;
    // A copy, so the caller can read it after the lock is released; on false, entry is left
    // untouched.
    entry = found->second;
    return true;
}

bool DotNetThreadMap::getThreadOfOSThread(uint32_t osThreadId, uint64_t& threadId) {
    util::AutoLock<DotNetThreadMap> hold(*this);
    auto found = systemThreads_.find(osThreadId);
    if (found == systemThreads_.end()) return false;
    threadId = found->second;
    return true;
}

void DotNetThreadMap::forEachThread(const std::function<void(uint64_t)>& function) {
    util::AutoLock<DotNetThreadMap> hold(*this);
    // A copy of the ids, so the function may add or remove threads.
    std::vector<uint64_t> ids;
    ids.reserve(threads_.size());
    for (const auto& entry : threads_) ids.push_back(entry.first);
    // The lock is still held here, and an id may already be gone if an earlier call removed that
    // thread.
    for (uint64_t id : ids) function(id);
}

}  // namespace technology::dotnet::runtime
