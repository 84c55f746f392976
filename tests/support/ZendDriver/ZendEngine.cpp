// The PHP 5 engine as the tests play it, built twice: libphp5.so (non-thread-safe) and
// libphp5ts.so (thread-safe, QV_ZEND_ZTS; the only one with tsrm_startup). It defines the engine
// functions, globals and hook variables of platform/host/Zend5.h in the layout of the version it
// plays, loads one extension by path as an engine does (get_module, then the record's API number,
// thread safety and build id checked), and plays module start-up, requests and shut-down as a
// command line, as CGI or as a FastCGI pool of forked workers (qv_zend_driver_main, which the
// driver program calls). It records what the extension asks of it, one line per event with the
// process id, in the record file.
//
// Scripts, one statement a line: "echo <text>", "function <name>" ... "end", "call <name>
// [<argument>...]" (a user function, else an internal one), "include <file>" (also include_once,
// require and require_once: the file compiled and run from the calling frame), "throw <class>
// <message>" (an exception of the engine's class Exception or RuntimeException, with its file,
// line and trace, through the throw hook; it leaves every frame up to a "try <function>
// [<argument>...]", which catches it, else the request ends with the uncaught exception's fatal
// error), "session <name> <value>" (a variable of the request's session, in $_SESSION once the
// internal function session_start ran), "new <class> [<argument>...]"
// (constructed now, destructed at the end of the request), "call <class>::<method>
// [<argument>...]" (an internal method without an object), "$<variable> = new <class>
// [<argument>...]" (an object kept in the variable for the request), "[$<variable> =] call
// $<object>-><method> [<argument>...]" (an internal method on the object, its return value kept
// in the variable; these two take "..." as one argument), "phpinfo", "error <text>" (a warning
// through the error callback), "wait <file>" (until the file exists, within the driver's time
// bound; then removes it), "exit" (a bailout) and "crash" (an internal call that raises SIGSEGV). Arguments of internal calls are values: integers, true, false, null, else strings.
// The classes PDO and PDOStatement run "sqlite:" data sources on SQLite (PdoSqlite), their store
// records given by zend_object_store_get_object. User classes, their objects and the reflection
// classes: ZendObjects.h; the opcode cache of "-d opcache.enable=1": ZendOpcodeCache.h.
// The executor globals hold the running frame, the function table (the engine's own internal
// functions and the extension's, a copy per thread in the thread-safe engine), the class table
// and the request's $_SERVER (REQUEST_URI and PATH_TRANSLATED from the CGI environment or the
// FastCGI parameters; 5.4 to 5.6 create it only when zend_is_auto_global asks for it, unless
// "-d auto_globals_jit=0") where the version's layouts put them; an internal call's frame names the
// function and its argument area, and the core globals keep the last error.
// The SAPI keeps the response headers the extension sets (sapi_header_op), which the CGI and
// FastCGI answers carry. Named apache2handler it plays httpd: the SAPI globals' server context
// holds an Apache request record whose table has the APACHE_TABLE_ parameters (ApacheRequest);
// with --daemon the server is a child of its own program (as httpd's daemon) serving one request
// answered as CGI.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <apr_general.h>
#include <apr_pools.h>
#include <apr_tables.h>

#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/host/Zend5.h"
#include "support/ZendDriver/EngineTables.h"
#include "support/ZendDriver/FastCgi.h"
#include "support/ZendDriver/PdoSqlite.h"

namespace zend = platform::host::zend;

namespace platform::host::zend {
// The engine's own forms of the records an extension passes on; the fields it reads are in the
// leading bytes, where the version's layout puts them.
struct zend_op_array {
    alignas(16) unsigned char bytes[256] = {};
    std::string file;
    std::string name;  // of a function; empty for a file's code
    unsigned int firstLine = 1;
    std::vector<std::string> lines;
    std::vector<unsigned int> lineNumbers;  // in the file, one per line
    const void* opcodes = nullptr;          // an opcode cache's, kept between requests; else lines
};
struct zend_execute_data {
    alignas(16) unsigned char bytes[128] = {};
    alignas(16) unsigned char op[128] = {};  // the running statement (its line)
    zend_op_array* opArray = nullptr;
    zend_execute_data* previous = nullptr;
};
struct zend_file_handle {
    const char* fileName;
};
}  // namespace platform::host::zend

#define QV_ENGINE_EXPORT __attribute__((visibility("default")))

