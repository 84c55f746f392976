// The logging sensor as the user-function path finds and runs it: which files and classes are
// hooked, the priority filter of the configured loggers, the cut of long messages, and no node.
#include "WebCallHarness.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace webtest;

// Each test gets its own fixture with the logging sensor active and the priorities 3 and 6 listed,
// so hooks and recorded events do not carry over from one test to the next.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        h.sensors.activate(h.sensors.logging, nullptr);
        h.record.priorities = {3, 6};
    }
    // Runs the enter functors found for the method as the user-function path does; false when
    // nothing is hooked. node: the call-node flag afterwards.
    bool logCall(const std::string& file, const std::string& className, std::vector<zend::zval*> arguments,
                 unsigned char& node) {
        const SensorBinding* binding = h.whitelist.findUserMethod(file, className, "log");
        if (binding == nullptr) return false;
        // Lays the arguments out as the functors expect them: the argument pointers in order, then
        // their count stored as a pointer. For two arguments the area is {first, second, 2} and
        // the functors receive the address of the last slot, from which they reach the arguments
        // backwards. That address is taken only after the last push_back, since growing the vector
        // could move it.
        std::vector<void*> area(arguments.begin(), arguments.end());
        area.push_back(reinterpret_cast<void*>(arguments.size()));
        int count = static_cast<int>(arguments.size());
        const char* apiName = "PHP";
        // Overwrites the caller's flag with the binding's own setting, after which a functor may
        // still change it. When nothing is hooked the function has already returned and the flag
        // is untouched.
        node = binding->createsCallNode ? 1 : 0;
        for (EnterFunctor* functor : binding->enterFunctors) {
            // Starts as null for each functor and must still be null afterwards: a log call sends
            // an event and attaches nothing.
            agent::Attachment* attachment = nullptr;
            functor->enter(&attachment, nullptr, &area.back(), &count, &apiName, &node, nullptr, nullptr);
            EXPECT_EQ(attachment, nullptr);
        }
        return true;
    }
    WebHarness h;
};

// The rows pair a file with a class, and both must match. "App\Logger" in another Logger.php is
// not hooked, nor is "Zend_Log_Other" in the right file. The two hooked loggers take their
// arguments in opposite order, yet must produce the same message and priority.
TEST_F(LoggingTest, HookedLoggersSendLogEventsWithoutANode) {
    struct Case {
        const char* file;
        const char* className;
        bool messageFirst;
        bool hooked;
        int32_t kind;
        const char* loggerName;
    };
    const std::vector<Case> cases = {
        {"/srv/lib\\Zend\\Log.php", "Zend_Log", true, true, 8, "Zend_Log"},
        {"/srv/lib\\Zend\\Log\\Logger.php", "Zend\\Log\\Logger", false, true, 9, "Logger"},
        {"/srv/vendor\\zend-log\\src\\Logger.php", "Zend\\Log\\Logger", false, true, 9, "Logger"},
        {"/srv/app\\Logger.php", "App\\Logger", false, false, 0, ""},
        {"/srv/lib\\Zend\\Log.php", "Zend_Log_Other", true, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.className);
        // Only the logs are cleared for each row. The events accumulate, which lets the check
        // after the loop cover all rows.
        h.record.logs.clear();
        zend::zval* message = h.values.text("disk full");
        zend::zval* priority = h.values.number(3);
        // Set to 1 so that the 0 expected below has to come from the call itself.
        unsigned char node = 1;
        const bool hooked = logCall(c.file, c.className, c.messageFirst ? std::vector<zend::zval*>{message, priority}
                                                                        : std::vector<zend::zval*>{priority, message},
                                    node);
        ASSERT_EQ(hooked, c.hooked);
        // Rows without a hook have no event to compare, so their kind and logger name are never
        // read.
        if (!hooked) continue;
        EXPECT_EQ(node, 0);
        ASSERT_EQ(h.record.logs.size(), 1u);
        EXPECT_EQ(h.record.logs[0].kind, c.kind);
        EXPECT_EQ(h.record.logs[0].priority, 3);
        EXPECT_EQ(h.record.logs[0].message, "disk full");
        // The logger name is the class name without its namespace: "Zend\Log\Logger" is reported
        // as "Logger".
        EXPECT_EQ(h.record.events.back().function, c.loggerName);
    }
    EXPECT_TRUE(std::none_of(h.record.events.begin(), h.record.events.end(),
                             [](const Event& e) { return e.kind == "enter" || e.kind == "exit"; }));
}

// The listed priorities are a set and not a threshold: 4 lies between 3 and 6 and is still
// dropped, as is 7.
TEST_F(LoggingTest, PriorityFilterAndMessageCut) {
    const std::string longMessage = "0123456789abcdefghijklmno";  // 25 characters
    struct Case {
        long priority;
        std::string message;
        // A message longer than this is cut to it, so 25 characters become 10, while one of
        // exactly 10 stays whole. A value of -1 means no cut, and 0 still sends the event, with an
        // empty message.
        int32_t maxLength;
        bool sent;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {6, longMessage, 10, true, "0123456789"},
        {6, "four", 10, true, "four"},
        {6, "0123456789", 10, true, "0123456789"},
        {3, longMessage, -1, true, longMessage},
        {3, longMessage, 0, true, ""},
        {4, "not listed", -1, false, ""},
        {7, "not listed", -1, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.priority) + " " + c.message + " " + std::to_string(c.maxLength));
        h.record.logs.clear();
        h.record.maxLength = c.maxLength;
        unsigned char node = 1;
        // The hook must be found in every row, including those whose event is filtered out: the
        // priority is checked during the call and not when the method is looked up.
        ASSERT_TRUE(logCall("x\\Zend\\Log.php", "Zend_Log", {h.values.text(c.message), h.values.number(c.priority)},
                            node));
        EXPECT_EQ(node, 0);
        ASSERT_EQ(h.record.logs.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(h.record.logs[0].message, c.expected);
        }
    }
}

// The method is hooked in all these rows, but the arguments cannot be used. Wherever a priority is
// given it is the listed 3, so the priority filter is not what keeps the event back. The text "3"
// is not converted to a number.
TEST_F(LoggingTest, CallsWithoutAUsableMessageOrPrioritySendNothing) {
    const std::vector<std::pair<const char*, std::vector<zend::zval*>>> cases = {
        {"one argument", {h.values.text("m")}},
        {"message not a text", {h.values.number(5), h.values.number(3)}},
        {"priority not a number", {h.values.text("m"), h.values.text("3")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        unsigned char node = 1;
        ASSERT_TRUE(logCall("x\\Zend\\Log.php", "Zend_Log", c.second, node));
        // Even a call that sends nothing must not become a node.
        EXPECT_EQ(node, 0);
    }
    EXPECT_TRUE(h.record.logs.empty());
}

}  // namespace
