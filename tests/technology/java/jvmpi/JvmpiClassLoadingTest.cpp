// ctest-labels: threads
// Class loading under JVMPI over the driver (a Java 1.4 machine on the EmbeddedJvm) and the
// collector stand-in: the class-load hook transforms through the collector under fake loader
// ids (one name loaded three times: 0, 1, 2), unloads lower the collision count until the last
// removes every copy, the collector's bytes come back and a class it leaves alone keeps its own,
// a class the parser cannot read and every class while the channel is down pass unchanged (the
// warning once), the agent's own classes give their method ids; and the detection of machines on
// which class-unload events are unsafe, as a table of vendors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base/CollectorStandIn.h"
#include "support/java/EmbeddedJvm.h"
#include "support/java/JvmpiAgentFixture.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/java/jvmpi/JvmpiLoadedClasses.h"
#include "technology/shared/ClassInfo.h"

namespace {

using testsupport::CollectorStandIn;
namespace jvmpi = platform::host::jvmpi;

// The name keeps its slashes, so it also serves as a path: "qvtest/Plain" is read from
// qvtest/Plain.class under the fixture directory.
std::string fixtureClass(const std::string& name) {
    return testsupport::readWholeFile(testsupport::EmbeddedJvm::fixtureDirectory() + "/" + name + ".class");
}

class JvmpiClassLoadingTest : public testsupport::JvmpiAgentFixture {
protected:
    // A connected agent with instrumentation on, over a stand-in with that script.
    void loadConnected(const std::string& transforms = "{}") {
        // The argument is spliced in as raw text, so it must be one complete JSON object. The
        // three closing braces end the Instrumentation, channels and root objects.
        standIn = std::make_unique<CollectorStandIn>(
            R"({"channels": {"Instrumentation": {"agentClasses": [], "transforms": )" + transforms + "}}}");
        ASSERT_TRUE(standIn->ready()) << standIn->output();
        ASSERT_EQ(0, load(standIn->port()));
        // State 0 means instrumentation is on. The test that loads with port 0 gets 1 here
        // instead.
        ASSERT_EQ(0, agent()->getInstrumentationState()) << logText();
    }
    // The stand-in's frames of request (as the loader ids they name).
    std::vector<std::string> loaders(int request) const {
        // Frames stay in recorded order and duplicates are kept, so the result gives both the
        // sequence of loader ids and, by its size, the number of requests. The number is compared
        // as text because field() yields text.
        std::vector<std::string> result;
        for (const std::string& frame : standIn->frames("request")) {
            if (CollectorStandIn::field(frame, "request") == std::to_string(request)) {
                result.push_back(CollectorStandIn::field(frame, "loader"));
            }
        }
        return result;
    }
    // Requests 3 and 6 both count as transforms. The ids of all 3s come before those of all 6s,
    // whatever their order of arrival: a 6 for loader 0 followed by 3s for loaders 1 and 2 would
    // give 1, 2, 0.
    std::vector<std::string> transformLoaders() const {
        std::vector<std::string> result = loaders(3);
        for (const std::string& id : loaders(6)) result.push_back(id);
        return result;
    }
    size_t requests(int request) const { return loaders(request).size(); }

    void TearDown() override {
        JvmpiAgentFixture::TearDown();
        standIn.reset();
    }

