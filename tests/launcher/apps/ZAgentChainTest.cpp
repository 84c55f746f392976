// qvzagentlauncher supervising the real remote agent: the launcher program installed as qvzagent,
// with the remote agent library beside it, registered at the collector stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/LoopbackServer.h"
#include "support/base/ScratchDirectory.h"

extern char** environ;

namespace {

using testsupport::CollectorStandIn;
using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::writeWholeFile;

constexpr int CONTROLLER_CHANNEL = 103;
constexpr int COMMAND_RESTART_AGENT = 109;

bool gone(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// The parent process id of pid (0 when it cannot be read).
int parentOf(int pid) {
    const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    int parent = 0;
    char state = 0;
    return std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &parent) == 2 ? parent : 0;
}

// The process ids of the remote agents that registered their controller channel, in order.
std::vector<int> registeredAgents(const CollectorStandIn& standIn) {
    std::vector<int> pids;
    for (const std::string& line : standIn.frames("part2")) {
        if (CollectorStandIn::field(line, "channel") == std::to_string(CONTROLLER_CHANNEL)) {
            pids.push_back(std::stoi(CollectorStandIn::field(line, "pid")));
        }
    }
    return pids;
}

class ZAgentChain {
public:
    // <scratch>/agent/lib64/qvzagent: a copy of the launcher program beside the remote agent library.
    ZAgentChain(const CollectorStandIn& standIn, const std::string& ini) {
        std::filesystem::create_directories(scratch_.file("agent/lib64"));
        std::filesystem::copy_file(testsupport::build::launcherProgram, agent());
        std::filesystem::copy_file(std::string(testsupport::build::binaryDir) + "/libqvzagent.so",
                                   scratch_.file("agent/lib64/libqvzagent.so"));
        ::chmod(agent().c_str(), 0755);
        ::mkdir(scratch_.file("run").c_str(), 0700);
        port_ = static_cast<int>(testsupport::findFreeLoopbackPort());
        writeWholeFile(scratch_.file("z.ini"), "-exec\n" + agent() + "\n-server=127.0.0.1:" +
                                                   std::to_string(standIn.port()) + "\n-osrlistenerport=" +
                                                   std::to_string(port_) + "\n" + ini);
    }
    ~ZAgentChain() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    std::string agent() const { return scratch_.file("agent/lib64/qvzagent"); }

    // The outer launcher in a process group of its own; the remote agent's own settings are
    // options no launcher table defines, so they reach it as key=value.
    void start() {
        std::vector<std::string> texts = {std::string(testsupport::build::binaryDir) + "/qvzagentlauncher",
                                          "-ini=" + scratch_.file("z.ini"),
                                          "-logdir=" + scratch_.file("log"),
                                          "-basedir=" + scratch_.path(),
                                          "-nobootstrap=true",
                                          "-storage=" + scratch_.file("storage"),
                                          "-loglevelcon=info",
                                          "-suppresscrashdump=true"};
        std::vector<char*> argv;
        for (std::string& text : texts) argv.push_back(&text[0]);
        argv.push_back(nullptr);
        std::vector<std::string> variables = {"XDG_RUNTIME_DIR=" + scratch_.file("run"), "TMPDIR=" + scratch_.path(),
                                              "QV_SERVICE_STATE_DIR=" + scratch_.file("services")};
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            if (entry.rfind("XDG_RUNTIME_DIR=", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0 &&
                entry.rfind("QV_SERVICE_STATE_DIR=", 0) != 0) {
                variables.push_back(entry);
            }
        }
        std::vector<char*> envp;
        for (std::string& text : variables) envp.push_back(&text[0]);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string console = scratch_.file("console.txt");
        posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        ASSERT_EQ(0, posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()));
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        group_ = pid_;
    }

    // The outer launcher's exit status (128 + signal when killed), -1 when it still runs after bound.
    int wait(std::chrono::seconds bound) {
        int status = 0;
        const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, bound);
        if (!ended) return -1;
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // No process of the chain's group is left.
    bool groupGone() const { return ::kill(-group_, 0) != 0 && errno == ESRCH; }

    // The pipe between the outer and the inner launcher: the one not named after an agent.
    std::string outerPipe(const std::vector<int>& agents) const {
        std::set<std::string> named;
        for (int pid : agents) named.insert("quorvanel." + std::to_string(pid));
        std::string found;
        DIR* directory = ::opendir(scratch_.file("run").c_str());
        if (directory == nullptr) return found;
        while (dirent* entry = ::readdir(directory)) {
            const std::string name(entry->d_name);
            if (name.rfind("quorvanel.", 0) == 0 && named.count(name) == 0) found = scratch_.file("run") + "/" + name;
        }
        ::closedir(directory);
        return found;
    }

