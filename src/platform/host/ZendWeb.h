// What the PHP agent's web-request sensors call of a PHP 5.3 to 5.6 engine (this project's own
// form, beside Zend5.h): the user-function call by name (a function of a function table, or a
// method of an object), the value functions that build the arguments of such a call (arrays of
// texts) and destroy its result, the property-add functions, the stream-context allocation, the
// resource list, the soap extension's service description and the executor's active symbol
// table. The engine defines the functions under the names below; an extension binds them by name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/Zend5.h"

namespace platform::host::zend {

// (function table, where the object is (null for a function), the name as a string value, the
// return value, the argument count, the arguments). SUCCESS or FAILURE.
using CallUserFunction = int (*)(HashTable* functionTable, zval** object, zval* functionName, zval* returnValue,
                                 uint32_t argumentCount, zval* arguments[] QV_ZEND_TS_PARAM);
// An empty array in value (its table the engine's); SUCCESS or FAILURE.
using ArrayInit = int (*)(zval* value, uint32_t size);
// Appends a text (copied when duplicate is 1) to the array under the next integer key.
using AddNextIndexStringL = int (*)(zval* array, const char* text, uint32_t length, int duplicate);
// Adds a text under a string key (keyLength with the terminating zero).
using AddAssocStringLEx = int (*)(zval* array, const char* key, uint32_t keyLength, char* text, uint32_t length,
                                  int duplicate);
// Destroys what the value holds (its text, its array and the array's values); the record itself
// stays the caller's.
using ZvalDtor = void (*)(zval* value);
// Adds (or replaces) an object's property (nameLength with the terminating zero).
using AddPropertyLongEx = int (*)(zval* object, const char* name, uint32_t nameLength, long value QV_ZEND_TS_PARAM);
using AddPropertyResourceEx = int (*)(zval* object, const char* name, uint32_t nameLength,
                                      long resource QV_ZEND_TS_PARAM);

// A stream context as its allocation returns it: registered in the resource list under
// resourceId, with its options (an array value).
struct php_stream_context {
    void* notifier;
    zval* options;
    int resourceId;
};
using StreamContextAlloc = php_stream_context* (*)(QV_ZEND_TS_ONLY_PARAM);

// The resource list: the resource's record and its type id (null when there is none).
using ListFind = void* (*)(long resource, int* type);

// The soap extension's service description (the record of an "sdl" resource): its functions and
// its requests, tables keyed by lower-case function name whose element data points at the
// function record's pointer; a function's binding names its location.
struct sdlBinding {
    char* name;
    char* location;
};
struct sdlFunction {
    char* functionName;
    char* requestName;
    char* responseName;
    void* requestParameters;
    void* responseParameters;
    sdlBinding* binding;
};
struct sdlService {
    char* source;
    char* targetNamespace;
    HashTable functions;
    HashTable* requests;
};

// The resource type names the sensors tell apart (zend_rsrc_list_get_rsrc_type's texts).
inline constexpr const char* RESOURCE_CURL = "curl";
inline constexpr const char* RESOURCE_STREAM_CONTEXT = "stream-context";
inline constexpr const char* RESOURCE_SDL = "SOAP SDL";

namespace names {
inline constexpr const char* CALL_USER_FUNCTION = "call_user_function";
inline constexpr const char* ARRAY_INIT = "_array_init";
inline constexpr const char* ADD_NEXT_INDEX_STRINGL = "add_next_index_stringl";
inline constexpr const char* ADD_ASSOC_STRINGL_EX = "add_assoc_stringl_ex";
inline constexpr const char* ZVAL_DTOR = "_zval_dtor";
inline constexpr const char* ADD_PROPERTY_LONG_EX = "add_property_long_ex";
inline constexpr const char* ADD_PROPERTY_RESOURCE_EX = "add_property_resource_ex";
inline constexpr const char* STREAM_CONTEXT_ALLOC = "php_stream_context_alloc";
inline constexpr const char* LIST_FIND = "zend_list_find";
}  // namespace names

// The executor globals' active symbol table (a HashTable*: the running function's variables, the
// global symbol table at the top of a script), one offset per engine version.
constexpr size_t activeSymbolTableOffset(EngineVersion version) {
    switch (version) {
        case EngineVersion::PHP53:
            return 472;
        case EngineVersion::PHP54:
            return 496;
        case EngineVersion::PHP55:
            return 512;
        case EngineVersion::PHP56:
            return 520;
    }
    return 472;
}

}  // namespace platform::host::zend