namespace {

constexpr int E_WARNING = 2;

struct Options {
    zend::EngineVersion version = zend::EngineVersion::PHP56;
    std::string sapi = "cli";
    std::string extension;
    std::map<std::string, std::string> ini;
    std::string recordFile;
    std::vector<std::string> scripts;
    int requests = 1;
    int threads = 1;
    // The command line's requests end early once this file exists.
    std::string untilFile;
    // One request of a server forked by its own program (as httpd's daemon), answered as CGI.
    bool daemon = false;
    // The pool.
    bool fpm = false;
    bool foreground = false;
    int workers = 1;
    std::string portFile;
    std::string releaseFile;
    int maxSeconds = 120;
};

Options options;
const zend::EngineLayout* layout = &zend::engineLayout(zend::EngineVersion::PHP56);
std::string versionText = "Zend Engine v2.6.0, Copyright (c) the test driver";

// The one extension.
zend::zend_module_entry* module = nullptr;
// The internal functions: the engine's own, then the extension's.
std::vector<const zend::zend_function_entry*> functionEntries;
struct ClassInfo {
    std::string name;
    std::unique_ptr<testsupport::zend::EngineClass> engineClass;
};
std::map<std::string, ClassInfo> classes;
const zend::ExecutorLayout* executor = &zend::executorLayout(zend::EngineVersion::PHP56);
struct IniValue {
    int moduleNumber;
    std::string value;
};
std::map<std::string, IniValue> iniValues;
std::mutex iniMutex;

void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void record(const char* format, ...) {
    if (options.recordFile.empty()) return;
    char text[2048];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    const std::string line = std::to_string(getpid()) + " " + text + "\n";
    const int fd = open(options.recordFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    const ssize_t written = write(fd, line.data(), line.size());
    (void)written;
    close(fd);
}

// The request's output (null outside a request: the standard output).
thread_local std::string* output = nullptr;
void emit(const std::string& text) {
    if (output != nullptr) {
        *output += text;
    } else {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
}

// The arguments of the internal call running on this thread.
thread_local std::vector<std::string>* callArguments = nullptr;

// The executor globals; the bailout pointer sits at the layout's offset.
struct alignas(16) ExecutorGlobals {
    unsigned char bytes[1024];
};
static_assert(sizeof(ExecutorGlobals) >= 1024, "room for every layout");
// The core globals; the last error sits at the layout's offsets.
struct alignas(16) CoreGlobals {
    unsigned char bytes[512];
};

// The SAPI globals: the request's server context first.
struct alignas(16) SapiGlobals {
    zend::SapiGlobalsStart start;
    unsigned char rest[256];
};

#if QV_ZEND_ZTS
struct Resource {
    size_t size;
    zend::GlobalsFunction constructor;
    zend::GlobalsFunction destructor;
};
std::vector<Resource> resources;
thread_local void** threadStorage = nullptr;
#endif

}  // namespace

extern "C" {

QV_ENGINE_EXPORT zend::sapi_module_struct sapi_module = {"cli", "Command Line Interface"};

#if QV_ZEND_ZTS
QV_ENGINE_EXPORT int sapi_globals_id = 0;
#else
QV_ENGINE_EXPORT SapiGlobals sapi_globals;
#endif

#if QV_ZEND_ZTS
QV_ENGINE_EXPORT int executor_globals_id = 0;
QV_ENGINE_EXPORT int core_globals_id = 0;

QV_ENGINE_EXPORT void* ts_resource_ex(int id, void*);

QV_ENGINE_EXPORT int tsrm_startup(int, int, int, const char*) { return 1; }
#else
QV_ENGINE_EXPORT ExecutorGlobals executor_globals;
QV_ENGINE_EXPORT CoreGlobals core_globals;
#endif

QV_ENGINE_EXPORT const char* get_zend_version() { return versionText.c_str(); }

}  // extern "C"

namespace {

#if QV_ZEND_ZTS
void threadStartup() {
    if (threadStorage != nullptr) return;
    threadStorage = new void*[resources.size() + 1]();
    for (size_t i = 0; i < resources.size(); ++i) {
        threadStorage[i] = std::calloc(1, resources[i].size);
        if (resources[i].constructor != nullptr) resources[i].constructor(threadStorage[i], &threadStorage);
    }
}
void threadShutdown() {
    if (threadStorage == nullptr) return;
    for (size_t i = resources.size(); i-- > 0;) {
        if (resources[i].destructor != nullptr) resources[i].destructor(threadStorage[i], &threadStorage);
        std::free(threadStorage[i]);
    }
    delete[] threadStorage;
    threadStorage = nullptr;
}
#define TS_CONTEXT , &threadStorage
void* executorGlobals() { return ts_resource_ex(executor_globals_id, nullptr); }
void* sapiGlobals() { return ts_resource_ex(sapi_globals_id, nullptr); }
void* coreGlobals() { return ts_resource_ex(core_globals_id, nullptr); }
#else
void threadStartup() {}
void threadShutdown() {}
#define TS_CONTEXT
void* executorGlobals() { return &executor_globals; }
void* sapiGlobals() { return &sapi_globals; }
void* coreGlobals() { return &core_globals; }
#endif

zend::zend_bailout_buffer*& bailout() { return *zend::executorBailout(executorGlobals(), *layout); }

void runOpArray(zend::zend_op_array& opArray);

// The 5.3 and 5.4 engines make the callee's frame inside their execute: until then the
// executor globals name the calling frame.
thread_local zend::zend_execute_data* pendingFrame = nullptr;
void setCurrentExecuteData(zend::zend_execute_data* frame);
void defaultExecute(zend::zend_op_array* opArray QV_ZEND_TS_PARAM) {
#if QV_ZEND_ZTS
    (void)tsrm_ls;
#endif
    if (pendingFrame != nullptr) setCurrentExecuteData(pendingFrame);
    pendingFrame = nullptr;
    if (opArray != nullptr) runOpArray(*opArray);
}
void defaultExecuteEx(zend::zend_execute_data* data QV_ZEND_TS_PARAM) {
#if QV_ZEND_ZTS
    (void)tsrm_ls;
#endif
    if (data != nullptr && data->opArray != nullptr) runOpArray(*data->opArray);
}

// The user functions of the running request.
thread_local std::map<std::string, std::shared_ptr<zend::zend_op_array>>* userFunctions = nullptr;

zend::zend_op_array* defaultCompileFile(zend::zend_file_handle* handle, int QV_ZEND_TS_PARAM) {
#if QV_ZEND_ZTS
    (void)tsrm_ls;
#endif
    std::ifstream in(handle->fileName);
    if (!in) return nullptr;
    auto* main = new zend::zend_op_array;
    main->file = handle->fileName;
    std::string line;
    zend::zend_op_array* function = nullptr;
    unsigned int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind("function ", 0) == 0 && userFunctions != nullptr) {
            auto body = std::make_unique<zend::zend_op_array>();
            body->file = handle->fileName;
            body->name = line.substr(9);
            body->firstLine = number + 1;
            function = body.get();
            (*userFunctions)[line.substr(9)] = std::move(body);
        } else if (line == "end" && function != nullptr) {
            function = nullptr;
        } else if (function != nullptr) {
            function->lines.push_back(line);
            function->lineNumbers.push_back(number);
        } else {
            main->lines.push_back(line);
            main->lineNumbers.push_back(number);
        }
    }
    return main;
}

// The last error of the thread, which the core globals point at.
thread_local std::string lastErrorMessage;
thread_local std::string lastErrorFile;
void setLastError(int type, const char* message, const char* file, unsigned int line) {
    lastErrorMessage = message != nullptr ? message : "";
    lastErrorFile = file != nullptr ? file : "";
    void* core = coreGlobals();
    zend::writeField(core, executor->lastErrorMessageOffset, type == 0 ? nullptr : lastErrorMessage.c_str());
    zend::writeField(core, executor->lastErrorFileOffset, type == 0 ? nullptr : lastErrorFile.c_str());
    zend::writeField(core, executor->lastErrorTypeOffset, type);
    zend::writeField(core, executor->lastErrorLineOffset, static_cast<int>(line));
}

void defaultErrorCallback(int type, const char* file, unsigned int line, const char* format, va_list arguments) {
    char text[1024];
    std::vsnprintf(text, sizeof(text), format, arguments);
    setLastError(type, text, file, line);
    emit(std::string(type == E_WARNING ? "Warning: " : "Error: ") + text + " in " + (file ? file : "") + " on line " +
         std::to_string(line) + "\n");
}

const char* internString(const char* text, int, int QV_ZEND_TS_PARAM) {
#if QV_ZEND_ZTS
    (void)tsrm_ls;
#endif
    return text;
}

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The class table: shared by every thread, as internal classes are.
testsupport::zend::EngineHashTable& classTable() {
    static auto* table = new testsupport::zend::EngineHashTable(*layout);
    return *table;
}

// A function table of records of the internal functions, keyed by lower-case name.
struct FunctionTable {
    FunctionTable() : table(*layout) {
        for (const zend::zend_function_entry* entry : functionEntries) {
            zend::zend_internal_function& record = records.emplace_back();
            record.type = zend::ZEND_INTERNAL_FUNCTION;
            record.functionName = entry->name;
            record.flags = entry->flags;
            record.argumentCount = entry->argumentCount;
            record.requiredArgumentCount =
                entry->argumentCount == zend::ZEND_UNSPECIFIED_ARGUMENTS ? 0 : entry->argumentCount;
            record.handler = entry->handler;
            record.module = module;
            table.add(lowerCase(entry->name), &record);
        }
    }
    std::deque<zend::zend_internal_function> records;
    testsupport::zend::EngineHashTable table;
};
#if QV_ZEND_ZTS
thread_local std::unique_ptr<FunctionTable> functions;
#else
std::unique_ptr<FunctionTable> functions;
#endif
// Made at a thread's first use after the extension was loaded (a copy per thread).
FunctionTable& functionTable() {
    if (!functions) functions = std::make_unique<FunctionTable>();
    return *functions;
}
// The executor globals name the thread's tables.
void bindTables() {
    void* globals = executorGlobals();
    zend::writeField(globals, executor->functionTableOffset, functionTable().table.table());
    zend::writeField(globals, executor->classTableOffset, classTable().table());
}

// The element's data under the lower-case key, null when none.
void* lookUp(const zend::HashTable* table, const std::string& name) {
    const std::string key = lowerCase(name);
    for (const zend::Bucket* bucket = table->listHead; bucket != nullptr; bucket = bucket->listNext) {
        if (bucket->keyLength == key.size() + 1 && std::memcmp(zend::bucketKey(bucket, *layout), key.data(), key.size()) == 0) {
            return bucket->data;
        }
    }
    return nullptr;
}
const zend::zend_internal_function* internalFunction(const std::string& name) {
    auto* found = static_cast<const zend::zend_function*>(lookUp(functionTable().table.table(), name));
    return found != nullptr && found->type == zend::ZEND_INTERNAL_FUNCTION
               ? static_cast<const zend::zend_internal_function*>(found)
               : nullptr;
}
const zend::zend_internal_function* internalMethod(const ClassInfo& info, const std::string& name) {
    auto* found = static_cast<const zend::zend_function*>(lookUp(&info.engineClass->entry.functionTable, name));
    return found != nullptr && found->type == zend::ZEND_INTERNAL_FUNCTION
               ? static_cast<const zend::zend_internal_function*>(found)
               : nullptr;
}

// The web functions' resource types and script statements, user methods (ZendWeb.inc).
const char* webResourceType(int resource);
bool runWebStatement(const std::string& line);
void webMethodScope(zend::zend_op_array& opArray, zend::zend_function& function);

}  // namespace

