// Update directories: names and versions, the active and newest choice, the update ini's added
// and disabled settings, clean files, and that an update's launcher or exec is only taken from a
// place no other account can write.
#include "launcher/apps/Updates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "launcher/apps/ZAgentLauncher.h"
#include "support/base/ScratchDirectory.h"

namespace {

using apps::Update;
using apps::UpdateList;
using apps::UpdateManager;
using testsupport::writeWholeFile;

// Builds small installations on disk and checks which update the launcher code picks from them.
// Installation creates the directories, the tables say which names, markers, versions or file
// modes apply, and launcherOver puts a launcher on top whose init() makes the choice. The running
// test binary plays the part of the launcher program, so ownProgram() supplies both the expected
// fallback path and the file name to use inside an update. It adds no terminator to what readlink
// gives, taking the length from the result, and returns an empty string on failure.
std::string ownProgram() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// An instance directory with an updates directory, both 0755.
class Installation {
public:
    // chmod sets the mode exactly, whatever mode the scratch directory was created with. The
    // write-permission tests rely on a base that group and others can't write.
    Installation() {
        ::chmod(scratch_.path().c_str(), 0755);
        ::mkdir(updates().c_str(), 0755);
    }
    std::string updates() const { return scratch_.file("updates"); }
    // Creates the directory under the given name without checking it, so tests can plant invalid
    // names too. The empty .active file is what marks an update as active; the path is returned
    // for adding further files.
    std::string update(const std::string& name, bool active) {
        std::string path = updates() + "/" + name;
        ::mkdir(path.c_str(), 0755);
        if (active) writeWholeFile(path + "/.active", "");
        return path;
    }
    const std::string& path() const { return scratch_.path(); }

private:
    testsupport::ScratchDirectory scratch_{"qvzupdates"};
};

// Covers missing, extra, empty and non-numeric parts, a sign, a trailing blank and a number too
// large for 32 bits. A null second text marks an input that must be refused.
TEST(Updates, VersionTextsAreFourDigitParts) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"7.2.0.1697", "7.2.0.1697"}, {"0.0.0.0", "0.0.0.0"}, {"7.2.1", nullptr},      {"7.2.x.1", nullptr},
        {"", nullptr},                {"1.2.3.4.5", nullptr}, {"1..2.3", nullptr},     {"1.2.3.", nullptr},
        {"-1.2.3.4", nullptr},        {"1.2.3.4 ", nullptr},  {"9999999999.1.1.1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        util::Version version;
        EXPECT_EQ(c.second != nullptr, apps::parseVersion(util::String(c.first), version));
        EXPECT_EQ(std::string(c.second != nullptr ? c.second : "0.0.0.0"), std::string(version.toString().c_str()));
    }
}

// Checks the scan and the choice separately. An update is chosen when its name is valid, it is
// marked active and its version is above the reference; among several the highest version wins.
TEST(Updates, ChoiceOfTheNewestActiveUpdate) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, bool>> updates;  // name, active
        const char* reference;
        // Counts well-formed names whether active or not. In the first case five directories give
        // 1, as update_7.2.0.1700 alone has a valid name, and since it is inactive there is still
        // no newest one.
        size_t valid;
        const char* newest;  // empty: none
    };
    const std::vector<Case> cases = {
        {"invalid names and an inactive update",
         {{"update_7.2.1", true}, {"update_7.2.x.1", true}, {"update_", true}, {"update_7.2.0.1700", false}, {"other", true}},
         "7.2.0.1697", 1, ""},
        {"two active, both newer", {{"update_7.2.0.1700", true}, {"update_7.2.0.1698", true}}, "7.2.0.1697", 2,
         "update_7.2.0.1700"},
        {"launcher as new as the newest", {{"update_7.2.0.1700", true}, {"update_7.2.0.1698", true}}, "7.2.0.1700", 2, ""},
        {"numeric, not text order", {{"update_7.10.0.0", true}, {"update_7.9.9.9", true}, {"update_7.2.0.1700", false}},
         "7.2.0.1697", 3, "update_7.10.0.0"},
        {"no updates", {}, "7.2.0.1697", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation installation;
        for (const auto& update : c.updates) installation.update(update.first, update.second);
        UpdateList list{util::String(installation.path().c_str())};
        list.scan();
        EXPECT_EQ(c.valid, list.updates().size());
        UpdateManager manager(util::String(installation.path().c_str()), util::Version(c.reference), "qvzagentlauncher",
                              "qvzagentlauncher");
        EXPECT_EQ(std::string(c.newest), std::string(manager.newestActiveUpdate().getName().c_str()));
        // The answer has to agree with the chosen name: directories marked active but not newer
        // than the reference count as no active update.
        EXPECT_EQ(c.newest[0] != '\0', manager.hasActiveUpdate());
    }
    // Without an updates directory there is nothing.
    UpdateList missing{util::String("/nonexistent/instance")};
    missing.scan();
    EXPECT_TRUE(missing.updates().empty());
    // An empty list is valid input and gives an empty update.
    EXPECT_TRUE(UpdateList::newest({}).isEmpty());
}

