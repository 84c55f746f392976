// ctest-labels: threads
// The launcher program installed as qvzagent running the remote agent against the collector
// stand-in, with a mainframe-side agent of protocol 07.02 (tools/mainframe/zlater.py): what
// reaches the collector is what the mainframe sent, field by field. The registrations carry the
// method as their first text and the class as their second; a CICS transaction arrives with its
// code and its region's system id, a dynamic SQL call with its statement and bind values
// converted and its secrets masked; the platform texts of the handshake are read in the character
// set they name; an IMS transaction's attachments outlive the DL/I calls rolled up inside it and
// reach the collector's report.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/LoopbackServer.h"
#include "technology/zagent/LaterPeer.h"
#include "technology/zagent/RemoteAgentInstallation.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"

namespace {

using testsupport::CollectorStandIn;

// The collector's server id (7) and capture switch.
const char* const CAPTURE_ON = R"({"channels": {"Controller": {"commands": [
    {"command": 51}, {"command": 63, "value": 7, "replyStatus": false}, {"command": 1, "value": 1}]}}})";

class ZAgentFieldsProgramTest : public RemoteAgentInstallation {
protected:
    ZAgentFieldsProgramTest() : RemoteAgentInstallation("qvzagentfields") {}

    void SetUp() override { ASSERT_TRUE(standIn_.ready()) << standIn_.output(); }

    // Starts the agent against the stand-in with the further options and waits for its listeners.
    void startAgent(const std::string& options = "") {
        port_ = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
        const std::string command =
            "cd '" + scratch_.path() + "' && exec '" + program() + "' nobootstrap=true storage=" + file("storage") +
            " loglevel=fine loglevelcon=fine server=127.0.0.1:" + std::to_string(standIn_.port()) +
            " osrlistenerport=" + std::to_string(port_) + " suppresscrashdump=true zagentqueuedmessagefactory=false " +
            options + " 2>'" + file("stderr") + "'";
        const char* const arguments[] = {"sh", "-c", command.c_str(), nullptr};
        ASSERT_EQ(APR_SUCCESS, process_.start("/bin/sh", arguments, nullptr));
        ASSERT_TRUE(logged("All listeners have started=true", 60)) << standardError();
        ASSERT_TRUE(logged("Sent connect event to the PellinAgents", 60)) << standardError();
    }
    void TearDown() override {
        if (process_.getPid() == 0) return;
        process_.sendSignal(SIGTERM);
        EXPECT_TRUE(process_.waitForExitWithin(60000)) << standardError();
        EXPECT_EQ(std::string::npos, standardError().find("Sanitizer")) << standardError();
    }
    // One run of the peer until it closes; its output.
    std::string peer(std::vector<std::string> steps) {
        steps.push_back("close");
        const std::string output = zlater::run(port_, steps);
        EXPECT_EQ(std::string::npos, output.find("refused")) << output;
        return output;
    }

    CollectorStandIn standIn_{CAPTURE_ON};
    uint16_t port_ = 0;
};

