// The curl sensor: header lines the script sets are remembered per easy handle and sent before
// the tag line; curl_exec and the first curl_multi_exec of a batch carry the tag, the exits send
// the insert-link events and the request's attachment (for a batch, one pseudo call per handle).
#include <cstring>

#include "agent/ClientWebRequestAttachment.h"
#include "technology/webserver/php/InternalCall.h"
#include "technology/webserver/php/PhpTag.h"
#include "technology/webserver/php/ValueFormatter.h"
#include "technology/webserver/php/web/WebSensors.h"
#include "technology/webserver/php/web/WebThread.h"
#include "technology/webserver/php/web/WebValues.h"
#include "util/Log.h"

namespace technology::php {

namespace curlsensor {

namespace v = webvalues;

// Adds a tag header to requests that PHP scripts make with curl and reports each request with its
// URL. Functors on curl_setopt and curl_setopt_array remember the script's header lines per easy
// handle, and injectTag sends them again together with the tag before the request runs. For
// curl_exec, the exit builds the attachment from curl_getinfo. For curl_multi, the sensor tracks
// which easy handles belong to which multi handle, tags them on the first curl_multi_exec, and
// reports them as pseudo calls in that call's exit. The functors share the sensor's headerLists
// and multiHandles, both keyed by resource number.
constexpr const char* API = "PHP Web Requests";
constexpr long CURLOPT_HTTPHEADER = 10023;
// Setting this option makes PHP keep the request header it sent, which curl_getinfo then returns
// as "request_header"; requestInfo takes the HTTP method from it.
constexpr long CURLINFO_HEADER_OUT = 2;
constexpr long CURLINFO_EFFECTIVE_URL = 0x100001;

// Without a sensor thread the first row of the layout table is used, so callers always get a valid
// reference.
const zend::EngineLayout& layoutOf() {
    SensorThread* thread = currentSensorThread();
    return thread != nullptr ? *thread->format.layout : zend::ENGINE_LAYOUTS[0];
}

// Reads the number that identifies a resource and serves as key in the sensor's maps. A null value
// is accepted as "no resource", and number is left untouched on false, so callers must test the
// result before using it.
bool resourceNumber(const zend::zval* value, long& number) {
    if (value == nullptr || value->type != zend::IS_RESOURCE) return false;
    number = value->value.lval;
    return true;
}

void logFailed(WebThread& thread, const char* function) {
    util::Log::logAt(thread.log, util::Log::WARNING, "Function '%s' call in PHP agent failed (CUrlSensor)", function);
}

// url and query split at the first "?".
void setUrl(agent::ClientWebRequestAttachment& attachment, const std::string& url) {
    const size_t mark = url.find('?');
    attachment.setText(0, url.substr(0, mark).c_str());
    attachment.setText(1, mark == std::string::npos ? "" : url.substr(mark + 1).c_str());
}

// The call-node flag of curl_setopt and friends: a node only when every internal function is
// captured.
void setOptionNode(unsigned char* createsCallNode) {
    WebThread* thread = currentWebThread();
    // Only ever switches the node off; otherwise the value that came in stays.
    if (thread == nullptr || !thread->allInternalFunctions) *createsCallNode = 0;
}

void storeHeaders(CUrlSensor& sensor, long handle, const zend::zval* value) {
    const zend::HashTable* table = v::arrayOf(value);
    // A value that is no array leaves the remembered lines alone.
    if (table == nullptr) return;
    // A new CURLOPT_HTTPHEADER replaces curl's whole list rather than adding to it, and the memory
    // follows that. Erasing before the loop also lets an empty array clear the entry.
    sensor.headerLists.erase(handle);
    std::vector<std::string> lines;
    // The bucket list runs in insertion order, so the lines are sent again in the order the script
    // gave them. Elements that are not text are left out.
    for (const zend::Bucket* bucket = table->listHead; bucket != nullptr; bucket = bucket->listNext) {
        const zend::zval* element = v::elementValue(*bucket);
        if (v::isText(element)) lines.push_back(v::textOf(*element));
    }
    if (!lines.empty()) sensor.headerLists[handle] = std::move(lines);
}

// The handle's header lines, then the tag line of the offset; false (logged) when a call failed.
bool injectTag(CUrlSensor& sensor, WebThread& thread, long handle, int32_t offset) {
    // curl_setopt replaces the full header list, so sending the tag line alone would drop the
    // script's own headers. The stored lines are copied, which keeps the tag out of headerLists.
    std::vector<std::string> lines;
    const auto stored = sensor.headerLists.find(handle);
    if (stored != sensor.headerLists.end()) lines = stored->second;
    lines.emplace_back(tagHeaderLine(thread.events->outgoingTagText(offset)).c_str());
    zend::zval result{};
    if (!thread.engine->callFunction("curl_setopt",
                                     {CallArgument::resource(handle), CallArgument::number(CURLOPT_HTTPHEADER),
                                      CallArgument::list(std::move(lines))},
                                     result)) {
        logFailed(thread, "curl_setopt");
        return false;
    }
    // The result is released after each successful call, before the same zval takes the next
    // result.
    thread.engine->release(result);
    // Asks PHP to record the outgoing header for requestInfo. It is not reached when setting the
    // header list failed.
    if (!thread.engine->callFunction("curl_setopt",
                                     {CallArgument::resource(handle), CallArgument::number(CURLINFO_HEADER_OUT),
                                      CallArgument::number(1)},
                                     result)) {
        logFailed(thread, "curl_setopt");
        return false;
    }
    thread.engine->release(result);
    return true;
}

// Watches curl_setopt(handle, option, value) for CURLOPT_HTTPHEADER and remembers the lines. This
// happens on enter, before curl has accepted or refused the option.
class SetOptEnter : public OwnedFunctor<EnterFunctor, CUrlSensor> {
public:
    using OwnedFunctor::OwnedFunctor;
    void enter(agent::Attachment**, const zend::zend_function*, void** arguments, int* argumentCount,
               const char** apiName, unsigned char* createsCallNode, zend::zend_execute_data*,
               ThreadContext) override {
        *apiName = API;
        setOptionNode(createsCallNode);
        long handle = 0;
        const zend::zval* option = argumentAt(arguments, *argumentCount, 1);
        // A missing argument, a handle that is no resource or any other option ends here; the
        // option has to be an integer, as a string is not converted.
        if (!resourceNumber(argumentAt(arguments, *argumentCount, 0), handle) || option == nullptr ||
            option->type != zend::IS_LONG || option->value.lval != CURLOPT_HTTPHEADER) {
            return;
        }
        storeHeaders(sensor_, handle, argumentAt(arguments, *argumentCount, 2));
    }
};

class SetOptArrayEnter : public OwnedFunctor<EnterFunctor, CUrlSensor> {
public:
    using OwnedFunctor::OwnedFunctor;
    void enter(agent::Attachment**, const zend::zend_function*, void** arguments, int* argumentCount,
               const char** apiName, unsigned char* createsCallNode, zend::zend_execute_data*,
               ThreadContext) override {
        *apiName = API;
        setOptionNode(createsCallNode);
        long handle = 0;
        const zend::HashTable* options = v::arrayOf(argumentAt(arguments, *argumentCount, 1));
        if (!resourceNumber(argumentAt(arguments, *argumentCount, 0), handle) || options == nullptr) return;
        for (const zend::Bucket* bucket = options->listHead; bucket != nullptr; bucket = bucket->listNext) {
            // An integer key has keyLength 0 and its number in h. For a string key h holds a hash,
            // which could equal 10023 by chance, so the length is tested too.
            if (bucket->keyLength == 0 && bucket->h == static_cast<unsigned long>(CURLOPT_HTTPHEADER)) {
                storeHeaders(sensor_, handle, v::elementValue(*bucket));
            }
        }
    }
};

// The tag has to be set on enter, since the request is sent while curl_exec runs. A failure in
// injectTag is logged there and the script's call goes ahead.
class ExecEnter : public OwnedFunctor<EnterFunctor, CUrlSensor> {
public:
    using OwnedFunctor::OwnedFunctor;
    void enter(agent::Attachment**, const zend::zend_function*, void** arguments, int* argumentCount,
               const char** apiName, unsigned char*, zend::zend_execute_data*, ThreadContext) override {
        *apiName = API;
        WebThread* thread = currentWebThread();
        long handle = 0;
        if (thread == nullptr || !resourceNumber(argumentAt(arguments, *argumentCount, 0), handle)) return;
        // One request needs one fixed offset, whereas MultiExecEnter steps through 3, 6, 9 for its
        // handles.
        injectTag(sensor_, *thread, handle, 2);
    }
};

// The attachment from curl_getinfo(handle); null (logged) when the call failed.
agent::ClientWebRequestAttachment* requestInfo(WebThread& thread, long handle) {
    zend::zval info{};
    if (!thread.engine->callFunction("curl_getinfo", {CallArgument::resource(handle)}, info)) {
        logFailed(thread, "curl_getinfo");
        return nullptr;
    }
    auto* attachment = new agent::ClientWebRequestAttachment(false);
    // The status stays -1 when curl_getinfo gives no array, or when "http_code" is missing, not an
    // integer or 0, which is curl's value when no response arrived.
    attachment->setNumber(-1);
    const zend::HashTable* table = v::arrayOf(&info);
    if (table != nullptr) {
        const zend::EngineLayout& layout = layoutOf();
        const zend::zval* url = v::find(*table, "url", layout);
        if (v::isText(url)) setUrl(*attachment, v::textOf(*url));
        const zend::zval* code = v::find(*table, "http_code", layout);
        if (code != nullptr && code->type == zend::IS_LONG && code->value.lval != 0) {
            attachment->setNumber(static_cast<int32_t>(code->value.lval));
        }
        const zend::zval* header = v::find(*table, "request_header", layout);
        if (v::isText(header)) {
            const std::string text = v::textOf(*header);
            // The method is the text up to the first blank: "POST /x HTTP/1.1" gives "POST".
            attachment->setText(2, text.substr(0, text.find(' ')).c_str());
        } else if (header == nullptr) {
            // No recorded header at all is reported as "GET", while a header entry that is not
            // text leaves the method unset.
            attachment->setText(2, "GET");
        }
    }
    // Released only now, because table, url, code and header all point into info.
    thread.engine->release(info);
    return attachment;
}

// Reports the finished curl_exec: an attachment with the request's details where they can be had,
// then the insert-link event.
class ExecExit : public OwnedFunctor<ExitFunctor, CUrlSensor> {
public:
    using OwnedFunctor::OwnedFunctor;
    void exit(AttachmentList** attachments, const zend::zend_function*, void** arguments, int* argumentCount,
              zend::zval*, zend::zend_execute_data*, ThreadContext) override {
        long handle = 0;
        const bool isHandle = resourceNumber(argumentAt(arguments, *argumentCount, 0), handle);
        if (isHandle) sensor_.headerLists.erase(handle);
        WebThread* thread = currentWebThread();
        if (thread == nullptr) return;
        agent::ClientWebRequestAttachment* attachment = nullptr;
        if (isHandle) {
            attachment = requestInfo(*thread, handle);
        } else {
            // A call whose first argument is no resource still gets an attachment, with status -1
            // and no URL.
            attachment = new agent::ClientWebRequestAttachment(false);
            attachment->setNumber(-1);
        }
        // Null means that curl_getinfo failed; the list is then not created just for that, and the
        // link event below is still sent.
        if (attachment != nullptr) {
            if (*attachments == nullptr) *attachments = new AttachmentList();
            (*attachments)->add(attachment);
        }
        thread->events->insertLink(false);
    }
};

// curl_close and curl_reset: the handle's header lines are forgotten with it.
class ForgetHandleEnter : public OwnedFunctor<EnterFunctor, CUrlSensor> {
public:
    using OwnedFunctor::OwnedFunctor;
    void enter(agent::Attachment**, const zend::zend_function*, void** arguments, int* argumentCount,
               const char** apiName, unsigned char* createsCallNode, zend::zend_execute_data*,
               ThreadContext) override {
        *apiName = API;
        setOptionNode(createsCallNode);
        long handle = 0;
        // curl_reset clears the handle's options, the header list included, and curl_close ends
        // its use. Lines kept beyond that would be sent again with a later tag.
        if (resourceNumber(argumentAt(arguments, *argumentCount, 0), handle)) sensor_.headerLists.erase(handle);
    }
};

// Holds no state, so one instance can serve several functions. Here it goes with curl_multi_init,
// whose real work is done in MultiInitExit.
class GenericApiEnter : public EnterFunctor {
public:
    void enter(agent::Attachment**, const zend::zend_function*, void**, int*, const char** apiName,
               unsigned char* createsCallNode, zend::zend_execute_data*, ThreadContext) override {
        *apiName = API;
        *createsCallNode = 0;
    }
};

// Works on exit because the multi handle is the return value. Assigning a new record also clears
// one left under the same number; a failed call returns no resource and adds nothing.
class MultiInitExit : public OwnedFunctor<ExitFunctor, CUrlSensor> {
public:
    using OwnedFunctor::OwnedFunctor;
    void exit(AttachmentList**, const zend::zend_function*, void**, int*, zend::zval* returnValue,
              zend::zend_execute_data*, ThreadContext) override {
        long multi = 0;
        if (resourceNumber(returnValue, multi)) sensor_.multiHandles[multi] = CUrlSensor::MultiRecord();
    }
};

// curl_multi_add_handle (add) and curl_multi_remove_handle.
class MultiMemberEnter : public OwnedFunctor<EnterFunctor, CUrlSensor> {
public:
    // One class serves both directions: true inserts the easy handle into the batch, false takes
    // it out.
    MultiMemberEnter(CUrlSensor& sensor, bool add) : OwnedFunctor(sensor), add_(add) {}
    void enter(agent::Attachment**, const zend::zend_function*, void** arguments, int* argumentCount,
               const char** apiName, unsigned char* createsCallNode, zend::zend_execute_data*,
               ThreadContext) override {
        *apiName = API;
        *createsCallNode = 0;
        long multi = 0;
        long easy = 0;
        if (!resourceNumber(argumentAt(arguments, *argumentCount, 0), multi) ||
            !resourceNumber(argumentAt(arguments, *argumentCount, 1), easy)) {
            return;
        }
        const auto record = sensor_.multiHandles.find(multi);
        // Only multi handles with a record are followed, that is, those seen by MultiInitExit and
        // not erased since by MultiExecExit or MultiCloseEnter.
        if (record == sensor_.multiHandles.end()) return;
        if (add_) {
            record->second.easyHandles.insert(easy);
        } else {
            record->second.easyHandles.erase(easy);
        }
    }

private:
    bool add_;
};

class MultiCloseEnter : public OwnedFunctor<EnterFunctor, CUrlSensor> {
public:
    using OwnedFunctor::OwnedFunctor;
    void enter(agent::Attachment**, const zend::zend_function*, void** arguments, int* argumentCount,
               const char** apiName, unsigned char* createsCallNode, zend::zend_execute_data*,
               ThreadContext) override {
        *apiName = API;
        *createsCallNode = 0;
        long multi = 0;
        if (resourceNumber(argumentAt(arguments, *argumentCount, 0), multi)) sensor_.multiHandles.erase(multi);
    }
};

// Gives the batch that still has to be tagged or reported, and null for an unknown multi handle or
// one already done. The pointer leads into multiHandles, so it must not be used after that entry
// is erased.
CUrlSensor::MultiRecord* pendingBatch(CUrlSensor& sensor, void** arguments, int argumentCount, long& multi) {
    if (!resourceNumber(argumentAt(arguments, argumentCount, 0), multi)) return nullptr;
    const auto record = sensor.multiHandles.find(multi);
    return record != sensor.multiHandles.end() && !record->second.done ? &record->second : nullptr;
}

// Scripts call curl_multi_exec in a loop until the transfers end, but tags belong only to the
// first call. Later calls find no pending batch and get no call node.
class MultiExecEnter : public OwnedFunctor<EnterFunctor, CUrlSensor> {
public:
    using OwnedFunctor::OwnedFunctor;
    void enter(agent::Attachment**, const zend::zend_function*, void** arguments, int* argumentCount,
               const char** apiName, unsigned char* createsCallNode, zend::zend_execute_data*,
               ThreadContext) override {
        *apiName = API;
        long multi = 0;
        CUrlSensor::MultiRecord* record = pendingBatch(sensor_, arguments, *argumentCount, multi);
        if (record == nullptr) {
            *createsCallNode = 0;
            return;
        }
        WebThread* thread = currentWebThread();
        if (thread == nullptr) return;
        // Each handle's offset is 3 beyond the one before, matching the three events that
        // pseudoCall sends per handle. The exit has to walk the handles in the same order, or tags
        // and events no longer pair up.
        int32_t offset = 3;
        for (long easy : record->easyHandles) {
            // A handle that is no longer a curl handle is skipped without using up an offset, and
            // the exit applies the same test. With handles 5, 8 and 9, of which 8 is closed, 5
            // gets offset 3 and 9 gets offset 6.
            if (!thread->engine->isCurlHandle(easy)) continue;
            injectTag(sensor_, *thread, easy, offset);
            // Advances even if injectTag failed, since the exit still sends that handle's events.
            offset += 3;
        }
    }
};

class MultiExecExit : public OwnedFunctor<ExitFunctor, CUrlSensor> {
public:
    using OwnedFunctor::OwnedFunctor;
    void exit(AttachmentList**, const zend::zend_function*, void** arguments, int* argumentCount,
              zend::zval* returnValue, zend::zend_execute_data*, ThreadContext) override {
        long multi = 0;
        CUrlSensor::MultiRecord* record = pendingBatch(sensor_, arguments, *argumentCount, multi);
        WebThread* web = currentWebThread();
        SensorThread* calls = currentSensorThread();
        if (record != nullptr && web != nullptr && calls != nullptr && calls->events != nullptr) {
            // Set here and not in the enter, because this exit finds the batch through
            // pendingBatch, which passes over records marked done.
            record->done = true;
            for (long easy : record->easyHandles) {
                if (web->engine->isCurlHandle(easy)) pseudoCall(*web, *calls, easy);
            }
        }
        // Checked apart from record, which is null on the later calls of the loop, while the end
        // of the batch can show on any of them.
        if (!resourceNumber(argumentAt(arguments, *argumentCount, 0), multi)) return;
        // curl_multi_exec writes the number of running transfers into its second argument, so
        // after the call 0 means that the batch has finished.
        const zend::zval* running = argumentAt(arguments, *argumentCount, 1);
        const bool finished = running != nullptr && running->type == zend::IS_LONG && running->value.lval == 0;
        const bool failed = returnValue != nullptr && returnValue->type == zend::IS_LONG && returnValue->value.lval != 0;
        // Comes last because record points into the map. A nonzero return code ends the tracking
        // as well.
        if (finished || failed) sensor_.multiHandles.erase(multi);
    }

private:
    // "PHP Web Request": enter with the effective URL, insert link, exit with the attachment. A
    // failed curl_getinfo still gives the three events, so the later handles' tags stay right.
    static void pseudoCall(WebThread& web, SensorThread& calls, long easy) {
        zend::zval url{};
        const bool have = web.engine->callFunction(
            "curl_getinfo", {CallArgument::resource(easy), CallArgument::number(CURLINFO_EFFECTIVE_URL)}, url);
        if (!have) logFailed(web, "curl_getinfo");
        std::string text;
        CapturedValues values(calls.wrappers);
        std::vector<agent::CapturedArgument> arguments;
        if (have) {
            if (v::isText(&url)) text = v::textOf(url);
            // Without a URL the argument list stays empty and methodEnter gets a null pointer
            // instead.
            arguments.push_back(formatCapturedValue(url, calls.format, values));
        }
        // The returned id ties the methodExit below to this enter; the link event has to fall
        // between the two.
        const int32_t id = calls.events->methodEnter("<internal>", nullptr, "PHP Web Request", -2,
                                                     arguments.empty() ? nullptr : &arguments, nullptr, API);
        // The URL's zval is kept until methodEnter has returned, as the captured argument was
        // formatted from it. text is a copy of its own and is still used below.
        if (have) web.engine->release(url);
        web.events->insertLink(true);
        AttachmentList attachments;
        // Attachment and list are locals, and the list is given a plain pointer, so both have to
        // live until methodExit has returned.
        agent::ClientWebRequestAttachment attachment(false);
        setUrl(attachment, text);
        // http_code is not asked for here, so the status is the fixed -2 in place of curl_exec's
        // -1 or real code.
        attachment.setNumber(-2);
        attachments.add(&attachment);
        calls.events->methodExit(id, &attachments, nullptr);
    }
};

}  // namespace curlsensor

// The functors that get *this work on the same headerLists and multiHandles, which is how lines
// stored by curl_setopt reach curl_exec and curl_multi_exec. A null in a registration means that
// the function has no functor at that point.
CUrlSensor::CUrlSensor() {
    using namespace curlsensor;
    auto* generic = own<GenericApiEnter>();
    addRegistration(FunctionSignature("curl_setopt"), own<SetOptEnter>(*this), nullptr, nullptr);
    addRegistration(FunctionSignature("curl_setopt_array"), own<SetOptArrayEnter>(*this), nullptr, nullptr);
    addRegistration(FunctionSignature("curl_exec"), own<ExecEnter>(*this), own<ExecExit>(*this), nullptr);
    // Closing and resetting need the same clean-up, so one functor is registered for both.
    auto* forget = own<ForgetHandleEnter>(*this);
    addRegistration(FunctionSignature("curl_close"), forget, nullptr, nullptr);
    addRegistration(FunctionSignature("curl_reset"), forget, nullptr, nullptr);
    addRegistration(FunctionSignature("curl_multi_init"), generic, own<MultiInitExit>(*this), nullptr);
    addRegistration(FunctionSignature("curl_multi_add_handle"), own<MultiMemberEnter>(*this, true), nullptr, nullptr);
    addRegistration(FunctionSignature("curl_multi_exec"), own<MultiExecEnter>(*this), own<MultiExecExit>(*this),
                    nullptr);
    addRegistration(FunctionSignature("curl_multi_remove_handle"), own<MultiMemberEnter>(*this, false), nullptr,
                    nullptr);
    addRegistration(FunctionSignature("curl_multi_close"), own<MultiCloseEnter>(*this), nullptr, nullptr);
}

}  // namespace technology::php
