// Calls of hooked database functions through the replacement handler, with the sensors of a
// Sensors registry activated into a Whitelist: a test engine gives the call's arguments, called
// object and return value; the method events and their attachments (decoded from their wire
// form) and the connection-pool events are recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/Attachment.h"
#include "agent/ConnectionPoolAttachment.h"
#include "agent/SQLNodeAttachment.h"
#include "agent/communication/ByteBuffer.h"
#include "support/base/LogCapture.h"
#include "technology/webserver/php/InternalCall.h"
#include "technology/webserver/php/Sensors.h"
#include "technology/webserver/php/Whitelist.h"
#include "technology/webserver/php/db/DatabaseCommon.h"

namespace dbtest {

namespace zend = platform::host::zend;
using namespace technology::php;

// The wire form of an attachment, read back.
class Reader {
public:
    explicit Reader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    // Takes the most significant byte first: 00 00 01 02 gives 258. The at() calls throw when the
    // bytes run out, so a form that is too short fails the test instead of giving an arbitrary
    // number.
    int32_t i32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | bytes_.at(at_++);
        return static_cast<int32_t>(v);
    }
    int16_t i16() {
        const uint16_t v = static_cast<uint16_t>((bytes_.at(at_) << 8) | bytes_.at(at_ + 1));
        at_ += 2;
        return static_cast<int16_t>(v);
    }
    // A text is a two-byte field, which is skipped, a four-byte length and the characters. A
    // negative length is a null text; it gives "(null)" so that a test can tell it from an empty
    // one, whose length is 0.
    std::string text() {
        i16();
        const int32_t n = i32();
        if (n < 0) return "(null)";
        std::string t(reinterpret_cast<const char*>(bytes_.data() + at_), static_cast<size_t>(n));
        at_ += static_cast<size_t>(n);
        return t;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t at_ = 0;
};

// The 131072 bytes leave room for the longest statement the tests attach, 32768 bytes, along with
// its bound values. As nothing flips the buffer, its position is the length written.
inline std::vector<uint8_t> written(agent::Attachment& attachment) {
    agent::communication::ByteBuffer buffer(1 << 17);
    attachment.write(buffer);
    return std::vector<uint8_t>(buffer.array(), buffer.array() + buffer.position());
}

// With positional binding names stays empty; with named binding names and values have the same
// length and belong together by index.
struct Sql {
    std::string statement;
    std::vector<std::string> names;
    std::vector<std::string> values;
};
// The sign of the count tells the two binding forms apart. A count of 2 is followed by four texts,
// name and value in turn; a count of -2 is followed by two values without names; 0 means nothing
// was bound. The two numbers before the statement are skipped because the tests don't compare
// them.
inline Sql decodeSql(agent::Attachment& attachment) {
    Reader reader(written(attachment));
    Sql sql;
    reader.i32();
    reader.i32();
    sql.statement = reader.text();
    const int32_t count = reader.i32();
    const bool named = count > 0;
    for (int32_t i = 0; i < (named ? count : -count); ++i) {
        if (named) sql.names.push_back(reader.text());
        sql.values.push_back(reader.text());
    }
    return sql;
}

struct Pool {
    int32_t poolId;
    std::string user;
};
// The sign of the id says whether a user follows: -4 and then "app" decodes to pool 4 with user
// "app", while 4 alone decodes to pool 4 with an empty user. Callers therefore see an id that is
// not negative in both forms.
inline Pool decodePool(agent::Attachment& attachment) {
    Reader reader(written(attachment));
    const int32_t id = reader.i32();
    reader.i32();
    if (id >= 0) return {id, ""};
    return {-id, reader.text()};
}

// What one call produced.
struct Call {
    // If a call carries several attachments of one kind, sql and pool hold the last one while the
    // counters hold the number, so a test can detect a duplicate. node stays false for a call that
    // entered no method event.
    std::string function;
    std::string apiName;
    bool node = false;
    bool hasSql = false;
    Sql sql;
    bool hasPool = false;
    Pool pool{0, ""};
    int sqlCount = 0;
    int poolCount = 0;
};

// Collects into current, which the harness replaces before each call. Attachments are decoded
// during methodExit, so the record holds plain copies and doesn't depend on how long the
// attachments live.
struct RecordingEvents : PhpCallEvents {
    bool hasConfiguration() const override { return true; }
    int32_t methodEnter(const char*, const char*, const char* functionName, int32_t, const std::vector<agent::CapturedArgument>*,
                        const char*, const char* apiName) override {
        current.function = functionName;
        current.apiName = apiName != nullptr ? apiName : "";
        current.node = true;
        return 1;
    }
    void methodExit(int32_t, AttachmentList* attachments, const agent::CapturedArgument*) override {
        // A null list counts as an empty one.
        for (uint64_t i = 0; attachments != nullptr && i < attachments->size(); ++i) {
            agent::Attachment& attachment = *attachments->get(i);
            if (attachment.getType() == agent::SQLNodeAttachment::TYPE) {
                current.hasSql = true;
                ++current.sqlCount;
                current.sql = decodeSql(attachment);
            } else if (attachment.getType() == agent::ConnectionPoolAttachment::TYPE) {
                current.hasPool = true;
                ++current.poolCount;
                current.pool = decodePool(attachment);
            }
        }
    }
    void methodException(int32_t, int64_t, AttachmentList*, const agent::CapturedArgument&) override {}
    Call current;
};

struct PoolEvent {
    int32_t poolId;
    std::string host, database, vendor, connectionText, user;
};
// Events pile up over all calls of a harness, unlike the per-call record, so tests can check that
// a later call added none. The strings are built straight from the pointers, so none of them may
// be null.
struct RecordingPools : PoolEventSink {
    void connectionPool(int32_t poolId, const char* host, const char* database, const char* vendor,
                        const char* connectionText, const char* user) override {
        events.push_back({poolId, host, database, vendor, connectionText, user});
    }
    std::vector<PoolEvent> events;
};

class TestEngine : public CallEngine {
public:
    zend::zend_bailout_buffer*& bailout() override { return target; }
    const zend::zend_function* currentFunction() override { return function; }
    // Points at the last element, which holds the argument count; the arguments lie below it. For
    // two arguments the area is {a0, a1, 2}: the pointer is at the 2, a1 is one slot before it and
    // a0 two. The area must not be empty, and refilling it can invalidate the pointer.
    void** argumentArea() override { return &area.back(); }
    zend::zend_execute_data* executeData() override { return nullptr; }
    zend::zval* calledObject() override { return object; }
    int lastErrorType() override { return 0; }
    const char* lastErrorMessage() override { return ""; }
    const char* lastErrorFile() override { return ""; }
    int lastErrorLine() override { return 0; }
    int64_t now() override { return 0; }
    void fatalError(const char*) override {}

