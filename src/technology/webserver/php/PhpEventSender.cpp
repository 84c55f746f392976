/*
 * Numbers the events of a PHP request and passes them to the writer of the running path.
 * openRequest takes the configuration, draws a path id and makes the writer; closeRequest lets go
 * of both. The writer doubles as the switch: event methods find it null outside a request and
 * write nothing. A nested path swaps in its own writer and path id and puts the outer pair back at
 * its end. Method enters return an id that the matching exit or exception must bring back.
 */
#include "technology/webserver/php/PhpEventSender.h"

#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/config/WebserverConfiguration.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/php/Autosensor.h"
#include "technology/webserver/report/ReportPool.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace technology::php {

using ws::WebserverDebugFlags;
using ws::config::WebserverConfiguration;

namespace {

// A draw that came out 0 is taken again once: a real word gives 1 then, a missing one 0 again.
template <typename Draw>
int32_t drawSkippingZero(Draw draw) {
    // openRequest reads an origin path id of 0 as not set, so a real path must not get it. A draw
    // above 0x7fffffff turns negative in the cast, for example 0xffffffff into -1, and the method
    // events write nothing for a negative id.
    uint32_t value = draw();
    if (value == 0) value = draw();
    return static_cast<int32_t>(value);
}

}  // namespace

PhpEventSender::PhpEventSender() = default;

PhpEventSender::~PhpEventSender() {
    if (writer_ != nullptr || savedWriter_ != nullptr) closeRequest();
}

int32_t PhpEventSender::nextPathId(WebserverConfiguration& configuration) {
    return drawSkippingZero([&configuration] { return configuration.nextSerialNumber(); });
}

int32_t PhpEventSender::nextMethodId(WebserverConfiguration& configuration) {
    return drawSkippingZero([&configuration] { return configuration.nextRequestNumber(); });
}

int32_t PhpEventSender::nextMethodId() { return configuration_ != nullptr ? nextMethodId(*configuration_) : 0; }

std::unique_ptr<PhpEventWriter> PhpEventSender::makeWriter() {
    return std::make_unique<PhpEventWriter>(core_->getLog(), *core_->getReportPool(), pathId_);
}

void PhpEventSender::openRequest(ws::SubAgentCore& core) {
    core_ = &core;
    configuration_ = core.getConfiguration();
    pathId_ = configuration_ != nullptr ? nextPathId(*configuration_) : 0;
    writer_ = makeWriter();
    // An origin set before the request opens is kept, otherwise the request is its own origin:
    // after setOrigin(7, 42) the ids stay 7 and 42, with nothing set they become the sub-agent's
    // configuration id and this path's id.
    if (originPathId_ == 0) originPathId_ = pathId_;
    if (originAgentId_ == 0) originAgentId_ = static_cast<int32_t>(core.getSubAgentConfigurationId());
}

// Writes no end record for the request's own path, so endPath has to come first. core_ stays set;
// it is the missing configuration_ that makes the sender uninitialized again.
void PhpEventSender::closeRequest() {
    // Must come first: it brings the outer writer and path id back, so that the debug line names
    // the request's path and the final reset releases the last writer held.
    if (nestedStack_ != nullptr || savedWriter_ != nullptr) endNestedPath();
    configuration_.reset();
    util::Log* log = core_ != nullptr ? core_->getLog() : nullptr;
    if (WebserverDebugFlags::isSet(DEBUG_METHOD_ENTER_PLUS_EXIT_EVENTS) &&
        util::Log::isLoggable(log, util::Log::DEBUG)) {
        util::Log::logAt(log, util::Log::DEBUG, "tagId %d nrOfMethodEntry %d nrOfMethodExit\t%d", pathId_,
                         methodEnterCount_, methodExitCount_);
    }
    methodEnterCount_ = methodExitCount_ = 0;
    pathId_ = originPathId_ = originAgentId_ = 0;
    writer_.reset();
}

// One level only: without an open request, or inside a nested path, the call does nothing. The
// origin ids stay those of the request.
void PhpEventSender::beginNestedPath(const char* name, const char* className, autosensor::Factory* factory) {
    if (writer_ == nullptr || savedWriter_ != nullptr) return;
    savedPathId_ = pathId_;
    savedWriter_ = std::move(writer_);
    // The new id must be in pathId_ before the writer and the sampled stack are made with it.
    pathId_ = configuration_ != nullptr ? nextPathId(*configuration_) : 0;
    writer_ = makeWriter();
    startRootPath(-1, 0, 0, 0);
    if (factory != nullptr) {
        factory->checkFork();
        nestedFactory_ = factory;
        nestedStack_ = factory->createSampledStack(pathId_, configuration_, name, className, nullptr);
    }
}

// The end record goes through the nested writer, and only then does the outer one return. Outside
// a nested path both checks fail and nothing happens.
void PhpEventSender::endNestedPath() {
    if (nestedStack_ != nullptr) nestedFactory_->deleteSampledStack(nestedStack_);
    nestedStack_ = nullptr;
    nestedFactory_ = nullptr;
    if (savedWriter_ == nullptr) return;
    endPath();
    // The move destroys the nested writer, which ends its block and releases its report, so the
    // end record has to be written by now.
    writer_ = std::move(savedWriter_);
    pathId_ = savedPathId_;
}

