// The instrumented call of a replaced internal function: enter functors, argument capture and
// the method-enter event, the original handler, exit functors, the return value and the
// method-exit event; a bailout (exit(), a fatal error, the memory limit) anywhere in between is
// reported as the call's abnormal end (unless memory ran out, when nothing more is asked of the
// engine) and then passed on to the engine's bailout target.
//
// The events go to a PhpCallEvents sink (the PHP event writer's, or a test's); the engine's
// bailout target, current call and last error come through a CallEngine.
//
// Threads: a SensorThread and everything it points to belong to one PHP thread; the process's
// OriginalHandlerTable is the only shared state (see HandlerTables.h).
#pragma once

#include <cstdint>
#include <string>

#include "agent/CapturedArgument.h"
#include "platform/host/Zend5.h"
#include "technology/webserver/php/CapturedValues.h"
#include "technology/webserver/php/HandlerTables.h"
#include "technology/webserver/php/Sensor.h"
#include "technology/webserver/php/ValueFormatter.h"

namespace util {
class Log;
}

namespace technology::php {

struct SensorBinding;

// Where the method events of instrumented calls go.
class PhpCallEvents {
public:
    virtual ~PhpCallEvents() = default;
    // The sender has the configuration it needs to send.
    virtual bool hasConfiguration() const = 0;
    // The call's method id (0 or more), -1 when it was not sent. arguments may be null.
    virtual int32_t methodEnter(const char* fileName, const char* className, const char* functionName, int32_t line,
                                const std::vector<agent::CapturedArgument>* arguments, const char* apiText,
                                const char* apiName) = 0;
    virtual void methodExit(int32_t methodId, AttachmentList* attachments,
                            const agent::CapturedArgument* returnValue) = 0;
    // time: the sub-agent clock's, -1 without one.
    virtual void methodException(int32_t methodId, int64_t time, AttachmentList* attachments,
                                 const agent::CapturedArgument& message) = 0;
};

// What the instrumented call asks of the engine.
class CallEngine {
public:
    virtual ~CallEngine() = default;
    // The executor's bailout target.
    virtual zend::zend_bailout_buffer*& bailout() = 0;
    // The function being called, its argument area (the count slot) and the caller's frame, and
    // the object a method is called on (null for a function).
    virtual const zend::zend_function* currentFunction() = 0;
    virtual zend::zval* calledObject() = 0;
    virtual void** argumentArea() = 0;
    virtual zend::zend_execute_data* executeData() = 0;
    // The engine's last error (type 0 and empty texts when none).
    virtual int lastErrorType() = 0;
    virtual const char* lastErrorMessage() = 0;
    virtual const char* lastErrorFile() = 0;
    virtual int lastErrorLine() = 0;
    // The sub-agent clock's time, -1 without one.
    virtual int64_t now() = 0;
    // Raises the engine's fatal error (E_ERROR; the engine bails out).
    virtual void fatalError(const char* message) = 0;
};

// The thread's state for instrumented calls.
struct SensorThread {
    ReplacedHandlerTable replaced;
    OriginalHandlerTable* originals = nullptr;
    WrapperPoolHolder wrappers;
    ValueFormat format;
    CallEngine* engine = nullptr;
    PhpCallEvents* events = nullptr;
    util::Log* log = nullptr;
    // The globals' flags: the request is monitored; a memory fatal error was seen (reset at
    // request start).
    bool* active = nullptr;
    bool* memoryFatal = nullptr;
    bool debugRequests = false;
};

// One call of an internal function as its handler receives it.
struct InternalCallArguments {
    int argumentCount;
    zend::zval* returnValue;
    zend::zval** returnValuePointer;
    zend::zval* thisPointer;
    int returnValueUsed;
    ThreadContext context;
};

// What is left to do once the replaced call's own objects are gone: call a handler as it is,
// pass a bailout on, or raise the fatal error of a call without a known original handler.
struct ReplacedCallOutcome {
    zend::InternalHandler plainHandler = nullptr;
    zend::zend_bailout_buffer* bailout = nullptr;
    bool bailedOut = false;
    bool noOriginal = false;
};

// The replacement handler's work for the function being called: the instrumented call when the
// thread replaced it with a binding, the request is monitored and the events can be sent; else
// the original handler, which the outcome names.
ReplacedCallOutcome runReplacedCall(SensorThread& thread, const InternalCallArguments& call);
// Carries the outcome out (from the handler's own frame: a bailout leaves through it).
void finishReplacedCall(const ReplacedCallOutcome& outcome, CallEngine* engine, const InternalCallArguments& call);

// Adds the captured arguments of the binding (at most 31) to values: "*****" at the masked
// position, nothing for an absent value or one without a captured form; secrets in texts masked.
void captureArguments(const SensorBinding& binding, CapturedValues& values, void** arguments, int argumentCount,
                      const ValueFormat& format);

// Replaces a captured text that holds secrets (a password in a connection text or a query) by its
// masked form, kept in values; other captures are left as they are.
void maskCapturedText(agent::CapturedArgument& argument, CapturedValues& values);

// The engine's last error is the memory limit (or was earlier in the request); logged at severe.
bool isMemoryExhausted(SensorThread& thread);

// The text of a script that ended abnormally in a call ("Unexpected termination of execution of
// PHP script"), kept in text; with debugRequests it is logged at debug with the call's names and,
// when fileName is given, its file and line.
agent::CapturedArgument terminationMessage(const char* functionName, const char* className, const char* fileName,
                                           int line, bool debugRequests, util::Log* log, std::string& text);

// The thread's SensorThread (null before request start gave it one); set by whoever owns it.
SensorThread* currentSensorThread();
void setCurrentSensorThread(SensorThread* thread);

// The handler installed on every replaced function.
void replacementHandler(int argumentCount, zend::zval* returnValue, zend::zval** returnValuePointer,
                        zend::zval* thisPointer, int returnValueUsed QV_ZEND_TS_PARAM);

}  // namespace technology::php
