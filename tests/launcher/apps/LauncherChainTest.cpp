// The outer -> inner -> child chain as real processes: qvzagentlauncher starts itself as inner
// launcher, which starts a shell-script child whose behaviour each start takes from a list.
// Checked: how the chain acts on the child's exit codes and signals, the restart limit, and that
// a stop through the shutdown pipe, SIGTERM or SIGINT ends every process in bounded time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/Eventually.h"
#include "support/base/ScratchDirectory.h"

// Runs the launcher chain as real processes and judges it by the files it leaves behind. A Chain
// writes a plan, the child script and an ini file into a scratch directory, and start() spawns the
// outer launcher there. The script counts the lines of starts to find its step in plan, so the
// file of past starts also drives what the next start does. wait() must follow start() before an
// exit status exists, and run() does both. The tests then read the starts, logs, pipes and console
// text, polling where a process may outlive the outer launcher.
extern char** environ;

namespace {

using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::writeWholeFile;

// Each start appends "<pid> <arguments>" to starts, then acts on line n of plan: an exit code,
// "crash" (SIGSEGV), "kill" (SIGKILL), "int" or "term" (the signal to itself), "talk" (writes lines to its
// standard output and error), "wait" (reads its shutdown pipe, exits 0 on the byte 220) or "deaf"
// (runs until a signal ends it, never reading its pipe).
const char* const CHILD_SCRIPT = R"(#!/bin/sh
ulimit -c 0
dir=$(dirname "$0")
echo "$$ $*" >> "$dir/starts"
n=$(wc -l < "$dir/starts")
what=$(sed -n "${n}p" "$dir/plan")
case "$what" in
  crash) kill -SEGV $$ ;;
  kill) kill -KILL $$ ;;
  int) kill -INT $$ ;;
  term) kill -TERM $$ ;;
  talk)
    echo "2018-10-04 12:00:00 dated line"
    echo "Started plain"
    echo "bad thing" >&2
    exit 0 ;;
  wait)
    p="$XDG_RUNTIME_DIR/quorvanel.$$"
    while [ ! -p "$p" ]; do sleep 0.02; done
    exec 3<"$p"
    touch "$dir/waiting.$n"
    b=$(head -c 1 <&3 | od -An -tu1 | tr -d ' ')
    [ "$b" = 220 ] && exit 0
    exit 9 ;;
  deaf)
    touch "$dir/waiting.$n"
    while :; do sleep 0.05; done ;;
  *) exit "$what" ;;
esac
)";

