/*
 * Runs a replaced internal PHP function and reports the call as a method event. replacementHandler
 * receives the call, runReplacedCall finds the original handler and decides whether to instrument,
 * and guardedPhases runs the enter phase, the original handler and the exit phase under a bailout
 * buffer of its own. A CallState carries the call's data between the phases and past a bailout.
 * Whatever has to wait until that state is destroyed, such as the jump to the engine's own target,
 * is returned as a ReplacedCallOutcome and carried out by finishReplacedCall.
 */
#include "technology/webserver/php/InternalCall.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include "agent/Attachment.h"
#include "technology/webserver/php/Whitelist.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/SecretMasking.h"

namespace technology::php {

namespace {

constexpr const char* API_INTERNAL = "PHP internal";
constexpr const char* INTERNAL_FILE = "<internal>";
constexpr int32_t INTERNAL_LINE = -2;
constexpr int MAX_CAPTURED_ARGUMENTS = 31;
constexpr const char* MASK = "*****";
constexpr const char* TERMINATION = "Unexpected termination of execution of PHP script";

// Borrowed: setCurrentSensorThread only stores the pointer, so the owner must clear it before
// destroying the SensorThread.
thread_local SensorThread* threadState = nullptr;

const char* classNameOf(const zend::zend_function* function) {
    return function->scope != nullptr ? function->scope->name : nullptr;
}

// One instrumented call; lives in the frame that survives a bailout.
struct CallState {
    CallState(SensorThread& t, const InternalCallArguments& c, const zend::zend_function* f, const SensorBinding& b,
              zend::InternalHandler h)
        : thread(t),
          call(c),
          function(f),
          binding(b),
          original(h),
          values(t.wrappers),
          arguments(t.engine->argumentArea()),
          argumentCount(c.argumentCount),
          createsCallNode(b.createsCallNode ? 1 : 0),
          executeData(t.engine->executeData()) {}
    // Also runs after a bailout, because the state sits in runReplacedCall's frame, which the jump
    // into guardedPhases does not cross.
    ~CallState() { freeAttachments(); }

    // Takes ownership: the attachment is deleted together with the list.
    void addAttachment(agent::Attachment* attachment) {
        if (attachments == nullptr) attachments = new AttachmentList();
        attachments->add(attachment);
    }
    // Clearing the pointer makes a second call a no-op: after a bailout runReplacedCall frees the
    // list early, and the destructor then finds null.
    void freeAttachments() {
        if (attachments == nullptr) return;
        for (uint64_t i = 0; i < attachments->size(); ++i) delete attachments->get(i);
        delete attachments;
        attachments = nullptr;
    }

