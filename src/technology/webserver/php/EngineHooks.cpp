/*
 * Puts the agent around the PHP engine's execute, compile, exception and error callbacks and turns
 * what passes through them into sender events. An entry point looks up the thread's globals, does
 * the agent's work under guardEntry and hands on to the previous callback. An engine bailout is a
 * longjmp, so bridge catches it as a C++ exception, the frames above unwind normally, and the
 * entry point jumps on to the older buffer. Op array records kept in OpArrayCache tie a call to
 * its whitelist binding. The exception hook leaves a pending message that the traced call being
 * left picks up.
 */
#include "technology/webserver/php/EngineHooks.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "agent/Attachment.h"
#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/config/WebserverConfiguration.h"
#include "technology/webserver/php/Autosensor.h"
#include "technology/webserver/php/Engine.h"
#include "technology/webserver/php/ExecutorCalls.h"
#include "technology/webserver/php/InternalCall.h"
#include "technology/webserver/php/PhpAgentGlobals.h"
#include "technology/webserver/php/PhpBuild.h"
#include "technology/webserver/php/PhpEventSender.h"
#include "technology/webserver/php/PhpExtension.h"
#include "technology/webserver/php/PhpSettings.h"
#include "technology/webserver/php/ValueFormatter.h"
#include "technology/webserver/php/Whitelist.h"
#include "util/EntryGuard.h"
#include "util/Log.h"