extern "C" {

QV_ENGINE_EXPORT zend::ExecuteHook zend_execute = &defaultExecute;
QV_ENGINE_EXPORT zend::ExecuteExHook zend_execute_ex = &defaultExecuteEx;
QV_ENGINE_EXPORT zend::CompileFileHook zend_compile_file = &defaultCompileFile;
QV_ENGINE_EXPORT zend::ThrowExceptionHook zend_throw_exception_hook = nullptr;
QV_ENGINE_EXPORT zend::ErrorCallback zend_error_cb = &defaultErrorCallback;
QV_ENGINE_EXPORT zend::NewInternedString zend_new_interned_string = &internString;

#if QV_ZEND_ZTS
QV_ENGINE_EXPORT void* ts_resource_ex(int id, void*) {
    threadStartup();
    if (id == 0) return &threadStorage;
    if (id < 1 || static_cast<size_t>(id) > resources.size()) return nullptr;
    return threadStorage[id - 1];
}
#endif

QV_ENGINE_EXPORT int zend_register_ini_entries(const zend::zend_ini_entry* entries, int moduleNumber QV_ZEND_TS_PARAM) {
#if QV_ZEND_ZTS
    (void)tsrm_ls;
#endif
    std::lock_guard<std::mutex> guard(iniMutex);
    for (const zend::zend_ini_entry* entry = entries; entry != nullptr && entry->name != nullptr; ++entry) {
        const std::string name(entry->name);
        const auto given = options.ini.find(name);
        const std::string value =
            given != options.ini.end() ? given->second : (entry->value != nullptr ? entry->value : "");
        iniValues[name] = {moduleNumber, value};
        record("ini %s=%s modifiable=%d", name.c_str(), value.c_str(), entry->modifiable);
    }
    return zend::SUCCESS;
}

QV_ENGINE_EXPORT void zend_unregister_ini_entries(int moduleNumber QV_ZEND_TS_PARAM) {
#if QV_ZEND_ZTS
    (void)tsrm_ls;
#endif
    std::lock_guard<std::mutex> guard(iniMutex);
    for (auto it = iniValues.begin(); it != iniValues.end();) {
        it = it->second.moduleNumber == moduleNumber ? iniValues.erase(it) : std::next(it);
    }
    record("ini unregistered %d", moduleNumber);
}

QV_ENGINE_EXPORT char* zend_ini_string_ex(const char* name, unsigned int, int, unsigned char* exists) {
    std::lock_guard<std::mutex> guard(iniMutex);
    const auto it = iniValues.find(name);
    if (exists != nullptr) *exists = it != iniValues.end() ? 1 : 0;
    return it == iniValues.end() ? nullptr : it->second.value.data();
}

QV_ENGINE_EXPORT long zend_ini_long(const char* name, unsigned int, int) {
    std::lock_guard<std::mutex> guard(iniMutex);
    const auto it = iniValues.find(name);
    return it == iniValues.end() ? 0 : std::strtol(it->second.value.c_str(), nullptr, 10);
}

QV_ENGINE_EXPORT zend::zend_class_entry* zend_register_internal_class(zend::zend_class_entry* entry QV_ZEND_TS_PARAM) {
#if QV_ZEND_ZTS
    (void)tsrm_ls;
#endif
    const std::string name(entry->name, entry->nameLength);
    ClassInfo& info = classes[name];
    info.name = name;
    info.engineClass = std::make_unique<testsupport::zend::EngineClass>(*layout, name);
    const zend::zend_function_entry* functions = nullptr;
    std::memcpy(&functions, reinterpret_cast<const char*>(entry) + layout->classFunctionsOffset, sizeof(functions));
    std::string names;
    for (const zend::zend_function_entry* f = functions; f != nullptr && f->name != nullptr; ++f) {
        const uint32_t required = f->argumentCount == zend::ZEND_UNSPECIFIED_ARGUMENTS ? 0 : f->argumentCount;
        info.engineClass->addMethod(f->name, f->handler, required, f->flags);
        names += std::string(" ") + f->name + "/" + std::to_string(f->flags);
    }
    record("class %s%s", info.name.c_str(), names.c_str());
    classTable().add(lowerCase(name), &info.engineClass->classPointer);
    return entry;
}

// The store record of a PDO or PDOStatement object; null for every other object.
QV_ENGINE_EXPORT void* zend_object_store_get_object(const zend::zval* object QV_ZEND_TS_PARAM_UNUSED) {
    return testsupport::zend::PdoSqlite::storeRecord(object);
}

QV_ENGINE_EXPORT size_t zend_memory_usage(int real QV_ZEND_TS_PARAM) {
#if QV_ZEND_ZTS
    (void)tsrm_ls;
#endif
    return real != 0 ? 2097152 : 262144 + (output != nullptr ? output->size() : 0);
}

QV_ENGINE_EXPORT size_t zend_memory_peak_usage(int real QV_ZEND_TS_PARAM) {
    return zend_memory_usage(real QV_ZEND_TS_ARG);
}

QV_ENGINE_EXPORT int php_printf(const char* format, ...) {
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    emit(text);
    return length;
}

QV_ENGINE_EXPORT void php_info_print_table_start() { emit("<table>\n"); }
QV_ENGINE_EXPORT void php_info_print_table_end() { emit("</table>\n"); }
QV_ENGINE_EXPORT void php_info_print_table_row(int columns, ...) {
    va_list arguments;
    va_start(arguments, columns);
    std::string row;
    for (int i = 0; i < columns; ++i) {
        const char* cell = va_arg(arguments, const char*);
        row += (i == 0 ? "" : " | ") + std::string(cell != nullptr ? cell : "");
    }
    va_end(arguments);
    emit(row + "\n");
    record("info %s", row.c_str());
}

// The resources of a request have no types here: every resource is of an unknown type.
QV_ENGINE_EXPORT const char* zend_rsrc_list_get_rsrc_type(int resource QV_ZEND_TS_PARAM) {
#if QV_ZEND_ZTS
    (void)tsrm_ls;
#endif
    if (const char* name = webResourceType(resource)) return name;
    return nullptr;
}

// Tables and memory the engine hands out come from malloc: each element's value through the
// table's destructor, then its element record.
QV_ENGINE_EXPORT void zend_hash_destroy(zend::HashTable* table) {
    if (table == nullptr) return;
    for (zend::Bucket* bucket = table->listHead; bucket != nullptr;) {
        zend::Bucket* next = bucket->listNext;
        if (table->destructor != nullptr) table->destructor(bucket->data);
        std::free(bucket);
        bucket = next;
    }
    table->listHead = table->listTail = nullptr;
    table->elementCount = 0;
}

QV_ENGINE_EXPORT void _efree(void* memory) { std::free(memory); }

// "s" takes a string (char**, int*), "|" makes the rest optional.
QV_ENGINE_EXPORT int zend_parse_parameters(int argumentCount QV_ZEND_TS_PARAM, const char* types, ...) {
#if QV_ZEND_ZTS
    (void)tsrm_ls;
#endif
    va_list arguments;
    va_start(arguments, types);
    int taken = 0;
    bool optional = false;
    int result = zend::SUCCESS;
    for (const char* c = types; *c != '\0'; ++c) {
        if (*c == '|') {
            optional = true;
            continue;
        }
        if (*c != 's') {
            result = zend::FAILURE;
            break;
        }
        char** text = va_arg(arguments, char**);
        int* length = va_arg(arguments, int*);
        if (taken < argumentCount && callArguments != nullptr && static_cast<size_t>(taken) < callArguments->size()) {
            std::string& argument = (*callArguments)[static_cast<size_t>(taken)];
            *text = argument.data();
            *length = static_cast<int>(argument.size());
            ++taken;
        } else if (!optional) {
            result = zend::FAILURE;
            break;
        }
    }
    va_end(arguments);
    if (result == zend::SUCCESS && taken < argumentCount) result = zend::FAILURE;
    return result;
}

// The error goes to the error callback with the running file and line; E_ERROR then bails out.
QV_ENGINE_EXPORT void zend_error(int type, const char* format, ...);

}  // extern "C"

namespace {

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

std::string describe(const zend::zval& value) {
    switch (value.type) {
        case zend::IS_STRING:
            return "\"" + std::string(value.value.str.val, static_cast<size_t>(value.value.str.len)) + "\"";
        case zend::IS_NULL:
            return "null";
        case zend::IS_BOOL:
            return value.value.lval != 0 ? "true" : "false";
        case zend::IS_LONG:
            return std::to_string(value.value.lval);
        default:
            return "type " + std::to_string(value.type);
    }
}

template <typename T>
void put(unsigned char* bytes, size_t offset, T value) {
    std::memcpy(bytes + offset, &value, sizeof value);
}

thread_local zend::zend_execute_data* currentFrame = nullptr;

// One internal call's arguments as texts and values, its argument area (the values' addresses,
// then the count) and its return value. Kept by the request, so that a bailout leaks nothing.
struct InternalCallFrame {
    std::vector<std::string> texts;
    std::deque<zend::zval> values;
    std::vector<void*> area;
    zend::zval returnValue{};
    zend::zval* returnPointer = &returnValue;
};
thread_local std::deque<InternalCallFrame>* internalCalls = nullptr;

// Of ZendObjects.h: a call's argument from its text; a method's name and class in its record.
zend::zval argumentValue(std::string& text);
void bindMethodScope(const zend::zend_op_array& opArray, zend::zend_function& function);

zend::zval valueOf(std::string& text) {
    zend::zval value{};
    char* end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 10);
    if (!text.empty() && *end == '\0') {
        value.type = zend::IS_LONG;
        value.value.lval = number;
    } else if (text == "true" || text == "false") {
        value.type = zend::IS_BOOL;
        value.value.lval = text == "true" ? 1 : 0;
    } else if (text == "null") {
        value.type = zend::IS_NULL;
    } else {
        value.type = zend::IS_STRING;
        value.value.str.val = text.data();
        value.value.str.len = static_cast<int>(text.size());
    }
    return value;
}

// Calls an internal function or method (on the object, when given) with the arguments, through
// the handler its record holds now; the return value is printed, and kept in result when given.
void callInternal(const zend::zend_internal_function& function, const std::vector<std::string>& words,
                  size_t firstArgument, zend::zval* object = nullptr, zend::zval* result = nullptr) {
    std::unique_ptr<std::deque<InternalCallFrame>> ownCalls;
    if (internalCalls == nullptr) ownCalls = std::make_unique<std::deque<InternalCallFrame>>();
    std::deque<InternalCallFrame>& calls = internalCalls != nullptr ? *internalCalls : *ownCalls;
    InternalCallFrame& call = calls.emplace_back();
    if (firstArgument < words.size()) call.texts.assign(words.begin() + static_cast<long>(firstArgument), words.end());
    for (std::string& text : call.texts) {
        call.values.push_back(argumentValue(text));
        call.area.push_back(&call.values.back());
    }
    call.area.push_back(reinterpret_cast<void*>(static_cast<uintptr_t>(call.texts.size())));
    call.returnValue.type = zend::IS_NULL;
    // The calling frame names the function and its arguments while the handler runs.
    zend::zend_execute_data outside;
    zend::zend_execute_data& frame = currentFrame != nullptr ? *currentFrame : outside;
    const auto* outerFunction = zend::readField<const void*>(frame.bytes, executor->executeDataFunctionOffset);
    void* const outerArguments = zend::readField<void*>(frame.bytes, executor->executeDataArgumentsOffset);
    zend::zval* const outerObject = zend::readField<zend::zval*>(frame.bytes, executor->executeDataObjectOffset);
    zend::writeField(frame.bytes, executor->executeDataFunctionOffset, static_cast<const zend::zend_function*>(&function));
    zend::writeField(frame.bytes, executor->executeDataArgumentsOffset, static_cast<void*>(&call.area.back()));
    zend::writeField(frame.bytes, executor->executeDataObjectOffset, object);
    if (&frame == &outside) put(static_cast<unsigned char*>(executorGlobals()), layout->executorExecuteDataOffset, &frame);
    std::vector<std::string>* outer = callArguments;
    callArguments = &call.texts;
    const int count = static_cast<int>(call.texts.size());
    testsupport::zend::PdoSqlite::setFrame(&call.area.back(), count);
#if QV_ZEND_ZTS
    void*** context = &threadStorage;
    function.handler(count, &call.returnValue, &call.returnPointer, object, 1, context);
#else
    function.handler(count, &call.returnValue, &call.returnPointer, object, 1);
#endif
    testsupport::zend::PdoSqlite::setFrame(nullptr, 0);
    callArguments = outer;
    zend::writeField(frame.bytes, executor->executeDataFunctionOffset, outerFunction);
    zend::writeField(frame.bytes, executor->executeDataArgumentsOffset, outerArguments);
    zend::writeField(frame.bytes, executor->executeDataObjectOffset, outerObject);
    if (&frame == &outside) put(static_cast<unsigned char*>(executorGlobals()), layout->executorExecuteDataOffset, currentFrame);
    const std::string scope = function.scope != nullptr ? std::string(function.scope->name) + "::" : "";
    emit(scope + function.functionName + " returned " + describe(call.returnValue) + "\n");
    if (result != nullptr) *result = call.returnValue;
    // Strings the engine's functions return are the engine's memory; an object's methods keep theirs.
    if (call.returnValue.type == zend::IS_STRING && object == nullptr) std::free(call.returnValue.value.str.val);
    call.returnValue.type = zend::IS_NULL;
}

