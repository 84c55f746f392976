// pecl_http's HttpRequest::send: the tag is added as a request header before the call; after
// it the insert-link event and the request's attachment from the object's own methods.
#include "agent/ClientWebRequestAttachment.h"
#include "technology/webserver/php/InternalCall.h"
#include "technology/webserver/php/PhpTag.h"
#include "technology/webserver/php/web/WebSensors.h"
#include "technology/webserver/php/web/WebThread.h"
#include "technology/webserver/php/web/WebValues.h"
#include "util/Log.h"

namespace technology::php {

// Codes start at -1, so the index is code + 1: -1 gives the first entry, 1 gives index 2, "GET",
// and 28 gives the last. Anything outside -1 to 28 gives an empty string, never null. The order of
// the names is therefore fixed by the codes.
const char* httpRequestMethodName(long code) {
    static const char* const NAMES[] = {
        "NEG REQUEST METHOD", "NO REQUEST METHOD", "GET",         "HEAD",       "POST",          "PUT",
        "DELETE",             "OPTIONS",           "TRACE",       "CONNECT",    "PROPFIND",      "PROPPATCH",
        "MKCOL",              "COPY",              "MOVE",        "LOCK",       "UNLOCK",        "VERSION CONTROL",
        "REPORT",             "CHECKOUT",          "CHECKIN",     "UNCHECKOUT", "MKWORKSPACE",   "UPDATE",
        "LABEL",              "MERGE",             "BASELINE_CONTROL", "MKACTIVITY", "ACL",      "MAX REQUEST METHOD"};
    const long index = code + 1;
    // The table size is cast to long to keep the comparison signed.
    if (index < 0 || index >= static_cast<long>(sizeof NAMES / sizeof NAMES[0])) return "";
    return NAMES[index];
}

namespace httprequest {

namespace v = webvalues;

constexpr const char* API = "PHP Web Requests";

// Finds the object whose method is being called through the thread's sensor engine. Null covers a
// missing thread or engine and a called value that is not an object, so callers need one test.
zend::zval* objectOf() {
    SensorThread* thread = currentSensorThread();
    zend::zval* object = thread != nullptr && thread->engine != nullptr ? thread->engine->calledObject() : nullptr;
    return object != nullptr && object->type == zend::IS_OBJECT ? object : nullptr;
}

void logFailed(WebThread& thread, const char* method) {
    util::Log::logAt(thread.log, util::Log::WARNING, "Function HttpRequest::%s call in PHP agent failed", method);
}

class SendEnter : public EnterFunctor {
public:
    // The API name is set before any early return, so the call is labelled even when no header can
    // be added.
    void enter(agent::Attachment**, const zend::zend_function*, void**, int*, const char** apiName, unsigned char*,
               zend::zend_execute_data*, ThreadContext) override {
        *apiName = API;
        WebThread* thread = currentWebThread();
        zend::zval* object = objectOf();
        if (thread == nullptr || object == nullptr) return;
        zend::zval result{};
        // The tag is copied into a string of its own, so it stays valid while the argument map is
        // built.
        const std::string tag = thread->events->outgoingTagText(2).c_str();
        if (!thread->engine->callMethod(*object, "addHeaders", {CallArgument::map({{PhpTag::HEADER, tag}})}, result)) {
            logFailed(*thread, "addHeaders");
            // Nothing to release here, as a failed call leaves result unset. The request itself
            // still goes out, without the header.
            return;
        }
        thread->engine->release(result);
    }
};

// Asks the object for status, URL and method in turn. The first failure is logged and ends the
// work, so an attachment is added only when all three calls succeeded.
class SendExit : public ExitFunctor {
public:
    void exit(AttachmentList** attachments, const zend::zend_function*, void**, int*, zend::zval*,
              zend::zend_execute_data*, ThreadContext) override {
        WebThread* thread = currentWebThread();
        zend::zval* object = objectOf();
        if (thread == nullptr || object == nullptr) return;
        // Comes before the method calls, so the link is reported even if one of them fails.
        thread->events->insertLink(false);
        zend::zval code{};
        zend::zval url{};
        zend::zval method{};
        if (!thread->engine->callMethod(*object, "getResponseCode", {}, code)) {
            logFailed(*thread, "getResponseCode");
            return;
        }
        // An answer that is not an integer is recorded as status -1.
        const long status = code.type == zend::IS_LONG ? code.value.lval : -1;
        thread->engine->release(code);
        if (!thread->engine->callMethod(*object, "getUrl", {}, url)) {
            logFailed(*thread, "getUrl");
            return;
        }
        // The text is taken out before the release, which destroys the string behind url. An
        // answer that is not text becomes an empty URL.
        const std::string text = v::isText(&url) ? v::textOf(url) : std::string();
        thread->engine->release(url);
        if (!thread->engine->callMethod(*object, "getMethod", {}, method)) {
            logFailed(*thread, "getMethod");
            return;
        }
        // The name points to a constant string and not into the engine value, so it outlives the
        // release below.
        const char* methodName = method.type == zend::IS_LONG ? httpRequestMethodName(method.value.lval) : "";
        thread->engine->release(method);
        // Allocated only after the last early return, so no failure path has to free it.
        auto* attachment = new agent::ClientWebRequestAttachment(false);
        // Splits at the first question mark: "/a?b=1&c=2" gives "/a" and "b=1&c=2". Without a mark
        // the first substr takes the whole text. The second needs its own test, because npos + 1
        // wraps to 0 and would repeat the whole URL as the query.
        const size_t mark = text.find('?');
        attachment->setText(0, text.substr(0, mark).c_str());
        attachment->setText(1, mark == std::string::npos ? "" : text.substr(mark + 1).c_str());
        attachment->setText(2, methodName);
        attachment->setNumber(static_cast<int32_t>(status));
        // The list is made on first need; one that already exists is extended, not replaced.
        if (*attachments == nullptr) *attachments = new AttachmentList();
        (*attachments)->add(attachment);
    }
};

}  // namespace httprequest

HttpRequestSensor::HttpRequestSensor() {
    // Enter and exit are registered as a pair: the header must be set before the request is sent,
    // and the response code exists only afterwards.
    addRegistration(FunctionSignature("send", "HttpRequest"), own<httprequest::SendEnter>(),
                    own<httprequest::SendExit>(), nullptr);
}

}  // namespace technology::php