namespace technology::php {

namespace {

constexpr const char* API_PHP = "PHP";
constexpr const char* UNKNOWN_FILE = "unknown file";
// Passed as the line of a top-level script's enter event, where there is no function start line to
// read.
constexpr int32_t NO_LINE = -2;
constexpr int MAX_USER_ARGUMENTS = 31;

// Engine structures are read by offset, not through compiled-in members, so these tables must
// belong to the version of the running build.
const zend::EngineLayout& layout() { return zend::engineLayout(thisBuild().version); }
const zend::ExecutorLayout& executor() { return zend::executorLayout(thisBuild().version); }

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The base name after the last separator.
const char* baseName(const char* path) {
    const char* name = path;
    for (const char* c = path; *c != '\0'; ++c) {
        // Both separators count on any platform, so "C:\www/index.php" gives "index.php". A path
        // ending in a separator gives an empty name.
        if (isSeparator(*c)) name = c + 1;
    }
    return name;
}

// Runs call with the engine's bailout target pointed at a buffer of this frame; a bailout comes
// out as a qv_zend_exception with the target that was current before. No object with a
// destructor lives in this frame while the engine runs.
template <typename Call>
void bridge(zend::zend_bailout_buffer*& target, const Call& call) {
    // Const and never changed after setjmp, so its value is still defined when longjmp comes back
    // here; a local modified in between would not be.
    zend::zend_bailout_buffer* const saved = target;
    zend::zend_bailout_buffer own;
    // The engine reads its jump target through this pointer. It must be put back on both ways out,
    // because own dies with this frame and a later bailout would jump into a dead buffer.
    target = &own;
    if (setjmp(own) == 0) {
        call();
        target = saved;
        return;
    }
    target = saved;
    // Carries the older buffer upward instead of jumping at once: callers can report the bailout
    // and run their destructors, and the outermost hook does the longjmp.
    throw qv_zend_exception{saved};
}

// The guard's site of an engine hook at line of this file, and the log it reports to.
util::EntrySite hookSite(const char* name, int line) {
    return {name, "src\\technology\\webserver\\php\\EngineHooks", line};
}
util::Log* hookLog() { return process().log; }

util::Log* logOf(const PhpEventSender& sender) {
    return sender.getCore() != nullptr ? sender.getCore()->getLog() : nullptr;
}

// The op array's record, built and kept on the first call.
CallSiteInfo* callSite(PhpAgentGlobals& globals, zend::zend_op_array* opArray, const zend::zend_execute_data* calling,
                       std::unique_ptr<CallSiteInfo>& uncached) {
    // Needs a request with its op array cache in place; runExecuteHook checks that before any call
    // gets here. With opcode manipulation suppressed the cache is bypassed, the record is rebuilt
    // for each call, and the caller's uncached pointer owns it, so the result lives only as long
    // as that pointer.
    OpArrayCache& cache = *globals.request.opArrayCache;
    const bool cached = !globals.suppressOpcodeManipulation;
    if (cached) {
        if (CallSiteInfo* found = cache.lookup(opArray)) return found;
    }
    auto record = std::make_unique<CallSiteInfo>();
    const auto* function = reinterpret_cast<const zend::zend_function*>(opArray);
    const char* fileName = zend::readField<const char*>(opArray, layout().opArrayFileNameOffset);
    uint32_t extended = 0;
    if (calling != nullptr) {
        const void* opline = zend::readField<const void*>(calling, layout().executeDataOplineOffset);
        // The calling frame's current opline tells how the code was entered: its extended value
        // goes to executedUnitName, which sets includeKind and picks the unit's name. Without an
        // opline it stays 0.
        if (opline != nullptr) extended = zend::readField<uint32_t>(opline, executor().opExtendedValueOffset);
    }
    int includeKind = 0;
    record->function = executedUnitName(calling != nullptr, function->functionName, fileName, extended, includeKind);
    record->includeKind = includeKind;
    record->file = fileName != nullptr ? relativeScriptPath(fileName, globals.documentRoot) : "<unknown1>";
    if (function->scope != nullptr && function->scope->name != nullptr) {
        record->className.assign(function->scope->name, function->scope->nameLength);
        record->hasClass = true;
    }
    if (!cached) {
        // Moved to the caller before the raw pointer is returned; otherwise the record would be
        // freed at the end of this function.
        uncached = std::move(record);
        return uncached.get();
    }
    return cache.store(opArray, std::move(record), fileName);
}

// Looks the call up in the whitelist once per record and keeps the answer, including a negative
// one, in state and binding. The mode at the first call therefore decides for the record's whole
// life. Modes other than the three tested here have no whitelist and resolve to NOT_TRACED, with a
// null result.
const SensorBinding* resolve(PhpAgentGlobals& globals, CallSiteInfo& info) {
    if (info.state == CallSiteInfo::Binding::UNRESOLVED) {
        const Whitelist* whitelist = nullptr;
        if (globals.mode == PhpAgentGlobals::MODE_NORMAL || globals.mode == PhpAgentGlobals::MODE_TEST_RUNNING) {
            whitelist = globals.request.whitelist.get();
        } else if (globals.mode == PhpAgentGlobals::MODE_UNIT_TEST) {
            whitelist = globals.request.unitTestWhitelist.get();
        }
        const SensorBinding* binding = nullptr;
        if (whitelist != nullptr) {
            binding = info.hasClass ? whitelist->findUserMethod(info.file, info.className, info.function)
                                    : whitelist->findUserFunction(info.file, info.function);
        }
        info.binding = binding;
        info.state = binding != nullptr ? CallSiteInfo::Binding::TRACED : CallSiteInfo::Binding::NOT_TRACED;
    }
    return info.binding;
}

// One traced call's objects; its destructor gives everything back.
struct TracedCall {
    // The thread's wrappers back the captured values, so the SensorThread must outlive this
    // object.
    explicit TracedCall(SensorThread& thread) : values(thread.wrappers) {}
    ~TracedCall() {
        if (attachments == nullptr) return;
        for (uint64_t i = 0; i < attachments->size(); ++i) delete attachments->get(i);
        delete attachments;
    }
    void add(agent::Attachment* attachment) {
        if (attachments == nullptr) attachments = new AttachmentList();
        attachments->add(attachment);
    }
    CapturedValues values;
    // Owns both the list and the attachments in it. It stays null until something is attached, and
    // functors that take its address may fill it themselves.
    AttachmentList* attachments = nullptr;
    // Stays -1 when no enter event was sent, as happens when an enter functor switches the call
    // node off.
    int32_t methodId = -1;
    const char* apiName = API_PHP;
    // Starts at 1; an enter functor can clear it through the pointer it gets, which drops the
    // enter and exit events while the exit functors still run.
    unsigned char createsCallNode = 1;
};

// Copies the pointers only. The attachments still belong to the TracedCall, which must stay alive
// until the event is sent.
PhpAttachments listOf(const AttachmentList* list) {
    PhpAttachments out;
    if (list == nullptr) return out;
    for (uint64_t i = 0; i < list->size(); ++i) out.push_back(list->get(i));
    return out;
}

int32_t includeEnter(PhpEventSender& sender, const CallSiteInfo& info, TracedCall& call) {
    agent::CapturedArgument file;
    file.type = agent::CapturedArgument::TYPE_TEXT;
    // The argument holds the address of the record's text, not a copy, so info must stay alive
    // while the argument is in use.
    file.value = static_cast<int64_t>(reinterpret_cast<intptr_t>(info.file.c_str()));
    file.length = static_cast<int32_t>(info.file.size());
    file.tag = CAPTURED_TEXT_ENCODING;
    call.values.addArgument(file);
    // Indexed directly by includeKind, so 1 picks PSEUDO_INCLUDE and 4 picks PSEUDO_REQUIRE_ONCE.
    // Entry 0 only fills the place of a plain function call, which the caller never sends here.
    static constexpr int32_t PSEUDO[] = {0, PhpEventSender::PSEUDO_INCLUDE, PhpEventSender::PSEUDO_INCLUDE_ONCE,
                                         PhpEventSender::PSEUDO_REQUIRE, PhpEventSender::PSEUDO_REQUIRE_ONCE};
    return sender.methodEnterById(PSEUDO[info.includeKind], nullptr, &call.values.arguments());
}

void logBailout(util::Log* log, int line) { util::Log::logAt(log, util::Log::FINEST, "qv_zend_exception (%d)", line); }

// The stack a call's frame goes on: a nested path's while one runs, else the request's.
SampledStack* currentSampledStack(const PhpAgentGlobals& globals) {
    SampledStack* nested = globals.request.sender ? globals.request.sender->getNestedStack() : nullptr;
    return nested != nullptr ? nested : globals.autosensor;
}

// A call's frame on the current sampled stack, popped when the call is over (returned, left by
// an exception or by a bailout). A stack that ended meanwhile (its nested path closed) is gone and
// left alone.
class SampledFrame {
public:
    // Leaves stack_ null, which turns the destructor into a no-op, when no stack is being sampled,
    // in unit test mode, or when no factory exists yet. Otherwise the push happens here, before
    // the engine runs the call.
    SampledFrame(const PhpAgentGlobals& globals, const char* function, const char* file, const char* className,
                 bool traced, uint32_t* keyCell, bool* keyKnown)
        : globals_(globals), stack_(currentSampledStack(globals)) {
        if (stack_ == nullptr || globals.mode == PhpAgentGlobals::MODE_UNIT_TEST) {
            stack_ = nullptr;
            return;
        }
        factory_ = autosensor::existingFactory();
        if (factory_ == nullptr) {
            stack_ = nullptr;
            return;
        }
        factory_->push(stack_, function, file, className, traced, keyCell, keyKnown);
    }
    ~SampledFrame() {
        // The current stack is asked for again, since a nested path may have begun or ended during
        // the call. Popping only on a match keeps the pushes and pops of one stack paired.
        if (stack_ != nullptr && stack_ == currentSampledStack(globals_)) factory_->pop(stack_);
    }
    SampledFrame(const SampledFrame&) = delete;
    SampledFrame& operator=(const SampledFrame&) = delete;

private:
    const PhpAgentGlobals& globals_;
    SampledStack* stack_;
    // Non-null whenever stack_ is non-null after construction, which the destructor relies on.
    autosensor::Factory* factory_ = nullptr;
};

// Indexed by includeKind like PSEUDO; the caller uses an entry only for kinds 1 to 4.
constexpr const char* INCLUDE_FRAME_NAMES[] = {"", "include", "include_once", "require", "require_once"};
constexpr const char* FRAME_WITHOUT_FILE = "-";

// The traced or untraced call of a user function or an included file; the bailout target to
// resume, null when the call returned.
zend::zend_bailout_buffer* executeCall(PhpAgentGlobals& globals, void* eg, void* argument, zend::zend_op_array* opArray,
                                       zend::zend_execute_data* calling, PreviousExecute previous QV_ZEND_TS_PARAM) {
    PhpEventSender& sender = *globals.request.sender;
    SensorThread& thread = *globals.request.sensorThread;
    zend::zend_bailout_buffer*& target = *zend::executorBailout(eg, layout());
    const auto runPrevious = [&] { previous(argument QV_ZEND_TS_ARG); };
    // Declared ahead of info and the sampled frame because both may point into the record it owns;
    // locals are destroyed in reverse order, so the record goes last.
    std::unique_ptr<CallSiteInfo> uncached;
    CallSiteInfo& info = *callSite(globals, opArray, calling, uncached);
    if (sender.isUninitialized()) {
        util::Log::logAt(logOf(sender), util::Log::INFO, "qvphpagent_execute called uninitialized for file=%s, class=%s func=%s",
                         info.file.c_str(), info.className.c_str(), info.function.c_str());
        return nullptr;  // the caller runs the previous hook
    }
    const SensorBinding* binding = resolve(globals, info);
    // Functions need a binding, includes need only captureIncludes. So a traced call with
    // includeKind 0 always has a non-null binding, and the code below dereferences it on that
    // ground; for includes it may be null and is tested first.
    const bool traced = (binding != nullptr && info.includeKind == 0) || (globals.captureIncludes && info.includeKind != 0);
    const bool included = info.includeKind > 0 && info.includeKind <= 4;
    const SampledFrame frame(globals, included ? INCLUDE_FRAME_NAMES[info.includeKind] : info.function.c_str(),
                             included ? FRAME_WITHOUT_FILE : info.file.c_str(), included ? "" : info.className.c_str(),
                             traced, &info.methodHash, &info.hashComputed);
    if (!traced) {
        try {
            bridge(target, runPrevious);
        } catch (const qv_zend_exception& bailout) {
            logBailout(logOf(sender), __LINE__);
            // After memory ran out nothing more is formatted. In other cases the engine's last
            // error is logged at FINER, since no event is sent for an untraced call.
            if (!isMemoryExhausted(thread) && util::Log::isLoggable(logOf(sender), util::Log::FINER) &&
                thread.engine != nullptr) {
                logOf(sender)->log(util::Log::FINER,
                                   "PHP module event detected: type='%d', message='%s' in file='%s' on line='%d'",
                                   thread.engine->lastErrorType(), thread.engine->lastErrorMessage(),
                                   thread.engine->lastErrorFile(), thread.engine->lastErrorLine());
            }
            return bailout.saved;
        }
        return nullptr;
    }
    TracedCall call(thread);
    const zend::zend_function* entered = reinterpret_cast<const zend::zend_function*>(opArray);
    // The arguments hang on the calling frame, not on the op array, and their number is the
    // extended value of that frame's current opline. With no argument block the number is forced
    // to 0, so neither functors nor captureArguments read through null.
    void** arguments = zend::readField<void**>(calling, executor().executeDataArgumentsOffset);
    int count = 0;
    if (const void* opline = zend::readField<const void*>(calling, layout().executeDataOplineOffset)) {
        count = static_cast<int>(zend::readField<uint32_t>(opline, executor().opExtendedValueOffset));
    }
    if (arguments == nullptr) count = 0;
#if QV_ZEND_ZTS
    const ThreadContext context = tsrm_ls;
#else
    const ThreadContext context = nullptr;
#endif
    if (info.includeKind != 0) {
        call.methodId = includeEnter(sender, info, call);
    } else {
        // These run before the enter event because they may change the argument count, the API
        // name and whether there is a call node at all; each may hand back one attachment, which
        // call then owns.
        for (EnterFunctor* functor : binding->enterFunctors) {
            agent::Attachment* attachment = nullptr;
            functor->enter(&attachment, entered, arguments, &count, &call.apiName, &call.createsCallNode, calling,
                           context);
            if (attachment != nullptr) call.add(attachment);
        }
        if (call.createsCallNode != 0) {
            // Capped so that a call with 40 arguments has its first 31 captured. The functors
            // still see the full count.
            captureArguments(*binding, call.values, arguments, count < MAX_USER_ARGUMENTS ? count : MAX_USER_ARGUMENTS,
                             thread.format);
            const int32_t line = static_cast<int32_t>(zend::readField<uint32_t>(opArray, executor().opArrayLineStartOffset));
            call.methodId = sender.methodEnter(info.file.c_str(), info.hasClass ? info.className.c_str() : nullptr,
                                               info.function.c_str(), line,
                                               call.values.arguments().empty() ? nullptr : &call.values.arguments(),
                                               binding->apiText, call.apiName);
        }
    }
    try {
        bridge(target, runPrevious);
    } catch (const qv_zend_exception& bailout) {
        logBailout(logOf(sender), __LINE__);
        // Building the message and running the functors both allocate, so they are skipped once
        // memory is exhausted; the bailout itself is still passed on.
        if (!isMemoryExhausted(thread)) {
            std::string text;
            terminationMessage(info.function.c_str(), info.hasClass ? info.className.c_str() : nullptr,
                               info.file.c_str(), 0, thread.debugRequests, logOf(sender), text);
            if (binding != nullptr && info.includeKind == 0) {
                for (ExceptionFunctor* functor : binding->exceptionFunctors) {
                    functor->exception(&call.attachments, entered, arguments, &count, calling, context);
                }
            }
            const PhpAttachments list = listOf(call.attachments);
            sender.methodException(call.methodId, list.empty() ? nullptr : &list, text.c_str());
        }
        return bailout.saved;
    }
    const zend::zval* exception = zend::readField<const zend::zval*>(eg, executor().exceptionOffset);
    // Two conditions are needed: the exception hook recorded a message, and the engine still has
    // an exception in flight. An exception caught inside the call leaves the second one null, and
    // the call is then reported as a normal exit.
    if (globals.exceptionPending && exception != nullptr) {
        if (binding != nullptr && info.includeKind == 0) {
            for (ExceptionFunctor* functor : binding->exceptionFunctors) {
                functor->exception(&call.attachments, entered, arguments, &count, calling, context);
            }
        }
        const PhpAttachments list = listOf(call.attachments);
        sender.methodException(call.methodId, list.empty() ? nullptr : &list, globals.pendingException.c_str());
        // Clearing the flag makes the innermost traced call the one that reports the exception.
        // Traced callers it then passes through find the flag off and take the exit path.
        globals.exceptionPending = false;
        return nullptr;
    }
    // Two levels of indirection: the executor holds a pointer to the caller's zval pointer. Either
    // may be null, for instance when the caller does not want the result, and the exit functors
    // then get a null value.
    zend::zval** returned = zend::readField<zend::zval**>(eg, executor().returnValuePointerOffset);
    zend::zval* value = returned != nullptr ? *returned : nullptr;
    if (info.includeKind == 0) {
        for (ExitFunctor* functor : binding->exitFunctors) {
            // Exit functors get a list that already exists, unlike exception functors, which may
            // find a null one.
            if (call.attachments == nullptr) call.attachments = new AttachmentList();
            functor->exit(&call.attachments, entered, arguments, &count, value, calling, context);
        }
    }
    // An include skips the enter functors, so its events do not depend on the call node flag.
    if (call.createsCallNode != 0 || info.includeKind != 0) {
        agent::CapturedArgument result;
        const bool captured =
            binding != nullptr && info.includeKind == 0 && binding->captureReturnValue && value != nullptr &&
            value->type != zend::IS_NULL;
        if (captured) {
            result = formatCapturedValue(*value, thread.format, call.values);
            // Masking comes after formatting and before methodExit, so the sender is handed the
            // masked text.
            maskCapturedText(result, call.values);
        }
        const PhpAttachments list = listOf(call.attachments);
        sender.methodExit(call.methodId, list.empty() ? nullptr : &list, captured ? &result : nullptr);
    }
    return nullptr;
}

// The main script and code without a caller.
zend::zend_bailout_buffer* executeTopLevel(PhpAgentGlobals& globals, void* eg, void* argument,
                                           zend::zend_op_array* opArray, PreviousExecute previous QV_ZEND_TS_PARAM) {
    PhpEventSender& sender = *globals.request.sender;
    SensorThread& thread = *globals.request.sensorThread;
    zend::zend_bailout_buffer*& target = *zend::executorBailout(eg, layout());
    const auto runPrevious = [&] { previous(argument QV_ZEND_TS_ARG); };
    const char* fileName = opArray != nullptr ? zend::readField<const char*>(opArray, layout().opArrayFileNameOffset)
                                              : nullptr;
    const char* name = fileName != nullptr ? baseName(fileName) : UNKNOWN_FILE;
    if (sender.isUninitialized()) {
        util::Log::logAt(logOf(sender), util::Log::INFO, "qvphpagent_execute called uninitialized for file=%s", name);
        return nullptr;
    }
    const Whitelist* whitelist = globals.request.whitelist.get();
    const SensorBinding* binding = whitelist != nullptr ? whitelist->findUserFunction("", name) : nullptr;
    // Without a record to keep them in, the frame's key cells are locals and start as unknown on
    // each run.
    uint32_t key = 0;
    bool keyKnown = false;
    const SampledFrame frame(globals, name, FRAME_WITHOUT_FILE, nullptr, binding != nullptr, &key, &keyKnown);
    int32_t methodId = -1;
    if (binding != nullptr) methodId = sender.methodEnter(nullptr, nullptr, name, NO_LINE, nullptr, binding->apiText, API_PHP);
    try {
        bridge(target, runPrevious);
    } catch (const qv_zend_exception& bailout) {
        logBailout(logOf(sender), __LINE__);
        if (binding != nullptr && !isMemoryExhausted(thread) && thread.engine != nullptr) {
            CallEngine& engine = *thread.engine;
            const char* message = engine.lastErrorMessage();
            const char* file = engine.lastErrorFile();
            std::string text = "Exception type: '" + std::to_string(engine.lastErrorType()) + "'";
            text += *message != '\0' ? std::string(" message '") + message + "'" : std::string(" message unavailable ");
            if (*file != '\0') text += std::string(" in '") + file + "' on line '" + std::to_string(engine.lastErrorLine()) + "'";
            sender.methodException(methodId, nullptr, text.c_str());
        }
        return bailout.saved;
    }
    if (binding != nullptr) sender.methodExit(methodId, nullptr, nullptr);
    return nullptr;
}

// The execute hook's work; the target of a bailout to resume, null when the call returned.
// previousRan tells whether the previous hook was called.
zend::zend_bailout_buffer* executeMonitored(PhpAgentGlobals& globals, void* eg, void* argument,
                                            PreviousExecute previous, bool& previousRan QV_ZEND_TS_PARAM) {
    const zend::EngineLayout& l = layout();
    zend::zend_op_array* opArray = nullptr;
    zend::zend_execute_data* calling = nullptr;
    // Depending on the engine version, the hook's argument is either the new execute data, whose
    // previous link is the caller, or the op array itself, with the caller taken from the executor
    // globals. After this block both forms look the same.
    if (l.executeTakesExecuteData) {
        auto* data = static_cast<zend::zend_execute_data*>(argument);
        opArray = zend::readField<zend::zend_op_array*>(data, l.executeDataOpArrayOffset);
        calling = zend::readField<zend::zend_execute_data*>(data, l.executeDataPreviousOffset);
    } else {
        opArray = static_cast<zend::zend_op_array*>(argument);
        calling = zend::readField<zend::zend_execute_data*>(eg, l.executorExecuteDataOffset);
    }
    previousRan = true;
    if (opArray == nullptr) {
        previousRan = false;
        return nullptr;
    }
    zend::zend_bailout_buffer* resume = nullptr;
    if (calling == nullptr) {
        resume = executeTopLevel(globals, eg, argument, opArray, previous QV_ZEND_TS_ARG);
    } else {
        const auto* entered = zend::readField<const zend::zend_function*>(calling, executor().executeDataFunctionOffset);
        // When the calling frame names an internal function as the one being entered, no sampled
        // frame or event is made; previousRan goes back to false and runExecuteHook runs the code
        // directly.
        if (entered != nullptr && entered->type == zend::ZEND_INTERNAL_FUNCTION) {
            previousRan = false;
            return nullptr;
        }
        resume = executeCall(globals, eg, argument, opArray, calling, previous QV_ZEND_TS_ARG);
    }
    // An uninitialized sender makes both execute paths return null without running the previous
    // hook, which looks the same as a normal return. This check tells the two apart so that
    // runExecuteHook still executes the script.
    if (resume == nullptr && globals.request.sender->isUninitialized()) previousRan = false;
    return resume;
}

}  // namespace

// Multiplies by 131 and adds the next byte, wrapping at 32 bits: "ab" gives 97, then 98 + 97 * 131
// = 12805. Bytes are read as unsigned so the result does not depend on the signedness of char.
// Different names can share a hash, and the cache has to live with that.
uint32_t fileNameHash(const char* name) {
    uint32_t h = 0;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != '\0'; ++c) h = *c + h * 131u;
    return h;
}

