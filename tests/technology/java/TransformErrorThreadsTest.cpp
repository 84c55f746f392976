// ctest-labels: threads
// Two class-loading threads whose transformations fail at the same time: each logs its own
// failure, never the other thread's.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "support/base/BuildPaths.h"
#include "support/base/Gate.h"
#include "support/base/ScratchDirectory.h"
#include "support/java/TestJavaAgent.h"
#include "technology/java/ByteCodeParser.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/shared/ClassInfo.h"

namespace {

using technology::java::ByteCodeParser;
using technology::java::JavaAgent;
using technology::java::JavaInstrumentorClient;

// Fails every transformation with an error named after the loader id. The exchange of loader 1
// stays open until release: another thread's exchange fails in the meantime and overwrites the
// channel's last error.
class InterleavedFailures : public JavaInstrumentorClient {
public:
    using JavaInstrumentorClient::JavaInstrumentorClient;

    int32_t TransformClass(const util::String&, int32_t loaderId, const uint8_t*, int32_t, TransformResult* result,
                           int64_t*) override {
        result->error = util::ConnectionError(70000 + loaderId, "failure of loader %d", static_cast<int>(loaderId));
        // The channel's shared last error holds the latest failure of any thread.
        setLastError(result->error);
        if (loaderId == 1) gate.holdInside();
        return result->error.getCode();
    }

    testsupport::Gate gate;
};

int countOf(const std::string& text, const std::string& fragment) {
    int count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

TEST(TransformErrors, EachThreadLogsItsOwnFailure) {
    testsupport::TestJavaAgent agent;
    ASSERT_EQ(0, agent.initConfiguration(JavaAgent::INTERFACE_JVMTI, nullptr, "server=127.0.0.1:1"));
    auto* client = new InterleavedFailures(&agent, agent.getJavaConfiguration());
    agent.setJavaInstrumentorClient(client);
    const std::string bytes =
        testsupport::readWholeFile(std::string(QV_BINARY_DIR) + "/java-fixtures/qvtest/Square.class");
    ByteCodeParser parser(agent.getLog());
    ASSERT_TRUE(
        parser.parse(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()), &agent));

    auto transform = [&](int32_t loaderId) {
        int32_t length = 0;
        uint8_t* newBytes = nullptr;
        std::unique_ptr<technology::shared::ClassInfo> info(
            agent.transformClass(loaderId, &length, &newBytes, nullptr, nullptr, JavaAgent::ALLOCATE_WITH_FUNCTION,
                                 parser, nullptr, nullptr, nullptr));
        return info == nullptr && newBytes == nullptr;
    };
    bool firstDeclined = false;
    std::thread first([&] { firstDeclined = transform(1); });
    const bool inside = client->gate.waitUntilInside();
    const bool secondDeclined = inside && transform(2);
    client->gate.release();
    first.join();

    ASSERT_TRUE(inside) << "the first transformation never reached the client";
    EXPECT_TRUE(firstDeclined);
    EXPECT_TRUE(secondDeclined);
    const std::string log = agent.logText();
    EXPECT_EQ(1, countOf(log, "failure of loader 1")) << log;
    EXPECT_EQ(1, countOf(log, "failure of loader 2")) << log;
}

}  // namespace
