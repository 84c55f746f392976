// Zend_Log::log and Zend\Log\Logger::log as log events of the traced transaction, when the
// request's configuration captures the call's priority; the log call never becomes a node.
#include "technology/webserver/php/web/WebSensors.h"
#include "technology/webserver/php/web/WebThread.h"
#include "technology/webserver/php/web/WebValues.h"

namespace technology::php {

namespace logging {

namespace v = webvalues;

// One class serves both loggers, which take message and priority in opposite order; the
// constructor receives the zero-based position of each.
class LogEnter : public EnterFunctor {
public:
    LogEnter(int messagePosition, int priorityPosition, int32_t loggerKind, const char* loggerName)
        : messagePosition_(messagePosition),
          priorityPosition_(priorityPosition),
          loggerKind_(loggerKind),
          loggerName_(loggerName) {}

    // The node flag is cleared before any test, so it holds even for calls that are not captured.
    // Calls with fewer than two arguments or a priority that is not an integer are skipped.
    void enter(agent::Attachment**, const zend::zend_function*, void** arguments, int* argumentCount,
               const char**, unsigned char* createsCallNode, zend::zend_execute_data*, ThreadContext) override {
        *createsCallNode = 0;
        WebThread* thread = currentWebThread();
        if (thread == nullptr || thread->events == nullptr || *argumentCount < 2) return;
        const zend::zval* priority = argumentAt(arguments, *argumentCount, priorityPosition_);
        if (priority == nullptr || priority->type != zend::IS_LONG) return;
        const int32_t level = static_cast<int32_t>(priority->value.lval);
        // Tested before the message is read, so a priority that is not captured costs no text
        // copy.
        if (!thread->events->capturesPriority(level)) return;
        const zend::zval* message = argumentAt(arguments, *argumentCount, messagePosition_);
        if (!v::isText(message)) return;
        std::string text = v::textOf(*message);
        const int32_t limit = thread->events->maxCapturedLength();
        // The limit counts bytes, and a negative one means no cut. With a limit of 4, "warning"
        // becomes "warn"; with 0 the event is still logged with empty text.
        if (limit >= 0 && text.size() > static_cast<size_t>(limit)) text.resize(static_cast<size_t>(limit));
        thread->events->log(loggerKind_, level, text, loggerName_);
    }

private:
    int messagePosition_;
    int priorityPosition_;
    int32_t loggerKind_;
    // Only the pointer is kept, so the name must live as long as this object; the string literals
    // passed below do.
    const char* loggerName_;
};

}  // namespace logging

LoggingSensor::LoggingSensor() {
    // Zend_Log takes the message first and the priority second.
    auto* zend1 = own<logging::LogEnter>(0, 1, 8, "Zend_Log");
    // Here the priority comes first and the message second. This one functor serves both Logger
    // registrations, which differ only in the file path they match.
    auto* zend2 = own<logging::LogEnter>(1, 0, 9, "Logger");
    addRegistration(FunctionSignature("log", "Zend_Log", MATCH_EXACT, "Zend\\Log.php", MATCH_ENDS_WITH), zend1,
                    nullptr, nullptr);
    addRegistration(FunctionSignature("log", "Logger", MATCH_ENDS_WITH, "Zend\\Log\\Logger.php", MATCH_ENDS_WITH),
                    zend2, nullptr, nullptr);
    addRegistration(
        FunctionSignature("log", "Logger", MATCH_ENDS_WITH, "zend-log\\src\\Logger.php", MATCH_ENDS_WITH), zend2,
        nullptr, nullptr);
}

}  // namespace technology::php