// Strips the document root, treating both separators as equal but comparing letters exactly. With
// root "/var/www", "/var/www/a/b.php" becomes "a/b.php". A path that does not start with the root,
// or an empty root, returns the path unchanged; a path equal to the root returns an empty string.
std::string relativeScriptPath(const std::string& path, const std::string& documentRoot) {
    if (documentRoot.empty() || documentRoot.size() > path.size()) return path;
    for (size_t i = 0; i < documentRoot.size(); ++i) {
        const bool same = path[i] == documentRoot[i] || (isSeparator(path[i]) && isSeparator(documentRoot[i]));
        if (!same) return path;
    }
    if (path.size() == documentRoot.size()) return std::string();
    size_t rest = documentRoot.size();
    if (isSeparator(path[rest])) ++rest;
    return path.substr(rest);
}

// True when the mask covers every bit of the type. With mask 3, type 2 leaves 2 & ~3 = 0 and is
// reported, while type 8 leaves 8 and is not. Type 0 passes any mask.
bool errorTypeReported(int errorType, int32_t mask) {
    return (static_cast<uint32_t>(errorType) & ~static_cast<uint32_t>(mask)) == 0;
}

// The first element combines the place of the throw with the class and function of the first trace
// entry; the trace entries follow with their own file and line. The elements are built from c_str
// pointers into file and trace, so callers keep both alive while using the result.
std::vector<PhpStackElement> exceptionStackElements(const std::string& file, int32_t line,
                                                    const std::vector<TraceEntry>* trace, int32_t maxDepth) {
    std::vector<PhpStackElement> elements;
    if (maxDepth <= 0) return elements;
    const size_t entries = trace != nullptr ? trace->size() : 0;
    size_t count = 1;
    // One place is for the throw itself. Two entries with a depth of 5 give 3 elements; ten
    // entries with a depth of 5 give 5.
    if (entries > 0) count = entries >= static_cast<size_t>(maxDepth) ? static_cast<size_t>(maxDepth) : entries + 1;
    static const std::string EMPTY;
    // Reached without trace entries, and also with a depth of 1; the single element then has no
    // class or function name.
    if (count == 1) {
        elements.push_back({EMPTY.c_str(), file.c_str(), EMPTY.c_str(), line});
        return elements;
    }
    const TraceEntry& first = trace->front();
    elements.push_back({first.className.c_str(), file.c_str(), first.function.c_str(), line});
    for (const TraceEntry& entry : *trace) {
        if (elements.size() >= count) break;
        if (!entry.hasFile) {
            // An entry without a file uses up a place instead of making room for a later one. With
            // a depth of 3 and five entries, the first of them without a file, count drops from 3
            // to 2 and the result is the throw plus one entry.
            --count;
            continue;
        }
        elements.push_back({entry.className.c_str(), entry.file.c_str(), entry.function.c_str(), entry.line});
    }
    return elements;
}