// The executor globals' current execute data.
void setCurrentExecuteData(zend::zend_execute_data* frame) {
    put(static_cast<unsigned char*>(executorGlobals()), layout->executorExecuteDataOffset, frame);
}

// A frame called from the current one: of opArray with its running statement, or of an internal
// function (neither).
void enterFrame(zend::zend_execute_data& frame, zend::zend_op_array* opArray) {
    frame.opArray = opArray;
    frame.previous = currentFrame;
    if (opArray != nullptr) {
        // The op array's function record: a user function's name (none for a file's code).
        auto* function = reinterpret_cast<zend::zend_function*>(opArray->bytes);
        function->type = zend::ZEND_USER_FUNCTION;
        function->functionName = opArray->name.empty() ? nullptr : opArray->name.c_str();
        bindMethodScope(*opArray, *function);
        if (function->scope == nullptr) webMethodScope(*opArray, *function);
        put(opArray->bytes, layout->opArrayFileNameOffset, opArray->file.c_str());
        put(opArray->bytes, executor->opArrayOpcodesOffset,
            opArray->opcodes != nullptr ? opArray->opcodes : static_cast<const void*>(&opArray->lines));
        put(opArray->bytes, executor->opArrayLineStartOffset, static_cast<uint32_t>(opArray->firstLine));
        put(frame.bytes, layout->executeDataOplineOffset, static_cast<void*>(frame.op));
    }
    put(frame.bytes, layout->executeDataOpArrayOffset, opArray);
    put(frame.bytes, layout->executeDataPreviousOffset, frame.previous);
    currentFrame = &frame;
    setCurrentExecuteData(&frame);
}
void leaveFrame(zend::zend_execute_data& frame) {
    currentFrame = frame.previous;
    setCurrentExecuteData(currentFrame);
}

// Runs an op array through the execute hook, as a call from the current frame.
void execute(zend::zend_op_array& opArray) {
    zend::zend_execute_data frame;
    enterFrame(frame, &opArray);
    if (layout->executeTakesExecuteData) {
        zend_execute_ex(&frame TS_CONTEXT);
    } else {
        setCurrentExecuteData(frame.previous);
        pendingFrame = &frame;
        zend_execute(&opArray TS_CONTEXT);
    }
    leaveFrame(frame);
}

// The engine's exception classes and their objects: properties message, file, line and trace
// (an array of the calls that led to the throw, each with function, file and line).
testsupport::zend::EngineClass& engineClass(const std::string& name) {
    static auto* exception = new testsupport::zend::EngineClass(*layout, "Exception");
    static auto* runtime = [] {
        auto* made = new testsupport::zend::EngineClass(*layout, "RuntimeException");
        made->entry.parent = &exception->entry;
        classTable().add("exception", &exception->classPointer);
        classTable().add("runtimeexception", &made->classPointer);
        return made;
    }();
    return name == "RuntimeException" ? *runtime : *exception;
}

struct ExceptionObject {
    ExceptionObject() : properties(*layout, &table) {}
    // A value table's element of an integer or a text (kept here).
    void add(testsupport::zend::EngineHashTable& into, const std::string& key, long number) {
        zend::zval& value = values.emplace_back();
        value.type = zend::IS_LONG;
        value.value.lval = number;
        into.addValue(key, &value);
    }
    void add(testsupport::zend::EngineHashTable& into, const std::string& key, const std::string& text) {
        std::string& kept = texts.emplace_back(text);
        zend::zval& value = values.emplace_back();
        value.type = zend::IS_STRING;
        value.value.str.val = kept.data();
        value.value.str.len = static_cast<int>(kept.size());
        into.addValue(key, &value);
    }
    testsupport::zend::EngineHashTable& newArray(testsupport::zend::EngineHashTable& into, const std::string& key) {
        zend::HashTable& inner = arrays.emplace_back();
        testsupport::zend::EngineHashTable& wrapper = wrappers.emplace_back(*layout, &inner);
        zend::zval& value = values.emplace_back();
        value.type = zend::IS_ARRAY;
        value.value.ht = &inner;
        into.addValue(key, &value);
        return wrapper;
    }
    const testsupport::zend::EngineClass* ofClass = nullptr;
    std::string message;
    zend::HashTable table{};
    testsupport::zend::EngineHashTable properties;
    std::deque<zend::zval> values;
    std::deque<std::string> texts;
    std::deque<zend::HashTable> arrays;
    std::deque<testsupport::zend::EngineHashTable> wrappers;
    zend::zval self{};
};
// The objects of the running request, by handle.
thread_local std::deque<ExceptionObject>* exceptionObjects = nullptr;

ExceptionObject* exceptionOf(const zend::zval* object) {
    if (object == nullptr || exceptionObjects == nullptr || object->value.obj.handle >= exceptionObjects->size()) {
        return nullptr;
    }
    return &(*exceptionObjects)[object->value.obj.handle];
}
zend::HashTable* exceptionProperties(zend::zval* object QV_ZEND_TS_PARAM_UNUSED) {
    ExceptionObject* found = exceptionOf(object);
    return found != nullptr ? &found->table : nullptr;
}
zend::zend_class_entry* exceptionClass(const zend::zval* object QV_ZEND_TS_PARAM_UNUSED) {
    ExceptionObject* found = exceptionOf(object);
    return found != nullptr ? const_cast<zend::zend_class_entry*>(&found->ofClass->entry) : nullptr;
}
int exceptionClassName(const zend::zval* object, const char** name, unsigned int* length, int QV_ZEND_TS_PARAM_UNUSED) {
    ExceptionObject* found = exceptionOf(object);
    if (found == nullptr) return zend::FAILURE;
    *name = strdup(found->ofClass->name.c_str());
    *length = static_cast<unsigned int>(found->ofClass->name.size());
    return zend::SUCCESS;
}
const zend::zend_object_handlers EXCEPTION_HANDLERS = [] {
    zend::zend_object_handlers handlers{};
    handlers.getProperties = &exceptionProperties;
    handlers.getClassEntry = &exceptionClass;
    handlers.getClassName = &exceptionClassName;
    return handlers;
}();

zend::zval* pendingException() {
    return zend::readField<zend::zval*>(executorGlobals(), executor->exceptionOffset);
}
void setPendingException(zend::zval* exception) { zend::writeField(executorGlobals(), executor->exceptionOffset, exception); }

// Throws an exception of the class from the current frame.
void throwException(const std::string& className, const std::string& message, const std::string& file, unsigned int line) {
    ExceptionObject& object = exceptionObjects->emplace_back();
    object.ofClass = &engineClass(className);
    object.message = message;
    object.add(object.properties, std::string("\0*\0message", 10), message);
    object.add(object.properties, std::string("\0*\0file", 7), file);
    object.add(object.properties, std::string("\0*\0line", 7), static_cast<long>(line));
    testsupport::zend::EngineHashTable& trace = object.newArray(object.properties, std::string("\0Exception\0trace", 16));
    long index = 0;
    for (const zend::zend_execute_data* frame = currentFrame; frame != nullptr && frame->previous != nullptr;
         frame = frame->previous) {
        if (frame->opArray == nullptr || frame->opArray->name.empty() || frame->previous->opArray == nullptr) continue;
        testsupport::zend::EngineHashTable& entry = object.newArray(trace, std::to_string(index++));
        object.add(entry, "file", frame->previous->opArray->file);
        object.add(entry, "line", static_cast<long>(zend::readField<uint32_t>(frame->previous->op, layout->opLineOffset)));
        const size_t separator = frame->opArray->name.find("::");
        if (separator != std::string::npos) object.add(entry, "class", frame->opArray->name.substr(0, separator));
        object.add(entry, "function",
                   separator != std::string::npos ? frame->opArray->name.substr(separator + 2) : frame->opArray->name);
    }
    object.self.type = zend::IS_OBJECT;
    object.self.value.obj.handle = static_cast<unsigned int>(exceptionObjects->size() - 1);
    object.self.value.obj.handlers = &EXCEPTION_HANDLERS;
    setPendingException(&object.self);
    if (zend_throw_exception_hook != nullptr) zend_throw_exception_hook(&object.self TS_CONTEXT);
}

// A user function called from the current frame: the frame's statement carries the argument
// count, and the frame names the function and its argument area while it runs.
void callUser(zend::zend_op_array& function, const std::vector<std::string>& words, size_t firstArgument) {
    InternalCallFrame& call = internalCalls->emplace_back();
    if (firstArgument < words.size()) call.texts.assign(words.begin() + static_cast<long>(firstArgument), words.end());
    for (std::string& text : call.texts) {
        call.values.push_back(argumentValue(text));
        call.area.push_back(&call.values.back());
    }
    call.area.push_back(reinterpret_cast<void*>(static_cast<uintptr_t>(call.texts.size())));
    if (currentFrame != nullptr) {
        zend::writeField(currentFrame->op, executor->opExtendedValueOffset, static_cast<uint32_t>(call.texts.size()));
        zend::writeField(currentFrame->bytes, executor->executeDataFunctionOffset,
                         reinterpret_cast<const zend::zend_function*>(function.bytes));
        zend::writeField(currentFrame->bytes, executor->executeDataArgumentsOffset, static_cast<void*>(&call.area.back()));
    }
    execute(function);
    if (currentFrame != nullptr) {
        zend::writeField(currentFrame->op, executor->opExtendedValueOffset, uint32_t{0});
        zend::writeField(currentFrame->bytes, executor->executeDataFunctionOffset, static_cast<const void*>(nullptr));
        zend::writeField(currentFrame->bytes, executor->executeDataArgumentsOffset, static_cast<void*>(nullptr));
    }
}

void callError(const char* file, unsigned int line, const char* format, ...);

// The op arrays of the files a request included.
thread_local std::deque<std::unique_ptr<zend::zend_op_array>>* includedFiles = nullptr;

