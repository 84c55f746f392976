// The replacement of internal functions' handlers. Every internal function and method that the
// main Whitelist matches gets the replacement handler; the thread's ReplacedHandlerTable keeps
// what it replaced (keyed by the addresses of the function's and the class's names, never their
// texts), and the process's OriginalHandlerTable keeps the true original handler of every
// internal method, since internal classes (and so their methods' handlers) are shared by all
// threads while each thread has its own copy of the function table.
//
// Threads: a ReplacedHandlerTable belongs to one PHP thread. replaceHandlers and restoreHandlers
// run under the process's "ReplaceInternalMethodsMutex", which is the only writer of the
// OriginalHandlerTable; its find may run on any thread at the same time (entries are never
// removed and are published with release stores).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/host/Zend5.h"

namespace util {
class Log;
}

namespace technology::php {

namespace zend = platform::host::zend;

struct SensorBinding;
class Whitelist;

// (address of the function's name, address of its class's name or null).
struct HandlerKey {
    const void* function = nullptr;
    const void* ofClass = nullptr;
    bool operator==(const HandlerKey& other) const { return function == other.function && ofClass == other.ofClass; }
};
struct HandlerKeyHash {
    size_t operator()(const HandlerKey& key) const {
        return reinterpret_cast<uintptr_t>(key.function) ^ reinterpret_cast<uintptr_t>(key.ofClass);
    }
};

struct ReplacedHandler {
    std::string functionName;
    std::string className;
    bool hasClass = false;
    // The keys in the function table (of the class) and in the class table, as the engine keeps
    // them (without the terminating zero); empty when cleared.
    std::string functionKey;
    std::string classKey;
    zend::InternalHandler originalHandler = nullptr;
    const SensorBinding* binding = nullptr;
};

class ReplacedHandlerTable {
public:
    ReplacedHandler* find(const HandlerKey& key) {
        const auto found = entries_.find(key);
        return found == entries_.end() ? nullptr : &found->second;
    }
    ReplacedHandler& findOrCreate(const HandlerKey& key) { return entries_[key]; }
    std::unordered_map<HandlerKey, ReplacedHandler, HandlerKeyHash>& entries() { return entries_; }

private:
    std::unordered_map<HandlerKey, ReplacedHandler, HandlerKeyHash> entries_;
};

class OriginalHandlerTable {
public:
    OriginalHandlerTable() = default;
    OriginalHandlerTable(const OriginalHandlerTable&) = delete;
    OriginalHandlerTable& operator=(const OriginalHandlerTable&) = delete;
    ~OriginalHandlerTable();

    // Null when the key has none. Safe on any thread.
    zend::InternalHandler find(const HandlerKey& key) const;
    // Under "ReplaceInternalMethodsMutex" only; a key that has an entry keeps it.
    void add(const HandlerKey& key, zend::InternalHandler handler);

private:
    struct Node {
        HandlerKey key;
        zend::InternalHandler handler;
        Node* next;
    };
    static constexpr size_t BUCKETS = 1024;
    std::atomic<Node*> buckets_[BUCKETS] = {};
};

// The process's table.
OriginalHandlerTable& originalHandlers();

// What replaceHandlers and restoreHandlers work on: the thread's function table, the class
// table, the engine version's layout, the handler to install and the log for severe messages.
struct HandlerScope {
    zend::HashTable* functionTable = nullptr;
    zend::HashTable* classTable = nullptr;
    const zend::EngineLayout* layout = &zend::ENGINE_LAYOUTS[0];
    zend::InternalHandler replacement = nullptr;
    ReplacedHandlerTable* replaced = nullptr;
    OriginalHandlerTable* originals = nullptr;
    util::Log* log = nullptr;
};

// Installs scope.replacement on every internal function and method the Whitelist matches.
void replaceHandlers(const HandlerScope& scope, const Whitelist& whitelist);
// Puts every replaced handler back; entries whose function or class is gone are left as they
// are, every other entry is cleared (it stays in the table).
void restoreHandlers(const HandlerScope& scope);

// The element of table under key (length bytes, no terminating zero); null when none.
void* findInTable(const zend::HashTable* table, const char* key, size_t length, const zend::EngineLayout& layout);

}  // namespace technology::php
