// The declarative reading of a hooked call's arguments: an ArgumentCollection lists the
// arguments a database sensor's exit needs (which position or the called object or the return
// value, which engine type), and readAll reads them in one step after the call returned.
//
// Threads: collections and their arguments belong to one PHP thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/Zend5.h"
#include "technology/webserver/php/Sensor.h"

namespace technology::php {

struct ConnectionRecord;

// Picks a value from a call: (argument area, argument count, return value, execute data,
// thread context); null for none.
using ArgumentReader = zend::zval* (*)(void** arguments, int argumentCount, zend::zval* returnValue,
                                       zend::zend_execute_data* executeData, ThreadContext context);

namespace readers {
// The k-th argument (1 to 5) when the call has at least k.
zend::zval* argument1(void**, int, zend::zval*, zend::zend_execute_data*, ThreadContext);
zend::zval* argument2(void**, int, zend::zval*, zend::zend_execute_data*, ThreadContext);
zend::zval* argument3(void**, int, zend::zval*, zend::zend_execute_data*, ThreadContext);
zend::zval* argument4(void**, int, zend::zval*, zend::zend_execute_data*, ThreadContext);
zend::zval* argument5(void**, int, zend::zval*, zend::zend_execute_data*, ThreadContext);
// The object the method is called on (from the thread's engine), or none.
zend::zval* calledObject(void**, int, zend::zval*, zend::zend_execute_data*, ThreadContext);
zend::zval* returnValue(void**, int, zend::zval*, zend::zend_execute_data*, ThreadContext);
zend::zval* none(void**, int, zend::zval*, zend::zend_execute_data*, ThreadContext);
}  // namespace readers

// The expected type that accepts every value, none included.
constexpr unsigned char ANY_TYPE = 32;

class argument_t {
public:
    argument_t(const char* functionName, const char* argumentName, unsigned char expectedType, ArgumentReader reader)
        : functionName(functionName), argumentName(argumentName), expectedType(expectedType), reader(reader) {}
    virtual ~argument_t() = default;
    // The reader for a call with that many arguments.
    virtual ArgumentReader readerFor(int) const { return reader; }

    const char* functionName;
    const char* argumentName;
    zend::zval* value = nullptr;  // of the last read; cleared after use
    unsigned char expectedType;   // 1 integer, 4 array, 5 object, 6 string, 7 resource, ANY_TYPE
    ArgumentReader reader;
};

// An argument whose position depends on the argument count (an optional argument first):
// reader with countA arguments, second with countB, none otherwise.
class floating_argument_t : public argument_t {
public:
    floating_argument_t(const char* functionName, const char* argumentName, unsigned char expectedType,
                        ArgumentReader first, int countA, ArgumentReader second, int countB)
        : argument_t(functionName, argumentName, expectedType, first), second(second), countA(countA), countB(countB) {}
    ArgumentReader readerFor(int argumentCount) const override {
        if (argumentCount == countA) return reader;
        if (argumentCount == countB) return second;
        return &readers::none;
    }

    ArgumentReader second;
    int countA;
    int countB;
};

// The 32-bit connection handle of a connection value: an object's handle in the engine's object
// store, a resource's number; 0 for anything else.
uint32_t connectionHandle(const zend::zval& value);

// The connection argument of a database call.
class connector_t : public argument_t {
public:
    static constexpr uint32_t FLAG_1 = 1;
    static constexpr uint32_t FLAG_2 = 2;
    using HandleFunction = uint32_t (*)(const zend::zval& value);

    connector_t(const char* functionName, const char* argumentName, unsigned char expectedType, ArgumentReader reader,
                uint32_t flags, HandleFunction handle = &connectionHandle)
        : argument_t(functionName, argumentName, expectedType, reader), handle(handle), flags(flags) {}

    HandleFunction handle;
    uint32_t flags;
};

// The base of every collection: its arguments in the order the concrete collection adds them.
class ArgumentCollection {
public:
    explicit ArgumentCollection(const char* name) : name(name) {}
    virtual ~ArgumentCollection() = default;
    // After a successful read.
    virtual void exit(AttachmentList*, ThreadContext) {}
    virtual void fill(AttachmentList*, ConnectionRecord*, ThreadContext) {}
    virtual ConnectionRecord* findRecord(ThreadContext) { return nullptr; }

    // Every argument's value cleared (after the exit ran or was skipped).
    void clearValues() {
        for (argument_t* argument : arguments) argument->value = nullptr;
    }

    std::vector<argument_t*> arguments;
    const char* name;
};

// Reads one argument: true for a value of the expected type or no value at all; a mismatch is
// logged at debug level and clears the value.
bool readArgument(void** arguments, int argumentCount, argument_t& argument, zend::zval* returnValue,
                  zend::zend_execute_data* executeData, ThreadContext context);
// readArgument for every argument in order; false at the first failure (the rest unread).
bool readAll(ArgumentCollection& collection, void** arguments, int argumentCount, zend::zval* returnValue,
             zend::zend_execute_data* executeData, ThreadContext context);
// "<function>:<argument> type=<expected> address=<address of the value>".
std::string describeArgument(const argument_t& argument);

}  // namespace technology::php