    // Null until loadConnected runs. The request helpers dereference it, so a test that loads the
    // agent without a collector must not call them.
    std::unique_ptr<CollectorStandIn> standIn;
};

// The hook path and the unload path meet in the registry. Each load adds a copy under the next
// fake loader id, while the entry in loader 0 carries the collision count in its tag. An unload
// first uses up that count, and only an unload that finds it at zero removes the copies.
TEST_F(JvmpiClassLoadingTest, CopiesOfOneNameGetFakeLoadersAndTheLastUnloadRemovesThemAll) {
    loadConnected();
    const std::string bytes = fixtureClass("qvtest/Plain");
    ASSERT_FALSE(bytes.empty());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(bytes, driver().sendClassLoadHook(bytes)) << "the collector answers unchanged";
    EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), transformLoaders());
    technology::java::jvmpi::JvmpiLoadedClasses* registry = agent()->getJvmpiLoadedClasses();
    EXPECT_EQ(3, registry->getClassCount());
    ASSERT_NE(nullptr, registry->getClassLoader(0));
    // The tag counts the copies beyond the first: three loads leave 2.
    EXPECT_EQ(2, registry->getClassLoader(0)->findClass(util::String("qvtest/Plain"))->getTag());

    // The driver needs a class of its own to name in an unload event. This one id serves all three
    // unloads, since the registry looks the class up by name.
    const jvmpi::ObjectId plain = driver().addClass({"qvtest/Plain", "Plain.java"});
    // The first two unloads take the tag from 2 to 1 and then to 0. Neither removes an entry, so
    // the class count stays at 3.
    for (int collisions = 1; collisions >= 0; --collisions) {
        ASSERT_TRUE(driver().sendClassUnload(plain));
        EXPECT_EQ(collisions, registry->getClassLoader(0)->findClass(util::String("qvtest/Plain"))->getTag());
        EXPECT_EQ(3, registry->getClassCount()) << "only the count went down";
    }
    EXPECT_TRUE(logged("Decrementing collision count for Class qvtest/Plain"));
    // A class loader 0 does not know: the collector hears of an untracked unload.
    ASSERT_TRUE(driver().sendClassUnload(driver().addClass({"qvtest/Unknown", "Unknown.java"})));

    // The third unload finds the count at 0 and removes the copies under loaders 0, 1 and 2
    // together.
    ASSERT_TRUE(driver().sendClassUnload(plain));
    EXPECT_EQ(0, registry->getClassCount());
    for (int id = 0; id < 3; ++id) {
        EXPECT_TRUE(logged("Unloading Class qvtest/Plain with (fake) classLoaderId " + std::to_string(id)));
        EXPECT_EQ(nullptr, registry->getClassLoader(id)) << "an emptied loader goes";
    }
    // The reports are written without a flush of their own; they leave with the channel's next.
    technology::java::JavaInstrumentorClient* client = agent()->getJavaInstrumentorClient();
    client->lock();
    client->flush();
    client->unlock();
    // Request 7 reports a tracked unload, one for each fake loader, and request 15 the class that
    // was never tracked. The frames arrive asynchronously, so the test polls for both counts
    // before it compares the ids.
    EXPECT_TRUE(standIn->waitFor(10, [&](const CollectorStandIn&) { return requests(7) == 3 && requests(15) == 1; }))
        << standIn->record();
    EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), loaders(7));
    // This counts unload events, not removed copies: three for Plain and one for Unknown.
    EXPECT_EQ(4, agent()->getUnloadedClassCount());
}

TEST_F(JvmpiClassLoadingTest, TheCollectorsBytesReplaceTheClassAndOthersPassUnchanged) {
    loadConnected(R"({"qvtest/Square": {"bytes": "cafebabe0000"}, "qvtest/Shape": {"bytes": "none"}})");
    // The explicit length 6 is needed because the expected bytes contain zeros. Built from the
    // literal alone, the string would end after the fourth byte.
    EXPECT_EQ(std::string("\xca\xfe\xba\xbe\x00\x00", 6), driver().sendClassLoadHook(fixtureClass("qvtest/Square")));
    const std::string shape = fixtureClass("qvtest/Shape");
    EXPECT_EQ(shape, driver().sendClassLoadHook(shape)) << "no transformed class: the original stays";
    const std::string garbage = "not a class file";
    EXPECT_EQ(garbage, driver().sendClassLoadHook(garbage));
    EXPECT_TRUE(logged("Error during parsing of java bytecode: ")) << logText();
    // Only Square and Shape reached the collector. The garbage failed in the parser, before any
    // transform request was sent for it.
    EXPECT_EQ(2u, transformLoaders().size());
}

TEST_F(JvmpiClassLoadingTest, WhileTheChannelIsDownClassesPassUnchangedWithOneWarning) {
    loadConnected();
    technology::java::JavaInstrumentorClient* client = agent()->getJavaInstrumentorClient();
    // Monitoring is stopped before the log-off so that background work does not interfere with the
    // channel while the loads below expect it to be down.
    client->stopBackgroundMonitoring();
    client->logOff(false);
    const std::string bytes = fixtureClass("qvtest/Plain");
    // Two loads are needed to show that the warning is given once: a warning for each class would
    // be counted twice.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(bytes, driver().sendClassLoadHook(bytes));
    EXPECT_EQ(1, countLogged("Could not instrument class because instrumentor channel is not connected. "
                             "Instrumentation might not be complete."));
    EXPECT_TRUE(logged("Skipped class from instrumentation (not connected)"));
    EXPECT_TRUE(transformLoaders().empty());
}