    SensorThread& thread;
    const InternalCallArguments& call;
    const zend::zend_function* function;
    const SensorBinding& binding;
    zend::InternalHandler original;
    // Holds the buffers that captured texts may point to, so it must live until the exit event has
    // been sent.
    CapturedValues values;
    void** arguments;
    // A copy whose address the functors receive; the original handler still gets the count in
    // call.
    int argumentCount;
    const char* apiName = API_INTERNAL;
    unsigned char createsCallNode;
    zend::zend_execute_data* executeData;
    AttachmentList* attachments = nullptr;
    // Stays -1 until methodEnter returns an id, so a bailout before that point sends no exception
    // event.
    int32_t methodId = -1;
};

void logCaught(SensorThread& thread, const char* where) {
    util::Log::logAt(thread.log, util::Log::SEVERE, "Caught exception in the %s of an instrumented PHP call", where);
}

// Exceptions stop here: a failing functor or capture costs the rest of this phase, but the
// original handler still runs.
void enterPhase(CallState& s) {
    const zend::zend_function& f = *s.function;
    try {
        // A call with too few arguments skips the functors and the capture but can still get its
        // event below. A negative count is taken as 0, because the cast would turn -1 into
        // 4294967295 and pass the test. Functions flagged as called via a handler are exempt from
        // the count test.
        if ((f.flags & zend::ZEND_ACC_CALL_VIA_HANDLER) != 0 ||
            static_cast<uint32_t>(s.argumentCount < 0 ? 0 : s.argumentCount) >= f.requiredArgumentCount) {
            for (EnterFunctor* functor : s.binding.enterFunctors) {
                agent::Attachment* attachment = nullptr;
                functor->enter(&attachment, s.function, s.arguments, &s.argumentCount, &s.apiName,
                               &s.createsCallNode, s.executeData, s.call.context);
                if (attachment != nullptr) s.addAttachment(attachment);
            }
            captureArguments(s.binding, s.values, s.arguments, s.argumentCount, s.thread.format);
        }
        // Tested after the functors, which receive the addresses of this flag and of the API name
        // and may change both.
        if (s.createsCallNode != 0) {
            s.methodId = s.thread.events->methodEnter(INTERNAL_FILE, classNameOf(s.function), f.functionName,
                                                      INTERNAL_LINE,
                                                      s.values.arguments().empty() ? nullptr : &s.values.arguments(),
                                                      s.binding.apiText, s.apiName);
        }
    } catch (...) {
        logCaught(s.thread, "enter phase");
    }
}

// Reached only when the original handler returned normally; a bailout jumps past it.
void exitPhase(CallState& s) {
    try {
        for (ExitFunctor* functor : s.binding.exitFunctors) {
            // Checked before each functor, as the one before received the list's address and may
            // have cleared it. Without exit functors or enter attachments the list stays null.
            if (s.attachments == nullptr) s.attachments = new AttachmentList();
            functor->exit(&s.attachments, s.function, s.arguments, &s.argumentCount, s.call.returnValue,
                          s.executeData, s.call.context);
        }
        if (s.createsCallNode != 0) {
            agent::CapturedArgument returnValue;
            const bool captured = s.binding.captureReturnValue && s.call.returnValue != nullptr;
            if (captured) {
                returnValue = formatCapturedValue(*s.call.returnValue, s.thread.format, s.values);
                maskCapturedText(returnValue, s.values);
            }
            s.thread.events->methodExit(s.methodId, s.attachments, captured ? &returnValue : nullptr);
        }
    } catch (...) {
        logCaught(s.thread, "exit phase");
    }
}

void callHandler(zend::InternalHandler handler, const InternalCallArguments& call) {
#if QV_ZEND_ZTS
    handler(call.argumentCount, call.returnValue, call.returnValuePointer, call.thisPointer, call.returnValueUsed,
            call.context);
#else
    handler(call.argumentCount, call.returnValue, call.returnValuePointer, call.thisPointer, call.returnValueUsed);
#endif
}

// The phases under a bailout target of our own; true when the engine bailed out. No object with
// a destructor lives in this frame while the engine runs.
bool guardedPhases(CallState& s, zend::zend_bailout_buffer*& target, zend::zend_bailout_buffer* previous) {
    // A jump to this buffer is valid only until guardedPhases returns, so both exits put the
    // previous target back first.
    zend::zend_bailout_buffer own;
    target = &own;
    // setjmp returns 0 on the direct pass and nonzero when the engine jumps back. What is needed
    // after the jump lives in the caller's CallState or in parameters left unchanged, since locals
    // modified after setjmp would have indeterminate values.
    if (setjmp(own) == 0) {
        enterPhase(s);
        callHandler(s.original, s.call);
        exitPhase(s);
        target = previous;
        return false;
    }
    target = previous;
    return true;
}

void reportAbortedCall(CallState& s) {
    SensorThread& thread = s.thread;
    // Tested before the text is built, as that may need memory.
    if (isMemoryExhausted(thread)) return;
    std::string text;
    const agent::CapturedArgument message = terminationMessage(
        s.function->functionName, classNameOf(s.function), nullptr, 0, thread.debugRequests, thread.log, text);
    thread.events->methodException(s.methodId, thread.engine->now(), nullptr, message);
    if (util::Log::isLoggable(thread.log, util::Log::FINER)) {
        const char* errorMessage = thread.engine->lastErrorMessage();
        const char* errorFile = thread.engine->lastErrorFile();
        thread.log->log(util::Log::FINER, "PHP module event detected: type='%d', message='%s' in file='%s' on line='%d'",
                        thread.engine->lastErrorType(), errorMessage != nullptr ? errorMessage : "",
                        errorFile != nullptr ? errorFile : "", thread.engine->lastErrorLine());
    }
}

}  // namespace

void maskCapturedText(agent::CapturedArgument& argument, CapturedValues& values) {
    if (argument.type != agent::CapturedArgument::TYPE_TEXT || argument.length <= 0) return;
    const char* bytes = reinterpret_cast<const char*>(static_cast<intptr_t>(argument.value));
    const size_t length = static_cast<size_t>(argument.length);
    if (!util::containsQuerySecrets(bytes, length)) return;
    const util::String masked = util::maskQuerySecrets(bytes, length);
    const size_t maskedLength = static_cast<size_t>(masked.length());
    // Unchanged text keeps its pointer to the original bytes and borrows no buffer.
    if (maskedLength == length && std::memcmp(masked.c_str(), bytes, length) == 0) return;
    // A string's capture points at the engine's own bytes: the masked form goes to a buffer.
    const size_t kept = std::min(maskedLength, values.maxLength());
    // The buffer needs one byte more than maxLength(): with a limit of 100, a masked text of 130
    // bytes keeps 100 and the zero goes to index 100.
    char* buffer = values.borrowBuffer();
    std::memcpy(buffer, masked.c_str(), kept);
    buffer[kept] = '\0';
    argument.value = static_cast<int64_t>(reinterpret_cast<intptr_t>(buffer));
    argument.length = static_cast<int32_t>(kept);
}

// Skipped positions leave no gap: with indices 0 and 2 and an absent argument 0, values receives a
// single entry, the one for position 2.
void captureArguments(const SensorBinding& binding, CapturedValues& values, void** arguments, int argumentCount,
                      const ValueFormat& format) {
    if ((!binding.captureAllArguments && binding.argumentIndices.empty()) || argumentCount <= 0) return;
    const int last = argumentCount < MAX_CAPTURED_ARGUMENTS ? argumentCount : MAX_CAPTURED_ARGUMENTS;
    for (int i = 0; i < last; ++i) {
        if (!binding.captureAllArguments && binding.argumentIndices.count(i) == 0) continue;
        const zend::zval* value = argumentAt(arguments, argumentCount, i);
        if (value == nullptr) continue;
        // Compared before formatting, so the argument's real content does not enter values. The
        // binding must also select this position, or the test above has already skipped it.
        if (i == binding.maskedArgument) {
            values.addArgument(textArgument(MASK, std::strlen(MASK)));
            continue;
        }
        agent::CapturedArgument captured = formatCapturedValue(*value, format, values);
        if (captured.type == agent::CapturedArgument::TYPE_NONE) continue;
        maskCapturedText(captured, values);
        values.addArgument(captured);
    }
}

// The finding is kept in the thread's memoryFatal flag, so later calls still answer true once
// another error has replaced the engine's last one.
bool isMemoryExhausted(SensorThread& thread) {
    bool seen = thread.memoryFatal != nullptr && *thread.memoryFatal;
    if (!seen && thread.engine != nullptr) {
        const char* message = thread.engine->lastErrorMessage();
        // Type 1 is E_ERROR, and 14 is the length of "Allowed memory"; the rest of the message
        // varies with the sizes involved.
        seen = thread.engine->lastErrorType() == 1 && message != nullptr &&
               std::strncmp(message, "Allowed memory", 14) == 0;
        if (seen && thread.memoryFatal != nullptr) *thread.memoryFatal = true;
    }
    if (!seen) return false;
    util::Log::logAt(thread.log, util::Log::SEVERE, "PHP memory fatal error; consider extending PHP memory limit");
    return true;
}

agent::CapturedArgument terminationMessage(const char* functionName, const char* className, const char* fileName,
                                           int line, bool debugRequests, util::Log* log, std::string& text) {
    if (debugRequests) {
        std::string detail;
        if (fileName != nullptr) detail = std::string(" in file ") + fileName + ":" + std::to_string(line);
        // Class PDO and function query are logged as "PDO::query"; without a class the separator
        // is dropped too.
        const char* ofClass = className != nullptr ? className : "";
        util::Log::logAt(log, util::Log::DEBUG, "Terminate execution of PHP script in function: %s%s%s%s\n", ofClass,
                         *ofClass != '\0' ? "::" : "", functionName != nullptr ? functionName : "", detail.c_str());
    }
    // The returned argument refers to these bytes, so the caller must keep text alive and
    // unchanged while using it.
    text = TERMINATION;
    return textArgument(text.data(), text.size());
}

// Neither jumps nor raises the fatal error itself, because the CallState below has to be destroyed
// first; the outcome tells finishReplacedCall what remains.
ReplacedCallOutcome runReplacedCall(SensorThread& thread, const InternalCallArguments& call) {
    ReplacedCallOutcome outcome;
    CallEngine* engine = thread.engine;
    const zend::zend_function* function = engine != nullptr ? engine->currentFunction() : nullptr;
    if (function == nullptr) return outcome;
    const HandlerKey key{function->functionName, classNameOf(function)};
    const ReplacedHandler* entry = thread.replaced.find(key);
    // The thread's own entry wins; the handler table is asked when there is no entry or the entry
    // names no handler.
    zend::InternalHandler original = entry != nullptr ? entry->originalHandler : nullptr;
    if (original == nullptr) {
        const OriginalHandlerTable& originals = thread.originals != nullptr ? *thread.originals : originalHandlers();
        original = originals.find(key);
    }
    if (original == nullptr) {
        util::Log::logAt(thread.log, util::Log::SEVERE, "Original Handler not found for %s %s!",
                         function->functionName != nullptr ? function->functionName : "",
                         key.ofClass != nullptr ? classNameOf(function) : "");
        outcome.noOriginal = true;
        return outcome;
    }
    const bool instrumented = entry != nullptr && entry->binding != nullptr && thread.active != nullptr &&
                              *thread.active && thread.events != nullptr && thread.events->hasConfiguration();
    if (!instrumented) {
        outcome.plainHandler = original;
        return outcome;
    }
    zend::zend_bailout_buffer*& target = engine->bailout();
    // In nested replaced calls this can be the outer call's buffer, so a bailout unwinds one
    // instrumented call at a time.
    zend::zend_bailout_buffer* const previous = target;
    CallState state(thread, call, function, *entry->binding, original);
    if (guardedPhases(state, target, previous)) {
        state.freeAttachments();
        if (state.methodId >= 0) reportAbortedCall(state);
        outcome.bailedOut = true;
        outcome.bailout = previous;
    }
    return outcome;
}

// A default outcome needs nothing more, as after an instrumented call that completed. A plain
// handler runs without a buffer of ours, so its bailout goes straight to the engine's target.
void finishReplacedCall(const ReplacedCallOutcome& outcome, CallEngine* engine, const InternalCallArguments& call) {
    if (outcome.noOriginal) {
        if (engine != nullptr) engine->fatalError("Original Handler not found!");
    } else if (outcome.plainHandler != nullptr) {
        callHandler(outcome.plainHandler, call);
    } else if (outcome.bailedOut && outcome.bailout != nullptr) {
        std::longjmp(*outcome.bailout, 1);
    }
}

SensorThread* currentSensorThread() { return threadState; }
void setCurrentSensorThread(SensorThread* thread) { threadState = thread; }

void replacementHandler(int argumentCount, zend::zval* returnValue, zend::zval** returnValuePointer,
                        zend::zval* thisPointer, int returnValueUsed QV_ZEND_TS_PARAM) {
#if QV_ZEND_ZTS
    const InternalCallArguments call{argumentCount, returnValue, returnValuePointer, thisPointer, returnValueUsed,
                                     tsrm_ls};
#else
    const InternalCallArguments call{argumentCount, returnValue, returnValuePointer, thisPointer, returnValueUsed,
                                     nullptr};
#endif
    SensorThread* thread = currentSensorThread();
    if (thread == nullptr) return;
    util::Log* log = thread->log;
    const ReplacedCallOutcome outcome = util::guardEntry<ReplacedCallOutcome>(
        {"replaced internal function", __FILE__, __LINE__}, [log] { return log; }, ReplacedCallOutcome(),
        [&] { return runReplacedCall(*thread, call); });
    // May leave this frame by longjmp, which runs no destructors; call and outcome are plain
    // values that need none.
    finishReplacedCall(outcome, thread->engine, call);
}

}  // namespace technology::php
