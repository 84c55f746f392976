// Gives texts 16-bit ids so that an event carries two bytes instead of a repeated text. Ids go
// 0, 1, ... 32767 and then start again at 0; the text that held a reused id loses it.
//
// Threads: every table operation runs under the cache's mutex; find and the insertion of add are
// separate lock scopes (two threads adding the same new text may both take an id).
#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "util/AprPool.h"
#include "util/HashMap.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace util {

class SimpleStringCache {
public:
    using Id = int16_t;
    static constexpr Id NO_ID = -1;

    // Throws AprException or std::bad_alloc.
    explicit SimpleStringCache(apr_pool_t* pool);
    virtual ~SimpleStringCache();

    SimpleStringCache(const SimpleStringCache&) = delete;
    SimpleStringCache& operator=(const SimpleStringCache&) = delete;

    // The text's id, or NO_ID.
    Id find(const String& text);
    // The text's id, given a new one when it has none.
    Id add(const String& text);
    // Forgets every text; the next id is kept, so ids handed out before are not reused at once.
    void clear();
    // Forgets text when it still holds id (a definition that never reached the wire).
    void forget(const String& text, Id id);

private:
    AprPool pool_;
    Mutex mutex_;
    HashMap<String, Id> texts_;
    HashMap<Id, String> ids_;
    Id next_ = 0;
};

}  // namespace util
