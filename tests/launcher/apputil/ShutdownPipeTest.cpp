// The shutdown pipe between an outer and an inner launcher: one instance per id, non-blocking
// reads, the shutdown byte across processes, and the broken pipe of an outer side that died.
// The other side of each pair is this program run again in one of its child roles.
#include "launcher/apputil/ShutdownPipe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "launcher/apputil/WindowsService.h"
#include "platform/NamedPipe.h"
#include "platform/Thread.h"
#include "support/base/BuildPaths.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "util/AprPool.h"
#include "util/AprProcess.h"

namespace {

using apputil::ShutdownPipe;
using testsupport::ScratchDirectory;

constexpr const char* ROLE = "QV_PIPE_ROLE";
constexpr const char* ROLE_ID = "QV_PIPE_ID";
constexpr const char* ROLE_RESULT = "QV_PIPE_RESULT";

class Launcher : public apputil::WindowsService {
public:
    Launcher() : WindowsService("Pipe", 0, nullptr) {}
    int run() override { return 0; }
};

int32_t roleId() { return std::atoi(std::getenv(ROLE_ID)); }
void writeResult(const std::string& text) { testsupport::writeWholeFile(std::getenv(ROLE_RESULT), text); }

// The child roles: an inner launcher that polls the pipe, or an outer launcher that creates it
// and waits to be killed. Skipped unless this program was started in that role.
TEST(ShutdownPipeRole, Child) {
    const char* role = std::getenv(ROLE);
    if (role == nullptr) GTEST_SKIP() << "only in a child";
    if (std::string(role) == "inner") {
        ShutdownPipe::Handle pipe = ShutdownPipe::open(roleId());
        writeResult(ShutdownPipe::isValid(pipe) ? "polling" : "no pipe");
        for (int i = 0; i < 1000 && ShutdownPipe::isValid(pipe); ++i) {
            unsigned char byte = 0;
            size_t count = 0;
            if (!ShutdownPipe::read(pipe, &byte, &count)) {
                writeResult("broken");
                _exit(3);
            }
            if (count == 1 && ShutdownPipe::isShutdownCommand(byte)) {
                writeResult("shutdown");
                _exit(0);
            }
            platform::sleepMillis(20);
        }
        _exit(4);
    }
    ShutdownPipe::Handle pipe = ShutdownPipe::create(roleId());
    writeResult(ShutdownPipe::isValid(pipe) ? "created" : "failed");
    for (int i = 0; i < 1500; ++i) platform::sleepMillis(20);
    _exit(5);
}

class ShutdownPipeTest : public ::testing::Test {
protected:
    ShutdownPipeTest()
        : pool_(static_cast<apr_pool_t*>(nullptr), "ShutdownPipeTest"),
          id_(static_cast<int32_t>(getpid())),
          child_(nullptr, pool_.getPool()) {
        platform::pipe::setDirectory(directory_.path());
        testsupport::LogCapture::writeEverythingTo(launcher_.getAppLog(), directory_.file("launcher.log"));
    }
    ~ShutdownPipeTest() override {
        child_.sendSignal(SIGKILL);
        child_.waitForExitWithin(10000);
        launcher_.setShutdownPipe(ShutdownPipe::INVALID, "");
        platform::pipe::setDirectory("");
    }

    // This program in role, finding its pipes where the test's are.
    void startChild(const char* role) {
        const std::string program = QV_SELF_PROGRAM;
        const std::string roleVar = std::string(ROLE) + "=" + role;
        const std::string idVar = std::string(ROLE_ID) + "=" + std::to_string(id_);
        const std::string resultVar = std::string(ROLE_RESULT) + "=" + result();
        const std::string runtimeVar = "XDG_RUNTIME_DIR=" + directory_.path();
        const char* const arguments[] = {program.c_str(), "--gtest_filter=ShutdownPipeRole.Child", nullptr};
        const char* const environment[] = {roleVar.c_str(), idVar.c_str(), resultVar.c_str(), runtimeVar.c_str(),
                                           "ASAN_OPTIONS=detect_leaks=0", nullptr};
        ASSERT_EQ(APR_SUCCESS, child_.start(program.c_str(), arguments, environment));
    }
    std::string result() const { return directory_.file("result"); }
    bool waitForResult(const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            if (testsupport::readWholeFile(result()) == text) return true;
            platform::sleepMillis(20);
        }
        return false;
    }
    // A read of a pipe with nothing in it: true, no byte, at once.
    static void expectEmpty(ShutdownPipe::Handle pipe) {
        unsigned char byte = 1;
        size_t count = 7;
        EXPECT_TRUE(ShutdownPipe::read(pipe, &byte, &count));
        EXPECT_EQ(0u, count);
    }
    std::string logText() {
        launcher_.getAppLog().flush();
        return testsupport::readWholeFile(launcher_.getAppLog().getFileName().c_str());
    }

    ScratchDirectory directory_{"qvpipe"};
    Launcher launcher_;
    util::AprPool pool_;
    int32_t id_;
    util::AprProcess child_;
};

