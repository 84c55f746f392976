/*
 * Exercises the search for the agent library, which tries a stored path, the module lookup, the
 * process command line and finally environment variables. ModulePathTest replaces those inputs
 * with fixtures, and each ChainCase fills in the ones it needs before calling findModuleFileName.
 * Paths in the tables are written with "@", which at() turns into the scratch directory. The
 * stored path, hooks and environment belong to the whole process, so TearDown has to reset them
 * for the tests that follow.
 */
#include "util/ModulePath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/CommandLine.h"
#include "platform/Module.h"
#include "support/base/ScratchDirectory.h"
#include "util/AprException.h"
#include "util/HandOverState.h"
#include "util/Path.h"
#include "util/ProcessCommandLine.h"

namespace {

using testsupport::ScratchDirectory;

// The position in this list is also the position in saved_, which TearDown uses to match values to
// names.
const char* const kVariables[] = {"QV_HOME", "QVD_HOME", "QV_AGENTLIBRARY"};

std::string at(const std::string& text, const std::string& root) {
    std::string result = text;
    // The search resumes behind the inserted text, so an "@" inside root is not replaced again.
    // With root "/tmp/r", "@/x" becomes "/tmp/r/x" and the search goes on at index 6.
    for (size_t i = result.find('@'); i != std::string::npos; i = result.find('@', i + root.size())) {
        result.replace(i, 1, root);
    }
    return result;
}

// The module lookup of a test: answers moduleAnswer, or fails when it is empty.
std::string moduleAnswer;
bool fakeModuleLookup(const void*, std::string& path) {
    if (moduleAnswer.empty()) return false;
    path = moduleAnswer;
    return true;
}

// Points the command line, the module lookup and the environment at fixtures and restores them.
class ModulePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            // The value is copied before unsetenv, which may invalidate the pointer from getenv.
            // The flag tells a variable that was unset from one that was set but empty.
            saved_.push_back(value != nullptr ? std::make_pair(true, std::string(value))
                                              : std::make_pair(false, std::string()));
            unsetenv(name);
        }
        moduleAnswer.clear();
        platform::setModuleLookup(&fakeModuleLookup);
        platform::CommandLineSource::setCurrent(&commandLine_);
    }
    void TearDown() override {
        // The hooks go first, since they point at fixture members that are about to be destroyed.
        // ModuleLookupTest runs without this fixture and needs the real lookup back.
        platform::CommandLineSource::setCurrent(nullptr);
        platform::setModuleLookup(nullptr);
        // The stored path cannot be taken back; an empty one is skipped by the lookup.
        if (util::hasAgentCorePath()) util::storeAgentCorePath("");
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i].first) {
                setenv(kVariables[i], saved_[i].second.c_str(), 1);
            } else {
                unsetenv(kVariables[i]);
            }
        }
    }

    std::string root() const { return scratch_.path(); }
    // Creates the missing parent directories, then a file with placeholder content; these tests
    // need the library to exist, not to load. A failed assertion here leaves only the helper, not
    // the calling test.
    void makeFile(const std::string& path) {
        const std::string parent = path.substr(0, path.rfind('/'));
        ASSERT_EQ(0, util::Path::makeDirectories(parent.c_str(), 0755, nullptr));
        ASSERT_TRUE(testsupport::writeWholeFile(path, "ELF"));
    }
    // Writes the fixture command line (arguments zero-terminated).
    void setCommandLine(const std::vector<std::string>& arguments) {
        std::string bytes;
        // A zero byte follows each argument, the last included, as in the proc file. It is
        // appended as a character because a string literal "\0" would add nothing.
        for (const std::string& argument : arguments) bytes += at(argument, root()) + '\0';
        // Called for its directories; the next line overwrites the placeholder with the real
        // bytes.
        makeFile(commandRoot_.path() + "/proc/self/cmdline");
        ASSERT_TRUE(testsupport::writeWholeFile(commandRoot_.path() + "/proc/self/cmdline", bytes));
    }

    ScratchDirectory scratch_{"qvmodule"};
    ScratchDirectory commandRoot_{"qvproc"};
    // Must be declared after commandRoot_, because members are initialised in order and this one
    // needs that path.
    platform::CommandLineSource commandLine_{commandRoot_.path()};
    std::vector<std::pair<bool, std::string>> saved_;
};

