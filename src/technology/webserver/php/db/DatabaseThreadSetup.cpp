#include "technology/webserver/php/db/DatabaseThreadSetup.h"

#include <atomic>

#include "platform/Module.h"
#include "platform/host/ZendPdo.h"
#include "technology/webserver/php/PhpEventSender.h"
#include "technology/webserver/php/Sensors.h"

namespace technology::php {

namespace dbsetup {

// Bound by every request thread at its first request (the same function each time).
std::atomic<zend::ObjectStoreGetObject> objectStoreFunction{nullptr};

void* engineObjectStore(const zend::zval* object, ThreadContext context) {
    const zend::ObjectStoreGetObject function = objectStoreFunction.load(std::memory_order_relaxed);
    if (function == nullptr || object == nullptr) return nullptr;
#if QV_ZEND_ZTS
    return function(object, context);
#else
    (void)context;
    return function(object);
#endif
}

}  // namespace dbsetup

void SenderPoolEvents::connectionPool(int32_t poolId, const char* host, const char* database, const char* vendor,
                                      const char* connectionText, const char* user) {
    PhpEventWriter* writer = sender_.getWriter();
    if (writer == nullptr) return;
    writer->connectionPool(poolId, host, database, vendor, connectionText, user);
    writer->newBlock();
}

void bindDatabaseEngine(DatabaseThread& thread, const zend::EngineLayout& layout) {
    const auto function = reinterpret_cast<zend::ObjectStoreGetObject>(
        platform::findGlobalSymbol(zend::names::OBJECT_STORE_GET_OBJECT));
    dbsetup::objectStoreFunction.store(function, std::memory_order_relaxed);
    thread.objectStore = function != nullptr ? &dbsetup::engineObjectStore : nullptr;
    thread.pdoLayout = zend::pdoLayoutIndex(layout.version);
}

void endDatabaseRequest(DatabaseThread& thread, Sensors& sensors) {
    thread.registry.endRequest();
    sensors.mySqliBindingsP.endRequest();
    sensors.mySqliBindingsO.endRequest();
    sensors.oracle.endRequest();
}

}  // namespace technology::php