    zend::zend_bailout_buffer* target = nullptr;
    const zend::zend_function* function = nullptr;
    zend::zval* object = nullptr;
    std::vector<void*> area;
};

// Values that stay where they are for the test's length.
struct Values {
    zend::zval* text(const std::string& t) {
        texts.push_back(t);
        zend::zval& v = add(zend::IS_STRING);
        // The value points into the string kept in texts and doesn't own the characters, so it may
        // be used only as long as this object lives.
        v.value.str.val = &texts.back()[0];
        v.value.str.len = static_cast<int>(t.size());
        return &v;
    }
    zend::zval* number(long n) {
        zend::zval& v = add(zend::IS_LONG);
        v.value.lval = n;
        return &v;
    }
    zend::zval* real(double d) {
        zend::zval& v = add(zend::IS_DOUBLE);
        v.value.dval = d;
        return &v;
    }
    zend::zval* resource(long n) {
        zend::zval& v = add(zend::IS_RESOURCE);
        v.value.lval = n;
        return &v;
    }
    zend::zval* object(unsigned handle) {
        zend::zval& v = add(zend::IS_OBJECT);
        v.value.obj.handle = handle;
        return &v;
    }
    zend::zval* null() { return &add(zend::IS_NULL); }
    zend::zval& add(unsigned char type) {
        values.emplace_back();
        values.back().type = type;
        return values.back();
    }
    // Deques, because appending to one doesn't move its existing elements: the pointers handed out
    // earlier stay valid. A vector would break them when it grows.
    std::deque<std::string> texts;
    std::deque<zend::zval> values;
};

// The hooked functions' original handler: the call's return value is the harness's.
inline zend::zval* nextReturn = nullptr;
inline int originalCalls = 0;
// Copies the value itself but not what it points to, so a returned text shares its characters with
// the original. Without a prepared return value the caller's value stays as it was.
inline void originalHandler(int, zend::zval* returnValue, zend::zval**, zend::zval*, int QV_ZEND_TS_PARAM_UNUSED) {
    ++originalCalls;
    if (nextReturn != nullptr && returnValue != nullptr && returnValue != nextReturn) *returnValue = *nextReturn;
}

class Harness {
public:
    // Connects the members and makes them current for the sensors. The current threads and
    // nextReturn live outside the object, so use one harness at a time: a second one would take
    // them over and clear them at its end.
    Harness() : sensors(whitelist, unitTest) {
        thread.engine = &engine;
        thread.events = &events;
        thread.originals = &originals;
        thread.active = &active;
        thread.memoryFatal = &memoryFatal;
        thread.log = log.get();
        database.poolEvents = &pools;
        database.log = log.get();
        setCurrentSensorThread(&thread);
        setCurrentDatabaseThread(&database);
    }
    ~Harness() {
        setCurrentSensorThread(nullptr);
        setCurrentDatabaseThread(nullptr);
        nextReturn = nullptr;
    }

