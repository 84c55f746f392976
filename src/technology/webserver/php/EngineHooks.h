// The engine hooks' work: the execute hook turns traced user functions, includes and the main
// script into method events, the compile hook reports compile times, the error callback reports
// PHP errors whose type the configured mask holds. Each hands over to the hook it replaced; a
// bailout of the engine (exit, a fatal error) inside that hook is carried through the agent's
// frames as a qv_zend_exception and resumed at the engine's target once they are gone. The
// exception hook remembers a thrown exception's message for the traced call it leaves and
// reports the exception with its stack.
//
// CallSiteInfo is what the execute hook keeps of an op array (its names and its Whitelist
// binding); the thread's OpArrayCache keeps the records in the op arrays' reserved pointer, or,
// when an opcode cache shares op arrays between requests, in a map by opcode array that loses
// the records of every file compiled again.
//
// Threads: everything here runs on the request's thread with that thread's globals.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host/Zend5.h"
#include "technology/webserver/php/PhpEventWriter.h"

namespace technology::php {

namespace zend = platform::host::zend;

struct PhpAgentGlobals;
struct SensorBinding;

// An engine bailout on its way through the agent's frames: the target that was current before.
struct qv_zend_exception {
    zend::zend_bailout_buffer* saved;
};

// h = c + h * 131 over the name's bytes (32-bit, wrapping).
uint32_t fileNameHash(const char* name);
// path relative to documentRoot: the rest after it (one separator skipped), empty when equal,
// path itself otherwise (and without a document root). '/' and '\' count as the same separator,
// since the document root is kept with backslashes.
std::string relativeScriptPath(const std::string& path, const std::string& documentRoot);
// Every bit of the error type is in the mask.
bool errorTypeReported(int errorType, int32_t mask);

// One entry of an exception's trace.
struct TraceEntry {
    std::string className;
    std::string file;
    std::string function;
    int32_t line = 0;
    bool hasFile = false;
};
// The stack elements of an exception thrown in file at line with that trace (null: none), at
// most maxDepth of them. The elements point into the texts of trace and file.
std::vector<PhpStackElement> exceptionStackElements(const std::string& file, int32_t line,
                                                    const std::vector<TraceEntry>* trace, int32_t maxDepth);

struct CallSiteInfo {
    enum class Binding { UNRESOLVED, NOT_TRACED, TRACED };
    Binding state = Binding::UNRESOLVED;
    const SensorBinding* binding = nullptr;
    std::string file;
    std::string className;
    bool hasClass = false;
    std::string function;
    int includeKind = 0;  // 0 none, 1 include, 2 include_once, 3 require, 4 require_once
    uint32_t methodHash = 0;
    bool hashComputed = false;
};

class OpArrayCache {
public:
    OpArrayCache(int32_t slot, const zend::EngineLayout& layout, const zend::ExecutorLayout& executor)
        : slot_(slot), layout_(layout), executor_(executor) {}
    OpArrayCache(const OpArrayCache&) = delete;
    OpArrayCache& operator=(const OpArrayCache&) = delete;

    void setMapMode(bool on) { mapMode_ = on; }
    bool mapMode() const { return mapMode_; }
    // The op array's record; null when none.
    CallSiteInfo* lookup(zend::zend_op_array* opArray);
    // Keeps record for opArray (of fileName, may be null); the record the cache now owns.
    CallSiteInfo* store(zend::zend_op_array* opArray, std::unique_ptr<CallSiteInfo> record, const char* fileName);
    // Map mode: fileName was compiled during this request.
    void compiled(const char* fileName);
    void clearAll();
    // Map mode: the records of the files compiled during the request go; otherwise all of them.
    void endRequest();
    size_t size() const { return mapMode_ ? map_.size() : list_.size(); }

private:
    void** reserved(zend::zend_op_array* opArray) const;
    const void* opcodes(const zend::zend_op_array* opArray) const;

    int32_t slot_;
    const zend::EngineLayout& layout_;
    const zend::ExecutorLayout& executor_;
    bool mapMode_ = false;
    std::map<const void*, std::unique_ptr<CallSiteInfo>> map_;
    std::multimap<uint32_t, const void*> byFile_;
    std::set<uint32_t> compiledFiles_;
    std::vector<std::unique_ptr<CallSiteInfo>> list_;
    // List mode: the live records by the op array they were stored for. An op array that an
    // opcode cache kept past a request end still points at the record that end freed.
    std::unordered_map<const CallSiteInfo*, const zend::zend_op_array*> owners_;
};

// The hook variables' work. previous runs the hook that was replaced, with argument (the execute
// data in the 5.5 and 5.6 builds, the op array before).
using PreviousExecute = void (*)(void* argument QV_ZEND_TS_PARAM);
void runExecuteHook(void* argument, PreviousExecute previous QV_ZEND_TS_PARAM);
zend::zend_op_array* runCompileFileHook(zend::zend_file_handle* handle, int type,
                                        zend::CompileFileHook previous QV_ZEND_TS_PARAM);
void runExceptionHook(zend::zval* thrown, zend::ThrowExceptionHook previous QV_ZEND_TS_PARAM);
void runErrorCallback(int type, const char* file, unsigned int line, const char* format, va_list arguments,
                      zend::ErrorCallback previous);

}  // namespace technology::php
