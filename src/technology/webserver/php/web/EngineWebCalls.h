// The web-request sensors on the running engine: a WebEngine whose calls go through the engine's
// user-function call (the executor's function table, or a method of the object), with arguments
// built by the engine's value functions and results destroyed by it; and the request start that
// makes the thread's WebThread current over it and the thread's event sender.
//
// Threads: everything belongs to the PHP thread that runs the request; the bound functions are
// the process's, bound once.
#pragma once

#include "platform/host/Zend5.h"
#include "technology/webserver/php/web/WebThread.h"

namespace technology::php {

class ExecutorCallEngine;
class PhpEventSender;

class ExecutorWebEngine : public WebEngine {
public:
    ExecutorWebEngine(const zend::EngineLayout& layout, ExecutorCallEngine& calls);

    bool callFunction(const char* name, const std::vector<CallArgument>& arguments, zend::zval& result) override;
    bool callMethod(zend::zval& object, const char* name, const std::vector<CallArgument>& arguments,
                    zend::zval& result) override;
    void release(zend::zval& result) override;
    bool isCurlHandle(long resource) override;
    const zend::zval* activeVariable(const char* name) override;
    const zend::zval* property(zend::zval& object, const char* name) override;
    void setLongProperty(zend::zval& object, const char* name, long value) override;
    bool addStreamContextProperty(zend::zval& object, const char* name) override;
    bool isStreamContext(long resource) override;
    int serviceLocation(long resource, const std::string& function, std::string& location) override;

private:
    bool call(zend::zval* object, const char* name, const std::vector<CallArgument>& arguments, zend::zval& result);
    bool isResourceOf(long resource, const char* typeName);

    const zend::EngineLayout& layout_;
    ExecutorCallEngine& calls_;
};

// Request start: the thread's WebThread (over the live engine and the sender's events, with the
// request's catch-all flag) becomes current. Without the engine's user-function call the sensors
// do nothing.
void startWebRequest(PhpEventSender& sender, ExecutorCallEngine& calls, const zend::EngineLayout& layout,
                     util::Log* log, bool allInternalFunctions);

}  // namespace technology::php
