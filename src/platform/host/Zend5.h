// What the PHP agent sees of a PHP 5.3 to 5.6 engine. There is no PHP 5 engine on this platform:
// these are this project's own declarations of the records, globals and functions the agent
// reads and calls, in the binary form the engine hands out. Layouts that differ between the
// engine versions are rows of one table (engineLayout); everything else is common.
//
// The engine (or the test driver that plays one) defines the functions and variables named in
// EngineSymbols; an extension binds them by name in the process when it starts (the engine's
// library is loaded globally before any extension).
//
// Thread safety: a thread-safe engine (QV_ZEND_ZTS defined as 1) passes its thread context as a
// last argument to most of its functions and to the extension's entries (QV_ZEND_TS_PARAM); its
// globals, and every extension's, are per-thread resources reached through ts_resource_ex.
#pragma once

#include <csetjmp>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifndef QV_ZEND_ZTS
#define QV_ZEND_ZTS 0
#endif

#if QV_ZEND_ZTS
// The thread context as the last parameter, and as the last argument of a call.
#define QV_ZEND_TS_PARAM , void*** tsrm_ls
#define QV_ZEND_TS_PARAM_UNUSED , void***
#define QV_ZEND_TS_ONLY_PARAM void*** tsrm_ls
#define QV_ZEND_TS_ARG , tsrm_ls
#define QV_ZEND_TS_ONLY_ARG tsrm_ls
#else
#define QV_ZEND_TS_PARAM
#define QV_ZEND_TS_PARAM_UNUSED
#define QV_ZEND_TS_ONLY_PARAM
#define QV_ZEND_TS_ARG
#define QV_ZEND_TS_ONLY_ARG
#endif