struct ChainCase {
    const char* name;
    const char* stored;                  // null: none stored
    const char* module;                  // empty: the module lookup fails
    std::vector<std::string> arguments;  // empty: no command line
    // Variables not listed here are unset, since SetUp removed them.
    std::vector<std::pair<const char*, const char*>> environment;
    std::vector<std::string> files;  // created before the lookup
    apr_status_t status;
    std::string path;                  // expected buffer content
    std::vector<std::string> stderrHas;  // expected fragments of the standard error text
};

// Makes the test framework print a case by its name. It is found through the argument's namespace,
// so it has to stay beside ChainCase.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

// Takes the parameter interface alone: the fixture is already a Test, and TestWithParam would
// bring in that base a second time.
class ModulePathChainTest : public ModulePathTest, public ::testing::WithParamInterface<ChainCase> {};

const char* const kNotFoundLines =
    "ERROR: Detection of quorVanel Agent library path failed:\n"
    "Either set the library path to \"<quorVanel base directory>/agent/lib64\"\n"
    "or set the environment variable QV_HOME to specify the base directory explicitly\n";

TEST_P(ModulePathChainTest, FindsTheLibrary) {
    const ChainCase& c = GetParam();
    // Null and empty differ: null stores nothing, while an empty text is stored and has to be
    // skipped by the lookup.
    if (c.stored != nullptr) util::storeAgentCorePath(at(c.stored, root()).c_str());
    moduleAnswer = at(c.module, root());
    if (!c.arguments.empty()) setCommandLine(c.arguments);
    for (const auto& variable : c.environment) setenv(variable.first, at(variable.second, root()).c_str(), 1);
    for (const std::string& file : c.files) makeFile(at(file, root()));

    char buffer[util::MODULE_PATH_BUFFER_SIZE];
    // Capturing starts after the setup and ends right after the call, so only the lookup's own
    // messages are judged.
    testing::internal::CaptureStderr();
    const apr_status_t status = util::findModuleFileName("qvagentcore", nullptr, buffer, sizeof(buffer));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.status, status);
    // Holds for failures as well: where the case expects an empty path, the buffer must contain a
    // terminated empty string.
    EXPECT_EQ(at(c.path, root()), buffer);
    for (const std::string& fragment : c.stderrHas) {
        EXPECT_NE(std::string::npos, errors.find(at(fragment, root()))) << fragment << "\nstderr:\n" << errors;
    }
    // A case without fragments demands silence, while one with fragments tolerates further text
    // around them.
    if (c.stderrHas.empty()) {
        EXPECT_EQ("", errors);
    }
}

