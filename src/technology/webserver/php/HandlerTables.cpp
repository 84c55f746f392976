/*
 * Swaps the handlers of matched internal functions and methods and later puts them back. Replacing
 * walks both engine tables, asks the Whitelist about the names, records what is needed for the way
 * back and then installs the replacement. Restoring goes the other way: it starts from the
 * thread's records and finds the elements again by their stored table keys. A plain function's
 * original comes from the thread's own record, a method's from the process-wide table, which must
 * hold it before the shared method is changed.
 */
#include "technology/webserver/php/HandlerTables.h"

#include <cstring>

#include "technology/webserver/php/Whitelist.h"
#include "util/Log.h"

namespace technology::php {

namespace {

constexpr const char* UNKNOWN_FUNCTION = "unknown-function";

// The engine's keyLength counts the terminating zero: "strlen" has 7 and yields 6 characters. A
// keyLength of 0 marks an element without a text key and must be ruled out first, as both loops in
// replaceHandlers do, because the subtraction would underflow.
std::string keyOf(const zend::Bucket& bucket, const zend::EngineLayout& layout) {
    const char* key = zend::bucketKey(&bucket, layout);
    return key == nullptr ? std::string() : std::string(key, bucket.keyLength - 1);
}

// The internal function record of a function table's element (null for user functions).
zend::zend_internal_function* internalFunction(const zend::Bucket& bucket) {
    auto* function = static_cast<zend::zend_function*>(bucket.data);
    // User functions sit in the same tables but have no handler field, so the type must be checked
    // before the cast.
    if (function == nullptr || function->type != zend::ZEND_INTERNAL_FUNCTION) return nullptr;
    return static_cast<zend::zend_internal_function*>(function);
}

// A class table's element holds a pointer to the class entry, not the entry itself, hence one more
// dereference than for functions.
zend::zend_class_entry* classOf(const zend::Bucket& bucket) {
    if (bucket.data == nullptr) return nullptr;
    return *static_cast<zend::zend_class_entry* const*>(bucket.data);
}

}  // namespace

// Relaxed loads are enough only because no other thread may still use the table when it is
// destroyed.
OriginalHandlerTable::~OriginalHandlerTable() {
    for (std::atomic<Node*>& bucket : buckets_) {
        for (Node* node = bucket.load(std::memory_order_relaxed); node != nullptr;) {
            Node* next = node->next;
            delete node;
            node = next;
        }
    }
}

zend::InternalHandler OriginalHandlerTable::find(const HandlerKey& key) const {
    // The two name addresses are XORed and reduced to a bucket: 0x5010 and 0x2030 give 0x7020,
    // which modulo 1024 is bucket 32.
    const std::atomic<Node*>& bucket = buckets_[HandlerKeyHash()(key) % BUCKETS];
    // The acquire load pairs with the release store in add, so a reader that sees a node also sees
    // its key, handler and next without a lock.
    for (const Node* node = bucket.load(std::memory_order_acquire); node != nullptr; node = node->next) {
        if (node->key == key) return node->handler;
    }
    return nullptr;
}

void OriginalHandlerTable::add(const HandlerKey& key, zend::InternalHandler handler) {
    // The first handler recorded for a key wins; a later call cannot put another one in front of
    // it.
    if (find(key) != nullptr) return;
    std::atomic<Node*>& bucket = buckets_[HandlerKeyHash()(key) % BUCKETS];
    // A node is complete before it is published; nodes are never changed or removed after.
    Node* node = new Node{key, handler, bucket.load(std::memory_order_relaxed)};
    bucket.store(node, std::memory_order_release);
}

OriginalHandlerTable& originalHandlers() {
    // Lives for the process: handlers may be looked up until the engine's last call.
    static auto* table = new OriginalHandlerTable();
    return *table;
}

// Walks the table's element list instead of hashing, so the cost grows with the table. The key
// must be spelled as the engine stores it, since the bytes are compared exactly.
void* findInTable(const zend::HashTable* table, const char* key, size_t length, const zend::EngineLayout& layout) {
    if (table == nullptr) return nullptr;
    for (const zend::Bucket* bucket = table->listHead; bucket != nullptr; bucket = bucket->listNext) {
        // A key of 6 characters needs a keyLength of 7; elements without a text key have 0 and can
        // never match.
        if (bucket->keyLength != length + 1) continue;
        const char* stored = zend::bucketKey(bucket, layout);
        if (stored != nullptr && std::memcmp(stored, key, length) == 0) return bucket->data;
    }
    return nullptr;
}

void replaceHandlers(const HandlerScope& scope, const Whitelist& whitelist) {
    if (scope.replaced == nullptr || scope.originals == nullptr || scope.replacement == nullptr) return;
    const zend::EngineLayout& layout = *scope.layout;
    if (scope.functionTable != nullptr) {
        for (const zend::Bucket* bucket = scope.functionTable->listHead; bucket != nullptr;
             bucket = bucket->listNext) {
            zend::zend_internal_function* function = internalFunction(*bucket);
            if (bucket->keyLength == 0 || function == nullptr) continue;
            const SensorBinding* binding =
                whitelist.findFunction(function->functionName != nullptr ? function->functionName : "");
            if (binding == nullptr) continue;
            // A record that restoreHandlers cleared earlier is found again under the same
            // addresses and refilled here.
            ReplacedHandler& entry = scope.replaced->findOrCreate({function->functionName, nullptr});
            entry.functionName = function->functionName != nullptr ? function->functionName : UNKNOWN_FUNCTION;
            entry.className.clear();
            entry.hasClass = false;
            entry.functionKey = keyOf(*bucket, layout);
            entry.classKey.clear();
            // Installed already (a replacement without restoration): the original stays known.
            if (function->handler != scope.replacement) entry.originalHandler = function->handler;
            entry.binding = binding;
            function->handler = scope.replacement;
        }
    }
    // Plain functions are finished by now, so a missing class table skips the methods alone.
    if (scope.classTable == nullptr) return;
    for (const zend::Bucket* classBucket = scope.classTable->listHead; classBucket != nullptr;
         classBucket = classBucket->listNext) {
        zend::zend_class_entry* ofClass = classOf(*classBucket);
        if (classBucket->keyLength == 0 || ofClass == nullptr) continue;
        const std::string className = ofClass->name != nullptr ? std::string(ofClass->name, ofClass->nameLength) : "";
        for (const zend::Bucket* bucket = ofClass->functionTable.listHead; bucket != nullptr;
             bucket = bucket->listNext) {
            zend::zend_internal_function* method = internalFunction(*bucket);
            if (bucket->keyLength == 0 || method == nullptr) continue;
            const SensorBinding* binding =
                whitelist.findMethod(className, method->functionName != nullptr ? method->functionName : "");
            if (binding == nullptr) continue;
            const HandlerKey key{method->functionName, ofClass->name};
            ReplacedHandler& entry = scope.replaced->findOrCreate(key);
            entry.functionName = method->functionName != nullptr ? method->functionName : UNKNOWN_FUNCTION;
            entry.className = className;
            entry.hasClass = true;
            entry.functionKey = keyOf(*bucket, layout);
            entry.classKey = keyOf(*classBucket, layout);
            entry.binding = binding;
            // The process's table is asked first because another thread may have replaced this
            // shared method already. Its handler would then be the replacement, and recording that
            // as the original would make the replacement call itself.
            zend::InternalHandler original = scope.originals->find(key);
            if (original == nullptr && method->handler != scope.replacement) {
                original = method->handler;
                scope.originals->add(key, original);
            }
            entry.originalHandler = original;
            // Comes last: from here on other threads can enter the replacement through the shared
            // class, and they need the original to be in the table by then.
            method->handler = scope.replacement;
        }
    }
}

void restoreHandlers(const HandlerScope& scope) {
    if (scope.replaced == nullptr || scope.originals == nullptr) return;
    const zend::EngineLayout& layout = *scope.layout;
    for (auto& [key, entry] : scope.replaced->entries()) {
        if (entry.hasClass && !entry.classKey.empty()) {
            // Class and method are looked up by key again, not through kept pointers, because
            // either may have left its table since the replacement.
            void* found = findInTable(scope.classTable, entry.classKey.data(), entry.classKey.size(), layout);
            zend::zend_class_entry* ofClass = found == nullptr ? nullptr : *static_cast<zend::zend_class_entry**>(found);
            auto* method = ofClass == nullptr ? nullptr
                                              : static_cast<zend::zend_function*>(findInTable(
                                                    &ofClass->functionTable, entry.functionKey.data(),
                                                    entry.functionKey.size(), layout));
            if (method == nullptr || method->type != zend::ZEND_INTERNAL_FUNCTION) continue;
            // Taken from the process's table, not from this thread's record, so all threads put
            // back the same handler.
            const zend::InternalHandler original = scope.originals->find(key);
            if (original != nullptr) {
                static_cast<zend::zend_internal_function*>(method)->handler = original;
            } else {
                util::Log::logAt(scope.log, util::Log::SEVERE, "Original Handler not found for %s %s!",
                                 entry.functionName.c_str(), entry.className.c_str());
            }
        } else if (!entry.hasClass && !entry.functionKey.empty()) {
            auto* function = static_cast<zend::zend_function*>(
                findInTable(scope.functionTable, entry.functionKey.data(), entry.functionKey.size(), layout));
            if (function == nullptr || function->type != zend::ZEND_INTERNAL_FUNCTION) continue;
            // Without a known original the current handler stays; a null one would crash the next
            // call.
            if (entry.originalHandler != nullptr) {
                static_cast<zend::zend_internal_function*>(function)->handler = entry.originalHandler;
            }
        } else {
            // Records cleared by an earlier restore have no class and no key and end up here,
            // which makes a repeated restore harmless for them.
            continue;
        }
        // Resets the record in place instead of erasing it, which keeps this loop's iterator
        // valid.
        entry = ReplacedHandler();
    }
}

}  // namespace technology::php