// include, include_once, require or require_once of file from the current frame.
void include(const std::string& kind, const std::string& file, const char* from, unsigned int line) {
    static const std::map<std::string, uint32_t> KINDS = {
        {"include", 2}, {"include_once", 4}, {"require", 8}, {"require_once", 16}};
    zend::zend_file_handle handle{file.c_str()};
    zend::zend_op_array* compiled = zend_compile_file(&handle, KINDS.at(kind) TS_CONTEXT);
    if (compiled == nullptr) {
        callError(from, line, "%s(%s): failed to open stream", kind.c_str(), file.c_str());
        return;
    }
    includedFiles->emplace_back(compiled);
    if (currentFrame != nullptr) {
        zend::writeField(currentFrame->op, executor->opExtendedValueOffset, KINDS.at(kind));
        zend::writeField(currentFrame->bytes, executor->executeDataFunctionOffset,
                         reinterpret_cast<const zend::zend_function*>(compiled->bytes));
    }
    execute(*compiled);
    if (currentFrame != nullptr) {
        zend::writeField(currentFrame->op, executor->opExtendedValueOffset, uint32_t{0});
        zend::writeField(currentFrame->bytes, executor->executeDataFunctionOffset, static_cast<const void*>(nullptr));
    }
}

// The objects of the running request, destructed at its end.
thread_local std::vector<const ClassInfo*>* objects = nullptr;

void callError(const char* file, unsigned int line, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    zend_error_cb(E_WARNING, file, line, format, arguments);
    va_end(arguments);
}

// The request's session: what "session" statements stored, $_SESSION once session_start ran.
struct SessionStore {
    SessionStore() : values(*layout, &table) {}
    zend::HashTable table{};
    testsupport::zend::EngineHashTable values;
    std::deque<std::string> texts;
    std::deque<zend::zval> zvals;
    zend::zval array{};
    bool started = false;
};
thread_local SessionStore* session = nullptr;

// The words of the statements the request ran; kept by the request, so that a bailout leaks
// nothing.
thread_local std::deque<std::vector<std::string>>* statementWords = nullptr;
const std::vector<std::string>& wordsOf(const std::string& line) {
    if (statementWords == nullptr) {
        static thread_local std::vector<std::string> last;
        last = words(line);
        return last;
    }
    return statementWords->emplace_back(words(line));
}

// The words of a line where "..." is one word (without its quotes).
std::vector<std::string> quotedWords(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    while (true) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string::npos) return out;
        if (line[at] == '"') {
            const size_t close = line.find('"', at + 1);
            out.push_back(line.substr(at + 1, close == std::string::npos ? std::string::npos : close - at - 1));
            if (close == std::string::npos) return out;
            at = close + 1;
        } else {
            const size_t end = line.find_first_of(" \t", at);
            out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) return out;
            at = end;
        }
    }
}

// The request's variables (objects and kept return values) and the handles of its objects.
struct RequestVariables {
    std::map<std::string, zend::zval> values;
    unsigned int nextHandle = 1;
};
thread_local RequestVariables* variables = nullptr;

// "$v = new <class> ...", "$v = call $o->m ..." and "call $o->m ...": false when the line is none.
bool runObjectStatement(const std::string& line, const char* file, unsigned int number) {
    if (variables == nullptr) return false;
    std::vector<std::string>& w = statementWords->emplace_back(quotedWords(line));
    size_t at = 0;
    zend::zval* into = nullptr;
    if (w.size() >= 3 && w[0].size() > 1 && w[0][0] == '$' && w[1] == "=") {
        into = &variables->values[w[0].substr(1)];
        into->type = zend::IS_NULL;
        at = 2;
    }
    if (w.size() >= at + 2 && w[at] == "new" && into != nullptr) {
        const auto it = classes.find(w[at + 1]);
        if (it == classes.end()) {
            callError(file, number, "Class '%s' not found", w[at + 1].c_str());
            return true;
        }
        into->type = zend::IS_OBJECT;
        into->value.obj.handle = variables->nextHandle++;
        into->value.obj.handlers = nullptr;
        if (const zend::zend_internal_function* constructor = internalMethod(it->second, "__construct")) {
            callInternal(*constructor, w, at + 2, into);
        }
        if (objects != nullptr) objects->push_back(&it->second);
        return true;
    }
    const size_t arrow = w.size() >= at + 2 && w[at] == "call" && !w[at + 1].empty() && w[at + 1][0] == '$'
                             ? w[at + 1].find("->")
                             : std::string::npos;
    if (arrow == std::string::npos) return false;
    const std::string name = w[at + 1].substr(1, arrow - 1);
    const std::string method = w[at + 1].substr(arrow + 2);
    const auto object = variables->values.find(name);
    if (object == variables->values.end() || object->second.type != zend::IS_OBJECT) {
        callError(file, number, "Call to a member function %s() on a non-object", method.c_str());
        return true;
    }
    // Objects carry no class here: the method is the first class's that has one of that name.
    const zend::zend_internal_function* found = nullptr;
    for (auto entry = classes.begin(); entry != classes.end() && found == nullptr; ++entry) {
        found = internalMethod(entry->second, method);
    }
    if (found == nullptr) {
        callError(file, number, "Call to undefined method %s()", method.c_str());
        return true;
    }
    callInternal(*found, w, at + 2, &object->second, into);
    return true;
}

#include "support/ZendDriver/ZendObjects.h"
#include "support/ZendDriver/ZendOpcodeCache.h"

// Until the file exists (at most the driver's time bound); then it is taken away, so that the
// next wait for it waits again.
void waitForFile(const std::string& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.maxSeconds);
    struct stat status;
    while (stat(file.c_str(), &status) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    unlink(file.c_str());
}

void runOpArray(zend::zend_op_array& opArray) {
    unsigned int index = 0;
    for (const std::string& line : opArray.lines) {
        const unsigned int number = index < opArray.lineNumbers.size() ? opArray.lineNumbers[index] : index + 1;
        ++index;
        if (currentFrame != nullptr) put(currentFrame->op, layout->opLineOffset, static_cast<uint32_t>(number));
        if (runUserObjectStatement(line, opArray.file.c_str(), number) ||
            (line.find('$') != std::string::npos && runObjectStatement(line, opArray.file.c_str(), number))) {
            // An exception thrown in a method leaves this frame too.
            if (pendingException() != nullptr) return;
            continue;
        }
        if (line.find_first_of("$[") != std::string::npos && runWebStatement(line)) continue;
        const std::vector<std::string>& w = wordsOf(line);
        if (w.empty()) continue;
        if (w[0] == "echo") {
            emit(line.size() > 5 ? line.substr(5) + "\n" : "\n");
        } else if (w[0] == "throw" && w.size() >= 2) {
            const size_t at = line.find(w[1]) + w[1].size();
            throwException(w[1], at < line.size() ? line.substr(at + 1) : "", opArray.file, number);
            return;
        } else if (w[0] == "try" && w.size() >= 2 && userFunctions != nullptr && userFunctions->count(w[1]) != 0) {
            callUser(*(*userFunctions)[w[1]], w, 2);
            if (const ExceptionObject* caught = exceptionOf(pendingException())) {
                emit("caught " + caught->message + "\n");
                setPendingException(nullptr);
            }
        } else if (w[0] == "call" && w.size() >= 2) {
            const size_t separator = w[1].find("::");
            const auto ofClass = separator == std::string::npos ? classes.end() : classes.find(w[1].substr(0, separator));
            const zend::zend_internal_function* method =
                ofClass == classes.end() ? nullptr : internalMethod(ofClass->second, w[1].substr(separator + 2));
            if (userFunctions != nullptr && userFunctions->count(w[1]) != 0) {
                callUser(*(*userFunctions)[w[1]], w, 2);
                if (pendingException() != nullptr) return;
            } else if (method != nullptr) {
                callInternal(*method, w, 2);
            } else if (const zend::zend_internal_function* function = internalFunction(w[1])) {
                callInternal(*function, w, 2);
            } else {
                callError(opArray.file.c_str(), number, "Call to undefined function %s()", w[1].c_str());
            }
        } else if (w[0] == "new" && w.size() >= 2) {
            const auto it = classes.find(w[1]);
            if (it == classes.end()) {
                callError(opArray.file.c_str(), number, "Class '%s' not found", w[1].c_str());
                continue;
            }
            if (const zend::zend_internal_function* constructor = internalMethod(it->second, "__construct")) {
                callInternal(*constructor, w, 2);
            }
            if (objects != nullptr) objects->push_back(&it->second);
        } else if ((w[0] == "include" || w[0] == "include_once" || w[0] == "require" || w[0] == "require_once") &&
                   w.size() >= 2) {
            include(w[0], w[1], opArray.file.c_str(), number);
            if (pendingException() != nullptr) return;
        } else if (w[0] == "session" && w.size() >= 3 && session != nullptr) {
            std::string& text = session->texts.emplace_back(w[2]);
            zend::zval& value = session->zvals.emplace_back(valueOf(text));
            session->values.addValue(w[1], &value);
        } else if (w[0] == "phpinfo") {
            if (module != nullptr && module->info != nullptr) module->info(module TS_CONTEXT);
        } else if (w[0] == "error") {
            callError(opArray.file.c_str(), number, "%s", line.size() > 6 ? line.substr(6).c_str() : "");
        } else if (w[0] == "wait" && w.size() >= 2) {
            waitForFile(w[1]);
        } else if (w[0] == "exit") {
            std::longjmp(*bailout(), 1);
        } else if (w[0] == "crash") {
            zend::zend_execute_data internal;
            enterFrame(internal, nullptr);
            record("crash %s:%u", opArray.file.c_str(), number);
            raise(SIGSEGV);
            leaveFrame(internal);
        }
    }
}

using ServerValues = std::map<std::string, std::string>;