TEST_F(JvmpiClassLoadingTest, WithoutInstrumentationTheHandlersDoNothing) {
    ASSERT_EQ(0, load(0));
    ASSERT_EQ(1, agent()->getInstrumentationState());
    const std::string bytes = fixtureClass("qvtest/Plain");
    EXPECT_EQ(bytes, driver().sendClassLoadHook(bytes));
    ASSERT_TRUE(driver().sendClassLoad(driver().addClass({"qvtest/Plain", "Plain.java"})));
    // The load event above was delivered but not counted, unlike in the connected test below,
    // where four events give a count of 4.
    EXPECT_EQ(0, agent()->getLoadedClassCount());
    EXPECT_FALSE(logged("Could not instrument class")) << "no warning while instrumentation is off";
}

TEST_F(JvmpiClassLoadingTest, TheAgentsOwnClassesGiveTheirMethodIds) {
    loadConnected();
    struct Row {
        const char* name;
        bool agentClass;
    };
    // The package is recognised in dotted and in slashed form. The third row shares the parent
    // package but lies outside the agent's own, so a match on the shorter prefix would fail here.
    const Row rows[] = {{"com.quorvanel.diagnostics.agent.Agent", true},
                        {"com/quorvanel/diagnostics/agent/EventBuffer", true},
                        {"com/quorvanel/diagnostics/Other", false},
                        {"qvtest/Plain", false}};
    for (const Row& row : rows) {
        const jvmpi::ObjectId id =
            driver().addClass({row.name, "X.java", {{"run", "()V", 1, 2}, {"stop", "(I)V", 3, 4}}});
        ASSERT_TRUE(driver().sendClassLoad(id));
        // The driver assigns the method ids, so they are read back from its copy of the class.
        // Both methods of a class must get the same verdict.
        for (const auto& method : driver().classSpec(id).methods) {
            EXPECT_EQ(row.agentClass, agent()->isAgentMethodId(method.methodId)) << row.name;
        }
        EXPECT_TRUE(logged(std::string("class load: ") + row.name));
    }
    // Classes are counted whether or not they belong to the agent. Nothing was unloaded, so the
    // current and the total count agree.
    EXPECT_EQ(4, agent()->getLoadedClassCount());
    EXPECT_EQ(4, agent()->getTotalLoadedClassCount());
}

// A null vendor, info, version, arch or os stands for a property that the machine does not set.
// The log text is searched for as a substring, so a row may give only the start of a message.
struct UnloadTrackingCase {
    const char* name;
    const char* options;
    bool problematic;
    const char* vendor;
    const char* info;
    const char* version;
    const char* arch;
    const char* os;
    bool disabled;
    const char* log;  // null: nothing to check
};

class JvmpiUnloadTrackingTest : public testsupport::JvmpiCheckFixture {};

