/*
 * Holds rewritten method bodies under a key of module id and method token until a compilation
 * takes them. addTransformedMethod puts a value in, and takeBody moves its body out but leaves the
 * entry, so later lookups still see the method as transformed. Entries go when removeModule drops
 * a module's or cleanup drops them all.
 */
#include "technology/dotnet/modules/TransformedMethodMap.h"

#include <apr.h>

#include <exception>

#include "util/AutoLock.h"
#include "util/Bin.h"
#include "util/Log.h"
#include "util/Mutex.h"

namespace technology::dotnet::modules {

TransformedMethodValue::TransformedMethodValue(util::Bin* body, bool cloned) : body_(body), cloned_(cloned) {}

TransformedMethodValue::~TransformedMethodValue() { releaseBody(); }

void TransformedMethodValue::releaseBody() {
    delete body_;
    body_ = nullptr;
}

// The token is widened so that all 16 bytes are written; equality and hash read the raw bytes, and
// an unset one would make equal keys differ.
TransformedMethodMap::Key::Key(uint64_t moduleId, uint32_t token) {
    const uint64_t wideToken = token;
    std::memcpy(bytes, &moduleId, 8);
    std::memcpy(bytes + 8, &wideToken, 8);
}

uint64_t TransformedMethodMap::Key::moduleId() const {
    uint64_t id = 0;
    std::memcpy(&id, bytes, 8);
    return id;
}

size_t TransformedMethodMap::KeyHash::operator()(const Key& key) const {
    // FNV-1a over the 16 bytes.
    uint64_t hash = 14695981039346656037ULL;
    for (uint8_t byte : key.bytes) {
        hash ^= byte;
        hash *= 1099511628211ULL;
    }
    return static_cast<size_t>(hash);
}

TransformedMethodMap::TransformedMethodMap(util::Log* log)
    : pool_(static_cast<apr_pool_t*>(nullptr), "TransformedMethodMap_mpPool"),
      log_(log),
      mutex_(new util::Mutex(pool_.getPool(), "TransformedMethodMapPool")) {}

TransformedMethodMap::~TransformedMethodMap() {
    // cleanup locks mutex_, so the mutex can be deleted only afterwards.
    cleanup();
    delete mutex_;
}

void TransformedMethodMap::addTransformedMethod(uint64_t moduleId, uint32_t token, TransformedMethodValue* value) {
    // Owned from the first line, so the value is destroyed on the duplicate and the failure path
    // too.
    std::unique_ptr<TransformedMethodValue> owned(value);
    util::AutoLock<util::Mutex> hold(*mutex_);
    // Takes the mutex a second time on this thread, which works because it is re-entrant; holding
    // it from here to the emplace keeps another thread from adding the same key in between.
    if (hasTransformedMethod(moduleId, token)) {
        util::Log::logAt(log_, util::Log::SEVERE,
                         "TransformedMethodMap::addTransformedMethod(0x%" APR_UINT64_T_HEX_FMT ", 0x%x): method already transformed!",
                         static_cast<apr_uint64_t>(moduleId), token);
        return;
    }
    try {
        values_.emplace(Key(moduleId, token), std::move(owned));
    } catch (const std::exception&) {
        util::Log::logAt(log_, util::Log::SEVERE, "TransformedMethodMap::addTransformedMethod(0x%" APR_UINT64_T_HEX_FMT ", 0x%x) caused Error",
                         static_cast<apr_uint64_t>(moduleId), token);
    }
}

bool TransformedMethodMap::hasTransformedMethod(uint64_t moduleId, uint32_t token) {
    util::AutoLock<util::Mutex> hold(*mutex_);
    return values_.find(Key(moduleId, token)) != values_.end();
}

TransformedMethodValue* TransformedMethodMap::getTransformedMethod(uint64_t moduleId, uint32_t token) {
    util::AutoLock<util::Mutex> hold(*mutex_);
    auto found = values_.find(Key(moduleId, token));
    return found != values_.end() ? found->second.get() : nullptr;
}

TransformedMethodMap::Lookup TransformedMethodMap::takeBody(uint64_t moduleId, uint32_t token, bool plainAllowed) {
    Lookup lookup;
    util::AutoLock<util::Mutex> hold(*mutex_);
    auto found = values_.find(Key(moduleId, token));
    if (found == values_.end()) return lookup;
    lookup.present = true;
    lookup.cloned = found->second->isCloned();
    // A plain body that is not allowed stays in the entry for a later call; present and cloned are
    // reported either way.
    if (lookup.cloned || plainAllowed) lookup.body.reset(found->second->detachBody());
    return lookup;
}

void TransformedMethodMap::removeModule(uint64_t moduleId) {
    util::AutoLock<util::Mutex> hold(*mutex_);
    for (auto it = values_.begin(); it != values_.end();) {
        if (it->first.moduleId() == moduleId) {
            // erase invalidates the iterator, so the loop goes on from the one it returns.
            it = values_.erase(it);
        } else {
            ++it;
        }
    }
}

void TransformedMethodMap::cleanup() {
    util::Log::logAt(log_, util::Log::FINEST, "TransformedMethodMap::cleanup(): Called");
    {
        util::AutoLock<util::Mutex> hold(*mutex_);
        values_.clear();
    }
    util::Log::logAt(log_, util::Log::FINE, "TransformedMethodMap::cleanup(): finished");
}

}  // namespace technology::dotnet::modules