// Earlier sources win. A stored or module path is returned without a check that it exists, as
// those cases create no files. A command line path runs up to its "=", so one without options is
// passed over. A home variable gets "/agent/lib64/libqvagent.so" appended. A missing file named by
// the command line gives APR_NOTFOUND and an empty buffer, whereas one named by the environment
// gives ENOENT and leaves its path in the buffer.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModulePathChainTest,
    ::testing::Values(
        ChainCase{"StoredPathFirst", "@/stored/libqvagentcore.so", "@/mod.so", {}, {}, {}, 0,
                  "@/stored/libqvagentcore.so", {}},
        ChainCase{"EmptyStoredPathSkipped", "", "@/lib/libqvagentcore.so", {}, {}, {}, 0,
                  "@/lib/libqvagentcore.so", {}},
        ChainCase{"ModuleBackslashesTurned", nullptr, "@\\lib\\x.so", {}, {}, {}, 0, "@/lib/x.so", {}},
        ChainCase{"LastAgentPathOfTheCommandLine", nullptr, "",
                  {"java", "-agentpath:@/other/libx.so", "-agentpath:@/qv/libqvagent.so=name=j1,server=c:9998",
                   "-jar", "app.jar"},
                  {}, {"@/qv/libqvagent.so"}, 0, "@/qv/libqvagent.so", {}},
        ChainCase{"CommandLineLibraryMissing", nullptr, "",
                  {"java", "-agentpath:@/qv/libqvagent.so=name=j1"}, {}, {}, APR_NOTFOUND, "",
                  {"ERROR: Failed to open quorVanel Agent library \"@/qv/libqvagent.so\"\n", kNotFoundLines}},
        ChainCase{"AgentPathWithoutOptionsFallsBack", nullptr, "",
                  {"java", "-agentpath:@/qv/libqvagent.so", "-jar", "a.jar"},
                  {{"QV_AGENTLIBRARY", "@/env/libqvagent.so"}}, {"@/qv/libqvagent.so", "@/env/libqvagent.so"}, 0,
                  "@/env/libqvagent.so",
                  {"WARNING: Using environment variable QV_AGENTLIBRARY=@/env/libqvagent.so\n"}},
        ChainCase{"HomeVariableWinsOverTheOthers", nullptr, "", {},
                  {{"QV_HOME", "@/home"}, {"QVD_HOME", "@/dhome"}, {"QV_AGENTLIBRARY", "@/lib.so"}},
                  {"@/home/agent/lib64/libqvagent.so"}, 0, "@/home/agent/lib64/libqvagent.so",
                  {"WARNING: Using environment variable QV_HOME=@/home\n"}},
        ChainCase{"SecondHomeVariable", nullptr, "", {},
                  {{"QVD_HOME", "@/dhome"}, {"QV_AGENTLIBRARY", "@/lib.so"}},
                  {"@/dhome/agent/lib64/libqvagent.so"}, 0, "@/dhome/agent/lib64/libqvagent.so",
                  {"WARNING: Using environment variable QVD_HOME=@/dhome\n"}},
        ChainCase{"LibraryVariableNormalised", nullptr, "", {}, {{"QV_AGENTLIBRARY", "@/x/../lib.so"}},
                  {"@/lib.so"}, 0, "@/lib.so", {"QV_AGENTLIBRARY=@/x/../lib.so"}},
        ChainCase{"EnvironmentLibraryMissing", nullptr, "", {}, {{"QV_HOME", "@/nohome"}}, {}, ENOENT,
                  "@/nohome/agent/lib64/libqvagent.so",
                  {"ERROR: Failed to open quorVanel Agent library \"@/nohome/agent/lib64/libqvagent.so\"\n"}},
        ChainCase{"EmptyVariableCountsAsUnset", nullptr, "", {}, {{"QV_HOME", ""}}, {}, APR_NOTFOUND, "",
                  {kNotFoundLines}},
        ChainCase{"NothingFound", nullptr, "", {}, {}, {}, APR_NOTFOUND, "", {kNotFoundLines}}));

TEST_F(ModulePathTest, CommandLineCandidateMustFitTheBuffer) {
    makeFile(root() + "/qv/libqvagent.so");
    setCommandLine({"java", "-agentpath:@/qv/libqvagent.so=x"});
    const std::string expected = root() + "/qv/libqvagent.so";
    // The path and its terminator fit exactly, the smallest size that may succeed.
    std::vector<char> exact(expected.size() + 1, 'z');
    EXPECT_EQ(0, util::findAgentLibraryInCommandLine(exact.data(), exact.size(), nullptr));
    EXPECT_EQ(expected, exact.data());
    // One byte less must fail as a whole instead of cutting the path. The 'z' filling shows that
    // the empty string was really written.
    std::vector<char> small(expected.size(), 'z');
    EXPECT_EQ(APR_EGENERAL, util::findAgentLibraryInCommandLine(small.data(), small.size(), nullptr));
    EXPECT_EQ('\0', small[0]);
}

