// The database sensors' call harness with what the web sensors add: an engine for the agent's
// own PHP calls (recorded, with results and failures set by the test), the tag texts ("T" and the
// offset) and one ordered record of every event: method enters and exits (with the outgoing
// request's attachment read back), insert links and log events.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "../db/DatabaseCallHarness.h"
#include "agent/ClientWebRequestAttachment.h"
#include "support/ZendDriver/EngineTables.h"
#include "technology/webserver/php/web/WebThread.h"

namespace webtest {

namespace zend = platform::host::zend;
using namespace technology::php;

// Field order is part of the contract: test tables build expected values as {url, query, method,
// status}, so moving a field would silently change what those braces mean.
struct Request {
    std::string url, query, method;
    int32_t status = 0;
};
// Replays the attachment's written bytes in sequence, so the reads must keep the order in which
// the fields are written. The two bare i32 calls step over integers the tests don't compare;
// dropping either would make the next text start at the wrong byte.
inline Request decodeRequest(agent::Attachment& attachment) {
    dbtest::Reader reader(dbtest::written(attachment));
    Request request;
    reader.i32();
    request.url = reader.text();
    request.query = reader.text();
    reader.i32();
    request.method = reader.text();
    request.status = reader.i32();
    return request;
}

struct Service {
    std::string location, function, tag;
    int32_t requestSize, responseSize;
};
// Works by position like decodeRequest: three texts, then the two sizes. A field added to the
// attachment has to be read here at the same place, or the later values shift.
inline Service decodeService(agent::Attachment& attachment) {
    dbtest::Reader reader(dbtest::written(attachment));
    Service service;
    service.location = reader.text();
    service.function = reader.text();
    service.tag = reader.text();
    service.requestSize = reader.i32();
    service.responseSize = reader.i32();
    return service;
}

// One event: "enter <function>", "exit", "link", "multi link", "log".
struct Event {
    // The kind decides which other fields mean something. An enter has a function and perhaps an
    // argument, an exit has requests and services, and a log event keeps the logger's name in
    // function and its message in argument.
    std::string kind;
    std::string function;
    std::vector<Request> requests;
    std::string argument;
    std::vector<Service> services;
};

// Both interfaces push into the same events vector, which lets a test check the order between a
// node's enter, its link and its exit. Making a tag text is not an event: it adds to tagsMade
// alone and so doesn't shift the offsets under test.
struct EventLog : PhpCallEvents, WebEvents {
    bool hasConfiguration() const override { return true; }
    int32_t methodEnter(const char*, const char*, const char* functionName, int32_t,
                        const std::vector<agent::CapturedArgument>* arguments, const char*, const char*) override {
        // The harness's current call becomes a node only when an enter carries its very name. In a
        // multi batch the "PHP Web Request" enters leave the mark alone and the curl_multi_exec
        // enter sets it. With calls unset, nothing is marked.
        if (calls != nullptr && calls->current.function == functionName) calls->current.node = true;
        Event event{"enter", functionName, {}, "", {}};
        // Only a first argument of text type is kept. Null arguments, an empty list or another
        // type leave the event's argument empty.
        if (arguments != nullptr && !arguments->empty() && (*arguments)[0].type == agent::CapturedArgument::TYPE_TEXT) {
            const agent::CapturedArgument& first = (*arguments)[0];
            // The captured value is copied by its length, so the text needs no terminating zero.
            event.argument.assign(reinterpret_cast<const char*>(first.value), static_cast<size_t>(first.length));
        }
        events.push_back(event);
        // The identifier returned is the event's position counted from 1: the first enter gives 1.
        // Clearing events between cases starts the numbers again.
        return static_cast<int32_t>(events.size());
    }
    void methodExit(int32_t, AttachmentList* attachments, const agent::CapturedArgument*) override {
        // An exit event carries no function name, so tests match exits to enters by position.
        Event event{"exit", "", {}, "", {}};
        // A null list is accepted and gives an exit without requests. Attachments of other types
        // are passed over without a trace.
        for (uint64_t i = 0; attachments != nullptr && i < attachments->size(); ++i) {
            if (attachments->get(i)->getType() == agent::ClientWebRequestAttachment::TYPE) {
                event.requests.push_back(decodeRequest(*attachments->get(i)));
            } else if (attachments->get(i)->getType() == 5) {
                // Type 5 is what WebServiceAttachment::getType returns, so its bytes have the
                // layout decodeService expects.
                event.services.push_back(decodeService(*attachments->get(i)));
            }
        }
        events.push_back(event);
    }
    // Exceptions leave no event, so a test can't see them in the record.
    void methodException(int32_t, int64_t, AttachmentList*, const agent::CapturedArgument&) override {}

