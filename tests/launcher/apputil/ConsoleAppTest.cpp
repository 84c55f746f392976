/*
 * Drives application start-up through a small subclass and checks what it leaves behind: exit
 * state, log levels, derived paths, log file contents and merged settings. The arguments go in
 * twice, first to the constructor and then to initialize, which does the parsing and returns false
 * when the program should not go on. Settings from a file come in only after that, through the
 * configuration object, and need a further call to take effect. Paths are steered into a scratch
 * directory by naming an outer launcher there.
 */
#include "launcher/apputil/ConsoleApp.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "support/base/ScratchDirectory.h"

namespace {

using apputil::ConfValue;
using apputil::ConsoleApp;

class ToolApp : public ConsoleApp {
public:
    // The extra options are declared here because start parses the arguments later and must
    // already know them. The hidden one exists to show which help switches reveal it.
    ToolApp(const std::vector<const char*>& arguments)
        : ConsoleApp("Tool", static_cast<int>(arguments.size()), arguments.data()) {
        getCommandLine().addParameter(new apputil::Parameter("loglevel", "Log level", nullptr));
        auto* hidden = new apputil::Parameter("secretoption", "Hidden one", nullptr);
        hidden->setHidden(true);
        getCommandLine().addParameter(hidden);
    }
    int run() override { return 0; }
    // A false result covers both a finished request, such as version or help, and a real error;
    // getFailed tells them apart, with 0 for the first and 1 for the second.
    bool start(std::vector<const char*> arguments) {
        return initialize(static_cast<int>(arguments.size()), arguments.data());
    }
};

class ConsoleAppTest : public ::testing::Test {
protected:
    // Returns a string by value, so callers keep it in a named variable: the argument vectors hold
    // bare pointers into it.
    std::string outer(const char* file) { return "-outerlauncher=" + directory_.file(file); }
    testsupport::ScratchDirectory directory_{"qvconsoleapp"};
};

TEST_F(ConsoleAppTest, VersionAndHelpEndInitialisationWithoutFailure) {
    {
        ToolApp app({"qvtool", "-v"});
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(app.start({"qvtool", "-v"}));
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(0, app.getFailed());
        EXPECT_EQ("Tool\nVersion: 7.2.0.1697 - built 2018.10.04\n" + std::string(app.getNoticeLine().c_str()) + "\n", out);
        EXPECT_FALSE(app.shouldPrintUsage());
    }
    // Four spellings ask for the normal help, and only the three-dash form also lists hidden
    // options. Both the heading and the option itself are looked for.
    const struct {
        const char* argument;
        bool hidden;
    } cases[] = {{"-?", false}, {"/?", false}, {"-h", false}, {"--help", false}, {"---?", true}};
    for (const auto& c : cases) {
        ToolApp app({"qvtool", c.argument});
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(app.start({"qvtool", c.argument})) << c.argument;
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(0, app.getFailed()) << c.argument;
        EXPECT_TRUE(app.shouldPrintUsage()) << c.argument;
        std::string usage = app.getUsage().c_str();
        EXPECT_EQ(c.hidden, usage.find("\nHidden options:\n") != std::string::npos) << c.argument;
        EXPECT_EQ(c.hidden, usage.find("-secretoption") != std::string::npos) << c.argument;
    }
}

TEST_F(ConsoleAppTest, LogLevelFromCommandLineOrConfiguration) {
    // Names and numbers share one scale: fine is 2, severe 6, debug 7 and none 8. A rejected value
    // leaves the level at 4. With both options given, -loglevel beats -l.
    const struct {
        const char* name;
        std::vector<const char*> arguments;
        bool accepted;
        int32_t level;
    } cases[] = {
        {"name", {"qvtool", "-q", "-loglevel=severe"}, true, 6},
        {"short_option", {"qvtool", "-q", "-l", "6"}, true, 6},
        {"number", {"qvtool", "-q", "-loglevel=0"}, true, 0},
        {"none", {"qvtool", "-q", "-loglevel=none"}, true, 8},
        {"long_option_wins", {"qvtool", "-q", "-l=1", "-loglevel=debug"}, true, 7},
        {"out_of_range", {"qvtool", "-q", "-loglevel=9"}, false, 4},
        {"unknown_name", {"qvtool", "-q", "-loglevel=loud"}, false, 4},
    };
    for (const auto& c : cases) {
        ToolApp app(c.arguments);
        EXPECT_EQ(c.accepted, app.start(c.arguments)) << c.name;
        EXPECT_EQ(c.level, app.getLogLevel()) << c.name;
        EXPECT_EQ(c.accepted ? 0 : 1, app.getFailed()) << c.name;
        if (!c.accepted) {
            EXPECT_TRUE(app.isHelpRequested()) << c.name;
            // The offset 10 skips "-loglevel=", so "-loglevel=9" leaves "9". This needs the bad
            // argument to be the last one in its case.
            EXPECT_EQ("Invalid loglevel specified: " + std::string(c.arguments.back() + 10),
                      app.getLastError().c_str()) << c.name;
        } else {
            // The chosen level reaches the log file only; -q keeps the console silent even at
            // level 0.
            EXPECT_EQ(c.level, app.getAppLog().getFileLevel()) << c.name;
            EXPECT_EQ(util::Log::NONE, app.getAppLog().getConsoleLevel()) << c.name;  // quiet
        }
    }
    std::string ini = directory_.file("tool.ini");
    ASSERT_TRUE(testsupport::writeWholeFile(ini, "-loglevel=6\n"));
    ToolApp app({"qvtool", "-q"});
    ASSERT_TRUE(app.start({"qvtool", "-q"}));
    ASSERT_TRUE(app.getConfiguration().readFromFile(ini.c_str(), true));
    // start ran before the file was read, so the level must be applied again. The command line
    // names none here, which lets the file's 6 through.
    EXPECT_TRUE(app.applyLogLevel());
    EXPECT_EQ(6, app.getLogLevel());
    // A later initialisation only changes the log level.
    EXPECT_TRUE(app.start({"qvtool", "-loglevel=fine", "-v"}));
    EXPECT_EQ(2, app.getLogLevel());
    // The -v of a second start is ignored; otherwise start would have returned false, as it does
    // in the version test.
    EXPECT_FALSE(app.isVersionRequested());
}

TEST_F(ConsoleAppTest, ConfigurationFileAndLogFilePaths) {
    const std::string dir = directory_.path();
    // A relative name is joined to the outer launcher's directory. A leading slash, a leading
    // backslash or a drive letter marks a path that is used unchanged, and so is the word
    // "ignore". A one-character value is passed over in favour of the default.
    const struct {
        const char* name;
        const char* ini;
        std::string expected;
    } cases[] = {
        {"default", nullptr, dir + "/outer.ini"},
        {"too_short", "-ini=x", dir + "/outer.ini"},
        {"relative", "-ini=conf/a.ini", dir + "/conf/a.ini"},
        {"absolute", "-ini=/etc/qv/a.ini", "/etc/qv/a.ini"},
        {"backslash", "-ini=\\a.ini", "\\a.ini"},
        {"drive", "-ini=D:\\a.ini", "D:\\a.ini"},
        {"ignore", "-ini=ignore", "ignore"},
    };
    for (const auto& c : cases) {
        std::string launcher = outer("outer.exe");
        std::vector<const char*> arguments{"/opt/qv/qvhostagent", "-q", launcher.c_str()};
        if (c.ini != nullptr) arguments.push_back(c.ini);
        ToolApp app(arguments);
        ASSERT_TRUE(app.start(arguments)) << c.name;
        EXPECT_EQ(c.expected, app.getConfigurationFile().c_str()) << c.name;
        // Directory and base name come from the outer launcher, not from /opt/qv. The short name
        // comes from the program itself: "qvhostagent" loses "qv" and gains a capital, and its
        // lower-case form names the log directory.
        EXPECT_EQ(dir, app.getExecutableDirectory().c_str()) << c.name;
        EXPECT_STREQ("outer", app.getBaseName().c_str()) << c.name;
        EXPECT_STREQ("Hostagent", app.getShortName().c_str()) << c.name;
        EXPECT_EQ(dir + "/log/hostagent/Hostagent.log", app.getLogFile().c_str()) << c.name;
    }
    std::string launcher = outer("qvwsagent.EXE");
    ToolApp app({"qvwsagent.EXE", "-q", launcher.c_str()});
    // The .EXE ending is dropped in upper case as well, both for the base name and for the log
    // name.
    ASSERT_TRUE(app.start({"/q/qvwsagent.EXE", "-q", launcher.c_str()}));
    EXPECT_STREQ("qvwsagent", app.getBaseName().c_str());
    EXPECT_EQ(dir + "/log/wsagent/Wsagent.log", app.getLogFile().c_str());
    EXPECT_EQ(dir + "/qvwsagent.ini", app.getConfigurationFile().c_str());
}

TEST_F(ConsoleAppTest, BannerGoesToTheLogFileBeforeTheFirstMessage) {
    std::string launcher = outer("qvtool");
    std::vector<const char*> arguments{"qvtool", "-q", launcher.c_str()};
    ToolApp app(arguments);
    ASSERT_TRUE(app.start(arguments));
    EXPECT_EQ(&app, ConsoleApp::getInstance());
    EXPECT_EQ(&app.getAppLog(), ConsoleApp::getLog());
    // warning and error hand back the formatted message, so a caller can log and reuse the text in
    // one step.
    EXPECT_STREQ("careful: 3", app.warning("careful: %d", 3));
    EXPECT_STREQ("broken", app.error("broken"));
    app.log(util::Log::INFO, "hello %s", "there");
    app.log(util::Log::FINE, "not at info");
    // Without the flush the messages could still be buffered when the file is read below.
    app.getAppLog().flush();

    std::string logDirectory = directory_.file("log/tool");
    DIR* dir = opendir(logDirectory.c_str());
    ASSERT_NE(nullptr, dir);
    std::string file;
    while (dirent* entry = readdir(dir)) {
        // Only the start of the file name, "Tool_" plus the process id, is known here, so the
        // directory is searched. rfind with position 0 tests for a prefix.
        if (std::string(entry->d_name).rfind("Tool_" + std::to_string(getpid()), 0) == 0) file = entry->d_name;
    }
    closedir(dir);
    ASSERT_FALSE(file.empty());
    std::string text = testsupport::readWholeFile(logDirectory + "/" + file);
    std::vector<std::string> ordered = {std::string(77, '-'), " Tool, " + std::string(app.getNoticeLine().c_str()),
                                        "Native Launcher version: 7.2.0.1697 - built 2018.10.04",
                                        "careful: 3", "broken", "hello there"};
    size_t at = 0;
    for (const std::string& line : ordered) {
        size_t found = text.find(line, at);
        ASSERT_NE(std::string::npos, found) << line << "\n" << text;
        // Moving past each hit makes the next search begin after it, so the texts must appear in
        // this order and not merely somewhere.
        at = found + line.size();
    }
    EXPECT_EQ(std::string::npos, text.find("not at info"));
    // Counts the hits to show that several messages still produce a single banner.
    EXPECT_EQ(1u, [&] {
        size_t n = 0;
        for (size_t p = text.find("Native Launcher version"); p != std::string::npos; p = text.find("Native Launcher version", p + 1)) ++n;
        return n;
    }());
}

TEST_F(ConsoleAppTest, MergeSettingPrefersCommandLineThenFileThenDefault) {
    std::string ini = directory_.file("merge.ini");
    ASSERT_TRUE(testsupport::writeWholeFile(ini, "-both=file\n-fileonly=file\n"));
    std::vector<const char*> arguments{"qvtool", "-q", "-both=line", "-lineonly=line"};
    ToolApp app(arguments);
    ASSERT_TRUE(app.start(arguments));
    apputil::AppConfig& config = app.getConfiguration();
    ASSERT_TRUE(config.readFromFile(ini.c_str(), true));
    // Present in both places: the command line value wins and replaces the file's, and its entry
    // moves to the requested section, as the last check of this test shows.
    EXPECT_TRUE(app.mergeSetting("both", ConfValue::VM_ARGUMENTS, "default", 0, 0));
    EXPECT_TRUE(app.mergeSetting("lineonly", ConfValue::APPLICATION, nullptr, 0, 0));
    // The last argument sets the separator, which turns "fileonly=file" into "fileonly:file". The
    // default is not used because the file has a value.
    EXPECT_TRUE(app.mergeSetting("fileonly", ConfValue::VM_ARGUMENTS, "default", 0, ':'));
    EXPECT_TRUE(app.mergeSetting("defaulted", ConfValue::APPLICATION, "default", 0, 0));
    // With no value anywhere and a null default the call still succeeds, but adds no entry.
    EXPECT_TRUE(app.mergeSetting("absent", ConfValue::APPLICATION, nullptr, 0, 0));
    EXPECT_STREQ("-both=line", config.find("both")->toString().c_str());
    EXPECT_STREQ("lineonly=line", config.find("lineonly")->toString().c_str());
    EXPECT_STREQ("fileonly:file", config.find("fileonly")->toString().c_str());
    EXPECT_STREQ("defaulted=default", config.find("defaulted")->toString().c_str());
    EXPECT_EQ(nullptr, config.find("absent"));
    EXPECT_EQ(ConfValue::VM_ARGUMENTS, app.getCommandLine().find("both")->getSection());
}

// The second argument names one more character allowed besides digits; '\0' allows none. Null text
// is not a number.
TEST(ConsoleAppNumberTest, DigitsAndTheExtraCharacter) {
    EXPECT_TRUE(ConsoleApp::isNumber("123", '\0'));
    EXPECT_TRUE(ConsoleApp::isNumber("1.2", '.'));
    EXPECT_FALSE(ConsoleApp::isNumber("1.2", '\0'));
    EXPECT_FALSE(ConsoleApp::isNumber("12a", '.'));
    EXPECT_FALSE(ConsoleApp::isNumber(nullptr, '.'));
}

}  // namespace
