// The instrumented calls' view of the running engine: a CallEngine over the calling thread's
// executor and core globals (by the build's layouts), and a PhpCallEvents that hands the calls'
// events to the thread's PhpEventSender.
//
// Threads: both belong to one PHP thread (its request objects); the globals they read are that
// thread's.
#pragma once

#include <cstdint>

#include "platform/host/Zend5.h"
#include "technology/webserver/php/InternalCall.h"

namespace technology::php {

class PhpEventSender;

// The calling thread's instance of a block of the engine's globals: by its resource id in the
// thread's context under a thread-safe engine, the process-wide block otherwise; null when the
// engine gave none.
void* threadGlobals(void* processWide, const int* resourceId QV_ZEND_TS_PARAM);
// The calling thread's executor globals and core globals; null when the engine gave none.
void* threadExecutorGlobals();
void* threadCoreGlobals();

class ExecutorCallEngine : public CallEngine {
public:
    ExecutorCallEngine(const zend::EngineLayout& layout, const zend::ExecutorLayout& executor,
                       const PhpEventSender* sender);

    zend::zend_bailout_buffer*& bailout() override;
    const zend::zend_function* currentFunction() override;
    zend::zval* calledObject() override;
    void** argumentArea() override;
    zend::zend_execute_data* executeData() override;
    int lastErrorType() override;
    const char* lastErrorMessage() override;
    const char* lastErrorFile() override;
    int lastErrorLine() override;
    int64_t now() override;
    void fatalError(const char* message) override;

    // The executor globals' function table and class table; null without them.
    zend::HashTable* functionTable();
    zend::HashTable* classTable();

private:
    const zend::EngineLayout& layout_;
    const zend::ExecutorLayout& executor_;
    const PhpEventSender* sender_;
    // The target of a thread whose engine has no executor globals.
    zend::zend_bailout_buffer* noTarget_ = nullptr;
};

class SenderCallEvents : public PhpCallEvents {
public:
    explicit SenderCallEvents(PhpEventSender& sender) : sender_(sender) {}

    bool hasConfiguration() const override;
    int32_t methodEnter(const char* fileName, const char* className, const char* functionName, int32_t line,
                        const std::vector<agent::CapturedArgument>* arguments, const char* apiText,
                        const char* apiName) override;
    void methodExit(int32_t methodId, AttachmentList* attachments, const agent::CapturedArgument* returnValue) override;
    void methodException(int32_t methodId, int64_t time, AttachmentList* attachments,
                         const agent::CapturedArgument& message) override;

private:
    PhpEventSender& sender_;
};

}  // namespace technology::php