TEST_F(ShutdownPipeTest, OneInstancePerIdAndEmptyReadsDoNotBlock) {
    EXPECT_STREQ((directory_.path() + "/quorvanel." + std::to_string(id_)).c_str(), ShutdownPipe::name(id_).c_str());
    EXPECT_FALSE(ShutdownPipe::isValid(ShutdownPipe::open(id_)));  // nothing created yet
    EXPECT_NE(std::string::npos, logText().find("Could not get pipe " + std::string(ShutdownPipe::name(id_).c_str()) +
                                                " because of windows error code 2"));

    ShutdownPipe::Handle outer = ShutdownPipe::create(id_);
    ASSERT_TRUE(ShutdownPipe::isValid(outer));
    EXPECT_EQ(outer, launcher_.getShutdownPipe());
    EXPECT_NE(std::string::npos, logText().find("create pipe: " + std::string(ShutdownPipe::name(id_).c_str())));
    // A second instance is refused while the first exists, and the first stays the service's.
    int32_t error = 0;
    EXPECT_EQ(platform::pipe::INVALID_HANDLE,
              platform::pipe::create(("quorvanel." + std::to_string(id_)).c_str(), &error));
    EXPECT_EQ(platform::pipe::ERROR_PIPE_BUSY, error);
    EXPECT_FALSE(ShutdownPipe::isValid(ShutdownPipe::create(id_)));
    EXPECT_EQ(outer, launcher_.getShutdownPipe());

    ShutdownPipe::Handle inner = ShutdownPipe::open(id_);
    ASSERT_TRUE(ShutdownPipe::isValid(inner));
    expectEmpty(inner);
    EXPECT_TRUE(ShutdownPipe::sendShutdown(4711));
    unsigned char byte = 0;
    size_t count = 0;
    EXPECT_NE(std::string::npos, logText().find("Shutdown command sent to process 4711"));
    EXPECT_TRUE(ShutdownPipe::read(inner, &byte, &count));
    ASSERT_EQ(1u, count);
    EXPECT_TRUE(ShutdownPipe::isShutdownCommand(byte));

    // The outer side goes: the inner side's next read reports it.
    launcher_.setShutdownPipe(ShutdownPipe::INVALID, "");
    EXPECT_FALSE(ShutdownPipe::read(inner, &byte, &count));
    EXPECT_NE(std::string::npos, logText().find("Outer launcher has been terminated"));
    EXPECT_FALSE(ShutdownPipe::sendShutdown(ShutdownPipe::INVALID, 1));
    EXPECT_FALSE(ShutdownPipe::sendShutdown(1));  // the service holds no pipe now
    ShutdownPipe::close(inner);
    EXPECT_TRUE(ShutdownPipe::isValid(ShutdownPipe::create(id_)));  // the id is free again
}

TEST_F(ShutdownPipeTest, InnerLauncherStopsOnTheShutdownByte) {
    ASSERT_TRUE(ShutdownPipe::isValid(ShutdownPipe::create(id_)));
    // A process that does not hold the pipe is sent nothing.
    util::AprProcess other(nullptr, pool_.getPool());
    const char* const sleeper[] = {"/bin/sleep", "30", nullptr};
    ASSERT_EQ(APR_SUCCESS, other.start(sleeper[0], sleeper, nullptr));
    EXPECT_FALSE(ShutdownPipe::sendShutdownIfRead(other.getPid()));
    other.sendSignal(SIGKILL);
    other.waitForExitWithin(10000);
    startChild("inner");
    ASSERT_TRUE(waitForResult("polling")) << testsupport::readWholeFile(result());
    EXPECT_FALSE(child_.waitForExitWithin(200));  // an empty pipe keeps it polling
    EXPECT_TRUE(ShutdownPipe::sendShutdownIfRead(child_.getPid()));
    ASSERT_TRUE(child_.waitForExitWithin(20000));
    EXPECT_EQ(0, child_.getExitCode());
    EXPECT_EQ("shutdown", testsupport::readWholeFile(result()));
}

TEST_F(ShutdownPipeTest, InnerLauncherSeesAnOuterLauncherThatDied) {
    startChild("outer");
    ASSERT_TRUE(waitForResult("created")) << testsupport::readWholeFile(result());
    ShutdownPipe::Handle inner = ShutdownPipe::open(id_);
    ASSERT_TRUE(ShutdownPipe::isValid(inner));
    expectEmpty(inner);
    EXPECT_EQ(APR_SUCCESS, child_.sendSignal(SIGKILL));
    unsigned char byte = 0;
    size_t count = 0;
    ASSERT_TRUE(child_.waitForExitWithin(10000));
    EXPECT_FALSE(ShutdownPipe::read(inner, &byte, &count));
    EXPECT_NE(std::string::npos, logText().find("Outer launcher has been terminated"));
    ShutdownPipe::close(inner);
    // The pipe the dead launcher left is taken over by the next one.
    EXPECT_TRUE(ShutdownPipe::isValid(ShutdownPipe::create(id_)));
}

}  // namespace