// Address of the agent's own slot among the pointers the engine reserves in an op array for
// extensions; slot_ counts pointers, not bytes.
void** OpArrayCache::reserved(zend::zend_op_array* opArray) const {
    return reinterpret_cast<void**>(reinterpret_cast<char*>(opArray) + layout_.opArrayReservedOffset) + slot_;
}

const void* OpArrayCache::opcodes(const zend::zend_op_array* opArray) const {
    return zend::readField<const void*>(opArray, executor_.opArrayOpcodesOffset);
}

CallSiteInfo* OpArrayCache::lookup(zend::zend_op_array* opArray) {
    void** slot = reserved(opArray);
    // Op arrays an opcode cache keeps outlive the records a trim or a clear frees: in map mode
    // only the map tells which records are alive.
    if (!mapMode_) {
        auto* record = static_cast<CallSiteInfo*>(*slot);
        if (record == nullptr) return nullptr;
        // The slot may still hold the address of a freed record, so it is compared and never
        // dereferenced until owners_ knows it. Checking the owner as well covers an address reused
        // for another op array's record.
        const auto owner = owners_.find(record);
        return owner != owners_.end() && owner->second == opArray ? record : nullptr;
    }
    // The key is the opcodes pointer, so op arrays that share their opcodes share one record, even
    // when their own slots differ.
    const auto found = map_.find(opcodes(opArray));
    if (found == map_.end()) return nullptr;
    *slot = found->second.get();
    return found->second.get();
}

