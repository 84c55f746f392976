/*
 * Logs which request and PHP file a crashing thread was working on. crashed asks the installed
 * site reader for a PhpCrashSite; the engine's reader locates the thread's executor globals and
 * readCrashSite follows the engine's structures from there. Those structures may be damaged, so
 * they are copied through readOwnMemory instead of being dereferenced, and a failed read ends that
 * branch of the search. In thread-safe builds the globals are found through a slot table, so an
 * engine thread has to register with noteEngineThread before it can be looked up.
 */
#include "technology/webserver/php/PhpCustomCrashHandler.h"

#include <atomic>
#include <cstring>

#include "platform/DumpWriter.h"
#include "platform/OwnMemory.h"
#include "platform/Thread.h"
#include "technology/webserver/php/Engine.h"
#include "technology/webserver/php/PhpBuild.h"
#include "util/Log.h"

namespace technology::php {

namespace {

// Atomic because the thread that installs the reader need not be the one that crashes.
std::atomic<PhpCrashSiteReader> siteReader{nullptr};

// Bounds the walk of a table whose links may be damaged.
constexpr unsigned int MAX_TABLE_ELEMENTS = 4096;
constexpr uintptr_t PAGE = 4096;

template <typename T>
bool readAt(const void* base, size_t offset, T& value) {
    // A null base counts as a failed read, so reads can be chained with && without separate null
    // checks.
    if (base == nullptr) return false;
    return platform::readOwnMemory(static_cast<const char*>(base) + offset, &value, sizeof value);
}

// Copies the zero-ended text at address into into (size bytes with its zero), page by page so a
// text that ends before an unmapped page still reads; limit: at most that many bytes (0: none).
void readText(const char* address, char* into, size_t size, size_t limit = static_cast<size_t>(-1)) {
    size_t length = 0;
    into[0] = '\0';
    if (address == nullptr) return;
    while (length + 1 < size && length < limit) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(address + length);
        // Each chunk ends at a page boundary. With 3 bytes left on the page and a 10-byte buffer,
        // the first read takes 3 bytes and the next at most 6, leaving room for the zero.
        size_t chunk = static_cast<size_t>(PAGE - at % PAGE);
        if (chunk > size - 1 - length) chunk = size - 1 - length;
        if (chunk > limit - length) chunk = limit - length;
        // A failed read keeps the chunks copied so far; the zero is then written after them.
        if (!platform::readOwnMemory(address + length, into + length, chunk)) break;
        const void* end = std::memchr(into + length, '\0', chunk);
        if (end != nullptr) return;
        length += chunk;
    }
    into[length] = '\0';
}

// The value of the string key in the table at address (the table's values are zval pointers).
bool findValue(const zend::HashTable* address, const char* key, const zend::EngineLayout& layout,
               zend::zval& value) {
    zend::HashTable table{};
    if (!readAt(address, 0, table)) return false;
    // Stored key lengths include the ending zero, so "REQUEST_URI" is compared as 12 bytes.
    const size_t keyLength = std::strlen(key) + 1;
    zend::Bucket* at = table.listHead;
    // The element count is itself read from possibly damaged memory, so the fixed bound also
    // applies and a looped list still ends.
    for (unsigned int seen = 0; at != nullptr && seen < table.elementCount && seen < MAX_TABLE_ELEMENTS; ++seen) {
        zend::Bucket bucket{};
        if (!readAt(at, 0, bucket)) return false;
        if (bucket.keyLength == keyLength) {
            const char* keyBytes = reinterpret_cast<const char*>(at) + zend::BUCKET_KEY_OFFSET;
            // Depending on the engine version, the key's bytes follow the bucket header directly
            // or a pointer to them stands there.
            if (layout.bucketKeyInline || readAt(keyBytes, 0, keyBytes)) {
                char stored[64];
                if (keyLength <= sizeof stored && platform::readOwnMemory(keyBytes, stored, keyLength) &&
                    std::memcmp(stored, key, keyLength) == 0) {
                    zend::zval* pointer = nullptr;
                    // Two reads are needed: bucket.data leads to a slot holding a zval pointer,
                    // and that pointer leads to the value.
                    return readAt(bucket.data, 0, pointer) && readAt(pointer, 0, value);
                }
            }
        }
        at = bucket.listNext;
    }
    return false;
}

// REQUEST_URI when a string, else PATH_TRANSLATED when a string, else empty.
void readRequest(const void* executorGlobals, const zend::EngineLayout& layout, PhpCrashSite& site) {
    site.request[0] = '\0';
    const auto* symbols =
        reinterpret_cast<const zend::HashTable*>(static_cast<const char*>(executorGlobals) + layout.executorSymbolTableOffset);
    zend::zval server{};
    if (!findValue(symbols, "_SERVER", layout, server) || server.type != zend::IS_ARRAY) return;
    const auto* values = static_cast<const zend::HashTable*>(server.value.ht);
    for (const char* key : {"REQUEST_URI", "PATH_TRANSLATED"}) {
        zend::zval text{};
        if (findValue(values, key, layout, text) && text.type == zend::IS_STRING) {
            // The string's own length caps the copy, and a negative length is taken as 0. An empty
            // REQUEST_URI still ends the search, without trying PATH_TRANSLATED.
            readText(text.value.str.val, site.request, sizeof site.request,
                     text.value.str.len < 0 ? 0 : static_cast<size_t>(text.value.str.len));
            return;
        }
    }
}

#if QV_ZEND_ZTS
struct ThreadSlot {
    // 0 marks a free slot.
    std::atomic<int32_t> thread{0};
    std::atomic<void***> context{nullptr};
};
ThreadSlot threadSlots[THREAD_SLOTS];

ThreadSlot* slotOf(int32_t thread) {
    for (ThreadSlot& slot : threadSlots) {
        if (slot.thread.load() == thread) return &slot;
    }
    return nullptr;
}

void*** crashingThreadContext() {
    const int32_t thread = platform::crashThreadId();
    // Looking up 0 would match a free slot, so an unknown thread id is turned away first.
    ThreadSlot* slot = thread != 0 ? slotOf(thread) : nullptr;
    return slot != nullptr ? slot->context.load() : nullptr;
}
#endif

// The crashing thread's executor globals.
const void* crashingExecutorGlobals() {
    const Engine& bound = engine();
#if QV_ZEND_ZTS
    int id = 0;
    void*** context = crashingThreadContext();
    if (context == nullptr || !readAt(bound.executorGlobalsId, 0, id) || id < 1) return nullptr;
    void** table = nullptr;
    void* globals = nullptr;
    // Resource ids start at 1 while the table starts at 0: id 3 is read from index 2.
    if (!readAt(context, 0, table) || !readAt(table, static_cast<size_t>(id - 1) * sizeof(void*), globals)) {
        return nullptr;
    }
    return globals;
#else
    return bound.executorGlobals;
#endif
}

bool engineSiteReader(PhpCrashSite& site) {
    const void* globals = crashingExecutorGlobals();
    return globals != nullptr && readCrashSite(globals, zend::engineLayout(thisBuild().version), site);
}

}  // namespace