// PHP 5.4 to 5.6 create $_SERVER just in time (auto_globals_jit, on unless "-d auto_globals_jit=0"):
// only once something asks for it through zend_is_auto_global. 5.3 creates it for every request.
bool autoGlobalsJustInTime() {
    const auto given = options.ini.find("auto_globals_jit");
    return layout->version >= zend::EngineVersion::PHP54 && (given == options.ini.end() || given->second != "0");
}

// $_SERVER in the executor globals' symbol table for one request (at its start, or when asked
// for just in time); taken out at its end.
class ServerArray {
public:
    explicit ServerArray(const ServerValues& given)
        : symbols_(*layout, symbolTable()), values_(*layout, &table_), texts_(given) {
        for (auto& [key, text] : texts_) {
            zend::zval& value = zvals_.emplace_back();
            value.type = zend::IS_STRING;
            value.value.str.val = text.data();
            value.value.str.len = static_cast<int>(text.size());
            values_.addValue(key, &value);
        }
        server_.type = zend::IS_ARRAY;
        server_.value.ht = &table_;
        if (!autoGlobalsJustInTime()) create();
    }
    ~ServerArray() { *symbolTable() = zend::HashTable{}; }
    // Whether this call created it.
    bool create() {
        if (created_) return false;
        symbols_.addValue("_SERVER", &server_);
        created_ = true;
        return true;
    }
    void addSymbol(const std::string& key, zend::zval* value) { symbols_.addValue(key, value); }
    ServerArray(const ServerArray&) = delete;
    ServerArray& operator=(const ServerArray&) = delete;

private:
    static zend::HashTable* symbolTable() {
        return reinterpret_cast<zend::HashTable*>(static_cast<char*>(executorGlobals()) +
                                                  layout->executorSymbolTableOffset);
    }
    testsupport::zend::EngineHashTable symbols_;
    zend::HashTable table_{};
    testsupport::zend::EngineHashTable values_;
    ServerValues texts_;
    std::deque<zend::zval> zvals_;
    zend::zval server_{};
    bool created_ = false;
};

// The $_SERVER values a server passes on (an HTTP server's request headers as HTTP_ values).
const char* const SERVER_KEYS[] = {"REQUEST_URI", "PATH_TRANSLATED", "QUERY_STRING", "REQUEST_METHOD", "REMOTE_ADDR",
                                   "SERVER_NAME", "SERVER_SOFTWARE", "DOCUMENT_ROOT", "HTTP_X_QUORVANEL",
                                   "SERVER_PORT", "HTTPS"};