CallSiteInfo* OpArrayCache::store(zend::zend_op_array* opArray, std::unique_ptr<CallSiteInfo> record,
                                  const char* fileName) {
    // Taken before the move, which empties record. The cache owns the record from here on, and the
    // returned pointer is valid until clearAll or endRequest drops it.
    CallSiteInfo* kept = record.get();
    if (mapMode_) {
        const void* key = opcodes(opArray);
        map_[key] = std::move(record);
        // Second index from the file's hash to the map keys, one entry per record, which lets
        // endRequest find all records of a file.
        byFile_.emplace(fileNameHash(fileName != nullptr ? fileName : ""), key);
    } else {
        list_.push_back(std::move(record));
        owners_[kept] = opArray;
    }
    *reserved(opArray) = kept;
    return kept;
}

void OpArrayCache::compiled(const char* fileName) {
    if (mapMode_) compiledFiles_.insert(fileNameHash(fileName != nullptr ? fileName : ""));
}

// Frees the records in both modes. Slots in op arrays are not reset and may hold dead addresses
// afterwards; lookup is written to cope with that.
void OpArrayCache::clearAll() {
    map_.clear();
    byFile_.clear();
    compiledFiles_.clear();
    list_.clear();
    owners_.clear();
}

// Without map mode no record survives the request. In map mode only the records of files compiled
// during this request go, and those of other files stay for the next one. Files whose names share
// a hash are dropped together, which costs no more than building the records again in callSite.
void OpArrayCache::endRequest() {
    if (!mapMode_) {
        list_.clear();
        owners_.clear();
        return;
    }
    for (uint32_t hash : compiledFiles_) {
        const auto range = byFile_.equal_range(hash);
        for (auto it = range.first; it != range.second; ++it) map_.erase(it->second);
        // Erased after the loop over range, since the loop still reads the map keys from these
        // entries.
        byFile_.erase(range.first, range.second);
    }
    compiledFiles_.clear();
}

