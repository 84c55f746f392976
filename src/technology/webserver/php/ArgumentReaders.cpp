/*
 * Picks values out of a hooked PHP call and checks their engine type. readAll walks a collection
 * and has readArgument choose a reader by the argument count, call it and keep the value only if
 * its type fits. The readers share one signature, so that any of them can be set in an argument_t,
 * and each ignores the parameters it does not need. Absence is no failure: a reader's null passes,
 * and only a present value of another type stops the walk.
 */
#include "technology/webserver/php/ArgumentReaders.h"

#include <cstdio>

#include "technology/webserver/php/InternalCall.h"
#include "util/Log.h"

namespace technology::php {

namespace readers {

namespace {
// K counts from 1 while argumentAt is given an index from 0; with 2 arguments, K = 3 yields null
// without touching the argument area.
template <int K>
zend::zval* argumentK(void** arguments, int argumentCount) {
    return argumentCount >= K ? argumentAt(arguments, argumentCount, K - 1) : nullptr;
}
}  // namespace

zend::zval* argument1(void** a, int n, zend::zval*, zend::zend_execute_data*, ThreadContext) {
    return argumentK<1>(a, n);
}
zend::zval* argument2(void** a, int n, zend::zval*, zend::zend_execute_data*, ThreadContext) {
    return argumentK<2>(a, n);
}
zend::zval* argument3(void** a, int n, zend::zval*, zend::zend_execute_data*, ThreadContext) {
    return argumentK<3>(a, n);
}
zend::zval* argument4(void** a, int n, zend::zval*, zend::zend_execute_data*, ThreadContext) {
    return argumentK<4>(a, n);
}
zend::zval* argument5(void** a, int n, zend::zval*, zend::zend_execute_data*, ThreadContext) {
    return argumentK<5>(a, n);
}
zend::zval* calledObject(void**, int, zend::zval*, zend::zend_execute_data*, ThreadContext) {
    SensorThread* thread = currentSensorThread();
    return thread != nullptr && thread->engine != nullptr ? thread->engine->calledObject() : nullptr;
}
zend::zval* returnValue(void**, int, zend::zval* value, zend::zend_execute_data*, ThreadContext) { return value; }
zend::zval* none(void**, int, zend::zval*, zend::zend_execute_data*, ThreadContext) { return nullptr; }

}  // namespace readers

uint32_t connectionHandle(const zend::zval& value) {
    if (value.type == zend::IS_OBJECT) return value.value.obj.handle;
    // The resource number is cut to its low 32 bits where lval is wider.
    if (value.type == zend::IS_RESOURCE) return static_cast<uint32_t>(value.value.lval);
    return 0;
}

// Null names print as empty text, and a null value gives address=0.
std::string describeArgument(const argument_t& argument) {
    char address[32];
    std::snprintf(address, sizeof address, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(argument.value)));
    return std::string(argument.functionName != nullptr ? argument.functionName : "") + ":" +
           (argument.argumentName != nullptr ? argument.argumentName : "") +
           " type=" + std::to_string(argument.expectedType) + " address=" + address;
}

bool readArgument(void** arguments, int argumentCount, argument_t& argument, zend::zval* returnValue,
                  zend::zend_execute_data* executeData, ThreadContext context) {
    const ArgumentReader reader = argument.readerFor(argumentCount);
    argument.value = reader == nullptr ? nullptr : reader(arguments, argumentCount, returnValue, executeData, context);
    // This has to precede the type check, which dereferences the value.
    if (argument.value == nullptr) return true;
    if (argument.expectedType == ANY_TYPE || argument.value->type == argument.expectedType) return true;
    SensorThread* thread = currentSensorThread();
    util::Log* log = thread != nullptr ? thread->log : nullptr;
    if (util::Log::isLoggable(log, util::Log::DEBUG)) {
        log->log(util::Log::DEBUG, "Reading argument '%s' failed due to type mismatch %d != %d",
                 describeArgument(argument).c_str(), argument.expectedType, argument.value->type);
    }
    // Cleared only after the log line, which still needs the value's address and type.
    argument.value = nullptr;
    return false;
}

bool readAll(ArgumentCollection& collection, void** arguments, int argumentCount, zend::zval* returnValue,
             zend::zend_execute_data* executeData, ThreadContext context) {
    for (argument_t* argument : collection.arguments) {
        // Values read before the failure stay set until the collection's clearValues runs.
        if (!readArgument(arguments, argumentCount, *argument, returnValue, executeData, context)) return false;
    }
    return true;
}

}  // namespace technology::php
