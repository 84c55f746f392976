// The fixture of the program tests of the remote agent: <root>/agent/lib64/qvzagent, a copy of
// the launcher, beside the remote agent library, in a scratch directory of its own; the process
// started there is killed at the end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/ScratchDirectory.h"
#include "util/AprPool.h"
#include "util/AprProcess.h"

class RemoteAgentInstallation : public ::testing::Test {
protected:
    explicit RemoteAgentInstallation(const char* name)
        : scratch_(name), pool_(static_cast<apr_pool_t*>(nullptr), name), process_(nullptr, pool_.getPool()) {
        std::filesystem::create_directories(file("agent/lib64"));
        std::filesystem::copy_file(QV_LAUNCHER_PROGRAM, program());
        std::filesystem::copy_file(std::string(QV_BINARY_DIR) + "/libqvzagent.so", file("agent/lib64/libqvzagent.so"));
        chmod(program().c_str(), 0755);
        setenv("QV_SERVICE_STATE_DIR", file("services").c_str(), 1);
    }
    ~RemoteAgentInstallation() override {
        process_.sendSignal(SIGKILL);
        process_.waitForExitWithin(10000);
        unsetenv("QV_SERVICE_STATE_DIR");
    }

    std::string file(const std::string& name) const { return scratch_.file(name); }
    std::string program() const { return file("agent/lib64/qvzagent"); }
    std::string standardError() const { return testsupport::readWholeFile(file("stderr")); }
    bool logged(const std::string& text, int seconds) {
        return testsupport::eventually([&] { return standardError().find(text) != std::string::npos; },
                                       std::chrono::seconds(seconds));
    }

    // Waits (60 s at most) until the collector's capture switch (command 1) reached the agent.
    static bool captureIsOn(const testsupport::CollectorStandIn& standIn) {
        return standIn.waitFor(60, [](const testsupport::CollectorStandIn& s) {
            for (const std::string& line : s.frames("controllerReply")) {
                if (testsupport::CollectorStandIn::field(line, "command") == "1") return true;
            }
            return false;
        });
    }

    testsupport::ScratchDirectory scratch_;
    util::AprPool pool_;
    util::AprProcess process_;
};