// Runs the previous hook untouched when the agent is not active or a piece of the request is
// absent; the functions below dereference the sender, sensor thread and cache without testing them
// again. Otherwise executeMonitored reports through its result whether a bailout is to be resumed
// and through previousRan whether the script still has to run.
void runExecuteHook(void* argument, PreviousExecute previous QV_ZEND_TS_PARAM) {
    PhpAgentGlobals* globals = currentGlobals();
    void* eg = threadExecutorGlobals();
    if (globals == nullptr || !globals->active || eg == nullptr || !globals->request.sender ||
        !globals->request.sensorThread || !globals->request.opArrayCache) {
        previous(argument QV_ZEND_TS_ARG);
        return;
    }
    bool previousRan = false;
    zend::zend_bailout_buffer* const resume = util::guardEntry<zend::zend_bailout_buffer*>(
        hookSite("qvphpagent execute hook", __LINE__), hookLog, nullptr,
        [&] { return executeMonitored(*globals, eg, argument, previous, previousRan QV_ZEND_TS_ARG); });
    // The jump comes only after guardEntry has returned, when the frames holding strings, records
    // and captured values are gone. In C++ a longjmp that skips non-trivial destructors is
    // undefined behaviour.
    if (resume != nullptr) std::longjmp(*resume, -1);
    if (!previousRan) previous(argument QV_ZEND_TS_ARG);
}

namespace {

// The compile event of a file compiled from start.
void reportCompile(PhpAgentGlobals& globals, const char* fileName, int64_t start, int64_t cpuStart) {
    PhpEventSender& sender = *globals.request.sender;
    const std::string name = fileName != nullptr ? relativeScriptPath(fileName, globals.documentRoot) : std::string();
    const int64_t end = sender.currentTime();
    const int64_t cpuEnd = sender.currentCpuTime();
    // CPU time is sent as -1 when either reading is negative, so a failed reading never turns into
    // a made-up difference.
    sender.compile(name.c_str(), start, end, cpuStart < 0 || cpuEnd < 0 ? -1 : cpuEnd - cpuStart);
}

zend::zend_bailout_buffer* compileMonitored(PhpAgentGlobals& globals, void* eg, zend::zend_file_handle* handle, int type,
                                            zend::CompileFileHook previous, zend::zend_op_array*& result,
                                            bool& previousRan QV_ZEND_TS_PARAM) {
    PhpEventSender& sender = *globals.request.sender;
    const char* fileName = zend::readField<const char*>(handle, zend::FILE_HANDLE_NAME_OFFSET);
    if (sender.isUninitialized()) {
        util::Log::logAt(logOf(sender), util::Log::INFO, "qvphpagent_compile_file called uninitialized for %s\n",
                         fileName != nullptr ? fileName : "");
        // previousRan is still false here, so runCompileFileHook does the compilation itself.
        return nullptr;
    }
    previousRan = true;
    const bool reporting = globals.request.whitelist != nullptr && globals.request.whitelist->compileReport;
    // The clocks are read only when the whitelist asks for compile events; -1 marks them as not
    // taken.
    const int64_t start = reporting ? sender.currentTime() : -1;
    const int64_t cpuStart = reporting ? sender.currentCpuTime() : -1;
    zend::zend_bailout_buffer*& target = *zend::executorBailout(eg, layout());
    try {
        bridge(target, [&] { result = previous(handle, type QV_ZEND_TS_ARG); });
    } catch (const qv_zend_exception& bailout) {
        // A compilation cut short by a bailout is still reported with the time it took, unless
        // memory is exhausted, since the report builds strings.
        if (reporting && !isMemoryExhausted(*globals.request.sensorThread)) reportCompile(globals, fileName, start, cpuStart);
        return bailout.saved;
    }
    if (reporting) reportCompile(globals, fileName, start, cpuStart);
    // Notes the file so that endRequest drops its records: its op arrays were made in this
    // request. A compilation that bailed out does not get here.
    if (!globals.suppressOpcodeManipulation) globals.request.opArrayCache->compiled(fileName);
    return nullptr;
}

// The error event when the request reports errors of that type.
void reportError(PhpAgentGlobals& globals, int type, const char* file, unsigned int line, const char* format,
                 va_list arguments) {
    PhpEventSender& sender = *globals.request.sender;
    if (sender.isUninitialized()) {
        util::Log::logAt(logOf(sender), util::Log::FINE, "qvphpagent_error_cb called uninitialized");
        return;
    }
    if (!globals.active || !globals.reportErrors) return;
    const PhpSettings settings = PhpSettings::fromConfig(sender.getConfiguration()->phpConfig);
    if (!errorTypeReported(type, settings.errorTypeMask)) return;
    // Follows PHP's own log_errors_max_len, but zero, negative and larger values become 65536,
    // which bounds the buffer below.
    long limit = engine().iniNumber("log_errors_max_len");
    if (limit <= 0 || limit > 65536) limit = 65536;
    std::string message(static_cast<size_t>(limit) + 1, '\0');
    va_list copy;
    // Formatting uses up a va_list, and runErrorCallback still has to pass the original to the
    // previous callback, so only the copy is consumed.
    va_copy(copy, arguments);
    const int written = std::vsnprintf(&message[0], message.size(), format, copy);
    va_end(copy);
    // vsnprintf returns the full length the text would have had, not what fitted. With a limit of
    // 1024 and a result of 3000 the message is cut to 1024; a negative result means failure and
    // gives an empty message.
    message.resize(written < 0 ? 0 : std::min(static_cast<size_t>(written), static_cast<size_t>(limit)));
    const std::string text = std::string(errorTypeName(type)) + ": " + message + " in " + (file != nullptr ? file : "") +
                             " on line " + std::to_string(line);
    sender.error(type, text.c_str(), file != nullptr ? file : "", static_cast<int32_t>(line));
}

}  // namespace