    // The offset tells how many events ahead the insert link is due, the next event being 1. For a
    // single call the enter is 1 and the link 2, hence "T2". Pushing an event here would move the
    // link to third place.
    util::String outgoingTagText(int32_t offset) override {
        tagsMade.push_back(static_cast<int32_t>(events.size()));
        return util::String(("T" + std::to_string(offset)).c_str());
    }
    void insertLink(bool multiHandle) override { events.push_back({multiHandle ? "multi link" : "link", "", {}, "", {}}); }
    void log(int32_t loggerKind, int32_t priority, const std::string& message, const char* loggerName) override {
        events.push_back({"log", loggerName, {}, message, {}});
        // The same message is kept twice: events shows its place among the other events, logs adds
        // the kind and priority.
        logs.push_back({loggerKind, priority, message});
    }
    // No priority is captured until a test puts it into priorities.
    bool capturesPriority(int32_t priority) override { return priorities.count(priority) != 0; }
    int32_t maxCapturedLength() override { return maxLength; }

    struct Log {
        int32_t kind;
        int32_t priority;
        std::string message;
    };
    // Told which of its calls became nodes.
    dbtest::RecordingEvents* calls = nullptr;
    std::vector<Event> events;
    std::vector<int32_t> tagsMade;  // the event count when each tag text was made
    std::vector<Log> logs;
    std::set<int32_t> priorities;
    int32_t maxLength = -1;
};

// One call the agent made: "function" or "->method", and its arguments as texts ("#12" for a
// resource, "[a|b]" for a list, "{k=v}" for a map).
struct AgentCall {
    std::string name;
    std::vector<std::string> arguments;
};

// Stands in for PHP when the agent itself calls a function or method. Calls go through record,
// which logs them and picks the outcome; the remaining methods answer from the public sets and
// maps that a test fills beforehand.
class FakeWebEngine : public WebEngine {
public:
    explicit FakeWebEngine(dbtest::Values& values) : values_(values) {}
    bool callFunction(const char* name, const std::vector<CallArgument>& arguments, zend::zval& result) override {
        return record(name, arguments, result);
    }
    bool callMethod(zend::zval&, const char* name, const std::vector<CallArgument>& arguments,
                    zend::zval& result) override {
        // The "->" prefix keeps methods apart from functions, so entries in failing, handlers and
        // results need it too, as in "->getUrl". The object is ignored: all objects share one set
        // of answers.
        return record(std::string("->") + name, arguments, result);
    }
    // Counts and blanks the struct but frees nothing it points to. The value kept in results
    // therefore survives, and the same curl_getinfo array can be handed out on the next call.
    void release(zend::zval& result) override { ++released; result = zend::zval{}; }
    // Every resource passes for an open curl handle unless the test lists it in closedHandles.
    bool isCurlHandle(long resource) override { return closedHandles.count(resource) == 0; }
    const zend::zval* property(zend::zval&, const char* name) override {
        const auto found = properties.find(name);
        return found != properties.end() ? found->second : nullptr;
    }
    void setLongProperty(zend::zval&, const char* name, long value) override {
        // The write goes into properties as well, so a later property call reads the new number,
        // while propertyWrites keeps the order and any repeated writes.
        properties[name] = values_.number(value);
        propertyWrites.push_back(std::string(name) + "=" + std::to_string(value));
    }
    bool addStreamContextProperty(zend::zval&, const char* name) override {
        properties[name] = values_.resource(newContext);
        return true;
    }
    bool isStreamContext(long resource) override { return notContexts.count(resource) == 0; }
    // Gives three answers: -1 when the resource isn't sdlResource, 0 when the function has no
    // location, and 1 when location was filled in. In the first two cases location stays
    // untouched.
    int serviceLocation(long resource, const std::string& function, std::string& location) override {
        if (resource != sdlResource) return -1;
        const auto found = serviceLocations.find(function);
        if (found == serviceLocations.end()) return 0;
        location = found->second;
        return 1;
    }
    const zend::zval* activeVariable(const char* name) override {
        const auto found = variables.find(name);
        return found != variables.end() ? found->second : nullptr;
    }

    // An array result with string keys (tables live as long as the engine).
    zend::zval* array(const std::vector<std::pair<std::string, zend::zval*>>& elements) {
        // The table is built for layout 0, the same one numberKeys uses to read bucket keys; the
        // two must change together.
        tables.emplace_back(new testsupport::zend::EngineHashTable(zend::ENGINE_LAYOUTS[0]));
        for (const auto& element : elements) tables.back()->addValue(element.first, element.second);
        zend::zval& value = values_.add(zend::IS_ARRAY);
        // The value only points to the table. Ownership stays with tables, so an array must not be
        // used after its engine is gone.
        value.value.ht = tables.back()->table();
        return &value;
    }