    // Everything the chain wrote: its log files and its console.
    std::string output() const {
        std::string all = readWholeFile(scratch_.file("console.txt"));
        DIR* directory = ::opendir(scratch_.file("log").c_str());
        if (directory == nullptr) return all;
        while (dirent* entry = ::readdir(directory)) {
            if (entry->d_name[0] != '.') all += readWholeFile(scratch_.file("log") + "/" + entry->d_name);
        }
        ::closedir(directory);
        return all;
    }
    pid_t pid() const { return pid_; }
    uint16_t port() const { return static_cast<uint16_t>(port_); }

    // The remote agent accepts a connection on its mainframe port.
    bool listening() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return connected;
    }

private:
    testsupport::ScratchDirectory scratch_{"qvzagentchain"};
    int port_ = 0;
    pid_t pid_ = 0;
    pid_t group_ = 0;
};

// The collector's restart request on the first controller connection only.
std::string restartScript() {
    return R"({"channels": {"Controller": [{"commands": [{"command": )" + std::to_string(COMMAND_RESTART_AGENT) +
           R"(, "replyStatus": false, "replyBytes": 0}]}, {}]}})";
}

// The remote agent registers a second time, either served again inside its supervised process
// (the collector's restart request: the launcher program restarts the service, which ended
// with 23) or started again by the chain (the remote agent killed); then a stop through the outer
// launcher's shutdown pipe or SIGTERM ends every process of the chain, although the remote agent
// does not read its own shutdown pipe.
TEST(ZAgentChain, RegistersAgainAfterARestartAndStopsAsAWhole) {
    enum class Again { RESTART_REQUEST, AGENT_KILLED };
    enum class Stop { PIPE, SIGTERM_OUTER };
    struct Case {
        const char* what;
        Again again;
        Stop stop;
    };
    const std::vector<Case> cases = {
        {"restart request, shutdown command on the outer pipe", Again::RESTART_REQUEST, Stop::PIPE},
        {"restart request, SIGTERM to the outer launcher", Again::RESTART_REQUEST, Stop::SIGTERM_OUTER},
        {"remote agent killed, SIGTERM to the outer launcher", Again::AGENT_KILLED, Stop::SIGTERM_OUTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool request = c.again == Again::RESTART_REQUEST;
        CollectorStandIn standIn(request ? restartScript() : "");
        ASSERT_TRUE(standIn.ready()) << standIn.output();
        ZAgentChain chain(standIn, "-restartonfailure\n");
        chain.start();
        ASSERT_TRUE(standIn.waitFor(90, [](const CollectorStandIn& s) { return registeredAgents(s).size() >= 1; }))
            << standIn.record() << chain.output();
        if (!request) {
            ASSERT_EQ(0, ::kill(registeredAgents(standIn)[0], SIGKILL));
        }
        ASSERT_TRUE(standIn.waitFor(90, [](const CollectorStandIn& s) { return registeredAgents(s).size() >= 2; }))
            << standIn.record() << chain.output();
        const std::vector<int> agents = registeredAgents(standIn);
        if (request) {
            EXPECT_EQ(agents[0], agents[1]);
            EXPECT_NE(std::string::npos, chain.output().find("Agent terminated with returncode=23")) << chain.output();
        } else {
            EXPECT_NE(agents[0], agents[1]);
            EXPECT_NE(std::string::npos, chain.output().find("Inner Launcher exit code: RESTART(28)")) << chain.output();
        }
        switch (c.stop) {
            case Stop::PIPE: {
                const std::string pipe = chain.outerPipe(agents);
                ASSERT_FALSE(pipe.empty());
                const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
                ASSERT_GE(fd, 0);
                const unsigned char command = 220;
                ASSERT_EQ(1, ::write(fd, &command, 1));
                ::close(fd);
                break;
            }
            case Stop::SIGTERM_OUTER: ::kill(chain.pid(), SIGTERM); break;
        }
        EXPECT_EQ(0, chain.wait(std::chrono::seconds(60))) << chain.output();
        for (int agent : agents) EXPECT_TRUE(eventually([&] { return gone(agent); }, std::chrono::seconds(30))) << agent;
        EXPECT_TRUE(eventually([&] { return chain.groupGone(); }, std::chrono::seconds(30)));
        EXPECT_NE(std::string::npos, chain.output().find("Launcher exit code: TERMINATE(31)")) << chain.output();
        EXPECT_EQ(2u, registeredAgents(standIn).size()) << standIn.record();
        EXPECT_EQ(std::string::npos, chain.output().find("Sanitizer")) << chain.output();
    }
}

// The demo's ini turns restartonfailure on: a remote agent killed by SIGKILL or SIGSEGV is
// started again and listens again, three times within 60 s; the fourth kill ends the chain with
// exit code 1. Without restartonfailure the first kill ends it at once with a failure.
TEST(ZAgentChain, AKilledAgentComesBackUntilItsRestartsRunOut) {
    struct Case {
        const char* what;
        const char* ini;
        std::vector<int> signals;  // one kill per start of the remote agent
        const char* line;          // the chain's last word
    };
    const std::vector<Case> cases = {
        {"restartonfailure", "-restartonfailure\n", {SIGKILL, SIGSEGV, SIGKILL, SIGSEGV},
         "Restart counter exceeded the maximum of 3 restarts in sequence"},
        {"no restartonfailure, SIGKILL", "", {SIGKILL}, "Option 'restartonfailure' not set, thus terminating application"},
        {"no restartonfailure, SIGSEGV", "", {SIGSEGV}, "Option 'restartonfailure' not set, thus terminating application"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CollectorStandIn standIn;
        ASSERT_TRUE(standIn.ready()) << standIn.output();
        ZAgentChain chain(standIn, c.ini);
        chain.start();
        for (size_t i = 0; i < c.signals.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "start " << i + 1);
            ASSERT_TRUE(standIn.waitFor(90, [&](const CollectorStandIn& s) { return registeredAgents(s).size() > i; }))
                << standIn.record() << chain.output();
            ASSERT_TRUE(eventually([&] { return chain.listening(); }, std::chrono::seconds(60))) << chain.output();
            const int agent = registeredAgents(standIn)[i];
            ASSERT_EQ(0, ::kill(agent, c.signals[i]));
            ASSERT_TRUE(eventually([&] { return gone(agent); }, std::chrono::seconds(30))) << agent;
        }
        EXPECT_EQ(1, chain.wait(std::chrono::seconds(60))) << chain.output();
        EXPECT_NE(std::string::npos, chain.output().find(c.line)) << chain.output();
        EXPECT_NE(std::string::npos, chain.output().find("Launcher exit code: 1")) << chain.output();
        EXPECT_EQ(c.signals.size(), registeredAgents(standIn).size()) << standIn.record();
        EXPECT_TRUE(eventually([&] { return chain.groupGone(); }, std::chrono::seconds(30)));
    }
}

// A collector that accepts and never answers does not hold up the stop: SIGTERM to the outer
// launcher while the remote agent waits for the collector's answer ends the whole chain within
// 15 s (the remote agent does not read its shutdown pipe, so it is not waited for on it).
TEST(ZAgentChain, StopsWithinFifteenSecondsWithASilentCollector) {
    CollectorStandIn standIn(R"({"default": {"part1": "stall"}})");
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    ZAgentChain chain(standIn, "-restartonfailure\n");
    chain.start();
    ASSERT_TRUE(eventually([&] { return chain.output().find("Trying to connect to Server/Collector") != std::string::npos; },
                           std::chrono::seconds(60)))
        << chain.output();
    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_EQ(0, ::kill(chain.pid(), SIGTERM));
    EXPECT_EQ(0, chain.wait(std::chrono::seconds(30))) << chain.output();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(15)) << chain.output();
    EXPECT_TRUE(eventually([&] { return chain.groupGone(); }, std::chrono::seconds(30)));
    EXPECT_EQ(std::string::npos, chain.output().find("Sanitizer")) << chain.output();
}