namespace {

// A property's name without its visibility prefix ("\0*\0name", "\0Class\0name").
std::string unmangled(const zend::Bucket& bucket, const zend::EngineLayout& l) {
    if (bucket.keyLength == 0) return std::string();
    const char* key = zend::bucketKey(&bucket, l);
    // Key lengths include the terminating zero. For "\0*\0name" the length here is 7, the second
    // zero sits at index 2, and the name is the 4 bytes from index 3. Keys without a leading zero
    // are returned whole.
    const size_t length = bucket.keyLength - 1;
    if (length > 0 && key[0] == '\0') {
        const void* second = std::memchr(key + 1, '\0', length - 1);
        if (second != nullptr) {
            const char* name = static_cast<const char*>(second) + 1;
            return std::string(name, static_cast<size_t>(key + length - name));
        }
    }
    return std::string(key, length);
}

const zend::zval* valueOf(const zend::Bucket& bucket) {
    // The bucket's data points to a zval pointer, not to the zval, hence the extra dereference.
    return bucket.data == nullptr ? nullptr : *static_cast<zend::zval* const*>(bucket.data);
}

// The value of the element named name (unmangled) of table; null when none.
const zend::zval* element(const zend::HashTable* table, const char* name, const zend::EngineLayout& l) {
    if (table == nullptr) return nullptr;
    // Walks the list instead of hashing the name, because a private or protected property is
    // stored under its prefixed key and a direct lookup by plain name would miss it.
    for (const zend::Bucket* bucket = table->listHead; bucket != nullptr; bucket = bucket->listNext) {
        if (unmangled(*bucket, l) == name) return valueOf(*bucket);
    }
    return nullptr;
}

const zend::HashTable* propertiesOf(const zend::zval& object, const ValueFormat& format) {
    const auto* handlers = static_cast<const zend::zend_object_handlers*>(object.value.obj.handlers);
    if (handlers == nullptr || handlers->getProperties == nullptr) return nullptr;
#if QV_ZEND_ZTS
    return handlers->getProperties(const_cast<zend::zval*>(&object), format.tsrm_ls);
#else
    (void)format;
    return handlers->getProperties(const_cast<zend::zval*>(&object));
#endif
}

std::string textOf(const zend::zval* value, const ValueFormat& format) {
    std::string text;
    if (value != nullptr) appendValueText(*value, text, format.depth, format);
    return text;
}

std::string classNameOf(const zend::zval& object, const ValueFormat& format) {
    const auto* handlers = static_cast<const zend::zend_object_handlers*>(object.value.obj.handlers);
    if (handlers == nullptr || handlers->getClassName == nullptr) return std::string();
    const char* name = nullptr;
    unsigned int length = 0;
#if QV_ZEND_ZTS
    handlers->getClassName(&object, &name, &length, 0, format.tsrm_ls);
#else
    handlers->getClassName(&object, &name, &length, 0);
#endif
    std::string text = name != nullptr ? std::string(name, length) : std::string();
    // The handler hands over a string that the caller must release, so it is freed with the
    // engine's own function, and only after the copy above was made.
    if (name != nullptr && format.engineFree != nullptr) format.engineFree(const_cast<char*>(name));
    return text;
}

// Does two jobs. It records the message for the traced call the exception will leave, even when
// error reporting is off, and then sends an exception event if reporting is on. With a null thrown
// it works on the executor's current exception and only does the first job.
void reportException(PhpAgentGlobals& globals, zend::zval* thrown) {
    PhpEventSender& sender = *globals.request.sender;
    SensorThread& thread = *globals.request.sensorThread;
    const ValueFormat& format = thread.format;
    void* eg = threadExecutorGlobals();
    const zend::zval* current = thrown != nullptr ? thrown
                                                  : (eg != nullptr ? zend::readField<const zend::zval*>(eg, executor().exceptionOffset)
                                                                   : nullptr);
    auto* calls = static_cast<ExecutorCallEngine*>(thread.engine);
    const zend::HashTable* classTable = calls != nullptr ? calls->classTable() : nullptr;
    // Checked before properties are read: for anything but an exception object properties stays
    // null, and element then returns null for each name.
    const bool isException = current != nullptr && isExceptionObject(*current, classTable, format);
    const zend::HashTable* properties = isException ? propertiesOf(*current, format) : nullptr;
    if (isException) {
        globals.exceptionPending = true;
        globals.pendingException = textOf(element(properties, "message", layout()), format);
    }
    if (!globals.reportErrors || thrown == nullptr || sender.isUninitialized()) return;
    if (!isException) {
        sender.exception("User Exception", nullptr, {});
        return;
    }
    const PhpSettings settings = PhpSettings::fromConfig(sender.getConfiguration()->phpConfig);
    std::vector<PhpStackElement> elements;
    // Declared outside the block because elements is filled from c_str pointers into file and
    // trace, and both must still exist when sender.exception is called.
    std::string file;
    std::vector<TraceEntry> trace;
    if (settings.exceptionStackTrace) {
        file = textOf(element(properties, "file", layout()), format);
        const zend::zval* lineValue = element(properties, "line", layout());
        // A line that is absent or not an integer becomes 0, here and for the trace entries.
        const int32_t line = lineValue != nullptr && lineValue->type == zend::IS_LONG ? static_cast<int32_t>(lineValue->value.lval) : 0;
        const zend::zval* traceValue = element(properties, "trace", layout());
        const bool hasTrace = traceValue != nullptr && traceValue->type == zend::IS_ARRAY;
        if (hasTrace) {
            const auto* table = static_cast<const zend::HashTable*>(traceValue->value.ht);
            for (const zend::Bucket* bucket = table->listHead; bucket != nullptr; bucket = bucket->listNext) {
                const zend::zval* frame = valueOf(*bucket);
                if (frame == nullptr || frame->type != zend::IS_ARRAY) continue;
                const auto* entries = static_cast<const zend::HashTable*>(frame->value.ht);
                TraceEntry entry;
                const zend::zval* entryFile = element(entries, "file", layout());
                // Tells a frame without a file, such as a call made from internal code, from one
                // whose file is merely empty; exceptionStackElements skips the former.
                entry.hasFile = entryFile != nullptr;
                entry.file = textOf(entryFile, format);
                entry.className = textOf(element(entries, "class", layout()), format);
                entry.function = textOf(element(entries, "function", layout()), format);
                const zend::zval* entryLine = element(entries, "line", layout());
                entry.line = entryLine != nullptr && entryLine->type == zend::IS_LONG ? static_cast<int32_t>(entryLine->value.lval) : 0;
                trace.push_back(entry);
            }
        }
        elements = exceptionStackElements(file, line, hasTrace ? &trace : nullptr, settings.maxStackDepth);
    }
    const std::string className = classNameOf(*current, format);
    sender.exception(className.c_str(), globals.pendingException.c_str(), elements);
}

}  // namespace

