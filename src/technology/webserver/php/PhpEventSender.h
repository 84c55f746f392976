// The event side of one PHP request thread: the running path's ids, the configuration taken at
// request start, the writer of the current path (and of the outer path while a nested one runs),
// and the events of the request, numbered by the web server's shared counters.
//
// Path ids come from the configuration's shared serial-number word and method ids from its
// shared request-number word (1 to 0x7ffffffe, 0 skipped, a wrap starts again), so ids are unique
// across every sub-agent of the web server.
//
// Threads: one sender per PHP thread, used by that thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "technology/webserver/php/PhpEventWriter.h"

namespace technology::ws {
class SubAgentCore;
namespace config {
class WebserverConfiguration;
}
}  // namespace technology::ws

namespace technology::php {

namespace autosensor {
class Factory;
}
class SampledStack;

class PhpEventSender {
public:
    // Pseudo-method ids of method-enter-by-id events.
    static constexpr int32_t PSEUDO_ROOT = 2;
    static constexpr int32_t PSEUDO_INCLUDE = 4;
    static constexpr int32_t PSEUDO_INCLUDE_ONCE = 5;
    static constexpr int32_t PSEUDO_REQUIRE = 6;
    static constexpr int32_t PSEUDO_REQUIRE_ONCE = 7;
    static constexpr uint64_t DEBUG_METHOD_ENTER_PLUS_EXIT_EVENTS = 0x80;

    PhpEventSender();
    ~PhpEventSender();
    PhpEventSender(const PhpEventSender&) = delete;
    PhpEventSender& operator=(const PhpEventSender&) = delete;

    // No configuration taken: before the first request and after request end.
    bool isUninitialized() const { return configuration_ == nullptr; }

    void openRequest(ws::SubAgentCore& core);
    void closeRequest();
    // A path inside the request (unit tests); factory (may be null) gets the nested path's stack.
    void beginNestedPath(const char* name, const char* className, autosensor::Factory* factory);
    void endNestedPath();
    // The nested path's sampled stack; null outside one or while sampling is off.
    SampledStack* getNestedStack() const { return nestedStack_; }

    // Each returns the method id (negative: nothing was written).
    int32_t methodEnter(const char* file, const char* className, const char* function, int32_t line,
                        const PhpCapturedValues* arguments, const char* apiText, const char* apiName);
    int32_t methodEnterById(int32_t pseudoMethodId, const PhpAttachments* attachments,
                            const PhpCapturedValues* arguments);
    int32_t include(const PhpCapturedValues* arguments);
    int32_t includeOnce(const PhpCapturedValues* arguments);
    int32_t require(const PhpCapturedValues* arguments);
    int32_t requireOnce(const PhpCapturedValues* arguments);
    void methodExit(int32_t methodId, const PhpAttachments* attachments, const agent::CapturedArgument* value);
    void methodException(int32_t methodId, const PhpAttachments* attachments, const char* text);
    void error(int32_t phpErrorType, const char* message, const char* file, int32_t line);
    void exception(const char* className, const char* message, const std::vector<PhpStackElement>& elements);
    // Path starts travel in a datagram of their own.
    void startRootPath(int32_t tagServerId, int32_t field3, int32_t field4, int32_t field5);
    void startLinkedRootPath(const int32_t fields[5]);
    void startPath(const int32_t fields[5]);
    void endPath();
    void compile(const char* fileName, int64_t startTime, int64_t endTime, int64_t cpuTime);

    // The time source's readings, -1 without one; the CPU time is 0 while its capture is off.
    int64_t currentTime() const;
    int64_t currentCpuTime() const;

    int32_t getPathId() const { return pathId_; }
    int32_t getOriginPathId() const { return originPathId_; }
    int32_t getOriginAgentId() const { return originAgentId_; }
    void setOrigin(int32_t agentId, int32_t pathId) {
        originAgentId_ = agentId;
        originPathId_ = pathId;
    }
    int32_t getMethodEnterCount() const { return methodEnterCount_; }
    int32_t getMethodExitCount() const { return methodExitCount_; }
    // The current path's writer; null outside a request.
    PhpEventWriter* getWriter() { return writer_.get(); }
    const PhpEventWriter* getWriter() const { return writer_.get(); }
    ws::SubAgentCore* getCore() const { return core_; }
    const std::shared_ptr<ws::config::WebserverConfiguration>& getConfiguration() const { return configuration_; }

    // A draw of a shared counter word through next (0 skipped, 0 without a word).
    static int32_t nextPathId(ws::config::WebserverConfiguration& configuration);
    static int32_t nextMethodId(ws::config::WebserverConfiguration& configuration);

private:
    std::unique_ptr<PhpEventWriter> makeWriter();
    int32_t nextMethodId();

    int32_t methodEnterCount_ = 0;
    int32_t methodExitCount_ = 0;
    int32_t savedPathId_ = 0;
    int32_t pathId_ = 0;
    int32_t originPathId_ = 0;
    int32_t originAgentId_ = 0;
    ws::SubAgentCore* core_ = nullptr;
    std::shared_ptr<ws::config::WebserverConfiguration> configuration_;
    std::unique_ptr<PhpEventWriter> writer_;
    std::unique_ptr<PhpEventWriter> savedWriter_;
    autosensor::Factory* nestedFactory_ = nullptr;
    SampledStack* nestedStack_ = nullptr;
};

}  // namespace technology::php