// A recorded text: the JSON string's characters, "\xNN" escapes (bytes that were not UTF-8) back
// to their bytes.
std::string recordedBytes(const std::string& value) {
    const std::string text = CollectorStandIn::text(value);
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\\x") == 0 && i + 4 <= text.size()) {
            bytes += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

// A recorded text as ASCII: converted from EBCDIC when its tag says so.
std::string recordedText(const std::string& value, const std::string& tag) {
    const std::string bytes = recordedBytes(value);
    return tag == "37" || tag == "1047" ? zagent::protocol::osr::StringConv::toAscii(bytes) : bytes;
}

using zlater::subAgentOfJob;

// The method events of the sub-agent whose decoded attachments hold every one of the texts.
bool carriesAttachment(const CollectorStandIn& s, const std::string& job, const std::vector<std::string>& texts) {
    const std::string region = subAgentOfJob(s, job);
    if (region.empty()) return false;
    for (const char* kind : {"MethodEntry", "MethodExit"}) {
        for (const std::string& line : s.frames("event", kind)) {
            if (CollectorStandIn::field(line, "subAgentId") != region) continue;
            const std::string attachments = CollectorStandIn::field(line, "decodedAttachments");
            bool all = !attachments.empty();
            for (const std::string& text : texts) all = all && attachments.find(text) != std::string::npos;
            if (all) return true;
        }
    }
    return false;
}

TEST_F(ZAgentFieldsProgramTest, RegistrationsSendTheMethodAsTheFirstTextAndTheClassAsTheSecond) {
    startAgent();
    peer({"session:72:4801", "register", "mq", "dli", "cics", "ping:8", "expect:1"});
    struct Case {
        const char* method;
        const char* className;
    };
    // The built-in SQL and MQ verbs, a DL/I call's program, a region's own registration.
    const Case cases[] = {{"SELECT", "SQL"}, {"MQGET", "MQ"}, {"GU", "DLI"}, {"ZLMETHOD", "ZLCLASS"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_TRUE(standIn_.waitFor(30, [&](const CollectorStandIn& s) {
            for (const std::string& line : s.frames("request")) {
                if (CollectorStandIn::field(line, "request") != "24") continue;
                const std::string method =
                    recordedText(CollectorStandIn::field(line, "method"), CollectorStandIn::field(line, "methodTag"));
                const std::string className =
                    recordedText(CollectorStandIn::field(line, "source"), CollectorStandIn::field(line, "sourceTag"));
                if (method.compare(0, std::string(c.method).size(), c.method) == 0 &&
                    method.find_first_not_of(' ', std::string(c.method).size()) == std::string::npos &&
                    className == c.className) {
                    return true;
                }
            }
            return false;
        })) << standIn_.record();
    }
}

TEST_F(ZAgentFieldsProgramTest, ACicsTransactionArrivesWithItsCodeAndItsRegionsSystemId) {
    startAgent();
    peer({"session:72:4802", "register", "cics", "ping:8", "expect:1"});
    EXPECT_TRUE(standIn_.waitFor(30, [](const CollectorStandIn& s) {
        return carriesAttachment(s, "ZLCIC72",
                                 {"\"name\": \"CicsTransaction\"", "\"tranCode\": \"QVHL\"", "\"systemId\": \"CICS\"",
                                  "\"taskId\": 66", "\"unitOfWork\": \"0123456789ABCDEF\""});
    })) << standIn_.record();
}

TEST_F(ZAgentFieldsProgramTest, ADynamicSqlCallArrivesWithItsStatementAndBindValues) {
    startAgent();
    peer({"session:72:4803", "register", "cics", "ping:8", "expect:1"});
    std::string statement;
    EXPECT_TRUE(standIn_.waitFor(
        30,
        [&](const CollectorStandIn& s) {
            const std::string region = subAgentOfJob(s, "ZLCIC72");
            for (const std::string& line : s.frames("event", "MethodExit")) {
                if (region.empty() || CollectorStandIn::field(line, "subAgentId") != region) continue;
                const std::string attachments = CollectorStandIn::field(line, "decodedAttachments");
                const size_t sql = attachments.find("\"statement\": ");
                if (sql == std::string::npos || attachments.find("\"values\": [\"42\", \"ZL\"]") == std::string::npos) {
                    continue;
                }
                const std::string record = attachments.substr(sql + 13);
                statement =
                    recordedText(CollectorStandIn::field(record, "text"), CollectorStandIn::field(record, "tag"));
                if (statement == "SELECT NAME FROM ZLTAB WHERE ID = ?") return true;
            }
            return false;
        }))
        << statement << "\n"
        << standIn_.record();
}

// Secrets in a mainframe statement, its literal and the value bound in a secret place, reach
// neither the collector nor the log.
TEST_F(ZAgentFieldsProgramTest, AStatementsSecretsArriveMasked) {
    startAgent("debugflags=debugChainletNXINative=true");
    peer({"session:72:4808", "register", "secret", "ping:8", "expect:1"});
    EXPECT_TRUE(standIn_.waitFor(30, [](const CollectorStandIn& s) {
        return carriesAttachment(s, "ZLCIC72",
                                 {"\"text\": \"SELECT NAME FROM ZLUSERS WHERE PASSWORD = '***' AND PWD = ?\"",
                                  "\"values\": [\"***\"]"});
    })) << standIn_.record();
    const std::string ebcdic = zagent::protocol::osr::communication::hexText(zagent::protocol::osr::StringConv::toEbcdic("zlsecret"));
    for (const std::string& seen : {standIn_.record(), standardError()}) {
        EXPECT_EQ(seen.find("zlsecret"), std::string::npos) << seen;
        EXPECT_EQ(seen.find(ebcdic), std::string::npos) << seen;
    }
}

TEST_F(ZAgentFieldsProgramTest, RegionPropertiesAreReadInTheCharacterSetTheHandshakeNames) {
    startAgent();
    // One agent's platform texts in ASCII, another's in EBCDIC.
    struct Case {
        const char* session;
        const char* job;
    };
    const Case cases[] = {{"session:72:4804", "ZLCIC72"}, {"session:71:4805:ebcdic", "ZLCIC71"}};
    for (const Case& c : cases) peer({c.session, "ping:8", "expect:1"});
    const char* const properties[] = {"[\"os.name\", \"z/OS\"]", "[\"os.arch\", \"s390x\"]",
                                      "[\"os.version\", \"02.05.00\"]", "[\"build.os.name\", \"zpeer build\"]",
                                      "[\"agent.build.platform\", \"z/OS\"]"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session);
        const std::string padded = std::string(c.job) + " ";
        EXPECT_TRUE(standIn_.waitFor(30, [&](const CollectorStandIn& s) {
            for (const std::string& line : s.frames("event", "RegisterSubAgent")) {
                if (line.find("[\"mainframe.jobname\", \"" + padded + "\"]") == std::string::npos) continue;
                bool all = true;
                for (const char* property : properties) all = all && line.find(property) != std::string::npos;
                return all;
            }
            return false;
        })) << standIn_.record();
    }
}

TEST_F(ZAgentFieldsProgramTest, AnImsTransactionsAttachmentsOutliveItsRolledUpDliCallsAndReachTheReport) {
    startAgent("testdliagg=true");
    peer({"session:72:4806", "ims", "ping:8", "expect:1"});
    EXPECT_TRUE(standIn_.waitFor(30,
                                 [](const CollectorStandIn& s) {
                                     return carriesAttachment(
                                         s, "ZLIMA72",
                                         {"\"name\": \"ImsTransaction\"", "\"tranCode\": \"ZLTR\"",
                                          "\"terminal\": \"ZLTERM\"", "\"name\": \"ImsTransactionExecution\"",
                                          "\"psb\": \"ZLPSB\""});
                                 }))
        << standIn_.record() << standardError();
    // The report's tree shows them beside the rolled-up call.
    const std::string recording = file("frames.jsonl");
    std::FILE* out = std::fopen(recording.c_str(), "w");
    ASSERT_NE(nullptr, out);
    const std::string frames = standIn_.record();
    std::fwrite(frames.data(), 1, frames.size(), out);
    std::fclose(out);
    const std::string report =
        testsupport::runChild(
            {"/usr/bin/python3", std::string(testsupport::build::sourceDir) + "/tools/collector/report.py", recording},
            {}, std::string(), 60)
            .output;
    EXPECT_NE(std::string::npos, report.find("IMS transaction: ZLTR from terminal ZLTERM, user ZLUSER")) << report;
    EXPECT_NE(std::string::npos, report.find("IMS execution: PSB ZLPSB, transaction ZLTR")) << report;
    EXPECT_NE(std::string::npos, report.find("rolled up DL/I database: GU")) << report;
}

TEST_F(ZAgentFieldsProgramTest, TheAgentsLinesNameTheMessagesTheyCount) {
    startAgent();
    peer({"session:72:4807", "register", "cics", "gap", "ping:8", "expect:1"});
    // A sequence error names the message it met.
    EXPECT_TRUE(logged("Sequence error parsing event[Exit] in ASID[48]", 30)) << standardError();
    // The statistics of the region, logged when its data collector's connection ends, list its
    // messages by name.
    const auto row = [](const std::string& name, const std::string& count) {
        return "    " + name + std::string(30 - name.size(), ' ') + ": " + count;
    };
    EXPECT_TRUE(logged("Message Event Statistics for Address Space[ASID[48]", 30)) << standardError();
    for (const std::string& line :
         {row("Registration Transformation", "1"), row("Start Linked Path", "2"), row("Attachment", "2")}) {
        EXPECT_TRUE(logged(line, 30)) << line << "\n" << standardError();
    }
}

TEST_F(ZAgentFieldsProgramTest, TheIbmModuleVerbIsNamedFromTheSqlTable) {
    // The id 0xFFFFFFFE has every bit of the MQ ids' mask too; the MQ table has no such row.
    startAgent("debugflags=debugChainletNXINative=true");
    peer({"session:72:4808", "ibm", "ping:8", "expect:1"});
    EXPECT_TRUE(logged("SQLVerb=FFFFFFFE", 30)) << standardError();
    EXPECT_TRUE(logged("transformed to IBM MODULE", 30)) << standardError();
}

}  // namespace