bool readCrashSite(const void* executorGlobals, const zend::EngineLayout& layout, PhpCrashSite& site) {
    const void* current = nullptr;
    const void* previous = nullptr;
    // The site is taken from the frame before the current one, so both must exist. Until this
    // passes, site is left untouched.
    if (!readAt(executorGlobals, layout.executorExecuteDataOffset, current) || current == nullptr ||
        !readAt(current, layout.executeDataPreviousOffset, previous) || previous == nullptr) {
        return false;
    }
    const void* opArray = nullptr;
    const char* fileName = nullptr;
    site.file[0] = '\0';
    if (readAt(previous, layout.executeDataOpArrayOffset, opArray) &&
        readAt(opArray, layout.opArrayFileNameOffset, fileName)) {
        readText(fileName, site.file, sizeof site.file);
    }
    const void* opline = nullptr;
    uint32_t line = 0;
    // File and line are read independently: an unreadable line becomes -1 while the file name is
    // kept.
    site.line = readAt(previous, layout.executeDataOplineOffset, opline) && readAt(opline, layout.opLineOffset, line)
                    ? static_cast<int32_t>(line)
                    : -1;
    readRequest(executorGlobals, layout, site);
    return true;
}

void installEngineSiteReader() { PhpCustomCrashHandler::setSiteReader(&engineSiteReader); }

#if QV_ZEND_ZTS
void noteEngineThread(void*** context) {
    const int32_t thread = platform::currentThreadId();
    ThreadSlot* slot = slotOf(thread);
    for (int i = 0; slot == nullptr && i < THREAD_SLOTS; ++i) {
        // Reset on each pass, because a failed exchange overwrites it with the id found in the
        // slot.
        int32_t free = 0;
        if (threadSlots[i].thread.compare_exchange_strong(free, thread)) slot = &threadSlots[i];
    }
    // When the table is full the thread stays unregistered, and a crash on it is logged without
    // request details.
    if (slot != nullptr) slot->context.store(context);
}

void forgetEngineThread() {
    ThreadSlot* slot = slotOf(platform::currentThreadId());
    if (slot == nullptr) return;
    // Cleared before the slot is released; in the other order a new owner's context could be
    // erased.
    slot->context.store(nullptr);
    slot->thread.store(0);
}
#endif

PhpCustomCrashHandler::~PhpCustomCrashHandler() = default;

void PhpCustomCrashHandler::setSiteReader(PhpCrashSiteReader reader) { siteReader.store(reader); }

void PhpCustomCrashHandler::crashed(util::Log* log) {
    if (!util::Log::isLoggable(log, util::Log::SEVERE)) return;
    PhpCrashSite site;
    const PhpCrashSiteReader reader = siteReader.load();
    if (reader != nullptr && reader(site)) {
        // The reader is replaceable, so both texts are ended here before %s reads them.
        site.request[PhpCrashSite::TEXT_SIZE - 1] = '\0';
        site.file[PhpCrashSite::TEXT_SIZE - 1] = '\0';
        util::Log::logAt(log, util::Log::SEVERE, "During request %s PHP crashed. It was processing file %s, line %d.",
                         site.request, site.file, static_cast<int>(site.line));
        return;
    }
    // Also logged when no reader is installed or the reader could not reach the frames.
    util::Log::logAt(log, util::Log::SEVERE,
                     "During request PHP crashed. It is not possible to get more data because execute_data was NULL.");
}

}  // namespace technology::php
