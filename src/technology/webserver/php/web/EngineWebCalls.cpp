/*
 * Runs PHP functions and methods on the engine from native code and reads variables, properties
 * and resources out of it. Engine entry points are looked up by name once per process and shared
 * by the threads; a call builds its arguments as engine values, goes through the engine's
 * user-function call and hands the result to the caller, who gives it back through release.
 * startWebRequest comes first on a thread: it builds the objects kept for that thread and makes
 * them current for the sensors. Failure shows as false, null or -1.
 */
#include "technology/webserver/php/web/EngineWebCalls.h"

#include <cctype>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/Module.h"
#include "platform/host/ZendWeb.h"
#include "technology/webserver/php/Engine.h"
#include "technology/webserver/php/ExecutorCalls.h"
#include "technology/webserver/php/web/WebValues.h"

namespace technology::php {

namespace webcalls {

// A member can be null after binding, so code that needs one tests it first and falls back to
// doing nothing or reporting failure.
struct Bound {
    zend::CallUserFunction callUserFunction = nullptr;
    zend::ArrayInit arrayInit = nullptr;
    zend::AddNextIndexStringL addNextIndexString = nullptr;
    zend::AddAssocStringLEx addAssocString = nullptr;
    zend::ZvalDtor zvalDtor = nullptr;
    zend::AddPropertyLongEx addPropertyLong = nullptr;
    zend::AddPropertyResourceEx addPropertyResource = nullptr;
    zend::StreamContextAlloc streamContextAlloc = nullptr;
    zend::ListFind listFind = nullptr;
};

template <typename T>
void bindOne(T& function, const char* name) {
    function = reinterpret_cast<T>(platform::findGlobalSymbol(name));
}

// call_once makes concurrent first callers wait until the whole table is filled, so nobody sees it
// half bound. Later calls only return the reference.
const Bound& bound() {
    static std::once_flag once;
    static Bound functions;
    std::call_once(once, [] {
        namespace n = zend::names;
        bindOne(functions.callUserFunction, n::CALL_USER_FUNCTION);
        bindOne(functions.arrayInit, n::ARRAY_INIT);
        bindOne(functions.addNextIndexString, n::ADD_NEXT_INDEX_STRINGL);
        bindOne(functions.addAssocString, n::ADD_ASSOC_STRINGL_EX);
        bindOne(functions.zvalDtor, n::ZVAL_DTOR);
        bindOne(functions.addPropertyLong, n::ADD_PROPERTY_LONG_EX);
        bindOne(functions.addPropertyResource, n::ADD_PROPERTY_RESOURCE_EX);
        bindOne(functions.streamContextAlloc, n::STREAM_CONTEXT_ALLOC);
        bindOne(functions.listFind, n::LIST_FIND);
    });
    return functions;
}

// Borrows the string's buffer instead of copying it. The text must outlive the value and stay
// unchanged, and the value must not go to the engine's destructor, which would free memory the
// engine did not allocate. The length leaves out the terminating zero.
void setText(zend::zval& value, const std::string& text) {
    value.type = zend::IS_STRING;
    value.value.str.val = const_cast<char*>(text.c_str());
    value.value.str.len = static_cast<int>(text.size());
}

// The arguments as engine values: numbers and texts in place (the texts stay the caller's),
// arrays made by the engine and destroyed after the call.
class Arguments {
public:
    Arguments(const Bound& functions, const std::vector<CallArgument>& arguments) : functions_(functions) {
        for (const CallArgument& argument : arguments) {
            // A deque keeps its elements in place when it grows at the end. In a vector, growth
            // would move the values and leave the addresses in pointers_ and arrays_ dangling.
            zend::zval& value = values_.emplace_back();
            value.refcount = 1;
            switch (argument.kind) {
                case CallArgument::Kind::LONG:
                    value.type = zend::IS_LONG;
                    value.value.lval = argument.numberValue;
                    break;
                case CallArgument::Kind::RESOURCE:
                    value.type = zend::IS_RESOURCE;
                    value.value.lval = argument.numberValue;
                    break;
                case CallArgument::Kind::TEXT:
                    setText(value, argument.textValue);
                    break;
                case CallArgument::Kind::TEXT_LIST:
                case CallArgument::Kind::TEXT_MAP:
                    // A failed array does not stop the loop. The caller has to test ok() before
                    // the call, and the destructor still frees the arrays that were made.
                    if (!makeArray(value, argument)) ok_ = false;
                    break;
            }
            pointers_.push_back(&value);
        }
    }
    ~Arguments() {
        // Only arrays are destroyed, since text values point into the caller's strings. zvalDtor
        // needs no test here: makeArray records an array only after finding it bound.
        for (zend::zval* array : arrays_) functions_.zvalDtor(array);
    }
    // A copy would hold pointers into the other object's values and destroy the same arrays a
    // second time.
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    bool ok() const { return ok_; }
    uint32_t count() const { return static_cast<uint32_t>(pointers_.size()); }
    zend::zval** pointers() { return pointers_.empty() ? nullptr : pointers_.data(); }

private:
    bool makeArray(zend::zval& value, const CallArgument& argument) {
        // arrayInit stands last in the condition, so no array is created unless the functions to
        // fill and destroy it are there too.
        if (functions_.arrayInit == nullptr || functions_.addNextIndexString == nullptr ||
            functions_.addAssocString == nullptr || functions_.zvalDtor == nullptr ||
            functions_.arrayInit(&value, 0) != zend::SUCCESS) {
            // The value is reset and not recorded in arrays_, so the destructor leaves it alone.
            value = zend::zval{};
            return false;
        }
        // Recorded before it is filled, so from here on the destructor owns the clean-up.
        arrays_.push_back(&value);
        for (const std::string& text : argument.listValue) {
            // The final 1 asks the engine to duplicate the text. The array then owns its strings,
            // and destroying it frees the copies and not the caller's text.
            functions_.addNextIndexString(&value, text.data(), static_cast<uint32_t>(text.size()), 1);
        }
        for (const auto& [key, text] : argument.mapValue) {
            // Key lengths count the terminating zero while text lengths do not: key "Host" with
            // text "abc" passes 5 and 3.
            functions_.addAssocString(&value, key.c_str(), static_cast<uint32_t>(key.size() + 1),
                                      const_cast<char*>(text.data()), static_cast<uint32_t>(text.size()), 1);
        }
        return true;
    }

