// ctest-labels: threads fork
// A kit application that forks: the child's calls on the inherited table fail cleanly,
// reinitializeNXI gives the child an agent and channels of its own, releaseNXI returns at once
// there, and the parent's agent goes on as before.
#include <gtest/gtest.h>
#include <qvnxi.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "NativeKitFixture.h"
#include "support/base/Sanitizers.h"

#if defined(__SANITIZE_THREAD__)
// The children here start the agent's threads of their own after a fork of a threaded process.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

// The sanitizer runtimes of this toolchain are not fork-safe: their allocator's locks are not
// taken around fork, so a child that allocates can hang on a lock a parent thread held at the
// fork (seen under AddressSanitizer), and ThreadSanitizer cannot follow a child's new threads.
// Cases whose child allocates run in the plain build of the fork stage (label "fork",
// scripts/test --fork).

namespace {

using nativekit::Kit;
using testsupport::CollectorStandIn;

constexpr int CHILD_SECONDS = 60;

// Runs body in a forked child and returns its exit status: body's result, or -1 when the child
// did not end within seconds (it is killed then) or ended by a signal.
int inChild(const std::function<int()>& body, int seconds = CHILD_SECONDS) {
    const pid_t pid = fork();
    if (pid < 0) return -2;
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int methodId(NxiFunctionTable60300* table, const char* name) {
    return table->get_method_id(table->agent, name, "fork.c", 1, "forktest", 0);
}

// The names of the methods the stand-in received (request 24).
bool standInHasMethod(const CollectorStandIn& standIn, const std::string& name) {
    for (const std::string& line : standIn.frames("request")) {
        if (line.find("\"" + name + "\"") != std::string::npos) return true;
    }
    return false;
}

class NativeKitForkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standIn.ready());
        kit.reset(new Kit("127.0.0.1:" + std::to_string(standIn.port()), "10"));
        ASSERT_NE(kit->table, nullptr);
        ASSERT_GT(methodId(kit->table, "beforeFork"), 0);
        ASSERT_TRUE(standIn.waitFor(20, [](const CollectorStandIn& s) { return standInHasMethod(s, "beforeFork"); }));
    }

    // The parent's agent still registers methods and reaches the stand-in with them.
    void expectParentUnaffected(const char* name) {
        const int id = methodId(kit->table, name);
        EXPECT_GT(id, 0);
        EXPECT_TRUE(standIn.waitFor(20, [name](const CollectorStandIn& s) { return standInHasMethod(s, name); }));
        const int serial = kit->table->get_serial_no(kit->table->agent, id, 1);
        EXPECT_GE(kit->table->enter(kit->table->agent, id, serial), 0);
        kit->table->exit(kit->table->agent, id, serial);
    }

    CollectorStandIn standIn;
    std::unique_ptr<Kit> kit;
};

TEST_F(NativeKitForkTest, InheritedTableFailsCleanlyInTheChildAndReleaseReturnsAtOnce) {
    SKIP_UNDER_SANITIZERS();
    NxiFunctionTable60300* table = kit->table;
    const int status = inChild([table] {
        if (methodId(table, "inheritedChild") != -1) return 1;
        if (table->get_serial_no(table->agent, 1, 1) != -1) return 2;
        if (table->enter(table->agent, 1, 1) != -1) return 3;
        table->exit(table->agent, 1, 1);
        const auto start = std::chrono::steady_clock::now();
        releaseNXI(reinterpret_cast<NxiFunctionTable*>(table));
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) return 4;
        return 0;
    });
    EXPECT_EQ(status, 0);
    expectParentUnaffected("afterChildReleased");
    EXPECT_FALSE(standInHasMethod(standIn, "inheritedChild"));
    EXPECT_NE(kit->logText().find("call reinitializeNXI in the child"), std::string::npos);
}

TEST_F(NativeKitForkTest, ReinitializeGivesTheChildItsOwnRegistration) {
    SKIP_UNDER_SANITIZERS();
    NxiFunctionTable60300* table = kit->table;
    pid_t childPid = 0;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const int status = inChild([table, &pipeFds] {
        close(pipeFds[0]);
        const int pid = static_cast<int>(getpid());
        if (write(pipeFds[1], &pid, sizeof pid) != sizeof pid) return 1;
        close(pipeFds[1]);
        NxiFunctionTable60300* own =
            reinterpret_cast<NxiFunctionTable60300*>(reinitializeNXI(reinterpret_cast<NxiFunctionTable*>(table)));
        if (own == nullptr) return 2;
        // The registry goes on where the parent's stood: a new method gets the next id.
        const int id = methodId(own, "childOwn");
        if (id <= 1) return 3;
        const int serial = own->get_serial_no(own->agent, id, 1);
        if (own->enter(own->agent, id, serial) < 0) return 4;
        own->exit(own->agent, id, serial);
        const auto start = std::chrono::steady_clock::now();
        releaseNXI(reinterpret_cast<NxiFunctionTable*>(own));
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) return 5;
        return 0;
    });
    close(pipeFds[1]);
    int pid = 0;
    EXPECT_EQ(read(pipeFds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    close(pipeFds[0]);
    childPid = pid;
    EXPECT_EQ(status, 0);
    ASSERT_GT(childPid, 0);
    // The child registered its own channels under its own pid, and its method reached the
    // stand-in on them.
    EXPECT_TRUE(standIn.waitFor(20, [childPid](const CollectorStandIn& s) {
        for (const std::string& line : s.frames("part2")) {
            if (CollectorStandIn::field(line, "pid") == std::to_string(childPid)) return true;
        }
        return false;
    })) << standIn.record();
    EXPECT_TRUE(standIn.waitFor(20, [](const CollectorStandIn& s) { return standInHasMethod(s, "childOwn"); }));
    expectParentUnaffected("afterChildReinitialized");
}

TEST_F(NativeKitForkTest, ChildThatJustExitsLeavesTheParentAsItWas) {
    EXPECT_EQ(inChild([] { return 0; }), 0);
    expectParentUnaffected("afterPlainChild");
}

}  // namespace