// Holds one scratch directory and at most one outer launcher. pid_ is above zero from a successful
// start() until wait() has reaped the process; the destructor uses that to decide whether
// something is left to kill.
class Chain {
public:
    // Writes one plan step per line, because the script picks its step by line number: with {"23",
    // "0"} the first start exits with 23 and the second with 0. The ini text follows the -exec
    // lines unchanged, so it has to consist of whole lines ending in a newline.
    Chain(const std::vector<std::string>& plan, const std::string& ini) {
        std::string lines;
        for (const std::string& step : plan) lines += step + "\n";
        writeWholeFile(scratch_.file("plan"), lines);
        writeWholeFile(scratch_.file("child.sh"), CHILD_SCRIPT);
        ::chmod(scratch_.file("child.sh").c_str(), 0755);
        // The option and its value stand on two lines here, while the tests also add settings in
        // the -key=value form.
        writeWholeFile(scratch_.file("z.ini"), "-exec\n" + scratch_.file("child.sh") + "\n" + ini);
        ::mkdir(scratch_.file("run").c_str(), 0700);
    }
    // Cleans up after a test that returned early or whose wait() ran out of time. The body runs
    // before scratch_ is destroyed, so the outer launcher is dead before its directory object
    // goes.
    ~Chain() {
        // The check also protects the test itself: with pid_ at 0 the kill below would signal the
        // test program's own process group.
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            // Reaps the outer launcher so that no zombie stays behind. The inner launcher and the
            // child are not children of the test and can't be waited for here.
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    // Starts the outer launcher in a process group of its own.
    void start(const std::vector<std::string>& options = {}) {
        // These strings own the argument text that argv points into, so they must stay unchanged
        // and alive until posix_spawn has returned.
        std::vector<std::string> texts = {std::string(testsupport::build::binaryDir) + "/qvzagentlauncher", "-q",
                                          "-ini=" + scratch_.file("z.ini"), "-logdir=" + scratch_.file("log"),
                                          "-basedir=" + scratch_.path()};
        texts.insert(texts.end(), options.begin(), options.end());
        // The spawn call takes non-const character pointers, hence the address of the first
        // character of each string. The list has to end with a null pointer, as the environment
        // list below does.
        std::vector<char*> argv;
        for (std::string& text : texts) argv.push_back(&text[0]);
        argv.push_back(nullptr);
        // The two directories go in first and inherited entries of the same names are left out
        // below, so the chain sees one value for each. The run directory is where the child script
        // looks for its pipe.
        std::vector<std::string> variables = {"XDG_RUNTIME_DIR=" + scratch_.file("run"), "TMPDIR=" + scratch_.path()};
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            // rfind with position 0 is a prefix test. The equals sign belongs to the prefix:
            // TMPDIR=/tmp is dropped, while a variable such as TMPDIRS=/tmp would be kept.
            if (entry.rfind("XDG_RUNTIME_DIR=", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0) variables.push_back(entry);
        }
        std::vector<char*> envp;
        for (std::string& text : variables) envp.push_back(&text[0]);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string console = scratch_.file("console.txt");
        // Descriptor 1 has to be opened first, since the next action copies it to descriptor 2.
        // Spawn actions run in the order in which they were added, and console() reads both
        // streams from this one file.
        posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 asks for a new group whose id is the launcher's own pid. That makes -pid_ a
        // valid target for group signals and keeps a SIGINT to the group away from the test
        // program.
        posix_spawnattr_setpgroup(&attributes, 0);
        // posix_spawn returns an error number and not -1. ASSERT_EQ leaves the function with a
        // plain return, so start() has to stay void.
        ASSERT_EQ(0, posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()));
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }

    // The outer launcher's exit status (128 + signal when killed), -1 when it still runs after bound.
    int wait(std::chrono::seconds bound = std::chrono::seconds(60)) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the launcher runs, so the poll ends when the pid
        // itself comes back, and status is filled in by that same call.
        bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, bound);
        // pid_ keeps its value here, so the destructor still kills the group of a launcher that
        // hangs.
        if (!ended) return -1;
        // The pid is free for reuse once it is reaped. Clearing it keeps the destructor from
        // signalling a group that has nothing to do with this chain.
        pid_ = 0;
        // A launcher ended by SIGKILL (9) gives 128 + 9 = 137, the form a shell reports.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Starts the chain and blocks until the outer launcher ends, giving -1 after the default bound
    // of 60 seconds. Tests that must act on a running chain call start() and wait() themselves.
    int run(const std::vector<std::string>& options = {}) {
        start(options);
        return wait();
    }

    // Reads the file anew at each call, so a caller that polls sees later starts. The number of
    // lines is the number of times the child script was started.
    std::vector<std::string> starts() const {
        std::vector<std::string> lines;
        std::istringstream in(readWholeFile(scratch_.file("starts")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The arguments the child's start n (from 0) got.
    std::string argumentsOf(size_t n) const {
        // One snapshot serves both the bounds check and the access, so a start added in between
        // can't make them disagree.
        std::vector<std::string> lines = starts();
        if (n >= lines.size()) return std::string();
        // Cuts after the first blank: "4711 foo=bar server=localhost" gives "foo=bar
        // server=localhost".
        return lines[n].substr(lines[n].find(' ') + 1);
    }
    // The pid of start n, counted from 0. stoi stops at the blank after the number, and a start
    // that has not happened gives 0, which gone() never reports as ended.
    int childPid(size_t n) const {
        std::vector<std::string> lines = starts();
        return n < lines.size() ? std::stoi(lines[n]) : 0;
    }
    // Here n counts from 1, since the script names the file after its line number in starts.
    // waiting(1) and childPid(0) therefore speak of the same start.
    bool waiting(int n) const { return ::access(scratch_.file("waiting." + std::to_string(n)).c_str(), F_OK) == 0; }
    // Every log file of the chain, joined.
    std::string logs() const {
        // readdir gives the files in no fixed order, so the joined text is fit for finding single
        // lines but not for judging which of two came first.
        std::string all;
        DIR* directory = ::opendir(scratch_.file("log").c_str());
        if (directory == nullptr) return all;
        while (dirent* entry = ::readdir(directory)) {
            if (entry->d_name[0] != '.') all += readWholeFile(scratch_.file("log") + "/" + entry->d_name);
        }
        ::closedir(directory);
        return all;
    }
    // The pipe between the outer and the inner launcher: the one not named after a child.
    std::string outerPipe() const {
        // Looks for a pipe whose number is not the pid of a recorded child. The child must already
        // have written its line to starts, or its own pipe could be taken for the outer one; the
        // tests make sure of that by awaiting waiting(1) first. The result is empty when there is
        // no such pipe.
        std::string found;
        DIR* directory = ::opendir(scratch_.file("run").c_str());
        if (directory == nullptr) return found;
        std::vector<std::string> children;
        // Builds the name the script uses for its own pipe: a line "4711 server=localhost" gives
        // "quorvanel.4711".
        for (const std::string& line : starts()) children.push_back("quorvanel." + line.substr(0, line.find(' ')));
        while (dirent* entry = ::readdir(directory)) {
            std::string name(entry->d_name);
            if (name.rfind("quorvanel.", 0) == 0 && std::find(children.begin(), children.end(), name) == children.end()) {
                found = scratch_.file("run") + "/" + name;
            }
        }
        ::closedir(directory);
        return found;
    }
    // What the chain wrote to its standard output and error.
    std::string console() const { return readWholeFile(scratch_.file("console.txt")); }
    // Also the id of the process group, when negated in a kill call. It is 0 before start() and
    // after a wait() that succeeded, and must not be passed to kill then, because 0 means the
    // caller's own group.
    pid_t pid() const { return pid_; }
    const testsupport::ScratchDirectory& scratch() const { return scratch_; }

private:
    testsupport::ScratchDirectory scratch_{"qvzchain"};
    pid_t pid_ = 0;
};

// Signal 0 only asks whether the process exists. ESRCH is required because another error, such as
// EPERM, still means that it does. An ended process counts as existing until it is reaped, so
// callers poll this instead of asking once.
bool gone(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Runs one chain per table row to its end, then compares the outer status, the number of child
// starts and a log line. A step that stays unused is part of the check: {"crash", "0"} with one
// expected start shows that no restart took place.
TEST(LauncherChain, ChildExitCodesDecideRestartOrEnd) {
    struct Case {
        std::vector<std::string> plan;
        bool restartOnFailure;
        int status;
        // Counts starts of the child script, the first one included. Four crashes give 4: the
        // first start plus the 3 permitted restarts, after which the final "0" is not reached.
        size_t starts;
        const char* logged;  // a line the chain must have logged, or null
    };
    const std::vector<Case> cases = {
        {{"0"}, true, 0, 1, "Inner Launcher exit code: TERMINATE(31)"},
        {{"23", "0"}, true, 0, 2, "Initialize restart count with 0 and fake EC_RESTART_NEW"},
        {{"24", "0"}, true, 0, 2, "Inner Launcher exit code: START_CLEAN(30)"},
        {{"25", "0"}, true, 0, 2, "Inner Launcher exit code: START_CLEAN(30)"},
        {{"26"}, true, 0, 1, "Socket communication error or address already in use."},
        {{"27"}, true, 0, 1, "Irrecoverable start-up error; shutting down"},
        {{"int"}, true, 0, 1, "Handle process exit code: -1073741510"},
        {{"term"}, true, 0, 1, "Handle process exit code: 143"},
        {{"crash", "0"}, true, 0, 2, "Inner Launcher exit code: RESTART(28)"},
        {{"crash", "0"}, false, 1, 1, "Option 'restartonfailure' not set, thus terminating application"},
        {{"kill", "0"}, false, 1, 1, "Terminating on inner launcher exit code: 1"},
        {{"kill", "0"}, true, 0, 2, "Inner Launcher exit code: RESTART(28)"},
        {{"7"}, false, 1, 1, "Process terminated unexpectedly!"},
        {{"crash", "crash", "crash", "crash", "0"}, true, 1, 4,
         "Restart counter exceeded the maximum of 3 restarts in sequence"},
    };
    // A new Chain for each row brings an empty scratch directory, so the script's line count
    // begins at 1 again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan[0] + " ... " + c.plan.back());
        Chain chain(c.plan, c.restartOnFailure ? "-restartonfailure\n" : "");
        EXPECT_EQ(c.status, chain.run());
        EXPECT_EQ(c.starts, chain.starts().size());
        EXPECT_NE(std::string::npos, chain.logs().find(c.logged));
        // The whole string is compared, so the order of the arguments counts as well. With no port
        // in the ini or on the command line, 8898 is expected.
        EXPECT_EQ("osrlistenerport=8898 server=localhost", chain.argumentsOf(0));
    }
}

// Sets -restartonfailure in the ini and -norestart on the command line. The crash then leads to
// one start and status 0, whereas the table above expects status 1 for a crash when restarting is
// merely not enabled.
TEST(LauncherChain, NorestartAndOptionsReachTheChild) {
    Chain chain({"crash", "0"}, "-restartonfailure\n-osrlistenerport=9000\n");
    EXPECT_EQ(0, chain.run({"-norestart", "-name", "prod1", "-foo=bar"}));
    EXPECT_EQ(1u, chain.starts().size());
    // The two-word form "-name prod1" and the joined form "-foo=bar" both arrive as key=value
    // without the dash, and the port from the ini takes the place of 8898.
    EXPECT_EQ("osrlistenerport=9000 foo=bar name=prod1 server=localhost", chain.argumentsOf(0));
}

TEST(LauncherChain, ChildOutputBeforeItsStartGoesToTheLogExceptDatedLines) {
    Chain chain({"talk"}, "");
    EXPECT_EQ(0, chain.run());
    // The two destinations exclude each other, so both sides are checked: the dated line must be
    // on the console and not in the logs, the plain line the other way round.
    EXPECT_NE(std::string::npos, chain.console().find("2018-10-04 12:00:00 dated line\n"));
    EXPECT_EQ(std::string::npos, chain.console().find("Started plain"));
    EXPECT_NE(std::string::npos, chain.logs().find("Started plain"));
    EXPECT_NE(std::string::npos, chain.logs().find("bad thing"));
    EXPECT_EQ(std::string::npos, chain.logs().find("dated line"));
}

// Brings a chain up, stops it in one of four ways and checks that nothing is left. The restart
// option and the second plan step are there on purpose: if a stop were taken for a failure, a
// second start would show in starts.
TEST(LauncherChain, StopsEndTheWholeChainInBoundedTime) {
    enum class Stop { PIPE, SIGTERM_OUTER, SIGINT_GROUP, OUTER_KILLED };
    struct Case {
        const char* what;
        const char* child;  // "wait" reads its shutdown pipe, "deaf" does not (it gets SIGTERM)
        Stop stop;
        // The value expected from wait(). For OUTER_KILLED it is 137, since the test itself kills
        // that process, and the rest of the chain has to be judged by other means.
        int status;
    };
    const std::vector<Case> cases = {
        {"shutdown command on the outer pipe", "wait", Stop::PIPE, 0},
        {"SIGTERM to the outer launcher", "wait", Stop::SIGTERM_OUTER, 0},
        {"SIGINT to the process group", "wait", Stop::SIGINT_GROUP, 0},
        {"outer launcher killed", "wait", Stop::OUTER_KILLED, 128 + SIGKILL},
        {"shutdown command on the outer pipe, child deaf to its pipe", "deaf", Stop::PIPE, 0},
        {"SIGTERM to the outer launcher, child deaf to its pipe", "deaf", Stop::SIGTERM_OUTER, 0},
        {"outer launcher killed, child deaf to its pipe", "deaf", Stop::OUTER_KILLED, 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Chain chain({c.child, "0"}, "-restartonfailure\n");
        chain.start();
        // The script creates this file after it has recorded its start and, in the "wait" case,
        // after it has opened its pipe. From here on childPid(0) and outerPipe() have what they
        // need.
        ASSERT_TRUE(eventually([&] { return chain.waiting(1); }));
        int child = chain.childPid(0);
        switch (c.stop) {
            case Stop::PIPE: {
                std::string pipe = chain.outerPipe();
                ASSERT_FALSE(pipe.empty());
                // Without O_NONBLOCK, opening a pipe that has no reader would block the test for
                // good. With it the open fails at once and the assertion reports it.
                int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
                ASSERT_GE(fd, 0);
                // The same byte that the "wait" branch of the script compares with before it exits
                // with 0.
                const unsigned char command = 220;
                ASSERT_EQ(1, ::write(fd, &command, 1));
                ::close(fd);
                break;
            }
            case Stop::SIGTERM_OUTER: ::kill(chain.pid(), SIGTERM); break;
            // The minus sign addresses the process group that start() created; the cases around it
            // signal the outer launcher alone.
            case Stop::SIGINT_GROUP: ::kill(-chain.pid(), SIGINT); break;
            case Stop::OUTER_KILLED: ::kill(chain.pid(), SIGKILL); break;
        }
        EXPECT_EQ(c.status, chain.wait(std::chrono::seconds(30)));
        // Polled apart from wait(), because a killed outer launcher is reaped at once while the
        // child may still be on its way down.
        EXPECT_TRUE(eventually([&] { return gone(child); }, std::chrono::seconds(30)));
        EXPECT_EQ(1u, chain.starts().size());
        // A deaf child can't end through its pipe, so the log has to name its pid as a terminated
        // process. The line may be written after the outer launcher has ended, hence the poll.
        if (std::string(c.child) == "deaf") {
            const std::string line = "Terminating process " + std::to_string(child);
            EXPECT_TRUE(eventually([&] { return chain.logs().find(line) != std::string::npos; }, std::chrono::seconds(30)))
                << chain.logs();
        }
        if (c.stop == Stop::PIPE) {
            EXPECT_NE(std::string::npos, chain.logs().find("got shutdown command on named pipe"));
        }
        // The status of the killed outer launcher says nothing about the launcher that outlives
        // it. The log line shows that the remaining one came to a regular TERMINATE result.
        if (c.stop == Stop::OUTER_KILLED) {
            EXPECT_TRUE(eventually([&] { return chain.logs().find("Launcher exit code: TERMINATE(31)") != std::string::npos; },
                                   std::chrono::seconds(30)));
        }
    }
}

// Compares the short help of "-?" with the longer one of "---?", which also names options the
// short one must leave out. Looking for "-servicename" does not hit the "-service [install" line,
// as the texts part after "-service".
TEST(LauncherProgram, HelpListsTheOptionsAndQuietModeNothing) {
    const std::string program = std::string(testsupport::build::binaryDir) + "/qvzagentlauncher";
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {{"-?"},
         {"\nUsage: qvzagentlauncher [options]\n", "   -exec <executable>", "   -osrlistenerport <name>",
          "Default value: 8898", "   -service [install | uninstall | start | stop | list(all)]"},
         {"-servicename", "-restartonfailure", "Hidden options"}},
        {{"---?"}, {"\nUsage: qvzagentlauncher [options]\n", "-servicename", "-restartonfailure", "-basedir"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0]);
        std::vector<std::string> command = {program};
        command.insert(command.end(), c.options.begin(), c.options.end());
        testsupport::ChildResult result = testsupport::runChild(command, {});
        EXPECT_EQ(0, result.exitStatus);
        for (const std::string& text : c.present) EXPECT_NE(std::string::npos, result.output.find(text)) << text;
        for (const std::string& text : c.absent) EXPECT_EQ(std::string::npos, result.output.find(text)) << text;
    }
    // With -q added the same request still succeeds but has to print nothing at all.
    testsupport::ChildResult quiet = testsupport::runChild({program, "-?", "-q"}, {});
    EXPECT_EQ(0, quiet.exitStatus);
    EXPECT_EQ("", quiet.output);
}

}  // namespace