    const Bound& functions_;
    std::deque<zend::zval> values_;
    std::vector<zend::zval*> pointers_;
    std::vector<zend::zval*> arrays_;
    bool ok_ = true;
};

#if QV_ZEND_ZTS
// The comma is part of the macro because it follows the last ordinary argument directly. In builds
// without thread safety both macros vanish, and the same call lines still compile.
#define QV_WEB_TS_ARG , threadContext()
#define QV_WEB_TS_ONLY_ARG threadContext()
#else
#define QV_WEB_TS_ARG
#define QV_WEB_TS_ONLY_ARG
#endif

// The thread's objects of the live sensors, made at its first request.
struct LiveWeb {
    std::unique_ptr<ExecutorWebEngine> engine;
    std::unique_ptr<SenderWebEvents> events;
    // The sender and calls addresses record what events and engine were built over, so a request
    // can tell whether they still fit.
    PhpEventSender* sender = nullptr;
    ExecutorCallEngine* calls = nullptr;
    WebThread thread;
};
thread_local LiveWeb live;

}  // namespace webcalls


// Only references are kept, so the layout and the call engine must outlive this object.
ExecutorWebEngine::ExecutorWebEngine(const zend::EngineLayout& layout, ExecutorCallEngine& calls)
    : layout_(layout), calls_(calls) {}

// A null object means a plain function. The result is written only on success, and the caller then
// owns it and must release it; after false there is nothing to release.
bool ExecutorWebEngine::call(zend::zval* object, const char* name, const std::vector<CallArgument>& arguments,
                             zend::zval& result) {
    const webcalls::Bound& functions = webcalls::bound();
    zend::HashTable* table = calls_.functionTable();
    if (functions.callUserFunction == nullptr || table == nullptr) return false;
    webcalls::Arguments values(functions, arguments);
    if (!values.ok()) return false;
    // A named string gives the function name a length and a buffer that last until the engine call
    // returns.
    const std::string text = name;
    zend::zval functionName{};
    webcalls::setText(functionName, text);
    zend::zval answer{};
    // The answer starts as a null value, so the clean-up after a failed call has a defined value
    // to work on.
    answer.type = zend::IS_NULL;
    zend::zval* target = object;
    // The engine takes the address of the object pointer, and null in its place for a plain
    // function.
    if (functions.callUserFunction(table, object != nullptr ? &target : nullptr, &functionName, &answer, values.count(),
                                   values.pointers() QV_WEB_TS_ARG) != zend::SUCCESS) {
        if (functions.zvalDtor != nullptr) functions.zvalDtor(&answer);
        return false;
    }
    // A shallow copy hands ownership over: answer is not destroyed here, since result now refers
    // to the same engine data.
    result = answer;
    return true;
}

bool ExecutorWebEngine::callFunction(const char* name, const std::vector<CallArgument>& arguments,
                                     zend::zval& result) {
    return call(nullptr, name, arguments, result);
}

bool ExecutorWebEngine::callMethod(zend::zval& object, const char* name, const std::vector<CallArgument>& arguments,
                                   zend::zval& result) {
    return object.type == zend::IS_OBJECT && call(&object, name, arguments, result);
}

void ExecutorWebEngine::release(zend::zval& result) {
    const webcalls::Bound& functions = webcalls::bound();
    if (functions.zvalDtor != nullptr) functions.zvalDtor(&result);
    // Clearing the value keeps a later read or second release from reaching data already
    // destroyed.
    result = zend::zval{};
}

// Compares the name the engine gives for the resource's type. An unbound lookup or a resource with
// no type name counts as no match.
bool ExecutorWebEngine::isResourceOf(long resource, const char* typeName) {
    const zend::ResourceTypeName typeOf = engine().resourceTypeName;
    if (typeOf == nullptr) return false;
    const char* name = typeOf(static_cast<int>(resource) QV_WEB_TS_ARG);
    return name != nullptr && std::strcmp(name, typeName) == 0;
}

bool ExecutorWebEngine::isCurlHandle(long resource) { return isResourceOf(resource, zend::RESOURCE_CURL); }

bool ExecutorWebEngine::isStreamContext(long resource) {
    return isResourceOf(resource, zend::RESOURCE_STREAM_CONTEXT);
}

// The symbol table's place in the executor globals depends on the engine version, so its offset
// comes from the layout. Missing globals or no active table give null.
const zend::zval* ExecutorWebEngine::activeVariable(const char* name) {
    const void* globals = threadExecutorGlobals();
    if (globals == nullptr) return nullptr;
    const auto* symbols =
        zend::readField<const zend::HashTable*>(globals, zend::activeSymbolTableOffset(layout_.version));
    return symbols != nullptr ? webvalues::find(*symbols, name, layout_) : nullptr;
}

// Properties come through the object's own handler table, so an object without that table or its
// getProperties handler yields null.
const zend::zval* ExecutorWebEngine::property(zend::zval& object, const char* name) {
    if (object.type != zend::IS_OBJECT || object.value.obj.handlers == nullptr) return nullptr;
    const auto* handlers = static_cast<const zend::zend_object_handlers*>(object.value.obj.handlers);
    if (handlers->getProperties == nullptr) return nullptr;
    const zend::HashTable* properties = handlers->getProperties(&object QV_WEB_TS_ARG);
    return properties != nullptr ? webvalues::find(*properties, name, layout_) : nullptr;
}

void ExecutorWebEngine::setLongProperty(zend::zval& object, const char* name, long value) {
    const webcalls::Bound& functions = webcalls::bound();
    if (object.type != zend::IS_OBJECT || functions.addPropertyLong == nullptr) return;
    // The name length includes the terminating zero, so "abc" is passed as 4.
    functions.addPropertyLong(&object, name, static_cast<uint32_t>(std::strlen(name) + 1), value QV_WEB_TS_ARG);
}

bool ExecutorWebEngine::addStreamContextProperty(zend::zval& object, const char* name) {
    const webcalls::Bound& functions = webcalls::bound();
    if (object.type != zend::IS_OBJECT || functions.streamContextAlloc == nullptr ||
        functions.addPropertyResource == nullptr) {
        return false;
    }
    zend::php_stream_context* context = functions.streamContextAlloc(QV_WEB_TS_ONLY_ARG);
    if (context == nullptr) return false;
    return functions.addPropertyResource(&object, name, static_cast<uint32_t>(std::strlen(name) + 1),
                                         context->resourceId QV_WEB_TS_ARG) == zend::SUCCESS;
}

// Returns -1 when the resource is no service description or cannot be looked up, 0 when the
// function or its location is missing, and 1 when location was set. The caller's string is
// untouched unless the answer is 1.
int ExecutorWebEngine::serviceLocation(long resource, const std::string& function, std::string& location) {
    const webcalls::Bound& functions = webcalls::bound();
    if (!isResourceOf(resource, zend::RESOURCE_SDL) || functions.listFind == nullptr) return -1;
    int type = 0;
    const auto* service = static_cast<const zend::sdlService*>(functions.listFind(resource, &type));
    if (service == nullptr) return -1;
    const auto lookUp = [&](const zend::HashTable* table) -> const zend::sdlFunction* {
        if (table == nullptr) return nullptr;
        const size_t length = function.size() + 1;
        // Walks the table's linked list and compares keys, so no hash has to be computed. Stored
        // lengths include the terminating zero: "add" matches only a key of length 4.
        for (const zend::Bucket* bucket = table->listHead; bucket != nullptr; bucket = bucket->listNext) {
            if (bucket->keyLength != length || bucket->data == nullptr) continue;
            const char* key = zend::bucketKey(bucket, layout_);
            if (key != nullptr && std::memcmp(key, function.c_str(), length) == 0) {
                // The bucket's data points to a stored pointer, hence the extra dereference.
                return *static_cast<zend::sdlFunction* const*>(bucket->data);
            }
        }
        return nullptr;
    };
    const zend::sdlFunction* entry = lookUp(&service->functions);
    // The functions table wins; requests is tried only when it has no match, and may be null,
    // which lookUp accepts.
    if (entry == nullptr) entry = lookUp(service->requests);
    if (entry == nullptr || entry->binding == nullptr || entry->binding->location == nullptr) return 0;
    location = entry->binding->location;
    return 1;
}

void startWebRequest(PhpEventSender& sender, ExecutorCallEngine& calls, const zend::EngineLayout& layout,
                     util::Log* log, bool allInternalFunctions) {
    webcalls::LiveWeb& web = webcalls::live;
    // The engine is kept across requests and rebuilt only for a different call engine. The layout
    // is taken in only at that point.
    if (!web.engine || web.calls != &calls) {
        web.engine = std::make_unique<ExecutorWebEngine>(layout, calls);
        web.calls = &calls;
    }
    if (!web.events || web.sender != &sender) {
        web.events = std::make_unique<SenderWebEvents>(sender);
        web.sender = &sender;
    }
    // These fields are refreshed at each request, even when the objects are reused, because the
    // log and the flag may differ. The thread is made current last, once it is fully filled.
    web.thread.engine = web.engine.get();
    web.thread.events = web.events.get();
    web.thread.log = log;
    web.thread.allInternalFunctions = allInternalFunctions;
    setCurrentWebThread(&web.thread);
}

}  // namespace technology::php
