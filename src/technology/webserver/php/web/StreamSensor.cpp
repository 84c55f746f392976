// The stream sensor. The header option of a context is changed through
// stream_context_set_option(context, wrapper, "header", value), so every other option of the
// context stays as the script set it.
#include <cstring>

#include "agent/ClientWebRequestAttachment.h"
#include "technology/webserver/php/InternalCall.h"
#include "technology/webserver/php/PhpTag.h"
#include "technology/webserver/php/web/WebSensors.h"
#include "technology/webserver/php/web/WebThread.h"
#include "technology/webserver/php/web/WebValues.h"
#include "util/Log.h"

namespace technology::php {

namespace streams {

namespace v = webvalues;

constexpr const char* API = "PHP Web Requests";
constexpr const char* CRLF = "\r\n";

const zend::EngineLayout& layoutOf() {
    SensorThread* thread = currentSensorThread();
    return thread != nullptr ? *thread->format.layout : zend::ENGINE_LAYOUTS[0];
}

// The message has two blanks after "failed" for stream_context_get_options and one for other
// functions, the same spelling the SoapClient sensor logs.
void logFailed(WebThread& thread, const char* function, const char* label) {
    util::Log::logAt(thread.log, util::Log::SEVERE, "Function '%s' call in PHP agent failed%s(%s)", function,
                     std::strcmp(function, "stream_context_get_options") == 0 ? "  " : " ", label);
}

// rfind with position 0 can match only at the start, so a URL further inside a path does not
// count.
bool isRemote(const std::string& path) { return path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0; }

// Replaces the wrapper's whole "header" option, so value must hold the lines to be kept as well.
// It may be one text or a list of lines, whichever form the script used.
bool setHeader(WebThread& thread, long context, const std::string& wrapper, CallArgument value) {
    zend::zval result{};
    if (!thread.engine->callFunction("stream_context_set_option",
                                     {CallArgument::resource(context), CallArgument::text(wrapper),
                                      CallArgument::text("header"), std::move(value)},
                                     result)) {
        logFailed(thread, "stream_context_set_option", "SoapClient");
        return false;
    }
    thread.engine->release(result);
    return true;
}

// Copies the texts in list order, so they can be used after the options are released. Keys and
// elements that are not texts are not carried over.
std::vector<std::string> textsOf(const zend::HashTable& table) {
    std::vector<std::string> texts;
    for (const zend::Bucket* bucket = table.listHead; bucket != nullptr; bucket = bucket->listNext) {
        const zend::zval* element = v::elementValue(*bucket);
        if (v::isText(element)) texts.push_back(v::textOf(*element));
    }
    return texts;
}

std::string keyOf(const zend::Bucket& bucket) {
    // A key length includes the terminating zero: "http" is stored with 5 and returned with 4
    // characters. Length 0 marks a numeric key, which gives an empty string and so matches none of
    // the option names.
    if (bucket.keyLength == 0) return std::string();
    const char* key = zend::bucketKey(&bucket, layoutOf());
    return key != nullptr ? std::string(key, bucket.keyLength - 1) : std::string();
}

// The first option whose key begins with "http" and whose value is an array.
const zend::Bucket* httpOption(const zend::HashTable& options) {
    // The prefix test accepts "https" as well as "http", and list order decides when both are
    // there. A matching key whose value is no array is passed over. Tagging and removal both
    // choose their wrapper here, which keeps them on the same entry.
    for (const zend::Bucket* bucket = options.listHead; bucket != nullptr; bucket = bucket->listNext) {
        if (keyOf(*bucket).rfind("http", 0) == 0 && v::arrayOf(v::elementValue(*bucket)) != nullptr) return bucket;
    }
    return nullptr;
}

// Puts the tag line into the context's header option; method: the "method" option met on the way.
bool injectTagIntoContext(WebThread& thread, long context, std::string& method) {
    // Holds no line end: CRLF is added where the header is one text and left off where it is a
    // list element.
    const std::string line = tagHeaderLine(thread.events->outgoingTagText(2)).c_str();
    zend::zval options{};
    if (!thread.engine->callFunction("stream_context_get_options", {CallArgument::resource(context)}, options)) {
        logFailed(thread, "stream_context_get_options", "SoapClient");
        return false;
    }
    const zend::HashTable* table = v::arrayOf(&options);
    // The call itself succeeded here, so its result has to be released before the failure is
    // logged and returned.
    if (table == nullptr) {
        thread.engine->release(options);
        logFailed(thread, "stream_context_get_options", "SoapClient");
        return false;
    }
    const zend::Bucket* http = httpOption(*table);
    // These defaults apply when the context has no http options, and the header default also when
    // the wrapper has no header that is a text or an array: the tag line then becomes the whole
    // header.
    std::string wrapper = "http";
    CallArgument value = CallArgument::text(line + CRLF);
    if (http != nullptr) {
        wrapper = keyOf(*http);
        const zend::HashTable& entries = *v::arrayOf(v::elementValue(*http));
        for (const zend::Bucket* entry = entries.listHead; entry != nullptr; entry = entry->listNext) {
            const std::string key = keyOf(*entry);
            const zend::zval* element = v::elementValue(*entry);
            if (key == "method" && v::isText(element)) method = v::textOf(*element);
            if (key != "header") continue;
            if (v::isText(element)) {
                std::string text = v::textOf(*element);
                // An older tag line is replaced so that the header does not collect several. With
                // the name at 10 and CRLF at 50, 42 characters (50 + 2 - 10) make way for the new
                // line and its CRLF; without a CRLF everything from the name on is replaced.
                const size_t at = text.find(PhpTag::HEADER);
                if (at != std::string::npos) {
                    const size_t end = text.find(CRLF, at);
                    text.replace(at, end == std::string::npos ? std::string::npos : end + 2 - at, line + CRLF);
                } else {
                    // A last line without a line end gets one, or the tag would become part of
                    // that header's value.
                    if (!text.empty() && text.back() != '\n') text += CRLF;
                    text += line + CRLF;
                }
                value = CallArgument::text(text);
                break;
            }
            if (const zend::HashTable* lines = v::arrayOf(element)) {
                // In the list form each element is one header line. The first element that
                // contains the tag's header name is overwritten in place; if there is none, the
                // tag goes to the end.
                std::vector<std::string> texts = textsOf(*lines);
                bool replaced = false;
                for (std::string& text : texts) {
                    if (text.find(PhpTag::HEADER) != std::string::npos) {
                        text = line;
                        replaced = true;
                        break;
                    }
                }
                if (!replaced) texts.push_back(line);
                value = CallArgument::list(std::move(texts));
                break;
            }
        }
    }
    // http, entries and element point into options, so the release comes after their last use and
    // before the context is changed.
    thread.engine->release(options);
    return setHeader(thread, context, wrapper, std::move(value));
}

// Takes the tag line out of the header option of the given context's first http wrapper (the
// one the tag went into).
void removeTag(WebThread& thread, long context) {
    zend::zval options{};
    if (!thread.engine->callFunction("stream_context_get_options", {CallArgument::resource(context)}, options)) {
        logFailed(thread, "stream_context_get_options", "SoapClient");
        return;
    }
    const zend::HashTable* table = v::arrayOf(&options);
    const zend::Bucket* http = table != nullptr ? httpOption(*table) : nullptr;
    // Copied because the wrapper's name is still needed after the options are released.
    const std::string wrapper = http != nullptr ? keyOf(*http) : std::string();
    const zend::HashTable* entries = http != nullptr ? v::arrayOf(v::elementValue(*http)) : nullptr;
    const zend::zval* header = entries != nullptr ? v::find(*entries, "header", layoutOf()) : nullptr;
    bool change = false;
    // A filler that is not sent: each branch that sets change also puts the real header into
    // value.
    CallArgument value = CallArgument::number(0);
    if (v::isText(header)) {
        std::string text = v::textOf(*header);
        const size_t at = text.find(PhpTag::HEADER);
        if (at != std::string::npos) {
            // Searches for the line feed alone, so lines ending in "\r\n" and in "\n" are both
            // removed whole. With the name at 10 and the line feed at 51, 42 characters go.
            const size_t end = text.find('\n', at);
            text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
            value = CallArgument::text(text);
            change = true;
        }
    } else if (const zend::HashTable* lines = v::arrayOf(header)) {
        std::vector<std::string> texts = textsOf(*lines);
        for (auto it = texts.begin(); it != texts.end(); ++it) {
            if (it->find(PhpTag::HEADER) != std::string::npos) {
                // The erase invalidates the iterator, and texts is moved away right after it, so
                // the loop must end here.
                texts.erase(it);
                value = CallArgument::list(std::move(texts));
                change = true;
                break;
            }
        }
    }
    thread.engine->release(options);
    if (change) setHeader(thread, context, wrapper, std::move(value));
}

// Carries the result of the enter functor to the exit functor of the same pair. The exit functor
// reports nothing unless tagged is set, so local paths and calls whose tagging failed leave no
// attachment.
struct RemoteCallState {
    bool tagged = false;
    std::string method;
    // The default context the tag went into (0: the call's own): the tag leaves it after the
    // call, so that a later call that is not sensed sends no stale tag.
    long defaultContext = 0;
};

// Tags the call of a file function when its path is an http or https URL. The context argument may
// be missing, null or a resource, and each case has its own way to a context; a value of another
// type leaves the call untagged. contextPosition counts from 0, with the path at 0.
class RemoteFileCallEnter : public EnterFunctor {
public:
    RemoteFileCallEnter(RemoteCallState& state, int contextPosition) : state_(state), contextPosition_(contextPosition) {}
    void enter(agent::Attachment**, const zend::zend_function*, void** arguments, int* argumentCount,
               const char** apiName, unsigned char* createsCallNode, zend::zend_execute_data*,
               ThreadContext) override {
        // Cleared before the first return, so the exit functor cannot take an earlier call's tag
        // or method for this one's.
        state_ = RemoteCallState();
        WebThread* thread = currentWebThread();
        const zend::zval* path = argumentAt(arguments, *argumentCount, 0);
        if (path == nullptr) {
            util::Log::logAt(thread != nullptr ? thread->log : nullptr, util::Log::WARNING,
                             "No 'path' argument present for stream sensor function");
            return;
        }
        // A local path gets no call node and no API name, and as tagged stays false the exit
        // functor does nothing either.
        if (!v::isText(path) || !isRemote(v::textOf(*path))) {
            *createsCallNode = 0;
            return;
        }
        *apiName = API;
        if (thread == nullptr) return;
        // With allInternalFunctions set, the value is left as it came in.
        if (!thread->allInternalFunctions) *createsCallNode = 1;
        zend::zval* context = argumentAt(arguments, *argumentCount, contextPosition_);
        // PHP uses its default context when the argument is missing, so the tag goes there. Its
        // number is kept because the exit functor finds no context among the arguments.
        if (context == nullptr) {
            zend::zval defaultContext{};
            if (!thread->engine->callFunction("stream_context_get_default", {}, defaultContext)) {
                logFailed(*thread, "stream_context_get_default", "StreamSensor");
                return;
            }
            if (defaultContext.type == zend::IS_RESOURCE) {
                state_.tagged = injectTagIntoContext(*thread, defaultContext.value.lval, state_.method);
                if (state_.tagged) state_.defaultContext = defaultContext.value.lval;
            }
            // Gives up only the reference obtained here. PHP itself holds the default context, so
            // the stored number still works in the exit functor.
            thread->engine->release(defaultContext);
        } else if (context->type == zend::IS_NULL) {
            // The new context takes the null's place only in an argument of this call alone.
            if (context->refcount > 1 || context->isRef != 0) return;
            zend::zval created{};
            if (!thread->engine->callFunction("stream_context_create", {}, created) ||
                created.type != zend::IS_RESOURCE) {
                logFailed(*thread, "stream_context_create", "SoapClient");
                return;
            }
            // Copying created over the argument also brings its reference count along, so the
            // argument's own count is saved and put back. The argument then owns the new context,
            // which is why only the other branch releases it.
            const uint32_t refcount = context->refcount;
            if (setHeader(*thread, created.value.lval, "http",
                          CallArgument::text(std::string(tagHeaderLine(thread->events->outgoingTagText(2)).c_str()) +
                                             CRLF))) {
                *context = created;
                context->refcount = refcount;
                state_.tagged = true;
            } else {
                thread->engine->release(created);
            }
        } else if (context->type == zend::IS_RESOURCE) {
            // No defaultContext is stored here: the exit functor finds the given context through
            // the argument again.
            state_.tagged = injectTagIntoContext(*thread, context->value.lval, state_.method);
        }
    }

private:
    RemoteCallState& state_;
    int contextPosition_;
};

// Turns a tagged call into a client request attachment with URL, query, method and status, and
// takes the tag out of the context. It needs the same state and context position as its enter
// functor, since it reads the arguments anew.
class RemoteFileCallExit : public ExitFunctor {
public:
    RemoteFileCallExit(RemoteCallState& state, int contextPosition) : state_(state), contextPosition_(contextPosition) {}
    void exit(AttachmentList** attachments, const zend::zend_function*, void** arguments, int* argumentCount,
              zend::zval*, zend::zend_execute_data*, ThreadContext) override {
        if (!state_.tagged) return;
        // Method and context number are copied out first, because the state is cleared before the
        // checks below can return.
        const std::string method = state_.method.empty() ? "GET" : state_.method;
        const long defaultContext = state_.defaultContext;
        state_ = RemoteCallState();
        WebThread* thread = currentWebThread();
        const zend::zval* path = argumentAt(arguments, *argumentCount, 0);
        if (thread == nullptr || !v::isText(path)) return;
        thread->events->insertLink(false);
        const std::string url = v::textOf(*path);
        auto* attachment = new agent::ClientWebRequestAttachment(false);
        attachment->setText(0, url.c_str());
        // With the "?" at 10, the query is the text from 11 on. The full URL, query included, is
        // already in text 0; a URL without "?" gets an empty query.
        const size_t mark = url.find('?');
        attachment->setText(1, mark == std::string::npos ? "" : url.substr(mark + 1).c_str());
        attachment->setText(2, method.c_str());
        attachment->setNumber(responseStatus(*thread));
        const zend::zval* context = argumentAt(arguments, *argumentCount, contextPosition_);
        // Also covers a null argument, since the enter functor has put its new context there. The
        // default context is used only when the argument holds no resource.
        if (context != nullptr && context->type == zend::IS_RESOURCE) {
            removeTag(*thread, context->value.lval);
        } else if (defaultContext != 0) {
            removeTag(*thread, defaultContext);
        }
        if (*attachments == nullptr) *attachments = new AttachmentList();
        (*attachments)->add(attachment);
    }

private:
    // The number after the first blank of $http_response_header's first line, else -2.
    static int32_t responseStatus(WebThread& thread) {
        // PHP fills $http_response_header with one array element for each header line, the status
        // line first. "HTTP/1.1 404 Not Found" has its blank at 8, and strtol reads 404 from
        // position 9 and stops at the next blank.
        const zend::HashTable* lines = v::arrayOf(thread.engine->activeVariable("http_response_header"));
        const zend::zval* first = lines != nullptr && lines->listHead != nullptr ? v::elementValue(*lines->listHead)
                                                                                 : nullptr;
        if (!v::isText(first)) return -2;
        const std::string line = v::textOf(*first);
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) return -2;
        return static_cast<int32_t>(std::strtol(line.c_str() + blank + 1, nullptr, 10));
    }

    RemoteCallState& state_;
    int contextPosition_;
};

}  // namespace streams

StreamSensor::StreamSensor() {
    using namespace streams;
    // Each use makes one state that its enter and exit functors share by reference, and the listed
    // functions share that pair. Functions can be grouped only if their context argument has the
    // same position.
    const auto pair = [this](std::initializer_list<const char*> functions, int contextPosition) {
        RemoteCallState* state = own<RemoteCallState>();
        auto* enter = own<RemoteFileCallEnter>(*state, contextPosition);
        auto* exit = own<RemoteFileCallExit>(*state, contextPosition);
        for (const char* function : functions) addRegistration(FunctionSignature(function), enter, exit, nullptr);
    };
    // The positions follow the PHP signatures: the context is the third argument of
    // file_get_contents, readfile and file, and the fourth of fopen, after the mode and the
    // include path flag.
    pair({"file_get_contents", "readfile"}, 2);
    pair({"fopen"}, 3);
    pair({"file"}, 2);
}

}  // namespace technology::php
