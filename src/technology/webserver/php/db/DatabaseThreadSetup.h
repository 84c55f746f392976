// How a PHP thread's database state meets the rest of the extension: connection-pool events
// through the thread's event sender (each leaves in a block of its own), PDO's object-store lookup
// bound from the engine, and the request end that forgets connections and statements.
//
// Threads: each function works on the calling PHP thread's objects.
#pragma once

#include "technology/webserver/php/db/DatabaseCommon.h"

namespace technology::php {

class PhpEventSender;
class Sensors;

// Pool events written by the sender's current path writer (none outside a request).
class SenderPoolEvents : public PoolEventSink {
public:
    explicit SenderPoolEvents(PhpEventSender& sender) : sender_(sender) {}
    void connectionPool(int32_t poolId, const char* host, const char* database, const char* vendor,
                        const char* connectionText, const char* user) override;

private:
    PhpEventSender& sender_;
};

// The engine's zend_object_store_get_object (null when the engine has none) and the PDO
// statement layout of its version.
void bindDatabaseEngine(DatabaseThread& thread, const zend::EngineLayout& layout);

// Request end: the registry's connections and the sensors' statements forgotten.
void endDatabaseRequest(DatabaseThread& thread, Sensors& sensors);

}  // namespace technology::php