int64_t PhpEventSender::currentTime() const {
    if (configuration_ == nullptr || !configuration_->getTimeProvider().isSelected()) return -1;
    return configuration_->currentTime();
}

// The capture switch is checked before the time source, so capture off gives 0 even when no source
// is selected.
int64_t PhpEventSender::currentCpuTime() const {
    if (configuration_ == nullptr) return -1;
    if (!configuration_->defaultSensorConfig.captureCpuTimes.get()) return 0;
    if (!configuration_->getTimeProvider().isSelected()) return -1;
    return configuration_->threadCpuTime();
}

// The count and the id draw come before the writer check, so a call outside a request is still
// counted and returns 0, the id without a configuration.
int32_t PhpEventSender::methodEnter(const char* file, const char* className, const char* function, int32_t line,
                                    const PhpCapturedValues* arguments, const char* apiText, const char* apiName) {
    ++methodEnterCount_;
    const int32_t methodId = nextMethodId();
    if (methodId < 0 || writer_ == nullptr) return methodId;
    writer_->methodEnter(file, className, function, apiName, line, methodId, arguments, currentTime(), currentCpuTime(),
                         apiText);
    return methodId;
}

int32_t PhpEventSender::methodEnterById(int32_t pseudoMethodId, const PhpAttachments* attachments,
                                        const PhpCapturedValues* arguments) {
    ++methodEnterCount_;
    const int32_t methodId = nextMethodId();
    if (methodId < 0 || writer_ == nullptr) return methodId;
    writer_->methodEnterById(pseudoMethodId, methodId, attachments, arguments, currentTime(), currentCpuTime());
    return methodId;
}

int32_t PhpEventSender::include(const PhpCapturedValues* arguments) {
    return methodEnterById(PSEUDO_INCLUDE, nullptr, arguments);
}
int32_t PhpEventSender::includeOnce(const PhpCapturedValues* arguments) {
    return methodEnterById(PSEUDO_INCLUDE_ONCE, nullptr, arguments);
}
int32_t PhpEventSender::require(const PhpCapturedValues* arguments) {
    return methodEnterById(PSEUDO_REQUIRE, nullptr, arguments);
}
int32_t PhpEventSender::requireOnce(const PhpCapturedValues* arguments) {
    return methodEnterById(PSEUDO_REQUIRE_ONCE, nullptr, arguments);
}

void PhpEventSender::methodExit(int32_t methodId, const PhpAttachments* attachments,
                                const agent::CapturedArgument* value) {
    // An id refused on entry gets no exit record, but the exit is counted below all the same,
    // which keeps both counters comparable.
    if (methodId >= 0 && writer_ != nullptr) {
        writer_->methodExit(methodId, attachments, value, currentTime(), currentCpuTime());
        writer_->ensureSpace();
    }
    ++methodExitCount_;
}

void PhpEventSender::methodException(int32_t methodId, const PhpAttachments* attachments, const char* text) {
    if (methodId >= 0 && writer_ != nullptr) {
        writer_->methodException(methodId, attachments, text, currentTime());
        writer_->ensureSpace();
    }
    ++methodExitCount_;
}

void PhpEventSender::error(int32_t phpErrorType, const char* message, const char* file, int32_t line) {
    if (writer_ == nullptr) return;
    writer_->error(phpErrorType, message, file, line, currentTime());
    util::Log* log = core_->getLog();
    if (WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_REQUESTS) &&
        util::Log::isLoggable(log, util::Log::DEBUG)) {
        util::Log::logAt(log, util::Log::DEBUG, "php exception");
    }
    writer_->ensureSpace();
}

void PhpEventSender::exception(const char* className, const char* message,
                               const std::vector<PhpStackElement>& elements) {
    if (writer_ == nullptr) return;
    writer_->exception(className, message, elements, currentTime());
    writer_->ensureSpace();
}

void PhpEventSender::startRootPath(int32_t tagServerId, int32_t field3, int32_t field4, int32_t field5) {
    if (writer_ == nullptr) return;
    writer_->startRootPath(currentTime(), tagServerId, field3, field4, field5);
    writer_->newBlock();
}

void PhpEventSender::startLinkedRootPath(const int32_t fields[5]) {
    if (writer_ == nullptr) return;
    writer_->startLinkedRootPath(currentTime(), fields);
    writer_->newBlock();
}

void PhpEventSender::startPath(const int32_t fields[5]) {
    if (writer_ == nullptr) return;
    writer_->startPath(currentTime(), fields);
    writer_->newBlock();
}

void PhpEventSender::endPath() {
    if (writer_ != nullptr) writer_->endPath();
}

void PhpEventSender::compile(const char* fileName, int64_t startTime, int64_t endTime, int64_t cpuTime) {
    if (writer_ != nullptr) writer_->compile(fileName, startTime, endTime, cpuTime);
}

}  // namespace technology::php
