// The unit-test sensor's functors (PhpUnitSensor in Sensors.h).
#include <cstring>
#include <memory>

#include "agent/TestNodeAttachment.h"
#include "technology/webserver/php/Autosensor.h"
#include "technology/webserver/php/InternalCall.h"
#include "technology/webserver/php/PhpAgentGlobals.h"
#include "technology/webserver/php/PhpEventSender.h"
#include "technology/webserver/php/Sensors.h"
#include "technology/webserver/php/ValueFormatter.h"
#include "util/String.h"

namespace technology::php {

namespace {

constexpr const char* API_UNIT = "PHP Unit";

// The text of an argument at depth, as the formatter writes values.
std::string argumentText(void** arguments, int count, int position, int depth, const ValueFormat& format) {
    std::string text;
    // A position for which argumentAt gives null yields an empty text.
    if (const zend::zval* value = argumentAt(arguments, count, position)) appendValueText(*value, text, depth, format);
    return text;
}

}  // namespace

// Three PHP functions drive one test: runTest brackets it and resets the state, getMethod supplies
// the method name, and invokeArgs supplies class and arguments and opens the path. The functors
// share that state through their sensor pointer, so each must be set before use.
PhpUnitSensor::PhpUnitSensor() {
    testMethodEnter_.sensor = this;
    getMethodEnter_.sensor = this;
    invokeArgsEnter_.sensor = this;
    testMethodExit_.sensor = this;
    testMethodException_.sensor = this;
    FunctionSignature runTest("runTest", "", MATCH_ANY, "", MATCH_ANY);
    // No call node comes from the registration; the sensor reports the test method itself through
    // methodEnter and methodExit.
    runTest.createsCallNode = false;
    addRegistration(runTest, &testMethodEnter_, &testMethodExit_, &testMethodException_);
    for (const auto& [name, functor] : {std::make_pair("getMethod", static_cast<EnterFunctor*>(&getMethodEnter_)),
                                        std::make_pair("invokeArgs", static_cast<EnterFunctor*>(&invokeArgsEnter_))}) {
        FunctionSignature signature(name, "", MATCH_ANY, "", MATCH_STARTS_WITH);
        signature.createsCallNode = false;
        addRegistration(signature, functor, nullptr, nullptr);
    }
}

void PhpUnitSensor::TestMethodEnter::enter(agent::Attachment**, const zend::zend_function*, void**, int*,
                                           const char** apiName, unsigned char* createsCallNode,
                                           zend::zend_execute_data*, ThreadContext) {
    *apiName = API_UNIT;
    *createsCallNode = 0;
    if (sensor->globals_ != nullptr) sensor->globals_->mode = PhpAgentGlobals::MODE_TEST_RUNNING;
    sensor->running_ = true;
    // -1 means that no method has been reported for this test. InvokeArgsEnter and endTest both
    // branch on it, so it must be reset before each test, along with the texts left by the
    // previous one.
    sensor->testMethodId_ = -1;
    sensor->testMethodName_.clear();
    sensor->testClass_.clear();
    sensor->arguments_.clear();
}

void PhpUnitSensor::GetMethodEnter::enter(agent::Attachment**, const zend::zend_function*, void** arguments,
                                          int* argumentCount, const char**, unsigned char*, zend::zend_execute_data*,
                                          ThreadContext) {
    PhpAgentGlobals* globals = sensor->globals_;
    if (globals == nullptr || !sensor->running_ || !globals->request.sensorThread) return;
    const ValueFormat& format = globals->request.sensorThread->format;
    // Each argument overwrites the name, so the last one wins. Depth 0 keeps arrays and objects to
    // a short form such as "[...]".
    for (int i = 0; i < *argumentCount; ++i) {
        std::string text = argumentText(arguments, *argumentCount, i, 0, format);
        if (text.size() > format.maxLength) text.resize(format.maxLength - 1);
        sensor->testMethodName_ = text;
    }
}

// The last argument becomes the test's argument text; the ones before it are searched for the
// object whose class is the test class. Depth 3 lets nested arguments show their contents.
void PhpUnitSensor::InvokeArgsEnter::enter(agent::Attachment**, const zend::zend_function*, void** arguments,
                                           int* argumentCount, const char**, unsigned char*, zend::zend_execute_data*,
                                           ThreadContext) {
    PhpAgentGlobals* globals = sensor->globals_;
    if (globals == nullptr || !sensor->running_ || !globals->request.sensorThread || !globals->request.sender) return;
    const ValueFormat& format = globals->request.sensorThread->format;
    const size_t limit = format.maxLength;
    for (int i = 0; i < *argumentCount; ++i) {
        std::string text = argumentText(arguments, *argumentCount, i, 3, format);
        if (i == *argumentCount - 1) {
            // Four characters are reserved for the marker: with a limit of 100, a text of 120 is
            // cut to 96 and ends at exactly 100. The limit > 4 test keeps the subtraction from
            // wrapping around.
            if (limit > 4 && text.size() > limit - 4) {
                text.resize(limit - 4);
                text += "... ";
            }
            sensor->arguments_ = text;
        } else {
            const size_t open = text.find("object(");
            // Takes the class name out of the formatter's object text. In "object(FooTest)#12 (3)"
            // open is 0 and close is 14, so 7 characters from position 7 give "FooTest".
            const size_t close = open == std::string::npos ? std::string::npos : text.find(")#", open);
            if (close != std::string::npos) sensor->testClass_ = text.substr(open + 7, close - open - 7);
        }
    }
    // Only the first invokeArgs of a test opens a path; later ones merely refresh the class and
    // argument texts.
    if (sensor->testMethodId_ != -1) return;
    PhpEventSender& sender = *globals->request.sender;
    // The nested path is opened before the method is entered; endTest closes the two in reverse
    // order.
    sender.beginNestedPath(sensor->testMethodName_.c_str(), sensor->testClass_.c_str(), autosensor::existingFactory());
    sensor->testMethodId_ = sender.methodEnter(sensor->testClass_.c_str(), nullptr, sensor->testMethodName_.c_str(), 0,
                                               nullptr, nullptr, API_UNIT);
}

void PhpUnitSensor::endTest(AttachmentList** attachments, bool failed) {
    if (globals_ == nullptr) return;
    // The copy keeps the failure text alive while the node is built. A test that returned normally
    // passes null instead of a text.
    const std::string failure = failed ? globals_->pendingException : std::string();
    auto node = std::make_unique<agent::TestNodeAttachment>(failed ? failure.c_str() : nullptr, testClass_.c_str(),
                                                            arguments_.c_str(), util::String(globals_->tauuid.c_str()));
    if (*attachments == nullptr) *attachments = new AttachmentList();
    // The list takes over the node, while the raw pointer is kept so that the same node can also
    // go to methodExit below.
    agent::Attachment* kept = node.release();
    (*attachments)->add(kept);
    // If invokeArgs never opened a path, there is nothing to close, but the result node has
    // already been added to the attachments.
    if (testMethodId_ == -1 || !globals_->request.sender) return;
    PhpEventSender& sender = *globals_->request.sender;
    const PhpAttachments list{kept};
    sender.methodExit(testMethodId_, &list, nullptr);
    sender.endNestedPath();
}

void PhpUnitSensor::TestMethodExit::exit(AttachmentList** attachments, const zend::zend_function*, void**, int*,
                                         zend::zval*, zend::zend_execute_data*, ThreadContext) {
    if (sensor->globals_ != nullptr) sensor->globals_->mode = PhpAgentGlobals::MODE_UNIT_TEST;
    sensor->endTest(attachments, false);
}

// A thrown exception ends the test as failed, with globals_->pendingException as its failure text.
void PhpUnitSensor::TestMethodException::exception(AttachmentList** attachments, const zend::zend_function*, void**,
                                                   int*, zend::zend_execute_data*, ThreadContext) {
    sensor->endTest(attachments, true);
    if (sensor->globals_ != nullptr) sensor->globals_->mode = PhpAgentGlobals::MODE_UNIT_TEST;
}

}  // namespace technology::php
