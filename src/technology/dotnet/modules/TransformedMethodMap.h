// The rewritten method bodies that wait for their method's first compilation, by module and
// method token. The map owns its values; the first body stored for a key stays.
//
// Threads: the runtime's compilation, module-load and module-unload threads; every operation
// holds the map's re-entrant mutex "TransformedMethodMapPool" throughout. Lock order: the
// profiler's "AppDomainShutdownMutex" before this mutex.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "util/AprPool.h"

namespace util {
class Bin;
class Log;
class Mutex;
}  // namespace util

namespace technology::dotnet::modules {

class TransformedMethodValue {
public:
    // Takes ownership of body (may be null).
    TransformedMethodValue(util::Bin* body, bool cloned);
    virtual ~TransformedMethodValue();
    TransformedMethodValue(const TransformedMethodValue&) = delete;
    TransformedMethodValue& operator=(const TransformedMethodValue&) = delete;

    // Null once released.
    util::Bin* getBody() const { return body_; }
    bool isCloned() const { return cloned_; }
    void releaseBody();
    // The body, which the value no longer holds.
    util::Bin* detachBody() {
        util::Bin* body = body_;
        body_ = nullptr;
        return body;
    }

private:
    util::Bin* body_;
    bool cloned_;
};

class TransformedMethodMap {
public:
    // log is not owned.
    explicit TransformedMethodMap(util::Log* log);
    virtual ~TransformedMethodMap();
    TransformedMethodMap(const TransformedMethodMap&) = delete;
    TransformedMethodMap& operator=(const TransformedMethodMap&) = delete;

    // Takes ownership of value; a key that is present keeps its value (this one is destroyed).
    void addTransformedMethod(uint64_t moduleId, uint32_t token, TransformedMethodValue* value);
    bool hasTransformedMethod(uint64_t moduleId, uint32_t token);
    // Null when absent. The value stays the map's; use it under no other lock than the caller's
    // own, and only while its module is loaded.
    TransformedMethodValue* getTransformedMethod(uint64_t moduleId, uint32_t token);
    // What a compilation finds for its method: whether the map has an entry, whether the entry
    // is a cloned body, and the body itself when the entry has one and it is cloned or
    // plainAllowed. A body taken leaves the entry without one, so two compilations of one method
    // never install it twice and none reads a body another releases.
    struct Lookup {
        bool present = false;
        bool cloned = false;
        std::unique_ptr<util::Bin> body;
    };
    Lookup takeBody(uint64_t moduleId, uint32_t token, bool plainAllowed);
    void removeModule(uint64_t moduleId);
    void cleanup();

private:
    // The module id followed by the token widened to 64 bits, hashed and compared as bytes.
    struct Key {
        uint8_t bytes[16];
        Key(uint64_t moduleId, uint32_t token);
        uint64_t moduleId() const;
        bool operator==(const Key& other) const { return std::memcmp(bytes, other.bytes, sizeof bytes) == 0; }
    };
    struct KeyHash {
        size_t operator()(const Key& key) const;
    };

    util::AprPool pool_;
    util::Log* log_;  // not owned
    util::Mutex* mutex_;
    std::unordered_map<Key, std::unique_ptr<TransformedMethodValue>, KeyHash> values_;
};

}  // namespace technology::dotnet::modules