    std::vector<AgentCall> calls;
    std::set<std::string> failing;
    std::map<std::string, zend::zval*> results;  // by name; others give null
    // By name, before results: the call's outcome and result.
    std::map<std::string, std::function<bool(const std::vector<CallArgument>&, zend::zval&)>> handlers;
    std::set<long> closedHandles;
    std::map<std::string, zend::zval*> variables;
    // The called object's properties (one object per test).
    std::map<std::string, zend::zval*> properties;
    std::vector<std::string> propertyWrites;
    long newContext = 70;
    std::set<long> notContexts;
    long sdlResource = 80;
    std::map<std::string, std::string> serviceLocations;
    int released = 0;
    std::deque<std::unique_ptr<testsupport::zend::EngineHashTable>> tables;

private:
    // Logs the call before choosing its outcome, so failed calls show up in calls too. A name in
    // failing wins over its handler, and a handler wins over results.
    bool record(const std::string& name, const std::vector<CallArgument>& arguments, zend::zval& result) {
        AgentCall call{name, {}};
        for (const CallArgument& argument : arguments) call.arguments.push_back(describe(argument));
        calls.push_back(call);
        // On failure result is left as the caller passed it.
        if (failing.count(name) != 0) return false;
        const auto handler = handlers.find(name);
        if (handler != handlers.end()) return handler->second(arguments, result);
        const auto given = results.find(name);
        // Copies the struct only, so an array result still shares its table with the entry in
        // results.
        result = given != results.end() ? *given->second : zend::zval{};
        return true;
    }
    // Texts are for comparing in tests and are not unique: the number 12 and the text "12" both
    // give "12", while resource 12 gives "#12".
    static std::string describe(const CallArgument& argument) {
        switch (argument.kind) {
            case CallArgument::Kind::LONG: return std::to_string(argument.numberValue);
            case CallArgument::Kind::RESOURCE: return "#" + std::to_string(argument.numberValue);
            case CallArgument::Kind::TEXT: return argument.textValue;
            case CallArgument::Kind::TEXT_LIST: {
                std::string text = "[";
                for (size_t i = 0; i < argument.listValue.size(); ++i) {
                    text += (i > 0 ? "|" : "") + argument.listValue[i];
                }
                return text + "]";
            }
            case CallArgument::Kind::TEXT_MAP: {
                std::string text = "{";
                // Pairs follow one another without a separator, so two of them read "{a=1b=2}".
                for (const auto& pair : argument.mapValue) text += pair.first + "=" + pair.second;
                return text + "}";
            }
        }
        return "";
    }
    dbtest::Values& values_;
};

class WebHarness : public dbtest::Harness {
public:
    // The engine keeps a reference to values, a base class member and thus already built here. The
    // body then wires up pointers to this object's own members, so a harness must stay where it
    // was constructed and not be copied.
    WebHarness() : agentEngine(values) {
        thread.events = &record;
        record.calls = &events;
        web.engine = &agentEngine;
        web.events = &record;
        web.log = log.get();
        setCurrentWebThread(&web);
    }
    // The current web thread points into this object, so it is cleared before web goes away.
    ~WebHarness() { setCurrentWebThread(nullptr); }

    // An array argument of the texts (keys from 0).
    zend::zval* list(const std::vector<std::string>& texts) {
        std::vector<std::pair<std::string, zend::zval*>> elements;
        for (size_t i = 0; i < texts.size(); ++i) elements.emplace_back(std::to_string(i), values.text(texts[i]));
        zend::zval* array = agentEngine.array(elements);
        // PHP lists have integer keys, but array makes text keys, so they are converted
        // afterwards.
        numberKeys(*array);
        return array;
    }
    // Turns the array's keys into integers (their texts' values).
    static void numberKeys(zend::zval& array) {
        auto* table = static_cast<zend::HashTable*>(array.value.ht);
        for (zend::Bucket* bucket = table->listHead; bucket != nullptr; bucket = bucket->listNext) {
            // The key text has to be read before the length is zeroed, since a zero length marks
            // an integer key: "10023" becomes h = 10023. Every key must begin with digits, or
            // std::stoul throws. The walk order stays as it was.
            bucket->h = std::stoul(zend::bucketKey(bucket, zend::ENGINE_LAYOUTS[0]));
            bucket->keyLength = 0;
        }
    }
    // The header lists the agent gave curl_setopt, in order.
    std::vector<std::string> headerLists() const {
        std::vector<std::string> lists;
        for (const AgentCall& call : agentEngine.calls) {
            // Filters the agent's own calls; the script's calls go through the harness and never
            // reach agentEngine.calls. A match reads like "#7 [A: 1|B: 2]", while a curl_setopt
            // with another option, such as ("#7", "2", "1"), drops out.
            if (call.name == "curl_setopt" && call.arguments.size() == 3 && call.arguments[1] == "10023") {
                lists.push_back(call.arguments[0] + " " + call.arguments[2]);
            }
        }
        return lists;
    }

    EventLog record;
    FakeWebEngine agentEngine;
    WebThread web;
};

}  // namespace webtest