// The agent reads the exception before the previous hook gets it. The previous hook is called
// outside the guard, whether or not the agent took part.
void runExceptionHook(zend::zval* thrown, zend::ThrowExceptionHook previous QV_ZEND_TS_PARAM) {
    PhpAgentGlobals* globals = currentGlobals();
    if (globals != nullptr && globals->active && globals->request.sender && globals->request.sensorThread) {
        util::guardEntry(hookSite("qvphpagent exception hook", __LINE__), hookLog,
                         [&] { reportException(*globals, thrown); });
    }
    if (previous != nullptr) previous(thrown QV_ZEND_TS_ARG);
}

zend::zend_op_array* runCompileFileHook(zend::zend_file_handle* handle, int type,
                                        zend::CompileFileHook previous QV_ZEND_TS_PARAM) {
    if (previous == nullptr) return nullptr;
    PhpAgentGlobals* globals = currentGlobals();
    void* eg = threadExecutorGlobals();
    // Stricter than the execute hook: compilation is watched in MODE_NORMAL only, so in the other
    // modes no file is noted in the cache as compiled.
    if (globals == nullptr || !globals->active || globals->mode != PhpAgentGlobals::MODE_NORMAL || eg == nullptr ||
        !globals->request.sender || !globals->request.opArrayCache || !globals->request.sensorThread) {
        return previous(handle, type QV_ZEND_TS_ARG);
    }
    zend::zend_op_array* result = nullptr;
    bool previousRan = false;
    zend::zend_bailout_buffer* const resume = util::guardEntry<zend::zend_bailout_buffer*>(
        hookSite("qvphpagent compile hook", __LINE__), hookLog, nullptr,
        [&] { return compileMonitored(*globals, eg, handle, type, previous, result, previousRan QV_ZEND_TS_ARG); });
    if (resume != nullptr) std::longjmp(*resume, -1);
    // If compileMonitored ran the previous hook its op array is returned, even a null one;
    // compiling again would repeat the work. Otherwise the file is compiled here.
    return previousRan ? result : previous(handle, type QV_ZEND_TS_ARG);
}

// Reports first and then passes the error on, since the previous callback may bail out and not
// return. Whether the agent is active is tested in reportError, not here.
void runErrorCallback(int type, const char* file, unsigned int line, const char* format, va_list arguments,
                      zend::ErrorCallback previous) {
    PhpAgentGlobals* globals = currentGlobals();
    if (globals != nullptr && globals->request.sender) {
        util::guardEntry(hookSite("qvphpagent error callback", __LINE__), hookLog,
                         [&] { reportError(*globals, type, file, line, format, arguments); });
    }
    // Nothing of the agent's lives here: a bailout of the previous callback passes unchanged.
    if (previous != nullptr) previous(type, file, line, format, arguments);
}

}  // namespace technology::php
