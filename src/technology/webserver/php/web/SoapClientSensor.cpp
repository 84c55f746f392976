// The SoapClient sensor. The client's stream context (its "_stream_context" property, created
// after the constructor when the script gave none) carries the tag line during a call.
#include <cctype>
#include <cstring>

#include "agent/ClientWebRequestAttachment.h"
#include "technology/webserver/php/InternalCall.h"
#include "technology/webserver/php/PhpTag.h"
#include "technology/webserver/php/web/WebServiceAttachment.h"
#include "technology/webserver/php/web/WebSensors.h"
#include "technology/webserver/php/web/WebThread.h"
#include "technology/webserver/php/web/WebValues.h"
#include "util/Log.h"

namespace technology::php {

namespace soap {

namespace v = webvalues;

constexpr const char* API_SERVICES = "PHP Web Services";
constexpr const char* API_REQUESTS = "PHP Web Requests";
constexpr const char* CONTEXT = "_stream_context";

// Falls back to the first entry of the layout table when no sensor thread is set, so callers get a
// valid reference in either case.
const zend::EngineLayout& layoutOf() {
    SensorThread* thread = currentSensorThread();
    return thread != nullptr ? *thread->format.layout : zend::ENGINE_LAYOUTS[0];
}

// Null stands for no sensor thread, no engine on it, no called object and a called value that is
// not an object, so callers need one check only.
zend::zval* objectOf() {
    SensorThread* thread = currentSensorThread();
    zend::zval* object = thread != nullptr && thread->engine != nullptr ? thread->engine->calledObject() : nullptr;
    return object != nullptr && object->type == zend::IS_OBJECT ? object : nullptr;
}

// The client's stream context; false (logged) without one.
bool streamContextOf(WebThread& thread, zend::zval& object, const char* label, long& context) {
    // The type is tested first because value.lval is a resource number only for IS_RESOURCE. A
    // script can hold other resources too, so the engine must then confirm that the number belongs
    // to a stream context. The output parameter is written only when both tests pass.
    const zend::zval* property = thread.engine->property(object, CONTEXT);
    if (property == nullptr || property->type != zend::IS_RESOURCE) {
        util::Log::logAt(thread.log, util::Log::WARNING, "%s: No '_stream_context' resource present (ExitFunctor)",
                         label);
        return false;
    }
    if (!thread.engine->isStreamContext(property->value.lval)) {
        util::Log::logAt(thread.log, util::Log::WARNING, "%s: No 'php_stream_context' object present (ExitFunctor)",
                         label);
        return false;
    }
    context = property->value.lval;
    return true;
}

// The context's "http" option; null (logged when the call failed) without one. options is the
// engine's until released.
const zend::zval* httpOption(WebThread& thread, long context, const char* name, zend::zval& options) {
    // Starts from an empty value, so callers have something defined to hand to release() on each
    // path, a failed call included.
    options = zend::zval{};
    if (!thread.engine->callFunction("stream_context_get_options", {CallArgument::resource(context)}, options)) {
        util::Log::logAt(thread.log, util::Log::SEVERE,
                         "Function 'stream_context_get_options' call in PHP agent failed  (SoapClient)");
        return nullptr;
    }
    // The result points into the array held by options: callers must copy what they need before
    // they release it.
    const zend::HashTable* table = v::arrayOf(&options);
    const zend::HashTable* http = table != nullptr ? v::arrayOf(v::find(*table, "http", layoutOf())) : nullptr;
    return http != nullptr ? v::find(*http, name, layoutOf()) : nullptr;
}

// Replaces the whole "header" option of the "http" wrapper, so callers pass the complete header
// text and not just the line they add or change.
void setHeader(WebThread& thread, long context, const std::string& text) {
    zend::zval result{};
    if (!thread.engine->callFunction("stream_context_set_option",
                                     {CallArgument::resource(context), CallArgument::text("http"),
                                      CallArgument::text("header"), CallArgument::text(text)},
                                     result)) {
        util::Log::logAt(thread.log, util::Log::SEVERE,
                         "Function 'stream_context_set_option' call in PHP agent failed (SoapClient)");
        return;
    }
    thread.engine->release(result);
}

// Counts a missing, empty or non-text property as 0, so the results can be added up without
// further checks.
int32_t textLength(WebThread& thread, zend::zval& object, const char* name) {
    const zend::zval* value = thread.engine->property(object, name);
    return v::isText(value) && value->value.str.len > 0 ? value->value.str.len : 0;
}

// The status of the call's own response: the number after the first blank of its headers' first
// line, -2 when they are not there.
int32_t responseStatus(WebThread& thread, zend::zval& object) {
    const zend::zval* headers = thread.engine->property(object, "__last_response_headers");
    if (!v::isText(headers)) return -2;
    const std::string text = v::textOf(*headers);
    // Without a line end find_first_of gives npos, and substr then takes the whole text.
    const std::string first = text.substr(0, text.find_first_of("\r\n"));
    const size_t blank = first.find(' ');
    // For "HTTP/1.1 200 OK" the blank is at 8, the digit test looks at position 9 and strtol stops
    // behind 200. A text that ends with the blank, or has a word after it, gives -2. The bounds
    // test must come before the access, and the cast keeps isdigit defined for bytes above 127.
    if (blank == std::string::npos || blank + 1 >= first.size() ||
        std::isdigit(static_cast<unsigned char>(first[blank + 1])) == 0) {
        return -2;
    }
    return static_cast<int32_t>(std::strtol(first.c_str() + blank + 1, nullptr, 10));
}

// The SOAP location of the function; false when there is none.
bool soapLocation(WebThread& thread, zend::zval& object, const std::string& function, std::string& location) {
    // A client without an "sdl" property has one location for all its functions, its "location"
    // property. With one, the location depends on the function and the engine looks it up.
    const zend::zval* sdl = thread.engine->property(object, "sdl");
    if (sdl == nullptr) {
        const zend::zval* given = thread.engine->property(object, "location");
        if (!v::isText(given)) return false;
        location = v::textOf(*given);
        return true;
    }
    std::string lower = function;
    // The lookup gets the name in lower case: "GetPrice" is searched as "getprice".
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Above 0 means a location was found; 0 gives false without a log line; below 0 gives false
    // with the warning. A property that is not a resource counts as -1 and is not passed to the
    // engine.
    const int found = sdl->type == zend::IS_RESOURCE ? thread.engine->serviceLocation(sdl->value.lval, lower, location)
                                                     : -1;
    if (found < 0) {
        util::Log::logAt(thread.log, util::Log::WARNING, "qV SoapClient: supplied argument is not a valid 'sdl' resource");
    }
    return found > 0;
}

// Runs after the constructor and makes sure the client has a stream context, because
// RemoteFunEnter can only put its tag into one that exists.
class ConstructorExit : public ExitFunctor {
public:
    void exit(AttachmentList**, const zend::zend_function*, void** arguments, int* argumentCount, zend::zval*,
              zend::zend_execute_data*, ThreadContext) override {
        WebThread* thread = currentWebThread();
        zend::zval* object = objectOf();
        if (thread == nullptr || object == nullptr) return;
        const zend::zval* options = argumentAt(arguments, *argumentCount, 1);
        // With a second argument that is not an array, the type is logged and no context is added.
        if (*argumentCount == 2 && options != nullptr && options->type != zend::IS_ARRAY) {
            util::Log::logAt(thread->log, util::Log::WARNING, "SoapClient: Invalid type (%d) of 'options'",
                             static_cast<int>(options->type));
            return;
        }
        const zend::zval* context = thread->engine->property(*object, CONTEXT);
        // A context the script supplied is kept with its options; the tag is merged into it at
        // call time.
        if (context != nullptr && context->type == zend::IS_RESOURCE) return;
        if (thread->engine->addStreamContextProperty(*object, CONTEXT)) {
            util::Log::logAt(thread->log, util::Log::INFO, "SoapClient: Creating stream context");
        }
    }
};

// Only names the API of the call. It touches neither the context nor the sensor's state, so one
// instance can serve the constructor and the helper methods alike.
class ApiSetEnter : public EnterFunctor {
public:
    void enter(agent::Attachment**, const zend::zend_function*, void**, int*, const char** apiName, unsigned char*,
               zend::zend_execute_data*, ThreadContext) override {
        *apiName = API_REQUESTS;
    }
};

// Prepares a remote call: it names the API, switches tracing on where needed and adds the tag line
// to the client's header option. The tag and the trace switch are remembered in the sensor, where
// RemoteFunExit picks them up to report the call and undo the changes.
class RemoteFunEnter : public OwnedFunctor<EnterFunctor, SoapClientSensor> {
public:
    using OwnedFunctor::OwnedFunctor;
    void enter(agent::Attachment**, const zend::zend_function*, void**, int*, const char** apiName, unsigned char*,
               zend::zend_execute_data*, ThreadContext) override {
        *apiName = API_SERVICES;
        WebThread* thread = currentWebThread();
        zend::zval* object = objectOf();
        if (thread == nullptr || object == nullptr) return;
        // SoapClient fills its __last_ properties only while tracing is on, and the exit functor
        // reads the sizes and the status from them. A missing, non-integer or smaller value is set
        // to 1, and the flag tells the exit functor to switch it back.
        const zend::zval* trace = thread->engine->property(*object, "trace");
        if (trace == nullptr || trace->type != zend::IS_LONG || trace->value.lval < 1) {
            thread->engine->setLongProperty(*object, "trace", 1);
            sensor_.switchedTraceOn = true;
        }
        long context = 0;
        // Comes after the trace switch because a client without a usable context gets no tag, yet
        // its call is still reported with its sizes.
        if (!streamContextOf(*thread, *object, "SoapClient (EnterFunctor)", context)) return;
        const util::String tag = thread->events->outgoingTagText(2);
        sensor_.tag = tag.c_str();
        const std::string line = std::string(tagHeaderLine(tag).c_str()) + "\r\n";
        zend::zval options{};
        const zend::zval* header = httpOption(*thread, context, "header", options);
        // The script's own headers stay in front of the tag line. "X-A: 1" gets a line end first,
        // since the tag would otherwise run on in the same header; a text that already ends with a
        // line feed is just extended. An empty or missing header leaves the tag line alone.
        std::string text = line;
        if (v::isText(header) && header->value.str.len > 0) {
            text = v::textOf(*header);
            if (text.back() != '\n') text += "\r\n";
            text += line;
        }
        // header points into options, so the release has to wait until its text has been copied.
        thread->engine->release(options);
        setHeader(*thread, context, text);
    }
};

// Reports the finished call as a web-service attachment and, if the context is there, a client
// request attachment. Afterwards it takes the tag out of the context and sets tracing back, so the
// client is left as the script had it.
class RemoteFunExit : public OwnedFunctor<ExitFunctor, SoapClientSensor> {
public:
    using OwnedFunctor::OwnedFunctor;
    void exit(AttachmentList** attachments, const zend::zend_function*, void** arguments, int* argumentCount,
              zend::zval*, zend::zend_execute_data*, ThreadContext) override {
        WebThread* thread = currentWebThread();
        zend::zval* object = objectOf();
        if (thread == nullptr || object == nullptr) return;
        // False marks a single request, not one of a multi handle.
        thread->events->insertLink(false);
        const zend::zval* name = argumentAt(arguments, *argumentCount, 0);
        // When the first argument is not a text, the function is reported as "unknown_function"
        // and the location stays empty; "unknown_location" is for a named function whose location
        // was not found.
        std::string function = "unknown_function";
        std::string location;
        if (v::isText(name)) {
            function = v::textOf(*name);
            if (!soapLocation(*thread, *object, function, location)) location = "unknown_location";
        }
        // The list is made on demand and handed back through the caller's pointer.
        if (*attachments == nullptr) *attachments = new AttachmentList();
        auto* service = new WebServiceAttachment();
        service->reset();
        service->location = util::String(location.c_str());
        service->function = util::String(function.c_str());
        service->tag = util::String(sensor_.tag.empty() ? "unknown_tag" : sensor_.tag.c_str());
        // Headers and body are added: 120 and 500 bytes give 620. A part that is missing counts as
        // 0.
        service->requestSize = textLength(*thread, *object, "__last_request_headers") +
                               textLength(*thread, *object, "__last_request");
        service->responseSize = textLength(*thread, *object, "__last_response_headers") +
                                textLength(*thread, *object, "__last_response");
        (*attachments)->add(service);

        long context = 0;
        if (streamContextOf(*thread, *object, "SoapClient (ExitFunctor)", context)) {
            zend::zval options{};
            const zend::zval* method = httpOption(*thread, context, "method", options);
            // Copied before the release, because method points into options.
            const std::string methodText = v::isText(method) && method->value.str.len > 0 ? v::textOf(*method) : "GET";
            thread->engine->release(options);
            auto* request = new agent::ClientWebRequestAttachment(false);
            request->setText(0, location.c_str());
            request->setText(2, methodText.c_str());
            request->setNumber(responseStatus(*thread, *object));
            (*attachments)->add(request);
            // Emptied so that a later call that sets no tag is reported with "unknown_tag" and not
            // with this one.
            sensor_.tag.clear();
            // The context lives on with the client. RemoteFunEnter appends without looking for an
            // older line, so a tag left here would be sent again beside the next one.
            removeTag(*thread, context);
        }
        // Only a switch made by RemoteFunEnter is undone; tracing the script asked for stays on.
        // The sizes and the status have been read by now.
        if (sensor_.switchedTraceOn) {
            thread->engine->setLongProperty(*object, "trace", 0);
            sensor_.switchedTraceOn = false;
        }
    }

private:
    static void removeTag(WebThread& thread, long context) {
        zend::zval options{};
        const zend::zval* header = httpOption(thread, context, "header", options);
        std::string text;
        bool change = false;
        if (v::isText(header)) {
            text = v::textOf(*header);
            const size_t at = text.find(PhpTag::HEADER);
            if (at != std::string::npos) {
                const size_t end = text.find('\n', at);
                // Erases up to and including the line feed: with the header name at 10 and the
                // line feed at 51, 42 characters go (51 + 1 - 10). Without a line feed the rest of
                // the text goes.
                text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
                change = true;
            }
        }
        thread.engine->release(options);
        // Written back only when a tag was found, so an untouched header costs no further engine
        // call.
        if (change) setHeader(thread, context, text);
    }
};

}  // namespace soap

SoapClientSensor::SoapClientSensor() {
    using namespace soap;
    auto* apiSet = own<ApiSetEnter>();
    addRegistration(FunctionSignature("SoapClient", "SoapClient"), apiSet, own<ConstructorExit>(), nullptr);
    // One enter and exit pair serves both __call, which PHP runs for $client->name(...), and
    // __soapCall. Both functors get this sensor, which carries the tag and the trace flag from one
    // to the other.
    auto* enter = own<RemoteFunEnter>(*this);
    auto* exit = own<RemoteFunExit>(*this);
    addRegistration(FunctionSignature("__call", "SoapClient"), enter, exit, nullptr);
    addRegistration(FunctionSignature("__soapCall", "SoapClient"), enter, exit, nullptr);
    // These methods get the API name only: no tag, no trace switch and no exit functor.
    for (const char* method : {"__getFunctions", "__getLastRequest", "__getLastRequestHeaders", "__getLastResponse",
                               "__getLastResponseHeaders", "__getTypes", "__setCookie", "__setLocation",
                               "__setSoapHeaders"}) {
        addRegistration(FunctionSignature(method, "SoapClient"), apiSet, nullptr, nullptr);
    }
}

}  // namespace technology::php