    // Calls function (or className::function) with the arguments; returned: the return value
    // (into *into when given, else a value of the harness), object: the called object.
    Call call(const std::string& name, std::vector<zend::zval*> arguments, zend::zval* returned = nullptr,
              zend::zval* object = nullptr, zend::zval* into = nullptr) {
        // "mysqli::query" splits into class "mysqli" and function "query"; "mysql_query" has an
        // empty class name.
        const size_t sep = name.find("::");
        const std::string className = sep == std::string::npos ? "" : name.substr(0, sep);
        const std::string functionName = sep == std::string::npos ? name : name.substr(sep + 2);
        zend::zend_internal_function& function = functionFor(className, functionName);
        engine.function = &function;
        engine.object = object;
        engine.area.assign(arguments.begin(), arguments.end());
        // The count goes behind the arguments as a pointer-sized number, where argumentArea
        // expects it.
        engine.area.push_back(reinterpret_cast<void*>(arguments.size()));
        // Starting from an empty record keeps the previous call's attachments out of this one. The
        // name is filled in here as well, so it is set even when no sensor reports the call.
        events.current = Call();
        events.current.function = functionName;
        nextReturn = returned;
        zend::zval own{};
        zend::zval* result = into != nullptr ? into : &own;
        zend::zval* pointer = result;
        // Runs only after the area is complete, since a further push_back could move it and leave
        // the address stale.
        if (frame) frame(&engine.area.back(), static_cast<int>(arguments.size()));
        function.handler(static_cast<int>(arguments.size()), result, &pointer, object, 1);
        nextReturn = nullptr;
        return events.current;
    }

    // Builds a function at its first call and returns the same one afterwards. The whitelist and
    // originalsByName are consulted only that first time, so activate the sensors and set the
    // original handlers before calling a function; later changes don't reach it.
    zend::zend_internal_function& functionFor(const std::string& className, const std::string& functionName) {
        const std::string key = className + "::" + functionName;
        auto it = functions.find(key);
        if (it != functions.end()) return *it->second;
        names.push_back(functionName);
        // The functions, classes and table keys keep bare pointers to these texts. names is a
        // deque, so adding further names leaves them valid.
        const char* functionText = names.back().c_str();
        auto function = std::make_unique<zend::zend_internal_function>();
        function->type = zend::ZEND_INTERNAL_FUNCTION;
        function->functionName = functionText;
        auto own = originalsByName.find(key);
        const zend::InternalHandler original = own != originalsByName.end() ? own->second : &originalHandler;
        function->handler = original;
        const SensorBinding* binding = nullptr;
        const char* classText = nullptr;
        if (!className.empty()) {
            classes.emplace_back(new zend::zend_class_entry());
            names.push_back(className);
            classText = names.back().c_str();
            classes.back()->name = classText;
            function->scope = classes.back().get();
            binding = whitelist.findMethod(className, functionName);
        } else {
            binding = whitelist.findFunction(functionName);
        }
        // Without a binding the function keeps its original handler, and a call of it records no
        // node. With one, the original moves into the table entry and the replacement takes its
        // place.
        if (binding != nullptr) {
            // classText is null for a plain function, so it doesn't share a key with a method of
            // the same name.
            ReplacedHandler& entry = thread.replaced.findOrCreate({functionText, classText});
            entry.functionName = functionName;
            entry.functionKey = functionName;
            entry.originalHandler = original;
            entry.binding = binding;
            function->handler = &replacementHandler;
        }
        // The map owns the function through a pointer, so references returned earlier survive the
        // insertion of others.
        return *functions.emplace(key, std::move(function)).first->second;
    }

    // The original handler of a function ("class::function", "::function"), set before its first call.
    std::map<std::string, zend::InternalHandler> originalsByName;
    // Told each call's argument area and count before the call.
    std::function<void(void**, int)> frame;
    Values values;
    Whitelist whitelist;
    Whitelist unitTest;
    // Built from references to the two whitelists, which therefore have to be declared, and so
    // constructed, before it.
    Sensors sensors;
    TestEngine engine;
    RecordingEvents events;
    RecordingPools pools;
    OriginalHandlerTable originals;
    bool active = true;
    bool memoryFatal = false;
    testsupport::LogCapture log;
    SensorThread thread;
    DatabaseThread database;
    std::deque<std::string> names;
    std::deque<std::unique_ptr<zend::zend_class_entry>> classes;
    std::map<std::string, std::unique_ptr<zend::zend_internal_function>> functions;
};

}  // namespace dbtest
