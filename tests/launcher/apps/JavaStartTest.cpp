// ctest-labels: threads
// The generic launcher's Java start path: java.version to major version, the heap limit, the
// startup jar choice, settings moved to the virtual machine, a real JDK 17 asked for its version
// through a properties jar and run with a stand-in OSGi launcher jar, and the watchdog's thread
// dump of a Java child that stops answering.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/apps/LauncherApp.h"
#include "launcher/apps/WatchDog.h"
#include "support/base/LogCapture.h"
#include "util/AprPool.h"
#include "util/AprProcess.h"
#include "support/base/BuildPaths.h"
#include "support/base/Eventually.h"
#include "support/base/ChildProgram.h"
#include "support/base/ScopedVariable.h"
#include "support/base/ScratchDirectory.h"

namespace {

using apps::LauncherApp;
using testsupport::writeWholeFile;

// The path of the java program, taken from the QV_JAVA macro. The tests pass it as the virtual
// machine, and jdkTool derives the other JDK programs from it.
const std::string JAVA = QV_JAVA;

// Keeps the path up to and including the last slash, so /jdk/bin/java and "javac" give
// /jdk/bin/javac. Without a slash, npos + 1 wraps to 0 and the bare name is returned.
std::string jdkTool(const std::string& name) { return JAVA.substr(0, JAVA.rfind('/') + 1) + name; }

// readlink writes no terminating zero, so the string is built from the returned length. A failed
// call yields an empty string.
std::string ownProgram() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// An installation: <root>/app is the base directory with plugins/, <root>/tools/lib the
// properties jar's place.
class JavaInstallation {
public:
    // The order matters: mkdir makes one level at a time, so the base directory must exist before
    // plugins.
    JavaInstallation() {
        ::mkdir(base().c_str(), 0755);
        ::mkdir(plugins().c_str(), 0755);
    }
    std::string base() const { return scratch_.file("app"); }
    std::string plugins() const { return base() + "/plugins"; }
    std::string file(const std::string& name) const { return scratch_.file(name); }
    // Compiles the Java peers and packs qvproperties.jar and the stand-in launcher jar.
    void buildJars() {
        // Everything is built from the source tree into the scratch directory, so the tests leave
        // no class files or jars among the sources.
        const std::string sources = std::string(QV_SOURCE_DIR) + "/tools/launcher/java";
        const std::string classes = file("classes");
        // A fatal assertion returns from this lambda alone. After a failed command the test is
        // marked as failed, but the steps that follow in buildJars still run.
        auto run = [](const std::vector<std::string>& command) {
            testsupport::ChildResult result = testsupport::runChild(command, {});
            ASSERT_EQ(0, result.exitStatus) << result.output;
        };
        // With -d, javac lays the classes out by package: QvProperties.class lands directly in the
        // classes directory and Main below org. The two jar commands rely on that split to pack
        // one class each into its own jar.
        run({jdkTool("javac"), "--release", "17", "-d", classes, sources + "/QvProperties.java",
             sources + "/org/eclipse/equinox/launcher/Main.java"});
        ::mkdir(file("tools").c_str(), 0755);
        ::mkdir(file("tools/lib").c_str(), 0755);
        run({jdkTool("jar"), "--create", "--file", file("tools/lib/qvproperties.jar"), "--main-class", "QvProperties", "-C",
             classes, "QvProperties.class"});
        // The file name carries the org.eclipse.equinox.launcher_ prefix by which the launcher
        // looks for its startup jar in plugins, so a test using this jar needs no -startup option.
        run({jdkTool("jar"), "--create", "--file", plugins() + "/org.eclipse.equinox.launcher_1.6.0.jar", "--main-class",
             "org.eclipse.equinox.launcher.Main", "-C", classes, "org"});
    }

private:
    testsupport::ScratchDirectory scratch_{"qvzjava"};
};

// A generic launcher (kind 1) over the installation, inner unless legacy is asked for.
class JavaLauncher {
public:
    // Builds the whole command line but does not call init(), so a test can check its result and
    // the error text itself.
    JavaLauncher(const JavaInstallation& installation, const std::string& ini, const std::vector<std::string>& extra) {
        writeWholeFile(installation.file("j.ini"), ini);
        texts_ = {"qvtestlauncher", "-q", "-ini=" + installation.file("j.ini"), "-logdir=" + installation.file("log"),
                  "-basedir=" + installation.base()};
        texts_.insert(texts_.end(), extra.begin(), extra.end());
        bool legacy = false;
        // The legacy launcher must not be given -outerlauncher, so extra is searched for the exact
        // option before that argument is added.
        for (const std::string& text : extra) legacy = legacy || text == "-legacylauncher";
        if (!legacy) texts_.push_back("-outerlauncher=" + ownProgram());
        // The pointers refer to the strings inside texts_, so texts_ must be complete before this
        // loop and must not change afterwards. Adding to it later could move the strings and leave
        // argv_ dangling.
        for (const std::string& text : texts_) argv_.push_back(text.c_str());
        // The closing null follows the usual argv form. It is not counted in argc, which is taken
        // from texts_.
        argv_.push_back(nullptr);
        app_ = std::make_unique<LauncherApp>(1, "Quorvanel Test", static_cast<int>(texts_.size()), argv_.data());
        app_->defineParameters();
    }
    bool init() { return app_->init(static_cast<int>(texts_.size()), argv_.data()); }
    LauncherApp& app() { return *app_; }
    // Builds the child's argument list first and then reads it, so a call shows the launcher's
    // state at that moment. The texts are copied into the result and stay valid after the launcher
    // is gone.
    std::vector<std::string> arguments() {
        app_->buildChildArguments();
        std::vector<std::string> result;
        for (const util::String& text : app_->childArgumentTexts()) result.emplace_back(text.c_str());
        return result;
    }

private:
    std::vector<std::string> texts_;
    std::vector<const char*> argv_;
    std::unique_ptr<LauncherApp> app_;
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(JavaStart, MajorVersionOfJavaVersion) {
    // A leading "1." means the old numbering, where the second number counts: "1.8.0_181" gives 8.
    // Otherwise the first number is the answer, as in "17.0.15". Texts without a usable number
    // give 0, among them "1" and "1.x", which stop before the second number.
    const std::vector<std::pair<const char*, int32_t>> cases = {
        {"1.7.0_80", 7}, {"1.6.0", 6}, {"10", 10},     {"1.8.0_181", 8}, {"11.0.2", 11},
        {"17.0.15", 17}, {"", 0},      {"abc", 0},     {"1", 0},         {"1.x", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, LauncherApp::javaMajorVersion(util::String(c.first))) << c.first;
}

TEST(JavaStart, HeapArgumentsAreLimited) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Without -maxXmx the maximum heap is cut to 14G, and -maxXmx=0 lifts that limit. An initial
    // heap above the maximum is lowered to it: -Xmx8G with -Xms12G gives -Xms8G. With no -Xmx
    // there is nothing to compare with, so -Xms20G stays although it is above 14G.
    const std::vector<Case> cases = {
        {{"-Xmx20G"}, {"-Xmx14G"}, {"-Xmx20G"}},
        {{"-Xmx8G", "-Xms12G"}, {"-Xmx8G", "-Xms8G"}, {"-Xms12G"}},
        {{"-Xmx20G", "-maxXmx=0"}, {"-Xmx20G"}, {"-Xmx14G"}},
        {{"-Xmx8g", "-maxXmx=4g"}, {"-Xmx4g"}, {"-Xmx8g"}},
        {{"-Xms20G"}, {"-Xms20G"}, {}},
    };
    JavaInstallation installation;
    // An empty file is enough, because these tests need the jar's name and no Java is started from
    // it.
    writeWholeFile(installation.plugins() + "/org.eclipse.equinox.launcher_1.0.0.jar", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0]);
        std::vector<std::string> options = c.options;
        // A program that is not Java serves as the virtual machine: init() accepts it, and the
        // test goes no further than building the arguments.
        options.push_back("-vm=/bin/true");
        JavaLauncher launcher(installation, "", options);
        ASSERT_TRUE(launcher.init()) << launcher.app().getLastError().c_str();
        std::vector<std::string> arguments = launcher.arguments();
        for (const std::string& item : c.present) EXPECT_TRUE(contains(arguments, item)) << item;
        for (const std::string& item : c.absent) EXPECT_FALSE(contains(arguments, item)) << item;
    }
}

