// The fixture of the program tests of the remote agent: <root>/agent/lib64/qvzagent, a copy of
// the launcher, beside the remote agent library, in a scratch directory of its own; the process
// started there is killed at the end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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
    // The lines of text in the agent's standard error so far (since it was last begun again).
    // Each call reads only what was written since the last one for that text: a wait asks every
    // 5 ms, and a long run's log is megabytes, which read whole each time took the agent's
    // processors from it.
    size_t countLogged(const std::string& text) { return scan(tallies_[text], text); }
    bool logged(const std::string& text, int seconds) {
        Tally tally;
        return testsupport::eventually([&] { return scan(tally, text) > 0; }, std::chrono::seconds(seconds));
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

    struct Tally {
        size_t read = 0;
        size_t count = 0;
        std::string tail;
    };
    // Adds the matches of text in what was written past tally's end; a shorter file is a new one.
    size_t scan(Tally& tally, const std::string& text) const {
        if (text.empty()) return 0;
        std::ifstream in(file("stderr"), std::ios::binary | std::ios::ate);
        const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
        if (size < static_cast<std::streamoff>(tally.read)) tally = Tally();
        in.seekg(static_cast<std::streamoff>(tally.read));
        const std::string fresh((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        tally.read += fresh.size();
        // The tail kept from the last read is shorter than text and lies past its last match: a
        // match found now ends in what is fresh, and is counted once.
        const std::string window = tally.tail + fresh;
        size_t matchedTo = 0;
        for (size_t at = window.find(text); at != std::string::npos; at = window.find(text, matchedTo)) {
            ++tally.count;
            matchedTo = at + text.size();
        }
        tally.tail = window.substr(std::max(matchedTo, window.size() - std::min(window.size(), text.size() - 1)));
        return tally.count;
    }
    std::map<std::string, Tally> tallies_;
    testsupport::ScratchDirectory scratch_;
    util::AprPool pool_;
    util::AprProcess process_;
};