TEST_F(ModulePathTest, CommandLineNeedsAgentPathThenNameThenEquals) {
    // Each line breaks one part of the pattern: the name without -agentpath:, an agent path
    // without the name, and a name that stands only before the agent path or has no "=" after it.
    const std::vector<std::vector<std::string>> lines = {
        {"java", "-Dqvagent=1", "-jar", "a.jar"},
        {"java", "-agentpath:/opt/libother.so=x", "-Dfoo"},
        {"java", "-Dname=qvagent", "-agentpath:/opt/libqvagent.so"},
    };
    for (const auto& line : lines) {
        setCommandLine(line);
        char buffer[256];
        EXPECT_EQ(APR_EGENERAL, util::findAgentLibraryInCommandLine(buffer, sizeof(buffer), nullptr)) << line[1];
    }
    platform::CommandLineSource::setCurrent(nullptr);
    platform::CommandLineSource missing(root() + "/nothing");
    platform::CommandLineSource::setCurrent(&missing);
    char buffer[256];
    // An unreadable command line gives the same status as one without a match.
    EXPECT_EQ(APR_EGENERAL, util::findAgentLibraryInCommandLine(buffer, sizeof(buffer), nullptr));
}

TEST_F(ModulePathTest, ModulePathIsAbsoluteOrThrows) {
    // A relative answer is joined to the current directory and its "." segment removed.
    moduleAnswer = "rel/./lib/libqvagentcore.so";
    EXPECT_STREQ((util::Path::getCurrentDirectory() + "/rel/lib/libqvagentcore.so").c_str(),
                 util::getModulePath("qvagentcore", nullptr).c_str());
    moduleAnswer.clear();
    testing::internal::CaptureStderr();
    try {
        util::getModulePath("qvagentcore", nullptr);
        // Not fatal, so the test still reaches the end of the capture below; leaving early would
        // keep standard error redirected.
        ADD_FAILURE() << "no exception";
    } catch (const util::AprException& e) {
        EXPECT_EQ(APR_NOTFOUND, e.getStatus());
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(ModulePathTest, ProcessCommandLineJoinsArguments) {
    setCommandLine({"java", "-Xmx1g", "two words", "-jar"});
    char* text = nullptr;
    apr_size_t length = 0;
    bool allocated = false;
    ASSERT_EQ(0, util::getProcessCommandLine(nullptr, &text, &length, &allocated));
    // Arguments are joined with single spaces and no quoting, so "two words" can no longer be told
    // from two arguments.
    EXPECT_STREQ("java -Xmx1g two words -jar", text);
    EXPECT_EQ(std::strlen("java -Xmx1g two words -jar"), length);
    EXPECT_TRUE(allocated);
    // When allocated is true the text belongs to the caller, who releases it with free.
    std::free(text);

    platform::CommandLineSource missing(root() + "/nothing");
    platform::CommandLineSource::setCurrent(&missing);
    // A non-null marker: the null expected below proves that the failing call wrote the output.
    // The length of 26 and the true flag left from the first call serve the same purpose.
    text = reinterpret_cast<char*>(1);
    EXPECT_EQ(APR_EGENERAL, util::getProcessCommandLine(nullptr, &text, &length, &allocated));
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(0u, length);
    EXPECT_FALSE(allocated);
}

TEST(ModuleLookupTest, TheRunningCodeLivesInALoadedModule) {
    std::string path;
    // The address of a function linked into the program lies in a loaded module, so the lookup has
    // to find one.
    ASSERT_TRUE(platform::findModuleContaining(reinterpret_cast<const void*>(&util::findModuleFileName), path));
    EXPECT_FALSE(path.empty());
    int local = 0;
    std::string none;
    EXPECT_FALSE(platform::findModuleContaining(&local, none)) << "a stack address is in no module";
    // A failed lookup must leave the output path empty.
    EXPECT_TRUE(none.empty());
}

}  // namespace