TEST(JavaStart, StartupJarIsTheGreatestName) {
    JavaInstallation installation;
    // Names are compared as text and not as versions: at the first difference '2' is greater than
    // '1', so 1.3.20 beats 1.3.100.
    writeWholeFile(installation.plugins() + "/org.eclipse.equinox.launcher_1.3.100.jar", "");
    writeWholeFile(installation.plugins() + "/org.eclipse.equinox.launcher_1.3.20.jar", "");
    // This name sorts after both launcher jars, since 't' follows 'r', so it would win if the
    // prefix were not checked.
    writeWholeFile(installation.plugins() + "/other_9.jar", "");
    JavaLauncher launcher(installation, "", {"-vm=/bin/true"});
    ASSERT_TRUE(launcher.init());
    std::vector<std::string> arguments = launcher.arguments();
    auto jar = std::find(arguments.begin(), arguments.end(), "-jar");
    ASSERT_NE(arguments.end(), jar);
    EXPECT_EQ(installation.plugins() + "/org.eclipse.equinox.launcher_1.3.20.jar", *(jar + 1));
    // A startup jar given on the command line wins.
    JavaLauncher given(installation, "", {"-vm=/bin/true", "-startup=/opt/x.jar"});
    ASSERT_TRUE(given.init());
    EXPECT_TRUE(contains(given.arguments(), "/opt/x.jar"));
}

