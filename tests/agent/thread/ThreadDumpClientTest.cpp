#include "agent/thread/ThreadDumpClient.h"

#include <apr_time.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base/CollectorStandIn.h"
#include "support/agent/TestChannels.h"
#include "util/ConnectionError.h"

namespace {

using agent::thread::ThreadDumpClient;
using testsupport::ChannelAgent;
using testsupport::CollectorStandIn;
using testsupport::OptionList;
using testsupport::TestInstrumentationChannel;

struct ThreadDumpSession {
    explicit ThreadDumpSession(const std::string& script = "")
        : standIn(script),
          agent(OptionList{{"collector", "127.0.0.1:" + std::to_string(standIn.port())},
                           {"agentname", "x"},
                           {"sotimeout", "10"},
                           {"ctimeout", "5"}}),
          instrumentation(agent) {
        // Done in the body because the channel needs the agent for its own construction, so the
        // agent can only learn of the channel afterwards.
        agent.setInstrumentationChannel(&instrumentation);
    }

    bool connect(ThreadDumpClient& dump) {
        return standIn.ready() && instrumentation.connect(agent::Client::REASON_FIRST_CONNECT) == 0 &&
               dump.connect(agent::Client::REASON_FIRST_CONNECT) == 0;
    }

    CollectorStandIn standIn;
    ChannelAgent agent;
    TestInstrumentationChannel instrumentation;
};

std::string field(const std::string& line, const char* key) { return CollectorStandIn::field(line, key); }

// A whole dump in wire order, decoded by the stand-in as written; the buffered start and header
// go out with the next flushed record, the records left in the buffer with the destructor.
TEST(ThreadDumpClientTest, StandInDecodesTheDumpAsWritten) {
    ThreadDumpSession session;
    std::vector<std::string> records;
    {
        // The inner block ends the client's life before the wait below; waiting inside it could
        // miss records that are still buffered.
        ThreadDumpClient dump(&session.agent, &session.agent.configuration());
        ASSERT_TRUE(session.connect(dump)) << dump.getLastError().getMessage() << session.standIn.output();

        ThreadDumpClient::ThreadInfo thread;
        thread.number = 1;
        thread.name = "main";
        thread.groupName = "system";
        thread.value = 77;
        thread.state = 2;
        thread.secondValue = 3;
        ThreadDumpClient::StackFrame unknownSource;
        unknownSource.className = "C";
        unknownSource.methodName = "m";
        unknownSource.signature = "()V";
        unknownSource.lineNumber = -1;
        ThreadDumpClient::StackFrame known;
        known.className = "D";
        known.methodName = "n";
        known.signature = "(I)V";
        known.sourceFile = "D.java";
        known.lineNumber = 12;
        ThreadDumpClient::MonitorInfo owned;
        owned.id = 9;
        owned.className = "Lock";
        owned.owned = true;
        owned.owner = 1;
        owned.entryCount = 2;
        owned.waiters.add(4);
        owned.waiters.add(5);
        ThreadDumpClient::MonitorInfo free;
        free.id = 10;
        free.className = "Free";
        free.notifyWaiters.add(6);

        // The order of the calls gives the index used in the table: start 0, thread 1, trace
        // header 2, frames 3 and 4, monitors 5 and 6, second start 7.
        dump.sendDumpStart(true, 1000);
        dump.sendThreadInfo(thread);
        dump.sendStackTraceHeader(1, 2);
        dump.sendStackFrame(unknownSource);
        dump.sendStackFrame(known);
        dump.sendMonitorInfo(owned);
        dump.sendMonitorInfo(free);
        dump.sendDumpStart(false, 2000);
    }
    ASSERT_TRUE(session.standIn.waitForFrames("threadRecord", 8, 15)) << session.standIn.record();
    records = session.standIn.frames("threadRecord");
    // The wait is for eight records, this check for exactly eight, and it must stop the test
    // because the table indexes up to 7.
    ASSERT_EQ(8u, records.size());
    const struct {
        size_t index;
        const char* key;
        const char* expected;
    } checks[] = {
        {0, "flag", "1"},          {0, "time", "1000"},           {1, "name", "\"main\""},
        {1, "group", "\"system\""}, {1, "value", "77"},            {1, "cpuTime", "-1"},
        {1, "state", "2"},         {1, "secondValue", "3"},       {2, "first", "1"},
        {2, "second", "2"},        {3, "source", "\"\""},         {3, "line", "-1"},
        {4, "className", "\"D\""}, {4, "source", "\"D.java\""},   {4, "line", "12"},
        {5, "owner", "1"},         {5, "entryCount", "2"},        {5, "waiters", "[4, 5]"},
        {6, "owner", ""},          {6, "notifyWaiters", "[6]"},   {7, "flag", "0"},
    };
    for (const auto& check : checks) {
        EXPECT_EQ(check.expected, field(records[check.index], check.key)) << check.index << " " << check.key;
    }
    EXPECT_EQ(1, session.agent.countLogLines("Thread dump channel connected successfully "));
}

// A collector that went away: records throw the connection error to the caller.
TEST(ThreadDumpClientTest, LostCollectorThrowsToTheCaller) {
    ThreadDumpSession session(R"({"channels": {"Thread Dump": {"after": "close"}}})");
    ThreadDumpClient dump(&session.agent, &session.agent.configuration());
    ASSERT_TRUE(session.connect(dump)) << dump.getLastError().getMessage();
    ASSERT_TRUE(session.standIn.waitForFrames("end", 1, 15)) << session.standIn.record();
    bool thrown = false;
    // A write after the peer has closed can still succeed, since TCP first takes it into the local
    // buffer. Hence up to 200 sends, 10 ms apart, about two seconds in all.
    for (int attempt = 0; attempt < 200 && !thrown; ++attempt) {
        try {
            dump.sendDumpEnd(attempt);
            apr_sleep(10000);
        } catch (const util::ConnectionError& error) {
            thrown = true;
            EXPECT_NE(0, error.getCode());
        }
    }
    EXPECT_TRUE(thrown);
}

}  // namespace