// An explicit option decides first: switched on, it wins even with the problematic flag set on a
// flawed Sun machine. Without one, the flag disables tracking, as does a missing vendor or info.
// Arch, version and OS name are tested as missing only for Sun, where the verdict depends on them.
TEST_F(JvmpiUnloadTrackingTest, ByOptionAndMachine) {
    const char* sun = "Sun Microsystems Inc.";
    const char* ibm = "IBM Corporation";
    // Neighbouring rows differ in one property to mark the edge of a rule. For Sun, 1.4.2_08 on
    // x86 Windows is disabled, while the same version on Linux, or 1.4.2_09 on Windows, is not.
    // The IBM rows vary only the info text: build 64142 is disabled with SR7, SR0 or no refresh,
    // but not with SR4 or J9 2.3, and build 32142 is left alone.
    const UnloadTrackingCase cases[] = {
        {"OptionOff", "classunloading=false", false, "Debian", "mixed mode", "17", "amd64", "Linux", true,
         "Class unload tracking disabled."},
        {"OptionOnOverridesAFlawedSun", "trackclassunloading=true", true, sun, "mixed mode", "1.4.2_08", "x86",
         "Windows XP", false,
         "VM detection for class unload tracking has been disabled. Flawed VMs may crash when classes are unloaded!"},
        {"ProblematicOption", "", true, "Debian", "mixed mode", "17", "amd64", "Linux", true,
         "Detected problematic VM option, tracking class unload events has been disabled."},
        {"NoVendor", "", false, nullptr, "mixed mode", "17", "amd64", "Linux", true,
         "Property java.vendor not set, tracking class unload events has been disabled."},
        {"NoInfo", "", false, "Debian", nullptr, "17", "amd64", "Linux", true,
         "Property java.vm.info not set, tracking class unload events has been disabled."},
        {"SunWindows14208", "", false, sun, "mixed mode", "1.4.2_08", "x86", "Windows 2000", true,
         "Sun/Fujitsu JVM 1.4.2 detected - disabling class unload events functionality due to known JVM flaws."},
        {"FujitsuWindows14208", "", false, "FUJITSU LIMITED", "mixed mode", "1.4.2_08", "x86", "Windows XP", true,
         "Sun/Fujitsu JVM 1.4.2 detected"},
        {"SunLinux14208", "", false, sun, "mixed mode", "1.4.2_08", "x86", "Linux", false, nullptr},
        {"SunWindows14209", "", false, sun, "mixed mode", "1.4.2_09", "x86", "Windows XP", false, nullptr},
        {"SunWithoutArch", "", false, sun, "mixed mode", "1.4.2_08", nullptr, "Windows XP", true,
         "Property os.arch not set, tracking class unload events has been disabled."},
        {"SunWithoutVersion", "", false, sun, "mixed mode", nullptr, "x86", "Windows XP", true,
         "Property java.version not set, tracking class unload events has been disabled."},
        {"SunWithoutOs", "", false, sun, "mixed mode", "1.4.2_08", "x86", nullptr, true,
         "Property os.name not set, tracking class unload events has been disabled."},
        {"IbmSr4", "", false, ibm, "J2RE 1.4.2 IBM build cxia64142-20060421 (SR4)", "1.4.2", "x86", "Linux", false,
         nullptr},
        {"IbmSr7", "", false, ibm, "J2RE 1.4.2 IBM build cxia64142-20070121 (SR7)", "1.4.2", "x86", "Linux", true,
         "A potentially flawed IBM VM was detected, tracking class unload events has been disabled."},
        {"IbmJ923", "", false, ibm, "J2RE 1.4.2 IBM J9 2.3 build 64142-2006", "1.4.2", "x86", "Linux", false, nullptr},
        {"IbmSr0", "", false, ibm, "J2RE 1.4.2 build 64142-2006 (SR0)", "1.4.2", "x86", "Linux", true,
         "A potentially flawed IBM VM was detected"},
        {"IbmNoRefresh", "", false, ibm, "J2RE 1.4.2 build 64142-2006", "1.4.2", "x86", "Linux", true,
         "A potentially flawed IBM VM was detected"},
        {"IbmOtherBuild", "", false, ibm, "J2RE 1.4.2 IBM build cxia32142 (SR9)", "1.4.2", "x86", "Linux", false,
         nullptr},
        {"OtherVendor", "", false, "BEA Systems, Inc.", "R26", "1.4.2_08", "x86", "Windows XP", false, nullptr},
    };
    for (const UnloadTrackingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh agent, so neither the options nor the flag of one row carries over
        // to the next.
        std::unique_ptr<JvmpiAgent> agent = agentWith(c.options, {{"java.vendor", c.vendor},
                                                                  {"java.vm.info", c.info},
                                                                  {"java.version", c.version},
                                                                  {"os.arch", c.arch},
                                                                  {"os.name", c.os}});
        agent->setProblematicVmOption(c.problematic);
        EXPECT_EQ(c.disabled, agent->isClassUnloadTrackingDisabled(testsupport::EmbeddedJvm::env()));
        if (c.log != nullptr) {
            EXPECT_NE(std::string::npos, logText().find(c.log)) << logText();
        }
    }
}

}  // namespace
