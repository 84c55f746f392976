// What the web-request and logging sensors need besides the instrumented call: the agent's own
// calls of PHP functions and methods (WebEngine), the tag texts, insert-link and log events and
// the request's logging configuration (WebEvents), and the flag that the configuration captures
// every internal function. A failing call of the agent is logged and its tag or attachment
// skipped; the application's call goes on.
//
// Threads: a WebThread and everything it points to belong to one PHP thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/Zend5.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace technology::php {

namespace zend = platform::host::zend;

class PhpEventSender;
class Sensors;

// An argument of a call the agent makes: a number, a resource, a text, a list of texts (a PHP
// array with keys from 0) or a list of key and text pairs (an array with string keys).
struct CallArgument {
    enum class Kind { LONG, RESOURCE, TEXT, TEXT_LIST, TEXT_MAP };
    static CallArgument number(long n) { return {Kind::LONG, n, {}, {}, {}}; }
    static CallArgument resource(long n) { return {Kind::RESOURCE, n, {}, {}, {}}; }
    static CallArgument text(std::string t) { return {Kind::TEXT, 0, std::move(t), {}, {}}; }
    static CallArgument list(std::vector<std::string> l) { return {Kind::TEXT_LIST, 0, {}, std::move(l), {}}; }
    static CallArgument map(std::vector<std::pair<std::string, std::string>> m) {
        return {Kind::TEXT_MAP, 0, {}, {}, std::move(m)};
    }

    Kind kind;
    long numberValue;
    std::string textValue;
    std::vector<std::string> listValue;
    std::vector<std::pair<std::string, std::string>> mapValue;
};

// The engine's user-function call as the agent uses it.
class WebEngine {
public:
    virtual ~WebEngine() = default;
    // Calls the PHP function by name (the global function table) or the method of object; the
    // result is the engine's value until release. False when the call failed (result untouched).
    virtual bool callFunction(const char* name, const std::vector<CallArgument>& arguments, zend::zval& result) = 0;
    virtual bool callMethod(zend::zval& object, const char* name, const std::vector<CallArgument>& arguments,
                            zend::zval& result) = 0;
    virtual void release(zend::zval& result) = 0;
    // The resource number names a live curl handle.
    virtual bool isCurlHandle(long resource) = 0;
    // The variable of the active symbol table (null when it does not exist).
    virtual const zend::zval* activeVariable(const char* name) = 0;
    // The object's property through its properties handler (null when missing); a long property
    // written; a new stream context added as the resource property name.
    virtual const zend::zval* property(zend::zval& object, const char* name) = 0;
    virtual void setLongProperty(zend::zval& object, const char* name, long value) = 0;
    virtual bool addStreamContextProperty(zend::zval& object, const char* name) = 0;
    virtual bool isStreamContext(long resource) = 0;
    // The location of the binding of the function (lower-case name) in the soap extension's
    // service description: 1 found, 0 none, -1 the resource is not a service description.
    virtual int serviceLocation(long resource, const std::string& function, std::string& location) = 0;
};

// The event side the sensors of this room use.
class WebEvents {
public:
    virtual ~WebEvents() = default;
    // The tag text for an outgoing call whose insert-link event is the offset-th event from now.
    virtual util::String outgoingTagText(int32_t offset) = 0;
    // The insert-link event (type 36, or 37 for a handle of a curl multi batch) with the sub-agent
    // clock's time (-1 without one); the event leaves at once.
    virtual void insertLink(bool multiHandle) = 0;
    // The log event; it leaves at once.
    virtual void log(int32_t loggerKind, int32_t priority, const std::string& message, const char* loggerName) = 0;
    // The request's configuration lists logger type 0 with this priority.
    virtual bool capturesPriority(int32_t priority) = 0;
    // The configuration's longest captured text, -1 for no limit.
    virtual int32_t maxCapturedLength() = 0;
};

struct WebThread {
    WebEngine* engine = nullptr;
    WebEvents* events = nullptr;
    util::Log* log = nullptr;
    // Set at request start: the configuration's internal-function list captures every function.
    bool allInternalFunctions = false;
};

// The thread's WebThread (null until its owner sets one; the sensors then do nothing).
WebThread* currentWebThread();
void setCurrentWebThread(WebThread* thread);

// The events written by the sender's current path writer (none outside a request); the logging
// configuration is the request's.
class SenderWebEvents : public WebEvents {
public:
    explicit SenderWebEvents(PhpEventSender& sender) : sender_(sender) {}
    util::String outgoingTagText(int32_t offset) override;
    void insertLink(bool multiHandle) override;
    void log(int32_t loggerKind, int32_t priority, const std::string& message, const char* loggerName) override;
    bool capturesPriority(int32_t priority) override;
    int32_t maxCapturedLength() override;

private:
    PhpEventSender& sender_;
};

// Request end: the curl header lists and multi-handle records forgotten, so that nothing of one
// request reaches another.
void endWebRequest(Sensors& sensors);

}  // namespace technology::php