// A launcher of the chain killed outright (SIGKILL) takes its child down with it: no process of
// the chain is left behind, holding the collector connection and the mainframe port. An inner
// launcher killed so is restarted by the restart rule under restartonfailure (the new remote
// agent registers and listens), and ends the chain with a failure without it.
TEST(ZAgentChain, AKilledLauncherLeavesNoProcessBehind) {
    enum class Killed { INNER, OUTER };
    struct Case {
        const char* what;
        Killed killed;
        const char* ini;
        int exitCode;      // the outer launcher's; -1: restarted, then stopped by SIGTERM with 0
        const char* line;  // the outer launcher's word on it
    };
    const std::vector<Case> cases = {
        {"inner launcher, restartonfailure", Killed::INNER, "-restartonfailure\n", -1,
         "Inner launcher was terminated by a signal (exit code 137)"},
        {"inner launcher, no restartonfailure", Killed::INNER, "", 1,
         "Option 'restartonfailure' not set, thus terminating application"},
        {"outer launcher", Killed::OUTER, "-restartonfailure\n", 128 + SIGKILL, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CollectorStandIn standIn;
        ASSERT_TRUE(standIn.ready()) << standIn.output();
        ZAgentChain chain(standIn, c.ini);
        chain.start();
        ASSERT_TRUE(standIn.waitFor(90, [](const CollectorStandIn& s) { return registeredAgents(s).size() >= 1; }))
            << standIn.record() << chain.output();
        ASSERT_TRUE(eventually([&] { return chain.listening(); }, std::chrono::seconds(60))) << chain.output();
        const int agent = registeredAgents(standIn)[0];
        const int inner = parentOf(agent);
        ASSERT_GT(inner, 1);
        ASSERT_NE(chain.pid(), inner);
        ASSERT_EQ(0, ::kill(c.killed == Killed::INNER ? inner : chain.pid(), SIGKILL));
        EXPECT_TRUE(eventually([&] { return gone(agent); }, std::chrono::seconds(30))) << chain.output();
        if (c.exitCode == -1) {
            ASSERT_TRUE(standIn.waitFor(90, [](const CollectorStandIn& s) { return registeredAgents(s).size() >= 2; }))
                << standIn.record() << chain.output();
            EXPECT_TRUE(eventually([&] { return chain.listening(); }, std::chrono::seconds(60))) << chain.output();
            ASSERT_EQ(0, ::kill(chain.pid(), SIGTERM));
            EXPECT_EQ(0, chain.wait(std::chrono::seconds(60))) << chain.output();
        } else {
            EXPECT_EQ(c.exitCode, chain.wait(std::chrono::seconds(60))) << chain.output();
            EXPECT_EQ(1u, registeredAgents(standIn).size()) << standIn.record();
        }
        EXPECT_TRUE(eventually([&] { return gone(inner); }, std::chrono::seconds(30))) << chain.output();
        EXPECT_TRUE(eventually([&] { return chain.groupGone(); }, std::chrono::seconds(30))) << chain.output();
        if (c.line != nullptr) EXPECT_NE(std::string::npos, chain.output().find(c.line)) << chain.output();
        EXPECT_EQ(std::string::npos, chain.output().find("Sanitizer")) << chain.output();
    }
}

// A mainframe port that another program holds for good: the remote agent gives up after the
// 30 s it logs and ends with a failure, which the chain treats as one, restarting it under
// restartonfailure and ending with a failure without it.
TEST(ZAgentChain, AMainframePortNeverFreedFailsTheRemoteAgent) {
    struct Case {
        const char* what;
        const char* ini;
        bool restarted;
    };
    const std::vector<Case> cases = {
        {"restartonfailure", "-restartonfailure\n", true},
        {"no restartonfailure", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CollectorStandIn standIn;
        ASSERT_TRUE(standIn.ready()) << standIn.output();
        ZAgentChain chain(standIn, c.ini);
        testsupport::PortHolder holder(chain.port());
        ASSERT_TRUE(holder.holds());
        chain.start();
        const std::string gaveUp = "The socket listener could not open port " + std::to_string(chain.port()) +
                                   " within 30 seconds; no mainframe agent can connect to this agent.";
        const auto ended = [&](const std::string& text) {
            return eventually([&] { return chain.output().find(text) != std::string::npos; }, std::chrono::seconds(120));
        };
        ASSERT_TRUE(ended(gaveUp)) << chain.output();
        EXPECT_TRUE(ended("Agent terminated with returncode=1")) << chain.output();
        EXPECT_EQ(std::string::npos, chain.output().find("All listeners have started=true")) << chain.output();
        if (c.restarted) {
            ASSERT_TRUE(ended("Inner Launcher exit code: RESTART(28)")) << chain.output();
            ASSERT_TRUE(standIn.waitFor(90, [](const CollectorStandIn& s) { return registeredAgents(s).size() >= 2; }))
                << standIn.record() << chain.output();
            ASSERT_EQ(0, ::kill(chain.pid(), SIGTERM));
            EXPECT_EQ(0, chain.wait(std::chrono::seconds(60))) << chain.output();
        } else {
            EXPECT_EQ(1, chain.wait(std::chrono::seconds(60))) << chain.output();
            EXPECT_NE(std::string::npos, chain.output().find("Process terminated unexpectedly!")) << chain.output();
            EXPECT_NE(std::string::npos, chain.output().find("Launcher exit code: 1")) << chain.output();
        }
        EXPECT_TRUE(eventually([&] { return chain.groupGone(); }, std::chrono::seconds(30))) << chain.output();
        EXPECT_EQ(std::string::npos, chain.output().find("Sanitizer")) << chain.output();
    }
}

}  // namespace
