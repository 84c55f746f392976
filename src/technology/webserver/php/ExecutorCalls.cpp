/*
 * Reads the running engine's state for instrumented calls and passes their events on to the
 * sender. A read starts at the thread's block of globals and takes a field at the offset the
 * layout gives; the getters about the current call go one step further, through the execute data
 * found there. Nothing is kept between calls, so an answer holds only for the moment of asking. A
 * missing block or frame yields null, zero or an empty text. The event half converts attachments
 * and exception messages to the sender's forms before forwarding them.
 */
#include "technology/webserver/php/ExecutorCalls.h"

#include <string>

#include "technology/webserver/php/Engine.h"
#include "technology/webserver/php/PhpEventSender.h"

namespace technology::php {

namespace {

// Fetches the thread context itself, so callers need not carry one; without thread safety the
// context argument vanishes and processWide decides alone.
void* globalsOf(void* processWide, const int* resourceId) {
#if QV_ZEND_ZTS
    void*** tsrm_ls = threadContext();
#endif
    return threadGlobals(processWide, resourceId QV_ZEND_TS_ARG);
}

// Copies the entries in list order; a null list gives an empty result, which the callers below
// turn into a null pointer for the sender.
PhpAttachments attachmentsOf(const AttachmentList* list) {
    PhpAttachments out;
    if (list == nullptr) return out;
    for (uint64_t i = 0; i < list->size(); ++i) out.push_back(list->get(i));
    return out;
}

}  // namespace

void* threadGlobals(void* processWide, const int* resourceId QV_ZEND_TS_PARAM) {
#if QV_ZEND_ZTS
    (void)processWide;
    // Resource ids start at 1, so a lower value means that the block was never registered and
    // there is nothing to look up.
    if (tsrm_ls == nullptr || resourceId == nullptr || *resourceId < 1) return nullptr;
    return zend::tsResource<void>(tsrm_ls, *resourceId);
#else
    (void)resourceId;
    return processWide;
#endif
}

void* threadExecutorGlobals() {
    const Engine& e = engine();
    return globalsOf(e.executorGlobals, e.executorGlobalsId);
}

void* threadCoreGlobals() {
    const Engine& e = engine();
    return globalsOf(e.coreGlobals, e.coreGlobalsId);
}

ExecutorCallEngine::ExecutorCallEngine(const zend::EngineLayout& layout, const zend::ExecutorLayout& executor,
                                       const PhpEventSender* sender)
    : layout_(layout), executor_(executor), sender_(sender) {}

// Hands out the engine's own slot by reference, so a caller can read the current target and also
// set another. Without executor globals the field noTarget_ takes its place, so saving and
// restoring a target still works on valid memory.
zend::zend_bailout_buffer*& ExecutorCallEngine::bailout() {
    void* globals = threadExecutorGlobals();
    return globals == nullptr ? noTarget_ : *zend::executorBailout(globals, layout_);
}

zend::zend_execute_data* ExecutorCallEngine::executeData() {
    const void* globals = threadExecutorGlobals();
    return globals == nullptr ? nullptr
                              : zend::readField<zend::zend_execute_data*>(globals, layout_.executorExecuteDataOffset);
}

// Null when no call is running; the frame is read anew because it changes as calls nest and
// return.
const zend::zend_function* ExecutorCallEngine::currentFunction() {
    const zend::zend_execute_data* frame = executeData();
    return frame == nullptr ? nullptr
                            : zend::readField<const zend::zend_function*>(frame, executor_.executeDataFunctionOffset);
}

zend::zval* ExecutorCallEngine::calledObject() {
    const zend::zend_execute_data* frame = executeData();
    return frame == nullptr ? nullptr : zend::readField<zend::zval*>(frame, executor_.executeDataObjectOffset);
}

void** ExecutorCallEngine::argumentArea() {
    const zend::zend_execute_data* frame = executeData();
    return frame == nullptr ? nullptr : zend::readField<void**>(frame, executor_.executeDataArgumentsOffset);
}

zend::HashTable* ExecutorCallEngine::functionTable() {
    const void* globals = threadExecutorGlobals();
    return globals == nullptr ? nullptr : zend::readField<zend::HashTable*>(globals, executor_.functionTableOffset);
}

zend::HashTable* ExecutorCallEngine::classTable() {
    const void* globals = threadExecutorGlobals();
    return globals == nullptr ? nullptr : zend::readField<zend::HashTable*>(globals, executor_.classTableOffset);
}

int ExecutorCallEngine::lastErrorType() {
    const void* globals = threadCoreGlobals();
    return globals == nullptr ? 0 : zend::readField<int>(globals, executor_.lastErrorTypeOffset);
}

// The text is not copied: the pointer leads into the engine's memory and is good only while the
// engine keeps that error. A null becomes "", so callers can use the result as a string unchecked.
const char* ExecutorCallEngine::lastErrorMessage() {
    const void* globals = threadCoreGlobals();
    const char* text = globals == nullptr ? nullptr : zend::readField<const char*>(globals, executor_.lastErrorMessageOffset);
    return text != nullptr ? text : "";
}

const char* ExecutorCallEngine::lastErrorFile() {
    const void* globals = threadCoreGlobals();
    const char* text = globals == nullptr ? nullptr : zend::readField<const char*>(globals, executor_.lastErrorFileOffset);
    return text != nullptr ? text : "";
}

int ExecutorCallEngine::lastErrorLine() {
    const void* globals = threadCoreGlobals();
    return globals == nullptr ? 0 : zend::readField<int>(globals, executor_.lastErrorLineOffset);
}

// -1 stands for no time, when there is no sender to ask.
int64_t ExecutorCallEngine::now() { return sender_ != nullptr ? sender_->currentTime() : -1; }

void ExecutorCallEngine::fatalError(const char* message) {
    const zend::RaiseError raise = engine().raiseError;
    // The message goes in as an argument of "%s", so a percent sign in it is not taken as a
    // format. E_ERROR normally ends in a bailout, so code after this call must not count on
    // running.
    if (raise != nullptr) raise(zend::E_ERROR, "%s", message);
}

bool SenderCallEvents::hasConfiguration() const { return !sender_.isUninitialized(); }

int32_t SenderCallEvents::methodEnter(const char* fileName, const char* className, const char* functionName,
                                      int32_t line, const std::vector<agent::CapturedArgument>* arguments,
                                      const char* apiText, const char* apiName) {
    return sender_.methodEnter(fileName, className, functionName, line, arguments, apiText, apiName);
}

void SenderCallEvents::methodExit(int32_t methodId, AttachmentList* attachments,
                                  const agent::CapturedArgument* returnValue) {
    // The local list must outlive the call below, which gets its address.
    const PhpAttachments list = attachmentsOf(attachments);
    sender_.methodExit(methodId, list.empty() ? nullptr : &list, returnValue);
}

// The time argument is unnamed and unused; the sender gets the id, the attachments and the text.
void SenderCallEvents::methodException(int32_t methodId, int64_t, AttachmentList* attachments,
                                       const agent::CapturedArgument& message) {
    const PhpAttachments list = attachmentsOf(attachments);
    std::string text;
    // Other types and empty texts leave the message "", since value is an address only for a text.
    if (message.type == agent::CapturedArgument::TYPE_TEXT && message.length > 0) {
        // value carries the text's address as an integer, and length bounds the copy, so no
        // terminating zero is needed: length 5 copies exactly five bytes.
        text.assign(reinterpret_cast<const char*>(static_cast<intptr_t>(message.value)),
                    static_cast<size_t>(message.length));
    }
    sender_.methodException(methodId, list.empty() ? nullptr : &list, text.c_str());
}

}  // namespace technology::php