// The $_SERVER values of a request from where a server gives them.
ServerValues serverValues(const std::map<std::string, std::string>& from) {
    ServerValues values;
    for (const char* key : SERVER_KEYS) {
        const auto it = from.find(key);
        if (it != from.end()) values[key] = it->second;
    }
    return values;
}
ServerValues apacheTableValues(const std::map<std::string, std::string>& from);
ServerValues apacheTableFromEnvironment() {
    std::map<std::string, std::string> given;
    for (char** at = environ; at != nullptr && *at != nullptr; ++at) {
        const std::string entry = *at;
        const size_t equals = entry.find('=');
        if (equals != std::string::npos) given[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return apacheTableValues(given);
}
ServerValues serverValuesFromEnvironment() {
    std::map<std::string, std::string> given;
    for (const char* key : SERVER_KEYS) {
        if (const char* value = std::getenv(key)) given[key] = value;
    }
    return serverValues(given);
}

}  // namespace

extern "C" QV_ENGINE_EXPORT void zend_error(int type, const char* format, ...) {
    const char* file = "";
    unsigned int line = 0;
    if (currentFrame != nullptr && currentFrame->opArray != nullptr) {
        file = currentFrame->opArray->file.c_str();
        line = zend::readField<uint32_t>(currentFrame->op, layout->opLineOffset);
    }
    va_list arguments;
    va_start(arguments, format);
    zend_error_cb(type, file, line, format, arguments);
    va_end(arguments);
    if (type == zend::E_ERROR) std::longjmp(*bailout(), 1);
}

namespace {

// The response headers the extension set through sapi_header_op in the running request.
thread_local std::vector<std::string>* responseHeaders = nullptr;

std::string headerName(const std::string& line) { return lowerCase(line.substr(0, line.find(':'))); }

}  // namespace

// The SAPI's header replacement: each header recorded, kept for the response.
extern "C" QV_ENGINE_EXPORT int sapi_header_op(int op, void* argument QV_ZEND_TS_PARAM) {
#if QV_ZEND_ZTS
    (void)tsrm_ls;
#endif
    const auto* header = static_cast<const zend::sapi_header_line*>(argument);
    if (header == nullptr || header->line == nullptr || responseHeaders == nullptr) return zend::FAILURE;
    const std::string line(header->line, header->lineLength);
    if (op == zend::SAPI_HEADER_REPLACE) {
        const std::string name = headerName(line);
        std::vector<std::string>& kept = *responseHeaders;
        for (auto it = kept.begin(); it != kept.end();) {
            it = headerName(*it) == name ? kept.erase(it) : it + 1;
        }
    } else if (op != zend::SAPI_HEADER_ADD) {
        return zend::FAILURE;
    }
    responseHeaders->push_back(line);
    record("header %s", line.c_str());
    return zend::SUCCESS;
}

namespace {

// The engine's own internal functions. Their strings come from malloc.
constexpr size_t MEMORY_LIMIT = 128 * 1024 * 1024;

void returnText(zend::zval* value, const std::string& text) {
    value->type = zend::IS_STRING;
    value->value.str.val = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(value->value.str.val, text.c_str(), text.size() + 1);
    value->value.str.len = static_cast<int>(text.size());
}
std::string argumentText(int argumentCount, size_t position) {
    if (callArguments == nullptr || position >= callArguments->size() || static_cast<int>(position) >= argumentCount) {
        return "";
    }
    return (*callArguments)[position];
}

// strtoupper(text)
void engineStrtoupper(int argumentCount, zend::zval* returnValue, zend::zval**, zend::zval*, int QV_ZEND_TS_PARAM_UNUSED) {
    std::string text = argumentText(argumentCount, 0);
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    returnText(returnValue, text);
}
// str_repeat(text, times): past the memory limit the engine's fatal error.
void engineStrRepeat(int argumentCount, zend::zval* returnValue, zend::zval**, zend::zval*, int QV_ZEND_TS_PARAM_UNUSED) {
    const std::string text = argumentText(argumentCount, 0);
    const unsigned long times = std::strtoul(argumentText(argumentCount, 1).c_str(), nullptr, 10);
    if (!text.empty() && times > MEMORY_LIMIT / text.size()) {
        zend_error(zend::E_ERROR, "Allowed memory size of %zu bytes exhausted (tried to allocate %lu bytes)",
                   MEMORY_LIMIT, static_cast<unsigned long>(text.size()) * times);
        return;
    }
    std::string repeated;
    for (unsigned long i = 0; i < times; ++i) repeated += text;
    returnText(returnValue, repeated);
}

thread_local ServerArray* requestSymbols = nullptr;

}  // namespace

// The engine's auto globals; $_SERVER is created when first asked for in a just-in-time engine.
extern "C" QV_ENGINE_EXPORT unsigned char zend_is_auto_global(const char* name,
                                                              unsigned int nameLength QV_ZEND_TS_PARAM_UNUSED) {
    static const char* const AUTO_GLOBALS[] = {"GLOBALS", "_GET", "_POST", "_COOKIE", "_SERVER",
                                               "_ENV",    "_REQUEST", "_FILES"};
    const std::string asked(name != nullptr ? std::string(name, nameLength) : std::string());
    if (asked == "_SERVER" && requestSymbols != nullptr && requestSymbols->create()) record("auto global _SERVER");
    for (const char* known : AUTO_GLOBALS) {
        if (asked == known) return 1;
    }
    return 0;
}

namespace {

// session_start(): $_SESSION holds the request's session.
void engineSessionStart(int, zend::zval* returnValue, zend::zval**, zend::zval*, int QV_ZEND_TS_PARAM_UNUSED) {
    returnValue->type = zend::IS_BOOL;
    returnValue->value.lval = 1;
    if (session == nullptr || requestSymbols == nullptr || session->started) return;
    session->array.type = zend::IS_ARRAY;
    session->array.value.ht = &session->table;
    requestSymbols->addSymbol("_SESSION", &session->array);
    session->started = true;
}

const zend::zend_function_entry ENGINE_FUNCTIONS[] = {
    {"session_start", &engineSessionStart, nullptr, 0, 0},
    {"strtoupper", &engineStrtoupper, nullptr, 1, 0},
    {"str_repeat", &engineStrRepeat, nullptr, 2, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

#include "support/ZendDriver/ZendWeb.inc"

// The parameters that name the values of the Apache request record's table: the name after
// APACHE_TABLE_ ("APACHE_TABLE_X-quorVanel" is the table's X-quorVanel).
constexpr const char* APACHE_TABLE_PREFIX = "APACHE_TABLE_";
ServerValues apacheTableValues(const std::map<std::string, std::string>& from) {
    ServerValues values;
    const std::string prefix = APACHE_TABLE_PREFIX;
    for (const auto& [key, value] : from) {
        if (key.rfind(prefix, 0) == 0) values[key.substr(prefix.size())] = value;
    }
    return values;
}

// Under the Apache handler SAPI the driver plays httpd: the request's server context holds a
// request record of the version SERVER_SOFTWARE names (2.4: its table at 192 bytes, 2.0 and 2.2:
// at 180), whose table holds the given values; the SAPI globals point at the context for the
// request.
class ApacheRequest {
public:
    ApacheRequest(const ServerValues& server, const ServerValues& table) {
        if (sapi_module.name == nullptr || std::strncmp(sapi_module.name, "apache", 6) != 0) return;
        apr_pool_create(&pool_, nullptr);
        apr_table_t* values = apr_table_make(pool_, 4);
        for (const auto& [key, value] : table) apr_table_set(values, key.c_str(), value.c_str());
        const auto software = server.find("SERVER_SOFTWARE");
        const bool is24 = software != server.end() && software->second.find("Apache/2.4") != std::string::npos;
        std::memcpy(record_ + (is24 ? 192 : 180), &values, sizeof values);
        context_.requestRecord = record_;
        static_cast<SapiGlobals*>(sapiGlobals())->start.serverContext = &context_;
    }
    ~ApacheRequest() {
        static_cast<SapiGlobals*>(sapiGlobals())->start.serverContext = nullptr;
        if (pool_ != nullptr) apr_pool_destroy(pool_);
    }
    ApacheRequest(const ApacheRequest&) = delete;
    ApacheRequest& operator=(const ApacheRequest&) = delete;

private:
    apr_pool_t* pool_ = nullptr;
    alignas(16) unsigned char record_[512] = {};
    zend::ApacheServerContext context_{};
};

// One request of the script; its output. The extension's response headers into headers.
std::string runRequest(const std::string& script, const ServerValues& server = {},
                       const ServerValues& apacheTable = {}, std::vector<std::string>* headers = nullptr) {
    threadStartup();
    ServerArray serverArray(server);
    ApacheRequest apacheRequest(server, apacheTable);
    std::vector<std::string> ownHeaders;
    responseHeaders = headers != nullptr ? headers : &ownHeaders;
    std::string text;
    std::map<std::string, std::shared_ptr<zend::zend_op_array>> functions;
    std::vector<const ClassInfo*> created;
    std::deque<InternalCallFrame> calls;
    std::deque<std::vector<std::string>> statements;
    statementWords = &statements;
    std::deque<std::unique_ptr<zend::zend_op_array>> included;
    includedFiles = &included;
    std::deque<ExceptionObject> thrown;
    exceptionObjects = &thrown;
    SessionStore store;
    session = &store;
    RequestVariables requestVariables;
    variables = &requestVariables;
    UserObjects requestObjects;
    userObjects = &requestObjects;
    resetWebRequest();
    testsupport::zend::PdoSqlite pdo(*layout);
    testsupport::zend::PdoSqlite::makeCurrent(&pdo);
    requestSymbols = &serverArray;
    output = &text;
    userFunctions = &functions;
    objects = &created;
    internalCalls = &calls;
    bindTables();
    setLastError(0, nullptr, nullptr, 0);
    record("request %s", script.c_str());
    if (module != nullptr && module->requestStartup != nullptr) {
        module->requestStartup(zend::MODULE_PERSISTENT, module->moduleNumber TS_CONTEXT);
    }
    zend::zend_file_handle handle{script.c_str()};
    std::unique_ptr<zend::zend_op_array> main(zend_compile_file(&handle, 8 TS_CONTEXT));
    if (main) {
        zend::zend_bailout_buffer buffer;
        zend::zend_bailout_buffer* saved = bailout();
        bailout() = &buffer;
        if (setjmp(buffer) == 0) {
            execute(*main);
            if (const ExceptionObject* uncaught = exceptionOf(pendingException())) {
                setPendingException(nullptr);
                zend_error(zend::E_ERROR, "Uncaught exception '%s' with message '%s'", uncaught->ofClass->name.c_str(),
                           uncaught->message.c_str());
            }
        }
        setPendingException(nullptr);
        bailout() = saved;
        currentFrame = nullptr;
        pendingFrame = nullptr;
        setCurrentExecuteData(nullptr);
    } else {
        emit("Could not open input file: " + script + "\n");
    }
    for (const ClassInfo* object : created) {
        if (const zend::zend_internal_function* destructor = internalMethod(*object, "__destruct")) {
            callInternal(*destructor, {}, 0);
        }
    }
    if (module != nullptr && module->requestShutdown != nullptr) {
        module->requestShutdown(zend::MODULE_PERSISTENT, module->moduleNumber TS_CONTEXT);
    }
    if (module != nullptr && module->postDeactivate != nullptr) module->postDeactivate();
    output = nullptr;
    userFunctions = nullptr;
    objects = nullptr;
    internalCalls = nullptr;
    statementWords = nullptr;
    includedFiles = nullptr;
    exceptionObjects = nullptr;
    session = nullptr;
    resetWebRequest();
    requestSymbols = nullptr;
    variables = nullptr;
    userObjects = nullptr;
    responseHeaders = nullptr;
    return text;
}

// Which hook variables the extension replaced.
void recordHooks() {
    std::string names;
    if (zend_execute != &defaultExecute) names += " zend_execute";
    if (zend_execute_ex != &defaultExecuteEx) names += " zend_execute_ex";
    if (zend_compile_file != &defaultCompileFile && zend_compile_file != &cachedCompileFile) {
        names += " zend_compile_file";
    }
    if (zend_throw_exception_hook != nullptr) names += " zend_throw_exception_hook";
    if (zend_error_cb != &defaultErrorCallback) names += " zend_error_cb";
    record("hooks%s", names.c_str());
}

// Loads the extension as an engine does; false (with a message) when the record does not fit.
bool loadExtension() {
    void* handle = dlopen(options.extension.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "PHP Warning: Unable to load dynamic library '%s': %s\n", options.extension.c_str(),
                     dlerror());
        record("refused load");
        return false;
    }
    auto getModule = reinterpret_cast<zend::GetModuleFunction>(dlsym(handle, "get_module"));
    if (getModule == nullptr) {
        std::fprintf(stderr, "PHP Warning: Invalid library (maybe not a PHP library) '%s'\n",
                     options.extension.c_str());
        record("refused get_module");
        return false;
    }
    zend::zend_module_entry* entry = getModule();
    const bool ts = QV_ZEND_ZTS != 0;
    const char* compiler = layout->version >= zend::EngineVersion::PHP55 ? "VC11" : "VC9";
    const std::string buildId = "API" + std::to_string(layout->apiNumber) + (ts ? ",TS," : ",NTS,") + compiler;
    record("module %s api=%u zts=%d build=%s version=%s", entry->name != nullptr ? entry->name : "(null)",
           entry->zendApi, entry->zts, entry->buildId != nullptr ? entry->buildId : "(null)",
           entry->version != nullptr ? entry->version : "(null)");
    if (entry->zendApi != layout->apiNumber || entry->zts != (ts ? 1 : 0) || entry->buildId == nullptr ||
        buildId != entry->buildId || entry->size != sizeof(zend::zend_module_entry)) {
        std::fprintf(stderr, "PHP Warning: %s: Unable to initialize module: module API=%u, PHP API=%u\n",
                     entry->name != nullptr ? entry->name : "(null)", entry->zendApi, layout->apiNumber);
        record("refused record");
        return false;
    }
    entry->moduleNumber = 1;
    entry->type = static_cast<unsigned char>(zend::MODULE_PERSISTENT);
    entry->handle = handle;
#if QV_ZEND_ZTS
    if (entry->globalsSize > 0 && entry->globals != nullptr) {
        resources.push_back({entry->globalsSize, entry->globalsCtor, entry->globalsDtor});
        *static_cast<int*>(entry->globals) = static_cast<int>(resources.size());
    }
#else
    if (entry->globalsCtor != nullptr && entry->globals != nullptr) entry->globalsCtor(entry->globals);
#endif
    for (const zend::zend_function_entry* f = entry->functions; f != nullptr && f->name != nullptr; ++f) {
        functionEntries.push_back(f);
    }
    module = entry;
    threadStartup();
    bindTables();
    if (entry->moduleStartup != nullptr) {
        const int result = entry->moduleStartup(entry->type, entry->moduleNumber TS_CONTEXT);
        record("startup %d", result);
    }
    entry->moduleStarted = 1;
    recordHooks();
    return true;
}

void shutDownModule() {
    if (module != nullptr && module->moduleShutdown != nullptr) {
        const int result = module->moduleShutdown(module->type, module->moduleNumber TS_CONTEXT);
        record("shutdown %d", result);
    }
#if !QV_ZEND_ZTS
    if (module != nullptr && module->globalsDtor != nullptr) module->globalsDtor(module->globals);
#endif
    threadShutdown();
    module = nullptr;
}

// The engine's own start: the version it plays, the SAPI, the executor globals.
bool startEngine() {
    layout = &zend::engineLayout(options.version);
    executor = &zend::executorLayout(options.version);
    engineClass("Exception");
    addReflectionClasses();
    for (const auto& [name, handler] : testsupport::zend::PdoSqlite::methods()) {
        const size_t separator = name.find("::");
        const std::string className = name.substr(0, separator);
        ClassInfo& info = classes[className];
        if (!info.engineClass) {
            info.name = className;
            info.engineClass = std::make_unique<testsupport::zend::EngineClass>(*layout, className);
            classTable().add(lowerCase(className), &info.engineClass->classPointer);
        }
        info.engineClass->addMethod(name.substr(separator + 2), handler);
    }
    for (const zend::zend_function_entry* f = ENGINE_FUNCTIONS; f->name != nullptr; ++f) functionEntries.push_back(f);
    for (const zend::zend_function_entry* f = WEB_FUNCTIONS; f->name != nullptr; ++f) functionEntries.push_back(f);
    registerWebClasses();
    const int number = static_cast<int>(options.version);
    versionText = std::string(layout->zendVersion) + "0, Copyright (c) the test driver (PHP " +
                  std::to_string(number / 10) + "." + std::to_string(number % 10) + ")";
    if (!layout->internedStrings) zend_new_interned_string = nullptr;
    static std::string sapiName;
    sapiName = options.sapi;
    sapi_module.name = sapiName.c_str();
#if QV_ZEND_ZTS
    resources.push_back({sizeof(ExecutorGlobals), nullptr, nullptr});
    executor_globals_id = static_cast<int>(resources.size());
    resources.push_back({sizeof(CoreGlobals), nullptr, nullptr});
    core_globals_id = static_cast<int>(resources.size());
    resources.push_back({sizeof(SapiGlobals), nullptr, nullptr});
    sapi_globals_id = static_cast<int>(resources.size());
#endif
    startOpcodeCache();
    apr_initialize();
    return options.extension.empty() || loadExtension();
}

// The command line: every script, the requests repeated, on one or more threads.
int runCommandLine() {
    std::mutex printing;
    const auto untilReached = [] {
        struct stat status;
        return !options.untilFile.empty() && stat(options.untilFile.c_str(), &status) == 0;
    };
    auto serve = [&] {
        for (int i = 0; i < options.requests && !untilReached(); ++i) {
            for (const std::string& script : options.scripts) {
                const std::string text = runRequest(script);
                std::lock_guard<std::mutex> guard(printing);
                std::fwrite(text.data(), 1, text.size(), stdout);
                std::fflush(stdout);
            }
        }
    };
    if (options.threads <= 1) {
        serve();
    } else {
        std::vector<std::thread> threads;
        for (int t = 0; t < options.threads; ++t) {
            threads.emplace_back([&] {
                serve();
                threadShutdown();
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    return 0;
}

// CGI (and the Apache handler): one request of SCRIPT_FILENAME (else the first script), with its
// header.
int runCgi() {
    const char* fromServer = std::getenv("SCRIPT_FILENAME");
    const std::string script = fromServer != nullptr ? fromServer : (options.scripts.empty() ? "" : options.scripts[0]);
    std::vector<std::string> headers;
    const std::string text = runRequest(script, serverValuesFromEnvironment(), apacheTableFromEnvironment(), &headers);
    std::string lines;
    for (const std::string& header : headers) lines += header + "\r\n";
    std::printf("Content-type: text/html\r\nX-Driver-Pid: %d\r\n%s\r\n%s", static_cast<int>(getpid()), lines.c_str(),
                text.c_str());
    std::fflush(stdout);
    return 0;
}

bool readExactly(int fd, char* data, size_t length) {
    while (length > 0) {
        const ssize_t got = read(fd, data, length);
        if (got <= 0) return false;
        data += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

void writeAll(int fd, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
        const ssize_t put = write(fd, data.data() + at, data.size() - at);
        if (put <= 0) return;
        at += static_cast<size_t>(put);
    }
}

// One FastCGI connection: one request.
void serveConnection(int fd) {
    namespace f = testsupport::fastcgi;
    std::string params;
    uint16_t id = 1;
    for (;;) {
        char header[8];
        if (!readExactly(fd, header, sizeof(header))) {
            close(fd);
            return;
        }
        id = static_cast<uint16_t>((static_cast<uint8_t>(header[2]) << 8) | static_cast<uint8_t>(header[3]));
        const size_t length =
            (static_cast<size_t>(static_cast<uint8_t>(header[4])) << 8) | static_cast<uint8_t>(header[5]);
        std::string content(length + static_cast<uint8_t>(header[6]), '\0');
        if (!content.empty() && !readExactly(fd, content.data(), content.size())) {
            close(fd);
            return;
        }
        content.resize(length);
        if (static_cast<uint8_t>(header[1]) == f::PARAMS) params += content;
        if (static_cast<uint8_t>(header[1]) == f::STDIN && length == 0) break;
    }
    std::map<std::string, std::string> values;
    std::string body;
    if (!f::decodeParams(params, values)) {
        body = "Status: 400\r\n\r\nmalformed parameters\n";
    } else {
        std::vector<std::string> headers;
        const std::string text =
            runRequest(values["SCRIPT_FILENAME"], serverValues(values), apacheTableValues(values), &headers);
        body = "Content-type: text/html\r\nX-Driver-Pid: " + std::to_string(getpid()) + "\r\n";
        for (const std::string& header : headers) body += header + "\r\n";
        body += "\r\n" + text;
    }
    std::string answer;
    for (size_t at = 0; at < body.size(); at += f::MAX_CONTENT) {
        answer += f::record(f::STDOUT, id, body.substr(at, f::MAX_CONTENT));
    }
    answer += f::record(f::STDOUT, id, "");
    answer += f::record(f::END_REQUEST, id, std::string(8, '\0'));
    writeAll(fd, answer);
    close(fd);
}

volatile sig_atomic_t stopping = 0;
void onStop(int) { stopping = 1; }

// A worker: accepts until told to stop; a thread-safe engine serves each connection on a thread
// of its own, the other one connection at a time. The listener is non-blocking: the workers poll
// the one socket, and a worker that loses a connection to another must go back to its poll.
[[noreturn]] void runWorker(int listener, const sigset_t& unblocked) {
    signal(SIGTERM, onStop);
    pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);
    record("worker");
    std::vector<std::thread> threads;
    while (stopping == 0) {
        pollfd wait{listener, POLLIN, 0};
        if (poll(&wait, 1, 100) <= 0) continue;
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
#if QV_ZEND_ZTS
        threads.emplace_back([fd] {
            serveConnection(fd);
            threadShutdown();
        });
#else
        serveConnection(fd);
#endif
    }
    for (std::thread& thread : threads) thread.join();
    shutDownModule();
    std::fflush(stdout);
    _exit(0);
}

// The pool's master: module start-up, the listener, the workers; until the release file appears
// or the time is up.
int runPool() {
    if (!startEngine()) return 1;
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("listen");
        return 1;
    }
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
    // A stop that comes before a worker has its handler waits for it.
    sigset_t stop;
    sigset_t unblocked;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &unblocked);
    std::vector<pid_t> workers;
    for (int i = 0; i < options.workers; ++i) {
        const pid_t pid = fork();
        if (pid == 0) runWorker(listener, unblocked);
        if (pid > 0) workers.push_back(pid);
    }
    pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);
    std::string pids;
    for (pid_t pid : workers) pids += " " + std::to_string(pid);
    record("pool port=%d workers%s", ntohs(address.sin_port), pids.c_str());
    if (!options.portFile.empty()) {
        const std::string temporary = options.portFile + ".tmp";
        std::ofstream(temporary) << ntohs(address.sin_port) << pids << "\n";
        std::rename(temporary.c_str(), options.portFile.c_str());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.maxSeconds);
    struct stat status;
    while (std::chrono::steady_clock::now() < deadline &&
           (options.releaseFile.empty() || stat(options.releaseFile.c_str(), &status) != 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (pid_t pid : workers) kill(pid, SIGTERM);
    for (pid_t pid : workers) waitpid(pid, nullptr, 0);
    close(listener);
    shutDownModule();
    return 0;
}

bool parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--version") {
            const std::string v = next();
            if (v == "5.3") {
                options.version = zend::EngineVersion::PHP53;
            } else if (v == "5.4") {
                options.version = zend::EngineVersion::PHP54;
            } else if (v == "5.5") {
                options.version = zend::EngineVersion::PHP55;
            } else if (v == "5.6") {
                options.version = zend::EngineVersion::PHP56;
            } else {
                return false;
            }
        } else if (a == "--sapi") {
            options.sapi = next();
        } else if (a == "--extension") {
            options.extension = next();
        } else if (a == "-d") {
            const std::string setting = next();
            const size_t equals = setting.find('=');
            if (equals == std::string::npos) return false;
            options.ini[setting.substr(0, equals)] = setting.substr(equals + 1);
        } else if (a == "--record") {
            options.recordFile = next();
        } else if (a == "--script") {
            options.scripts.push_back(next());
        } else if (a == "--requests") {
            options.requests = std::atoi(next().c_str());
        } else if (a == "--threads") {
            options.threads = std::atoi(next().c_str());
        } else if (a == "--until-file") {
            options.untilFile = next();
        } else if (a == "--daemon") {
            options.daemon = true;
        } else if (a == "--pool") {
            options.fpm = true;
        } else if (a == "--foreground") {
            options.foreground = true;
        } else if (a == "--workers") {
            options.workers = std::atoi(next().c_str());
        } else if (a == "--port-file") {
            options.portFile = next();
        } else if (a == "--release-file") {
            options.releaseFile = next();
        } else if (a == "--max-seconds") {
            options.maxSeconds = std::atoi(next().c_str());
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// The driver program's entry (see ZendDriverMain.cpp).
extern "C" QV_ENGINE_EXPORT int qv_zend_driver_main(int argc, char** argv) {
    if (!parse(argc, argv)) {
        std::fprintf(stderr,
                     "usage: qvzenddriver <engine library> [--version 5.3|5.4|5.5|5.6] [--sapi name] "
                     "[--extension path] [-d key=value]... [--record file] [--script file]... "
                     "[--requests n] [--threads n] [--until-file file] [--daemon] [--pool [--foreground] --workers n --port-file file "
                     "--release-file file --max-seconds n]\n");
        return 2;
    }
    if (options.fpm) {
        // As a daemonising pool: the master is a child of the program that started it, which runs
        // the same program and waits for it; --foreground keeps the master in this process.
        if (!options.foreground) {
            std::fflush(stdout);
            const pid_t master = fork();
            if (master < 0) return 1;
            if (master > 0) {
                int status = 0;
                waitpid(master, &status, 0);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
            }
            const int result = runPool();
            std::fflush(stdout);
            _exit(result);
        }
        return runPool();
    }
    if (options.daemon) {
        // As httpd's daemon: a child of the program that started it, which runs the same program
        // and waits for it; one request answered as CGI answers, with the values the server passes
        // from the environment.
        std::fflush(stdout);
        const pid_t daemon = fork();
        if (daemon < 0) return 1;
        if (daemon > 0) {
            int status = 0;
            waitpid(daemon, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
        if (!startEngine()) record("without extension");
        const int result = runCgi();
        shutDownModule();
        std::fflush(stdout);
        _exit(result);
    }
    if (!startEngine()) {
        // A refused extension leaves the engine running without it, as PHP does.
        record("without extension");
    }
    const int result = options.sapi.rfind("cgi", 0) == 0 ? runCgi() : runCommandLine();
    shutDownModule();
    return result;
}