namespace platform::host::zend {

// The engine's results of start-up and request functions.
constexpr int SUCCESS = 0;
constexpr int FAILURE = -1;

// The engine versions the agent has builds for; the value is the build's number (53 = 5.3).
enum class EngineVersion : int { PHP53 = 53, PHP54 = 54, PHP55 = 55, PHP56 = 56 };

struct zend_ini_entry;
struct zend_module_dep;
struct zend_function_entry;
struct zend_module_entry;
struct zval;
struct zend_op_array;
struct zend_execute_data;
struct zend_file_handle;
struct zend_class_entry;

// Module start-up and shut-down, request start-up and shut-down: (type, module number).
using ModuleFunction = int (*)(int type, int moduleNumber QV_ZEND_TS_PARAM);
using InfoFunction = void (*)(zend_module_entry* module QV_ZEND_TS_PARAM);
using GlobalsFunction = void (*)(void* globals QV_ZEND_TS_PARAM);
using PostDeactivateFunction = int (*)();

// Module types and the ini levels.
constexpr int MODULE_PERSISTENT = 1;
constexpr int MODULE_TEMPORARY = 2;
constexpr int PHP_INI_USER = 1;
constexpr int PHP_INI_PERDIR = 2;
constexpr int PHP_INI_SYSTEM = 4;
constexpr int PHP_INI_ALL = PHP_INI_USER | PHP_INI_PERDIR | PHP_INI_SYSTEM;

// The module record an extension's get_module returns.
struct zend_module_entry {
    unsigned short size;
    unsigned int zendApi;
    unsigned char zendDebug;
    unsigned char zts;
    const zend_ini_entry* iniEntry;
    const zend_module_dep* deps;
    const char* name;
    const zend_function_entry* functions;
    ModuleFunction moduleStartup;
    ModuleFunction moduleShutdown;
    ModuleFunction requestStartup;
    ModuleFunction requestShutdown;
    InfoFunction info;
    const char* version;
    size_t globalsSize;
    // Thread-safe engines: the address of the resource id (int*); others: the globals' address.
    void* globals;
    GlobalsFunction globalsCtor;
    GlobalsFunction globalsDtor;
    PostDeactivateFunction postDeactivate;
    int moduleStarted;
    unsigned char type;
    void* handle;
    int moduleNumber;
    const char* buildId;
};
static_assert(sizeof(zend_module_entry) == 168, "the module record is 168 bytes on 64-bit");

// get_module as an extension exports it.
using GetModuleFunction = zend_module_entry* (*)();

// The engine's value: 16 bytes of value, the reference count, the type and the reference flag.
constexpr unsigned char IS_NULL = 0;
constexpr unsigned char IS_LONG = 1;
constexpr unsigned char IS_DOUBLE = 2;
constexpr unsigned char IS_BOOL = 3;
constexpr unsigned char IS_ARRAY = 4;
constexpr unsigned char IS_OBJECT = 5;
constexpr unsigned char IS_STRING = 6;
constexpr unsigned char IS_RESOURCE = 7;
constexpr unsigned char IS_CONSTANT = 8;
constexpr unsigned char IS_CONSTANT_ARRAY = 9;  // 5.6: a constant expression
struct HashTable;
// A value: long (integer, boolean, resource number), double, string, array (ht, a HashTable*)
// or object (handle and its zend_object_handlers*).
struct zval {
    union {
        long lval;
        double dval;
        struct {
            char* val;
            int len;
        } str;
        void* ht;
        struct {
            unsigned int handle;
            const void* handlers;
        } obj;
    } value;
    uint32_t refcount;
    unsigned char type;
    unsigned char isRef;
};
static_assert(sizeof(zval) == 24, "a value is 24 bytes on 64-bit");

// One element of a hash table: its integer key (h) or string key (keyLength with the
// terminating zero, 0 for an integer key), and the address of where its value is kept (for the
// tables of values, a zval*). The key's bytes are at keyOffset: in the record itself (5.3) or
// behind a pointer there (5.4 on); EngineLayout::bucketKeyInline says which.
struct Bucket {
    unsigned long h;
    unsigned int keyLength;
    void* data;
    void* dataPointer;
    Bucket* listNext;
    Bucket* listLast;
    Bucket* next;
    Bucket* last;
};
constexpr size_t BUCKET_KEY_OFFSET = sizeof(Bucket);

// A hash table; its elements in their order from listHead through Bucket::listNext.
// applyCount is the recursion-protection counter of whoever walks the table.
struct HashTable {
    unsigned int tableSize;
    unsigned int tableMask;
    unsigned int elementCount;
    unsigned long nextFreeElement;
    Bucket* internalPointer;
    Bucket* listHead;
    Bucket* listTail;
    Bucket** buckets;
    void (*destructor)(void* element);
    unsigned char persistent;
    unsigned char applyCount;
    unsigned char applyProtection;
};

// An object's handler table, the slots in their order (the later slots differ by version and are
// not read).
struct zend_object_handlers {
    void* addRef;
    void* delRef;
    void* cloneObject;
    void* readProperty;
    void* writeProperty;
    void* readDimension;
    void* writeDimension;
    void* getPropertyPointerPointer;
    void* get;
    void* set;
    void* hasProperty;
    void* unsetProperty;
    void* hasDimension;
    void* unsetDimension;
    HashTable* (*getProperties)(zval* object QV_ZEND_TS_PARAM);
    void* getMethod;
    void* callMethod;
    void* getConstructor;
    zend_class_entry* (*getClassEntry)(const zval* object QV_ZEND_TS_PARAM);
    // The class name as a copy the caller frees with the engine's free.
    int (*getClassName)(const zval* object, const char** name, unsigned int* length, int parent QV_ZEND_TS_PARAM);
    void* compareObjects;
    void* castObject;
    void* countElements;
    // A table that *temporary (when set) says the caller destroys.
    HashTable* (*getDebugInfo)(zval* object, int* temporary QV_ZEND_TS_PARAM);
};

// The engine's name of a resource's type (null when it has none).
using ResourceTypeName = const char* (*)(int resource QV_ZEND_TS_PARAM);
// Destroys a table's elements; the engine's free gives back the record.
using HashDestroy = void (*)(HashTable* table);
using EngineFree = void (*)(void* memory);

// An internal function: (argument count, return value, where the return value is kept, $this,
// whether the caller uses the value).
using InternalHandler = void (*)(int argumentCount, zval* returnValue, zval** returnValuePointer, zval* thisPointer,
                                 int returnValueUsed QV_ZEND_TS_PARAM);

// Function flags.
constexpr uint32_t ZEND_ACC_PUBLIC = 0x100;
constexpr uint32_t ZEND_ACC_CTOR = 0x2000;
constexpr uint32_t ZEND_ACC_DTOR = 0x4000;
// The argument count of an entry without argument information.
constexpr uint32_t ZEND_UNSPECIFIED_ARGUMENTS = static_cast<uint32_t>(-1);

// A function called through an object's call handler (__call and the like).
constexpr uint32_t ZEND_ACC_CALL_VIA_HANDLER = 0x200000;
// The kinds of function record.
constexpr unsigned char ZEND_INTERNAL_FUNCTION = 1;
constexpr unsigned char ZEND_USER_FUNCTION = 2;

// The start every function record shares (an internal function's and a user function's op
// array); the engine's function tables hold the records themselves as their elements' data.
struct zend_function {
    unsigned char type;
    const char* functionName;
    zend_class_entry* scope;  // the class of a method, else null
    uint32_t flags;
    zend_function* prototype;
    uint32_t argumentCount;
    uint32_t requiredArgumentCount;
    const void* argumentInfo;
};
struct zend_internal_function : zend_function {
    InternalHandler handler;
    zend_module_entry* module;
};

// One row of a function table; a row with a null name ends the table.
struct zend_function_entry {
    const char* name;
    InternalHandler handler;
    const void* argumentInfo;
    uint32_t argumentCount;
    uint32_t flags;
};

// An ini entry as the extension registers it (an array ended by a row with a null name); the
// engine keeps its own copy with the current value.
using IniChangeHandler = int (*)(zend_ini_entry* entry, char* value, unsigned int length, void* argument1,
                                 void* argument2, void* argument3, int stage QV_ZEND_TS_PARAM);
struct zend_ini_entry {
    int moduleNumber;
    int modifiable;
    const char* name;
    unsigned int nameLength;  // with the terminating zero
    IniChangeHandler onModify;
    void* argument1;
    void* argument2;
    void* argument3;
    const char* value;
    unsigned int valueLength;
    const char* originalValue;
    unsigned int originalValueLength;
    int originalModifiable;
    int modified;
    void (*displayer)(zend_ini_entry* entry, int type);
};

// The start of every class record; the rest of the record is laid out by the engine version
// (EngineLayout::classEntrySize and ::classFunctionsOffset). An internal class is set up in a
// zeroed record of that size and handed to zend_register_internal_class, which copies it.
constexpr char ZEND_INTERNAL_CLASS = 1;
struct zend_class_entry {
    char type;
    const char* name;
    unsigned int nameLength;
    zend_class_entry* parent;
    int refcount;
    uint32_t flags;
    HashTable functionTable;  // the methods, zend_function records keyed by lower-case name
};

// The server API module the engine runs under; the agent reads its name.
struct sapi_module_struct {
    const char* name;
    const char* prettyName;
};

// A bailout (exit, fatal error) is a longjmp to the buffer the executor globals point to
// (EngineLayout::executorBailoutOffset); whoever calls into the engine and must see the bailout
// points it at a buffer of its own and restores it.
using zend_bailout_buffer = std::jmp_buf;

// The hook variables.
using ExecuteHook = void (*)(zend_op_array* opArray QV_ZEND_TS_PARAM);            // 5.3, 5.4: zend_execute
using ExecuteExHook = void (*)(zend_execute_data* executeData QV_ZEND_TS_PARAM);  // 5.5, 5.6: zend_execute_ex
using CompileFileHook = zend_op_array* (*)(zend_file_handle* handle, int type QV_ZEND_TS_PARAM);
using ThrowExceptionHook = void (*)(zval* exception QV_ZEND_TS_PARAM);
using ErrorCallback = void (*)(int type, const char* file, unsigned int line, const char* format, va_list arguments);

// The engine's functions as the agent calls them.
using GetZendVersion = const char* (*)();
using RegisterIniEntries = int (*)(const zend_ini_entry* entries, int moduleNumber QV_ZEND_TS_PARAM);
using UnregisterIniEntries = void (*)(int moduleNumber QV_ZEND_TS_PARAM);
// (name, length with the terminating zero, whether the original value is meant).
using IniLong = long (*)(const char* name, unsigned int nameLength, int original);
using IniStringEx = char* (*)(const char* name, unsigned int nameLength, int original, unsigned char* exists);
using RegisterInternalClass = zend_class_entry* (*)(zend_class_entry* entry QV_ZEND_TS_PARAM);
using NewInternedString = const char* (*)(const char* text, int length, int freeSource QV_ZEND_TS_PARAM);
using MemoryUsage = size_t (*)(int real QV_ZEND_TS_PARAM);
// Arms an auto global by name (length without the terminating zero): an engine that creates them
// just in time (5.4 on by default) creates it now. Whether name is an auto global.
using IsAutoGlobal = unsigned char (*)(const char* name, unsigned int nameLength QV_ZEND_TS_PARAM);
using PhpPrintf = int (*)(const char* format, ...);
using InfoTableStart = void (*)();
using InfoTableEnd = void (*)();
using InfoTableRow = void (*)(int columns, ...);
// (argument count, the argument types, then one pointer per type character): "|s" takes
// an optional string as (char**, int*). SUCCESS or FAILURE.
using ParseParameters = int (*)(int argumentCount QV_ZEND_TS_PARAM, const char* types, ...);
// Thread-safe engines: the thread's context (id 0) or a resource of it; tsrm_startup marks such
// an engine and is exported by it alone.
using TsResourceEx = void* (*)(int id, void* thread);
using TsrmStartup = int (*)(int threads, int resources, int debugLevel, const char* debugFile);

// A thread-safe engine's per-thread resource table: the context is a pointer to the table, whose
// entry id - 1 is the resource of id.
#if QV_ZEND_ZTS
template <typename T>
inline T* tsResource(void*** context, int id) {
    return static_cast<T*>((*context)[id - 1]);
}
#endif

// The names under which the engine defines what the agent binds.
namespace names {
inline constexpr const char* GET_ZEND_VERSION = "get_zend_version";
inline constexpr const char* REGISTER_INI_ENTRIES = "zend_register_ini_entries";
inline constexpr const char* UNREGISTER_INI_ENTRIES = "zend_unregister_ini_entries";
inline constexpr const char* INI_LONG = "zend_ini_long";
inline constexpr const char* INI_STRING_EX = "zend_ini_string_ex";
inline constexpr const char* REGISTER_INTERNAL_CLASS = "zend_register_internal_class";
inline constexpr const char* NEW_INTERNED_STRING = "zend_new_interned_string";  // a variable, 5.4 on
inline constexpr const char* MEMORY_USAGE = "zend_memory_usage";
inline constexpr const char* MEMORY_PEAK_USAGE = "zend_memory_peak_usage";
inline constexpr const char* IS_AUTO_GLOBAL = "zend_is_auto_global";
inline constexpr const char* PHP_PRINTF = "php_printf";
inline constexpr const char* INFO_TABLE_START = "php_info_print_table_start";
inline constexpr const char* INFO_TABLE_ROW = "php_info_print_table_row";
inline constexpr const char* INFO_TABLE_END = "php_info_print_table_end";
inline constexpr const char* PARSE_PARAMETERS = "zend_parse_parameters";
inline constexpr const char* SAPI_MODULE = "sapi_module";
inline constexpr const char* COMPILE_FILE = "zend_compile_file";
inline constexpr const char* THROW_EXCEPTION_HOOK = "zend_throw_exception_hook";
inline constexpr const char* ERROR_CALLBACK = "zend_error_cb";
// Non-thread-safe engines: the executor globals; thread-safe ones: their resource id.
inline constexpr const char* EXECUTOR_GLOBALS = "executor_globals";
inline constexpr const char* EXECUTOR_GLOBALS_ID = "executor_globals_id";
inline constexpr const char* TS_RESOURCE_EX = "ts_resource_ex";
inline constexpr const char* TSRM_STARTUP = "tsrm_startup";
inline constexpr const char* RESOURCE_TYPE_NAME = "zend_rsrc_list_get_rsrc_type";
inline constexpr const char* HASH_DESTROY = "zend_hash_destroy";
inline constexpr const char* ENGINE_FREE = "_efree";
}  // namespace names

// What differs between the engine versions, one row each.
struct EngineLayout {
    EngineVersion version;
    unsigned int apiNumber;        // the module interface number a module record must carry
    const char* zendVersion;       // the start of get_zend_version's text
    const char* executeHookName;   // "zend_execute" (op array) or "zend_execute_ex" (execute data)
    bool executeTakesExecuteData;  // the execute hook's argument
    bool internedStrings;          // zend_new_interned_string exists
    size_t classEntrySize;         // bytes of zend_class_entry
    size_t classFunctionsOffset;   // of the internal class's function table (zend_function_entry*)
    size_t executorBailoutOffset;  // of the executor globals' bailout (zend_bailout_buffer*)
    size_t opArrayReservedOffset;  // of an op array's reserved pointers (four void*)
    bool bucketKeyInline;          // a Bucket's key bytes follow it (else a pointer does)
    // Where the running code is: the executor globals' current execute data
    // (zend_execute_data*) and symbol table (a HashTable in the record, $_SERVER among its
    // values); an execute data's opline (a zend_op*), op array and previous frame; an op array's
    // file name (const char*); a zend_op's line (uint32_t).
    size_t executorExecuteDataOffset;
    size_t executorSymbolTableOffset;
    size_t executeDataOplineOffset;
    size_t executeDataOpArrayOffset;
    size_t executeDataPreviousOffset;
    size_t opArrayFileNameOffset;
    size_t opLineOffset;
};

inline constexpr EngineLayout ENGINE_LAYOUTS[] = {
    {EngineVersion::PHP53, 20090626, "Zend Engine v2.3.", "zend_execute", false, false, 496, 256, 304, 184, true,
     488, 48, 0, 16, 72, 120, 96},
    {EngineVersion::PHP54, 20100525, "Zend Engine v2.4.", "zend_execute", false, true, 544, 296, 320, 200, false,
     504, 56, 0, 16, 80, 128, 24},
    {EngineVersion::PHP55, 20121212, "Zend Engine v2.5.", "zend_execute_ex", true, true, 560, 312, 336, 208, false,
     520, 56, 0, 40, 64, 136, 24},
    {EngineVersion::PHP56, 20131226, "Zend Engine v2.6.", "zend_execute_ex", true, true, 568, 312, 344, 216, false,
     528, 56, 0, 40, 72, 144, 24},
};

constexpr const EngineLayout& engineLayout(EngineVersion version) {
    for (const EngineLayout& row : ENGINE_LAYOUTS) {
        if (row.version == version) return row;
    }
    return ENGINE_LAYOUTS[0];
}

// The bailout buffer pointer inside the executor globals of that layout.
inline zend_bailout_buffer** executorBailout(void* executorGlobals, const EngineLayout& layout) {
    return reinterpret_cast<zend_bailout_buffer**>(static_cast<char*>(executorGlobals) + layout.executorBailoutOffset);
}

// The key bytes of a string-keyed element (keyLength - 1 of them, then a zero).
inline const char* bucketKey(const Bucket* bucket, const EngineLayout& layout) {
    const char* at = reinterpret_cast<const char*>(bucket) + BUCKET_KEY_OFFSET;
    if (layout.bucketKeyInline) return at;
    const char* key = nullptr;
    std::memcpy(&key, at, sizeof key);
    return key;
}

// The executor's records a call reads, one row per version beside ENGINE_LAYOUTS: the executor
// globals' function table and class table (HashTable*; a class table's element data points at
// the class entry's pointer), pending exception (zval*) and where a user function's return value
// is kept (zval**); an execute data's function being called (zend_function*), its argument area
// (void**: the slot that holds the count, the arguments below it) and the object a method runs
// on (zval*); the core globals' last error (message and file as char*, type and line as int); a
// zend_op's extended value (uint32_t: the argument count of a call, the kind of an include) and
// an op array's opcode array (a pointer that an opcode cache keeps while it keeps the script) and
// its first line (uint32_t).
// An op array begins with the zend_function record (its type, name and scope).
struct ExecutorLayout {
    EngineVersion version;
    size_t functionTableOffset;
    size_t classTableOffset;
    size_t exceptionOffset;
    size_t returnValuePointerOffset;
    size_t executeDataFunctionOffset;
    size_t executeDataArgumentsOffset;
    size_t executeDataObjectOffset;
    size_t lastErrorMessageOffset;
    size_t lastErrorFileOffset;
    size_t lastErrorTypeOffset;
    size_t lastErrorLineOffset;
    size_t opExtendedValueOffset;
    size_t opArrayOpcodesOffset;
    size_t opArrayLineStartOffset;
};

inline constexpr ExecutorLayout EXECUTOR_LAYOUTS[] = {
    {EngineVersion::PHP53, 592, 600, 608, 616, 24, 32, 40, 352, 360, 368, 372, 100, 64, 72},
    {EngineVersion::PHP54, 608, 616, 624, 632, 24, 32, 40, 368, 376, 384, 388, 28, 64, 72},
    {EngineVersion::PHP55, 624, 632, 640, 648, 8, 16, 24, 376, 384, 392, 396, 28, 64, 72},
    {EngineVersion::PHP56, 632, 640, 648, 656, 8, 16, 24, 384, 392, 400, 404, 28, 64, 72},
};

constexpr const ExecutorLayout& executorLayout(EngineVersion version) {
    for (const ExecutorLayout& row : EXECUTOR_LAYOUTS) {
        if (row.version == version) return row;
    }
    return EXECUTOR_LAYOUTS[0];
}

// A file handle begins with its file name (const char*).
constexpr size_t FILE_HANDLE_NAME_OFFSET = 0;

// Raises an error of type (E_ERROR bails out): the engine's zend_error.
using RaiseError = void (*)(int type, const char* format, ...);
constexpr int E_ERROR = 1;

namespace names {
inline constexpr const char* RAISE_ERROR = "zend_error";
// Non-thread-safe engines: the core globals (the last error); thread-safe ones: their resource id.
inline constexpr const char* CORE_GLOBALS = "core_globals";
inline constexpr const char* CORE_GLOBALS_ID = "core_globals_id";
}  // namespace names

// A field of a record at a byte offset.
template <typename T>
inline T readField(const void* record, size_t offset) {
    T value{};
    std::memcpy(&value, static_cast<const char*>(record) + offset, sizeof value);
    return value;
}
template <typename T>
inline void writeField(void* record, size_t offset, T value) {
    std::memcpy(static_cast<char*>(record) + offset, &value, sizeof value);
}

// The SAPI's response headers: sapi_header_op(op, line record) adds a header line ("Name: value"),
// or with SAPI_HEADER_REPLACE replaces the header of that name; SUCCESS or FAILURE.
constexpr int SAPI_HEADER_REPLACE = 0;
constexpr int SAPI_HEADER_ADD = 1;
struct sapi_header_line {
    const char* line;
    unsigned int lineLength;
    long responseCode;
};
using SapiHeaderOp = int (*)(int op, void* argument QV_ZEND_TS_PARAM);

// The SAPI globals begin with the server context of the running request (null outside one). Under
// the Apache handler that context begins with the server's request record (the record of the
// server's version; ApacheServerContext).
struct SapiGlobalsStart {
    void* serverContext;
};
struct ApacheServerContext {
    const void* requestRecord;
};

namespace names {
inline constexpr const char* SAPI_HEADER_OP = "sapi_header_op";
// Non-thread-safe engines: the SAPI globals; thread-safe ones: their resource id.
inline constexpr const char* SAPI_GLOBALS = "sapi_globals";
inline constexpr const char* SAPI_GLOBALS_ID = "sapi_globals_id";
}  // namespace names

}  // namespace platform::host::zend