// Applies each ini to a configuration of exec=a.exe and other=1 and compares the complete result,
// so an unwanted change to another setting is noticed too.
TEST(Updates, UpdateIniAddsAndDisablesSettings) {
    struct Case {
        const char* ini;
        std::vector<std::pair<std::string, std::string>> expected;  // the configuration afterwards
    };
    // An empty value after -no: removes the setting whatever it holds, while a given value removes
    // it only on a match: a.exe does, b.exe does not. Blanks around the key are ignored. With no
    // key after the colon the line is an ordinary setting named "no:". In the last case the
    // removal must come before the addition, or other=3 would be lost.
    const std::vector<Case> cases = {
        {"-no:exec=\n", {{"other", "1"}}},
        {"-no:exec=a.exe\n", {{"other", "1"}}},
        {"-no:exec=b.exe\n", {{"exec", "a.exe"}, {"other", "1"}}},
        {"-no: exec =a.exe\n", {{"other", "1"}}},
        {"-no:=x\n", {{"exec", "a.exe"}, {"other", "1"}, {"no:", "x"}}},
        {"-timeout=60\n-other=2\n", {{"exec", "a.exe"}, {"other", "2"}, {"timeout", "60"}}},
        {"-no:other=\n-other=3\n", {{"exec", "a.exe"}, {"other", "3"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        testsupport::ScratchDirectory scratch("qvzupdateini");
        writeWholeFile(scratch.file("u.ini"), c.ini);
        apps::UpdateIni ini;
        ASSERT_TRUE(ini.load(util::String(scratch.file("u.ini").c_str()), nullptr));
        apputil::AppConfig config(nullptr);
        config.setValue(apputil::ConfValue("exec", "a.exe", 1), false);
        config.setValue(apputil::ConfValue("other", "1", 1), false);
        ini.apply(config, nullptr);
        std::vector<std::pair<std::string, std::string>> actual;
        // Walks the settings in the order the configuration keeps them, and the comparison
        // includes that order: other=2 stays in its place and the new timeout comes last.
        for (apputil::ConfValue* e = config.first(); e != nullptr; e = config.next()) {
            actual.emplace_back(e->getKey().c_str(), e->getValue().c_str());
        }
        EXPECT_EQ(c.expected, actual);
    }
    apps::UpdateIni missing;
    EXPECT_FALSE(missing.load(util::String("/nonexistent/u.ini"), nullptr));
}

// The object is given the instance directory, yet the marker files lie in its updates directory.
// remove() reports whether there was a file to delete, and the two marker names are independent of
// each other.
TEST(Updates, CleanFiles) {
    Installation installation;
    apps::CleanFile clean(util::String(installation.path().c_str()), nullptr);
    EXPECT_FALSE(clean.exists(".clean"));
    EXPECT_FALSE(clean.remove(".clean"));
    writeWholeFile(installation.updates() + "/.clean", "");
    EXPECT_TRUE(clean.exists(".clean"));
    EXPECT_FALSE(clean.exists(".frontend.clean"));
    EXPECT_TRUE(clean.remove(".clean"));
    EXPECT_FALSE(clean.exists(".clean"));
}

// A launcher over the installation: outer, or inner with -outerlauncher.
std::unique_ptr<apps::ZAgentLauncher> launcherOver(const Installation& installation, bool inner,
                                                   std::vector<std::string>& texts, std::vector<const char*>& argv) {
    // /bin/true is the executable that must remain in force when an update's own choice is
    // refused.
    writeWholeFile(installation.path() + "/z.ini", "-exec\n/bin/true\n");
    texts = {"qvzagentlauncher", "-q", "-ini=" + installation.path() + "/z.ini", "-logdir=" + installation.path() + "/log",
             "-basedir=" + installation.path()};
    if (inner) texts.push_back("-outerlauncher=" + ownProgram());
    argv.clear();
    // The pointers are taken after the last push_back, because a growing vector would move the
    // strings and leave earlier pointers invalid. Both vectors belong to the caller, who passes
    // them on to init() and must keep them as long as the launcher.
    for (const std::string& text : texts) argv.push_back(text.c_str());
    argv.push_back(nullptr);
    return std::make_unique<apps::ZAgentLauncher>(static_cast<int>(texts.size()), argv.data());
}

// Tries each permission setting on both things an update can supply: the inner launcher program
// and the exec setting of its ini. A refusal is no error, so init() has to succeed in either case
// and the launcher goes on with its own value.
TEST(Updates, LauncherAndExecOfAnUpdateOnlyFromAPlaceOthersCannotWrite) {
    struct Case {
        const char* what;
        const char* writable;  // relative to the update directory: made group-writable; null: none
        bool taken;
    };
    // The first row proves that the update is found at all; without it the two refusals could pass
    // merely because nothing was looked up.
    const std::vector<Case> cases = {
        {"owned and closed", nullptr, true},
        {"update directory writable by the group", ".", false},
        {"file writable by others", "FILE", false},
    };
    // The launcher file in the update has to carry the name of the running program, which in this
    // test is the test binary.
    std::string programName = ownProgram().substr(ownProgram().rfind('/') + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Outer launcher: the update's launcher becomes the inner launcher.
            Installation installation;
            std::string update = installation.update("update_7.2.0.1700", true);
            std::string launcherFile = update + "/" + programName;
            writeWholeFile(launcherFile, "#!/bin/sh\n");
            ::chmod(launcherFile.c_str(), 0755);
            if (c.writable != nullptr) {
                // The file gets write permission for others (the last digit, 7 or 6) and the
                // directory for its group (the middle digit of 0775). The mode of the other one
                // stays as it was, so one opened place is enough for a refusal.
                std::string target = std::string(c.writable) == "FILE" ? launcherFile : update;
                ::chmod(target.c_str(), std::string(c.writable) == "FILE" ? 0757 : 0775);
            }
            std::vector<std::string> texts;
            std::vector<const char*> argv;
            auto launcher = launcherOver(installation, false, texts, argv);
            ASSERT_TRUE(launcher->init(static_cast<int>(texts.size()), argv.data()));
            // When the update is refused, the inner launcher is the running program itself.
            EXPECT_EQ(c.taken ? launcherFile : ownProgram(), std::string(launcher->getInnerLauncherPath().c_str()));
        }
        {
            // Inner launcher: the update ini's exec.
            Installation installation;
            std::string update = installation.update("update_7.2.0.1700", true);
            // The ini name is the program name plus ".update.ini"; a file of another name would
            // leave the taken case without its exec.
            std::string iniFile = update + "/" + programName + ".update.ini";
            writeWholeFile(iniFile, "-exec=/bin/echo\n");
            ::chmod(iniFile.c_str(), 0644);
            if (c.writable != nullptr) {
                std::string target = std::string(c.writable) == "FILE" ? iniFile : update;
                ::chmod(target.c_str(), std::string(c.writable) == "FILE" ? 0646 : 0775);
            }
            std::vector<std::string> texts;
            std::vector<const char*> argv;
            auto launcher = launcherOver(installation, true, texts, argv);
            ASSERT_TRUE(launcher->init(static_cast<int>(texts.size()), argv.data()));
            // /bin/echo can come only from the update ini and /bin/true only from z.ini, so the
            // value tells which file was used.
            EXPECT_EQ(c.taken ? "/bin/echo" : "/bin/true", std::string(launcher->getExecutable().c_str()));
        }
    }
}

}  // namespace