TEST(JavaStart, StartFailuresOfTheJavaPath) {
    struct Case {
        bool plugins;
        std::vector<std::string> options;
        std::string error;  // the plugins directory's path is appended where it ends with ": "
    };
    const std::vector<Case> cases = {
        {false, {"-vm=/bin/true"}, "Failed to find startup jar, plugins directory not found: "},
        {true, {"-vm=/bin/true"}, "Failed to find startup jar org.eclipse.equinox.launcher_* in directory "},
        {true, {"-vm=/bin/true", "-qvangport=80a"}, "Invalid value for 'qvangport', argument value must be numeric: 80a"},
        {true, {"-vm=/bin/true", "-qvangport=80", "-listenHttp=81"},
         "Both, qvangport and listenHttp params are set, please remove one (ideally qvangport, which is deprecated)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        JavaInstallation installation;
        // rmdir works here because the directory is still empty, the jar being written in a later
        // step and for other cases.
        if (!c.plugins) ::rmdir(installation.plugins().c_str());
        // The cases with a second option need a jar to get past the jar search and reach the check
        // of that option. The single-option cases must fail in the search itself, so they get
        // none.
        if (c.options.size() > 1) writeWholeFile(installation.plugins() + "/org.eclipse.equinox.launcher_1.0.0.jar", "");
        JavaLauncher launcher(installation, "", c.options);
        EXPECT_FALSE(launcher.init());
        std::string expected = c.error;
        // The test is on the last character: both "not found: " and "in directory " end in a space
        // and get the path added.
        if (expected.back() == ' ') expected += installation.plugins();
        EXPECT_EQ(expected, std::string(launcher.app().getLastError().c_str()));
        EXPECT_EQ(1, launcher.app().getExitCode());
    }
}

TEST(JavaStart, PropertiesOutsideTheVmSectionAreMovedThere) {
    JavaInstallation installation;
    writeWholeFile(installation.plugins() + "/org.eclipse.equinox.launcher_1.0.0.jar", "");
    // The ini file has one property before -vmargs and a VM option after it, and the command line
    // adds a third setting. -listen=9000 is no VM option itself: it comes out as a property whose
    // value has a colon before the port.
    JavaLauncher launcher(installation, "-Dcom.x=1\n-vmargs\n-Xss2m\n", {"-vm=/bin/true", "-listen=9000", "-Dfoo=bar"});
    ASSERT_TRUE(launcher.init());
    std::vector<std::string> arguments = launcher.arguments();
    for (const char* item : {"-Dcom.x=1", "-Xss2m", "-Dfoo=bar", "-Dcom.quorvanel.diagnostics.listen=:9000",
                             "-Dosgi.configuration.area=osgi", "-showsplash", "-name"}) {
        EXPECT_TRUE(contains(arguments, item)) << item;
    }
    // Without an instance the application is named after the program.
    auto name = std::find(arguments.begin(), arguments.end(), "-name");
    ASSERT_NE(arguments.end(), name);
    EXPECT_EQ(std::string(launcher.app().getBaseName().c_str()), *(name + 1));
}

TEST(JavaStart, RealJdkIsProbedAndRunsTheLauncherJar) {
    JavaInstallation installation;
    installation.buildJars();
    testsupport::ScratchDirectory temporary("qvzjavatmp");
    // Declared after the directory it names, so it is destroyed first and the variable never
    // outlives that directory.
    testsupport::ScopedVariable tmpdir("TMPDIR", temporary.path().c_str());
    std::string argsFile = installation.file("jvm-args.txt");
    // Here -vm comes from the ini file, with its value on the next line. The legacy form gets no
    // -outerlauncher argument.
    JavaLauncher launcher(installation, "-vm\n" + JAVA + "\n",
                          {"-legacylauncher", "-instance=blue", "-Dqv.test.args=" + argsFile, "-Xmx20G"});
    ASSERT_TRUE(launcher.init()) << launcher.app().getLastError().c_str();
    // Version and bitness are known after init(), before run() starts the launcher jar.
    EXPECT_EQ(17, launcher.app().getJavaMajorVersion());
    EXPECT_TRUE(launcher.app().is64BitJava());
    EXPECT_EQ(0, launcher.app().run());
    std::string recorded = testsupport::readWholeFile(argsFile);
    // The file named by qv.test.args holds one argument to a line. The whole text is printed when
    // an expected one is absent.
    std::istringstream lines(recorded);
    std::vector<std::string> received;
    for (std::string line; std::getline(lines, line);) received.push_back(line);
    // The application's arguments after the jar, and the area the VM was given.
    EXPECT_TRUE(contains(received, "-name")) << recorded;
    EXPECT_TRUE(contains(received, "blue")) << recorded;
    EXPECT_TRUE(contains(received, "-showsplash")) << recorded;
    EXPECT_TRUE(contains(received, "-launcher")) << recorded;
    EXPECT_TRUE(contains(received, "area=instances/blue/osgi")) << recorded;
    // The heap limit applies to a real JDK too: the -Xmx20G given above becomes -Xmx14G.
    std::vector<std::string> arguments = launcher.arguments();
    EXPECT_TRUE(contains(arguments, "-Xmx14G"));
    EXPECT_TRUE(contains(arguments, "-Dcom.quorvanel.diagnostics.instance=blue"));
}

TEST(JavaStart, WatchdogDumpsTheThreadsOfASilentJavaChildBeforeItsShutdown) {
    JavaInstallation installation;
    installation.buildJars();
    testsupport::LogCapture capture;
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "JavaStartTest_pool");
    // The child is created in the pool and declared after it, so it is destroyed before the pool's
    // memory goes.
    util::AprProcess child(nullptr, pool.getPool());
    std::string jar = installation.plugins() + "/org.eclipse.equinox.launcher_1.6.0.jar";
    // The property stands before -jar so that the virtual machine takes it; after the jar it would
    // be an argument of the application.
    const char* arguments[] = {JAVA.c_str(), "-Dqv.test.sleep=120000", "-jar", jar.c_str(), nullptr};
    ASSERT_EQ(APR_SUCCESS, child.start(JAVA.c_str(), arguments, nullptr));
    // Each reading of the clock is 5 seconds on: the time-out of 30 comes after a few passes.
    std::atomic<int64_t> calls{0};
    // The clock is a counter: six readings move it on by 30 seconds, whatever the real time. The
    // counter is atomic because the watchdog may read it from another thread.
    apps::WatchDog watchDog(nullptr, "127.0.0.1", 50000, 65535, 30, 300,
                            [&calls] { return (1000000 + 5 * ++calls) * apps::WatchDog::MICROS; }, capture.get());
    // The java path is set before start(), and the child is handed over once the watchdog runs.
    watchDog.setJavaStackDump(util::String(JAVA.c_str()));
    ASSERT_TRUE(watchDog.start());
    watchDog.watch(&child);
    // This limit is real time, unlike the watchdog's clock, and leaves a slow machine room for the
    // JVM's start and the dump.
    ASSERT_TRUE(testsupport::eventually([&] { return child.waitForExitWithin(100); }, std::chrono::seconds(120)));
    // 143 shows that the child ended on SIGTERM, neither by itself with 0 nor by SIGKILL, which
    // would give 137.
    EXPECT_EQ(128 + SIGTERM, child.getExitCode());
    EXPECT_TRUE(capture.contains("retrieving Java stack trace..."));
    EXPECT_TRUE(capture.contains("--- Java stack trace begin"));
    // A JVM thread dump puts thread names in quotes, so this shows that real stack text was
    // captured between the two marker lines.
    EXPECT_TRUE(capture.contains("\"main\""));
    EXPECT_TRUE(capture.contains("--- Java stack trace end"));
    EXPECT_TRUE(watchDog.childEnded());
}

}  // namespace
