// ctest-labels: threads
// The Java agent without a virtual machine: the exclusion rules, the collector's exclusions,
// transformClass over a client double (results, records, allocation, timing warnings), the
// registration's retry rule over a connect double with an injected clock, the VM generation
// rule and the agent-class names.
#include <gtest/gtest.h>

#include <apr_time.h>

#include <deque>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ScratchDirectory.h"
#include "support/java/TestJavaAgent.h"
#include "technology/java/ByteCodeParser.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/shared/ClassInfo.h"
#include "util/Bin.h"
#include "util/HandOverState.h"

namespace {

using technology::java::ByteCodeParser;
using technology::java::JavaAgent;
using technology::java::JavaConfiguration;
using technology::java::JavaInstrumentorClient;
using testsupport::TestJavaAgent;

// Checks the decisions of the Java agent without a JVM, which is why the agents are configured
// with a null VM pointer. Exclusion rules, VM generation and class names are asked directly, while
// transformation and registration run the real agent code against client doubles that replace one
// virtual method and return scripted results. A double is installed after the agent is configured,
// because it takes the agent's configuration, and before the call under test. Outcomes are read
// from return values, from counters in the doubles and from the agent's collected log text.
std::unique_ptr<TestJavaAgent> configuredAgent(const std::string& options) {
    auto agent = std::make_unique<TestJavaAgent>();
    EXPECT_EQ(0, agent->initConfiguration(JavaAgent::INTERFACE_JVMTI, nullptr, options.c_str()));
    return agent;
}

// ---------------------------------------------------------------------------------------------

struct ExclusionCase {
    // Becomes part of the GoogleTest name through the generator at the end of the instantiation,
    // so it must be unique and consist of letters and digits.
    const char* name;
    const char* className;
    // The direct superclass only. The rules see no more of the hierarchy than this, so a class two
    // levels below an excluded one is not caught.
    const char* superclass;
    std::vector<std::string> interfaces;
    // Appended straight to the server option, so a non-empty value has to begin with a comma.
    const char* options;  // extra agent options
    bool excluded;
};

class ExclusionTest : public ::testing::TestWithParam<ExclusionCase> {};

TEST_P(ExclusionTest, DecidesAsTheRulesSay) {
    const ExclusionCase& c = GetParam();
    auto agent = configuredAgent(std::string("server=127.0.0.1:1") + c.options);
    // The agent expects an array of util::String with a count. For a class without interfaces it
    // gets 0 and a null pointer, which is a valid pair.
    std::vector<util::String> interfaces;
    for (const std::string& name : c.interfaces) interfaces.emplace_back(name.c_str());
    EXPECT_EQ(c.excluded, agent->isExcluded(c.className, c.superclass, static_cast<int32_t>(interfaces.size()),
                                            interfaces.empty() ? nullptr : interfaces.data()));
}

// Rows come in pairs that mark the edge of a rule. ASMAccessorImpl_1234 is excluded in the default
// package but not under org/mvel, and EnhancerBy counts in the simple name but not in the package.
// Class names use slashes, so the configured com.acme. has to be turned into com/acme/ before it
// can match com/acme/x/Y. With ends:Test, FooTest matches and TestFoo does not. An unknown match
// type is accepted but matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Rules, ExclusionTest,
    ::testing::Values(
        ExclusionCase{"PlainClass", "com/foo/Bar", "java/lang/Object", {}, "", false},
        ExclusionCase{"MethodAccessorSubclass", "sun/reflect/GeneratedMethodAccessor1", "sun/reflect/MethodAccessorImpl", {}, "", true},
        ExclusionCase{"JaxbAccessorSubclass", "com/x/Acc", "com/sun/xml/bind/v2/runtime/reflect/Accessor", {}, "", true},
        ExclusionCase{"AccessorSubclassTwoLevelsDown", "com/x/Acc2", "com/x/Acc", {}, "", false},
        ExclusionCase{"GroovyScript", "Script1", "groovy/lang/Script", {}, "", true},
        ExclusionCase{"GroovyClosure", "Foo$_run_closure1", "groovy/lang/Closure", {}, "", true},
        ExclusionCase{"GroovyScriptWithGroovyEnabled", "Script1", "groovy/lang/Script", {}, ",debugEnableGroovyNative=true", false},
        // The interface rule only applies while the excluded-interface set has entries.
        ExclusionCase{"GroovyObjectInterfaceNotConsulted", "com/x/G", "java/lang/Object", {"groovy/lang/GroovyObject"}, "", false},
        ExclusionCase{"RhinoGenerated", "org/mozilla/javascript/gen/c12", "java/lang/Object", {}, "", true},
        ExclusionCase{"AsmAccessorInDefaultPackage", "ASMAccessorImpl_1234", "java/lang/Object", {}, "", true},
        ExclusionCase{"AsmAccessorInAPackage", "org/mvel/ASMAccessorImpl_1234", "java/lang/Object", {}, "", false},
        ExclusionCase{"DerbyGenerated", "org/apache/derby/exe/ac1", "java/lang/Object", {}, "", true},
        ExclusionCase{"OwnGeneratedClass", "com/x/Foo$$qvt", "java/lang/Object", {}, "", true},
        ExclusionCase{"CglibEnhancer", "com/foo/Bar$$EnhancerByCGLIB$$1a2b", "com/foo/Bar", {}, "", true},
        ExclusionCase{"EnhancerByHand", "com/foo/MyEnhancerByHand", "java/lang/Object", {}, "", true},
        ExclusionCase{"FastClass", "com/foo/Bar$$FastClassByCGLIB$$9", "java/lang/Object", {}, "", true},
        ExclusionCase{"MarkerOnlyInThePackage", "com/EnhancerBy/Plain", "java/lang/Object", {}, "", false},
        ExclusionCase{"WeldProxy", "com/x/Bean$Proxy$_$$_WeldClientProxy", "java/lang/Object", {}, "", true},
        ExclusionCase{"ConfiguredStarts", "com/acme/x/Y", "java/lang/Object", {}, ",exclude=starts:com.acme.;ends:Test", true},
        ExclusionCase{"ConfiguredEnds", "a/b/FooTest", "java/lang/Object", {}, ",exclude=starts:com.acme.;ends:Test", true},
        ExclusionCase{"ConfiguredNeither", "a/b/TestFoo", "java/lang/Object", {}, ",exclude=starts:com.acme.;ends:Test", false},
        ExclusionCase{"ConfiguredContains", "a/internal/b/C", "java/lang/Object", {}, ",exclude=contains:/internal/", true},
        ExclusionCase{"UnknownMatchTypeNeverMatches", "com/acme/x/Y", "java/lang/Object", {}, ",exclude=begins:com/acme", false},
        ExclusionCase{"CaseMatters", "com/Acme/x/Y", "java/lang/Object", {}, ",exclude=starts:com/acme", false}),
    [](const ::testing::TestParamInfo<ExclusionCase>& info) { return std::string(info.param.name); });

TEST(ExclusionsFromTheCollector, AreAppendedWithDotsAsSlashes) {
    auto agent = configuredAgent("server=127.0.0.1:1,exclude=ends:Test,debugExcludeNative=true");
    // Asked before the collector's exclusions arrive, so that the change to true further down can
    // only come from setExclusions.
    EXPECT_FALSE(agent->isExcluded("org/shop/Cart", "java/lang/Object", 0, nullptr));
    // The string uses the same type:pattern pairs, separated by semicolons, as the exclude option.
    // They are added to the configured ones, so ends:Test goes on working.
    agent->setExclusions("starts:org.shop.;contains:Generated");
    EXPECT_TRUE(agent->logContains("Adding exclusions: starts:org/shop/;contains:Generated")) << agent->logText();
    EXPECT_TRUE(agent->isExcluded("org/shop/Cart", "java/lang/Object", 0, nullptr));
    EXPECT_TRUE(agent->isExcluded("x/GeneratedProxy", "java/lang/Object", 0, nullptr));
    EXPECT_TRUE(agent->isExcluded("a/b/FooTest", "java/lang/Object", 0, nullptr)) << "the configured pair stays";

    // Null is logged and otherwise ignored.
    agent->setExclusions(nullptr);
    EXPECT_TRUE(agent->logContains("Could not set exclusions: (null)"));
}

// The controller appends the collector's exclusions while the first class to load lists them;
// both go through the exclusion lock (ThreadSanitizer checks that they never meet outside it).
TEST(ExclusionsFromTheCollector, AreListedWhileTheyGrow) {
    auto agent = configuredAgent("server=127.0.0.1:1,exclude=ends:Test,debugExcludeNative=true");
    constexpr int ROUNDS = 100;
    // The thread holds the agent by reference, so it has to be joined before the agent goes out of
    // scope.
    std::thread controller([&agent] {
        for (int i = 0; i < ROUNDS; ++i) agent->setExclusions("starts:org.shop.");
    });
    ByteCodeParser parser(agent->getLog());
    // These calls are meant to overlap with the appending thread. How many patterns a given round
    // lists is open, so nothing is asserted until after the join.
    for (int i = 0; i < ROUNDS; ++i) parser.logExcludePatterns(agent.get());
    controller.join();
    // One more listing after the join sees the final state: the configured pattern at index 0 and
    // 100 appended ones, 101 in total with the last at index 100. The same pattern added again
    // takes a new entry, so duplicates are not merged.
    parser.logExcludePatterns(agent.get());
    EXPECT_TRUE(agent->logContains(std::to_string(ROUNDS + 1) + " exclude pattern:"));
    EXPECT_TRUE(agent->logContains("\t[0] ends: Test"));
    EXPECT_TRUE(agent->logContains("\t[" + std::to_string(ROUNDS) + "] starts: org/shop/"));
}

// ---------------------------------------------------------------------------------------------

// A client that answers TransformClass as the test says, without a collector.
class TransformDouble : public JavaInstrumentorClient {
public:
    TransformDouble(JavaAgent* agent, JavaConfiguration* configuration) : JavaInstrumentorClient(agent, configuration) {}

    // Fills the result the way the fields below prescribe, so that a test can choose a status and
    // see what the agent makes of it. What the agent passed in is kept in calls, askedForTime,
    // sentLoader and sentLength.
    int32_t TransformClass(const util::String&, int32_t loaderId, const uint8_t* bytes, int32_t length,
                           TransformResult* result, int64_t* collectorTime) override {
        calls++;
        askedForTime = collectorTime != nullptr;
        sentLoader = loaderId;
        sentLength = length;
        (void)bytes;
        // A real sleep, since the timing warnings measure elapsed time. apr_sleep takes
        // microseconds.
        if (delayMicros > 0) apr_sleep(delayMicros);
        // The pointer is null unless the agent wants the collector's time, so it must be tested
        // before the write.
        if (collectorTime != nullptr) *collectorTime = reportedCollectorTime;
        result->digest.reset(new uint8_t[DIGEST_SIZE]);
        // The digest becomes 1, 2, 3 and so on, which makes its bytes recognizable: index 2 holds
        // 3, the value the class record is checked for.
        for (int i = 0; i < DIGEST_SIZE; ++i) result->digest[i] = static_cast<uint8_t>(i + 1);
        // New bytes come with status 0 only. The digest above is set for every status, so a test
        // can tell that the agent records a class because of the status and not because a digest
        // is there.
        if (status == 0) {
            result->length = static_cast<int32_t>(transformed.size());
            result->bytes.reset(new uint8_t[transformed.size()]);
            std::copy(transformed.begin(), transformed.end(), result->bytes.get());
        }
        // The additional classes and the transformations block accompany both answers that lead to
        // a class record, even if the class itself stays as it is.
        if (status == 0 || status == STATUS_NOT_TRANSFORMED) {
            result->additionalClasses.reset(new util::ArrayList<util::String>());
            result->additionalClasses->add("com/quorvanel/diagnostics/agent/Extra");
            result->transformations.reset(new util::Bin("\x01\x02", 2));
        }
        // Every other status counts as a failed exchange and carries an error text, which the
        // agent is expected to log. STATUS_NOT_SENT is left out because no exchange took place.
        if (status != 0 && status != STATUS_NOT_TRANSFORMED && status != STATUS_NOT_SENT) {
            result->error = util::ConnectionError("collector fault", status);
        }
        // Set independently of the status, because STATUS_NOT_SENT alone does not tell a class
        // that was held back from one whose answer came too late.
        result->unanswered = unanswered;
        return status;
    }

    int32_t status = 0;
    bool unanswered = false;
    std::string transformed = "NEWBYTES";
    int64_t delayMicros = 0;
    int64_t reportedCollectorTime = 0;
    int calls = 0;
    bool askedForTime = false;
    int32_t sentLoader = 0;
    int32_t sentLength = 0;
};

// Allocates with new[] to fit the delete[] in transform() and TearDown. If one side changes, the
// other has to follow.
void* allocateForTest(unsigned int size) { return new uint8_t[size]; }

class TransformClassTest : public ::testing::Test {
protected:
    // Called by the tests themselves and not by GoogleTest, whose hook is SetUp, because the
    // options differ per test. Loops call it once per case, which replaces the agent, its log and
    // the double, so no case sees log lines or counters of the one before.
    void setUp(const std::string& options) {
        agent = configuredAgent("server=127.0.0.1:1" + options);
        client = new TransformDouble(agent.get(), agent->getJavaConfiguration());
        agent->setJavaInstrumentorClient(client);
        classBytes = testsupport::readWholeFile(std::string(QV_BINARY_DIR) + "/java-fixtures/qvtest/Square.class");
        parser = std::make_unique<ByteCodeParser>(agent->getLog());
        ASSERT_TRUE(parser->parse(reinterpret_cast<const uint8_t*>(classBytes.data()),
                                  static_cast<int32_t>(classBytes.size()), agent.get()));
    }

    // Runs the agent on the parsed Square class with loader id 7. The caller owns the returned
    // record, or gets null if none was made.
    technology::shared::ClassInfo* transform() {
        // Starts at -1 so that a 0 afterwards proves that the agent wrote the length itself. The
        // buffer of an earlier run is freed here because a test may call this more than once.
        newLength = -1;
        delete[] newBytes;
        newBytes = nullptr;
        return agent->transformClass(7, &newLength, &newBytes, &allocateForTest, nullptr,
                                     JavaAgent::ALLOCATE_WITH_FUNCTION, *parser, &additional, &extraLength, &extra,
                                     &unanswered);
    }
    void TearDown() override { delete[] newBytes; }

    std::unique_ptr<TestJavaAgent> agent;
    // A plain pointer for steering the double; the agent works with the same object, so this must
    // not be deleted here. It refers to the agent of the latest setUp.
    TransformDouble* client = nullptr;
    std::string classBytes;
    std::unique_ptr<ByteCodeParser> parser;
    int32_t newLength = -1;
    uint8_t* newBytes = nullptr;
    std::unique_ptr<util::ArrayList<util::String>> additional;
    int32_t extraLength = 0;
    std::unique_ptr<uint8_t[]> extra;
    // Starts as true so that the first case expecting false shows that transformClass writes the
    // flag.
    bool unanswered = true;
};

TEST_F(TransformClassTest, TransformedBytesComeBackInTheGivenAllocationWithTheClassRecord) {
    setUp("");
    std::unique_ptr<technology::shared::ClassInfo> info(transform());
    ASSERT_NE(nullptr, info);
    // NEWBYTES has eight characters, and the length has to be right before that many bytes are
    // read from the buffer.
    ASSERT_EQ(8, newLength);
    EXPECT_EQ("NEWBYTES", std::string(reinterpret_cast<char*>(newBytes), 8));
    EXPECT_EQ(7, client->sentLoader);
    EXPECT_EQ(static_cast<int32_t>(classBytes.size()), client->sentLength);
    EXPECT_STREQ("qvtest/Square", info->getName().c_str());
    EXPECT_STREQ("qvtest/Plain", info->getSourceName().c_str()) << "the superclass";
    EXPECT_EQ(7, info->getValue()) << "the loader id is the record's registration key";
    ASSERT_EQ(2u, info->getInterfaces().size());
    EXPECT_STREQ("qvtest/Shape", info->getInterfaces().get(0).c_str());
    // The double numbers the digest bytes from 1, so index 2 must hold 3.
    EXPECT_EQ(3, info->getBytes()[2]) << "the digest of the exchange";
    ASSERT_NE(nullptr, info->getBytecode());
    EXPECT_EQ(2u, info->getBytecode()->getLength()) << "the transformations block is attached";
    ASSERT_NE(nullptr, additional);
    EXPECT_EQ(1u, additional->size());
    EXPECT_TRUE(agent->logContains("Class transformation succeeded")) << agent->logText();
    EXPECT_TRUE(agent->logContains("Code received from the collector over an unauthenticated connection"));
}

TEST_F(TransformClassTest, ResultsOtherThanTransformed) {
    struct Case {
        const char* name;
        int32_t status;
        bool recorded;
        const char* line;
    };
    // Of these four results only the answer without a transformed class leaves a record. The
    // others give null, and the two failed exchanges must show the error text that the double put
    // in the result.
    const Case cases[] = {
        {"not sent", JavaInstrumentorClient::STATUS_NOT_SENT, false, "Class not transformed, using original class"},
        {"no transformed class", JavaInstrumentorClient::STATUS_NOT_TRANSFORMED, true, nullptr},
        {"invalid response", JavaInstrumentorClient::STATUS_INVALID_RESPONSE, false, "collector fault"},
        {"connection error", 32, false, "collector fault"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setUp("");
        client->status = c.status;
        std::unique_ptr<technology::shared::ClassInfo> info(transform());
        EXPECT_EQ(c.recorded, info != nullptr);
        // The length is 0 and no longer the -1 set by transform(), so the agent has written it to
        // say that there are no new bytes.
        EXPECT_EQ(0, newLength) << "the class stays unchanged";
        EXPECT_EQ(nullptr, newBytes);
        if (c.line != nullptr) {
            EXPECT_TRUE(agent->logContains(c.line)) << agent->logText();
        }
    }
}

TEST_F(TransformClassTest, NothingIsSentOnceShutDownOrWhileTheAgentClassesAreMissing) {
    // With this option on and the agent classes not yet marked as defined, the agent turns the
    // class away before it reaches the client.
    setUp(",agentdefinedcheck=true");
    EXPECT_EQ(nullptr, transform());
    EXPECT_TRUE(agent->logContains("skipping qvtest/Square due to not defined agent classes."));
    agent->setAgentClassesDefined(true);
    // The record is not looked at, only freed. The count of 1 after it also shows that the first
    // attempt never got to the double.
    delete transform();
    EXPECT_EQ(1, client->calls);
    // The call count stays at 1 after this. It is read from the double once the agent is shut
    // down, so shutdown must leave the client object alive.
    agent->shutdown();
    EXPECT_EQ(nullptr, transform());
    EXPECT_EQ(1, client->calls) << "a shut-down agent sends nothing";
}

TEST_F(TransformClassTest, TimingWarningsFollowTheirThresholds) {
    struct Case {
        const char* name;
        const char* options;
        int64_t collectorMicros;
        bool asksForTime;
        bool totalWarning;
        bool roundtripWarning;
        bool unanswered;  // the answer did not come in time: the class is not sent and not recorded
    };
    // The double takes 50 ms; thresholds of 20 ms are exceeded unless the collector's own time
    // accounts for the round trip (it reports 10 s, more than the exchange takes on a slow,
    // sanitized build). A wait that ended without an answer keeps both warnings.
    const Case cases[] = {
        {"no thresholds", "", 0, false, false, false, false},
        {"total only", ",tmtimeout=20", 0, false, true, false, false},
        {"round trip", ",rttimeout=20", 0, true, false, true, false},
        {"round trip spent in the collector", ",rttimeout=20", 10000000, true, false, false, false},
        {"no answer in time, total", ",tmtimeout=20", 0, false, true, false, true},
        {"no answer in time, round trip", ",rttimeout=20", 0, true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setUp(c.options);
        // 50000 microseconds are 50 ms, more than twice the threshold of 20 ms, so the warnings do
        // not hang on small differences in timing.
        client->delayMicros = 50000;
        // With 0 reported, the whole 50 ms count as round trip and exceed 20 ms. With 10000000,
        // which is 10 s, nothing is left once the collector's share is taken off, and no warning
        // may appear.
        client->reportedCollectorTime = c.collectorMicros;
        // An answer that came too late is told apart by the flag; the status is the same as for a
        // class that was never sent.
        if (c.unanswered) {
            client->status = JavaInstrumentorClient::STATUS_NOT_SENT;
            client->unanswered = true;
        }
        std::unique_ptr<technology::shared::ClassInfo> info(transform());
        // Compares two conditions: a record is missing exactly in the cases without an answer.
        EXPECT_EQ(c.unanswered, info == nullptr);
        EXPECT_EQ(c.unanswered, unanswered) << "the hook learns that the class may be retransformed";
        // Only rttimeout makes the agent ask for the collector's time. The total warning does
        // without it.
        EXPECT_EQ(c.asksForTime, client->askedForTime);
        EXPECT_EQ(c.totalWarning, agent->logContains("Transformation timeout exceeded for qvtest/Square ("));
        EXPECT_EQ(c.roundtripWarning, agent->logContains("Roundtriptime exceeded for qvtest/Square ("));
    }
}

// ---------------------------------------------------------------------------------------------

// A client whose connect answers from a list (the last repeating), counting the attempts.
class ConnectDouble : public JavaInstrumentorClient {
public:
    // The list must not be empty, because connect reads its first element without a check.
    ConnectDouble(JavaAgent* agent, JavaConfiguration* configuration, std::deque<int32_t> answers)
        : JavaInstrumentorClient(agent, configuration), answers_(std::move(answers)) {}
    int32_t connect(int32_t) override {
        attempts++;
        const int32_t status = answers_.front();
        // The last answer stays in the list. {107, 0} gives 107 once and 0 from then on, while
        // {11} fails for as long as the agent keeps trying.
        if (answers_.size() > 1) answers_.pop_front();
        return status;
    }
    int attempts = 0;

private:
    std::deque<int32_t> answers_;
};

TEST(RegistrationRetries, WaitByTheLastResultWithinTheBudget) {
    struct Case {
        const char* name;
        const char* wait;
        int64_t consumedWait;  // microseconds the bootstrap used, -1 for none
        std::deque<int32_t> answers;
        int attempts;
        std::vector<int64_t> sleeps;
        const char* budgetLine;
    };
    // The last result sets the next wait: 5 s after 107, half a second after 11 or 111, and no
    // further try after 70024. With a budget of 1 s, attempts fall at 0, 0.5 and 1.0 s, which
    // makes three attempts and two sleeps. In the row with 3000000 consumed, 5 s minus 3 s leaves
    // 2 s, so four sleeps of half a second and five attempts. If 30 s were consumed, the budget is
    // 0 and a single attempt remains.
    const Case cases[] = {
        {"refused at once", "5", -1, {70024}, 1, {}, "for up to 5 seconds"},
        {"no channel waits five seconds", "20", -1, {107, 0}, 2, {5000000}, "for up to 20 seconds"},
        {"other failures wait half a second", "20", -1, {11, 111, 0}, 3, {500000, 500000}, nullptr},
        {"a budget of 0 still tries once", "0", -1, {11}, 1, {}, "for up to 0 seconds"},
        {"the last wait ends at the deadline", "1", -1, {11}, 3, {500000, 500000}, nullptr},
        {"the bootstrap's wait is subtracted", "5", 3000000, {11}, 5, {500000, 500000, 500000, 500000}, "for up to 2 seconds"},
        {"but never below 0", "5", 30000000, {11}, 1, {}, "for up to 0 seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This value lives outside the agent and outlasts it. It is set back to 0 at the end of
        // the case, or the following rows would start with a smaller budget.
        if (c.consumedWait >= 0) util::setWaitConsumed(c.consumedWait);
        auto agent = configuredAgent(std::string("server=127.0.0.1:1,wait=") + c.wait);
        auto* client = new ConnectDouble(agent.get(), agent->getJavaConfiguration(), c.answers);
        agent->setJavaInstrumentorClient(client);
        // Time moves only when the agent sleeps. The test therefore takes no real seconds, and the
        // number of attempts can be worked out exactly.
        int64_t now = 0;
        std::vector<int64_t> sleeps;
        agent->setRegistrationClock([&now] { return now; },
                                    [&](int64_t micros) {
                                        sleeps.push_back(micros);
                                        now += micros;
                                    });
        // False is expected even in the rows where connect ends with 0, because registration also
        // needs the agent classes and nobody is there to send them.
        EXPECT_FALSE(agent->registerWithCollector()) << "no collector gives the agent classes";
        EXPECT_EQ(c.attempts, client->attempts);
        // Compares order and length of the waits, so a wait that is too long, missing or added at
        // the deadline is noticed.
        EXPECT_EQ(c.sleeps, sleeps);
        if (c.budgetLine != nullptr) {
            EXPECT_TRUE(agent->logContains(c.budgetLine)) << agent->logText();
        }
        if (c.consumedWait >= 0) util::setWaitConsumed(0);
    }
}

TEST(RegistrationFailure, IsLoggedWithTheCollector) {
    auto agent = configuredAgent("server=127.0.0.1:1,wait=0");
    // This status is not retried, so the failure line appears after one attempt. The line has to
    // name the configured host and port.
    agent->setJavaInstrumentorClient(new ConnectDouble(agent.get(), agent->getJavaConfiguration(), {70024}));
    EXPECT_FALSE(agent->registerWithCollector());
    EXPECT_TRUE(agent->logContains(
        "Unable to register with Server/Collector 127.0.0.1:1, CONTINUING WITHOUT INSTRUMENTATION."))
        << agent->logText();
}

// ---------------------------------------------------------------------------------------------

TEST(VmGeneration, FollowsVendorAndVersion) {
    struct Case {
        const char* vendor;
        const char* version;
        int32_t generation;
    };
    // The version is read differently per vendor. SAP counts its own releases, so 4.1.7 is the
    // older generation and 1.4.2 the newer one, while 1.4.2 from Sun is the older. Without a
    // vendor the ordinary rule applies, and 17.0.15 shows that a version need not begin with "1."
    // to be recognized as newer.
    const Case cases[] = {
        {"SAP AG", "4.1.7", JavaAgent::VM_GENERATION_14},
        {"SAP AG", "5.1.0", JavaAgent::VM_GENERATION_5},
        {"SAP AG", "1.4.2", JavaAgent::VM_GENERATION_5},
        {"Sun Microsystems Inc.", "1.4.2_10-b03", JavaAgent::VM_GENERATION_14},
        {"Sun Microsystems Inc.", "1.5.0", JavaAgent::VM_GENERATION_5},
        {"Debian", "17.0.15+6-Debian-1deb12u1", JavaAgent::VM_GENERATION_5},
        {nullptr, "1.4.1", JavaAgent::VM_GENERATION_14},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.generation, JavaAgent::vmGenerationOf(c.vendor, c.version))
            << (c.vendor != nullptr ? c.vendor : "(no vendor)") << " " << c.version;
    }
}

TEST(AgentClassNames, AcceptTheAgentPackageInEitherForm) {
    EXPECT_TRUE(JavaAgent::isAgentClassName("com/quorvanel/diagnostics/agent/Agent"));
    EXPECT_TRUE(JavaAgent::isAgentClassName("com.quorvanel.diagnostics.agent.introspection.Introspection"));
    // The package has to be followed by a separator. A mere prefix comparison would take agentx
    // for the agent's own package.
    EXPECT_FALSE(JavaAgent::isAgentClassName("com/quorvanel/diagnostics/agentx"));
    // Names and signatures are separate forms: the L and the semicolon are wrong for a name and
    // required for a signature, so a caller must pick the method that fits its input.
    EXPECT_FALSE(JavaAgent::isAgentClassName("Lcom/quorvanel/diagnostics/agent/Agent;"));
    EXPECT_FALSE(JavaAgent::isAgentClassName(nullptr));
    EXPECT_TRUE(JavaAgent::isAgentClassSignature("Lcom/quorvanel/diagnostics/agent/Agent;"));
    EXPECT_FALSE(JavaAgent::isAgentClassSignature("com/quorvanel/diagnostics/agent/Agent"));
}

TEST(AgentState, AThreadDumpSuspendsWithReasonNine) {
    TestJavaAgent agent;
    agent.setThreadDumpRunning(true);
    // A caller that only wants to know whether the agent is suspended may pass null for the
    // reason.
    EXPECT_TRUE(agent.getSuspensionReason(nullptr));
    int32_t reason = 0;
    EXPECT_TRUE(agent.getSuspensionReason(&reason));
    EXPECT_EQ(JavaAgent::REASON_THREAD_DUMP, reason);
    agent.setThreadDumpRunning(false);
    EXPECT_FALSE(agent.getSuspensionReason(&reason));
}

// The whole log text is compared, so a second shutdown may not add a line of any kind.
TEST(AgentState, ASecondShutdownDoesNothing) {
    auto agent = configuredAgent("server=127.0.0.1:1");
    agent->shutdown();
    const std::string first = agent->logText();
    agent->shutdown();
    EXPECT_EQ(first, agent->logText());
    EXPECT_TRUE(agent->isShutDown());
}

// Each start-up line is its label (cut to 27 characters), the dots of the column and the value.
TEST(StartupInfo, NamesTheJavaSettingsThatDifferFromTheDefaults) {
    // Both strings are put into a regular expression as they stand, so a label or value with
    // special characters would need escaping.
    struct Line {
        const char* label;
        const char* value;
    };
    struct Case {
        const char* options;
        std::vector<Line> present;
        std::vector<std::string> absent;
    };
    // Holds beginnings of labels, which are looked up by plain search. "Transformation roundtrip"
    // is enough to rule the line out, however the label is cut.
    const std::vector<std::string> all = {"Exclude classes", "Class unload tracking", "Thread dump suspend threads",
                                          "Transformation total warn", "Transformation roundtrip"};
    // A setting is listed only when it departs from its default, so spelling out defaults, as in
    // classunloading=yes or tmtimeout=0, adds nothing. trackclassunloading is a second name for
    // classunloading and gives the same line. The round-trip label ends in "wa" because that is
    // where 27 characters are reached, and the pattern expects the dots right after it.
    const Case cases[] = {
        {"", {}, all},
        {",excludeclasses=false,classunloading=no,threaddumpsuspendthreads=no",
         {{"Exclude classes", "disabled"}, {"Class unload tracking", "disabled"}, {"Thread dump suspend threads", "disabled"}},
         {"Transformation total warn", "Transformation roundtrip"}},
        {",trackclassunloading=no", {{"Class unload tracking", "disabled"}},
         {"Exclude classes", "Thread dump suspend threads"}},
        {",classunloading=yes,threaddumpsuspendthreads=auto,tmtimeout=0", {}, all},
        {",tmtimeout=250,rttimeout=40", {{"Transformation total warn", "250 ms"}, {"Transformation roundtrip wa", "40 ms"}},
         {"Exclude classes", "Class unload tracking", "Thread dump suspend threads"}},
        {",tmtimeout=250", {{"Transformation total warn", "250 ms"}}, {"Transformation roundtrip"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string options = std::string("server=127.0.0.1:1") + c.options;
        auto agent = configuredAgent(options);
        agent->logStartupInfo(options.c_str());
        const std::string text = agent->logText();
        EXPECT_TRUE(std::regex_search(text, std::regex("Options string \\.+ server=127")) &&
                    text.find(options) != std::string::npos)
            << text;
        for (const Line& line : c.present) {
            // The pattern ends with a line break, so the value has to be complete: "250 ms" would
            // not pass if more text followed.
            EXPECT_TRUE(std::regex_search(text, std::regex(std::string(line.label) + " \\.+ " + line.value + "\n")))
                << line.label << "\n" << text;
        }
        for (const std::string& label : c.absent) EXPECT_EQ(std::string::npos, text.find(label)) << label;
    }
}

// Secret options reach the log only as "***", each in its place in the option string's line with
// the options around it kept, and in the warnings about malformed options alike.
TEST(StartupInfo, ShowsSecretOptionsMasked) {
    // The apitoken value contains a second equals sign, which makes the option malformed. That
    // brings the warning about too many arguments into play, a second place where the value could
    // be printed.
    const std::string options =
        "server=127.0.0.1:1,jsagentdigestsecret=JSECRET3,mypassword=JSECRET4,apitoken=JSECRET6=x";
    auto agent = configuredAgent(options);
    agent->logStartupInfo(options.c_str());
    const std::string text = agent->logText();
    // Matches the line to its end, so the three masks must stand in their original order, the
    // server option must stay readable, and no remainder such as "=x" may follow the last mask.
    EXPECT_TRUE(std::regex_search(
        text, std::regex("Options string \\.+ server=127\\.0\\.0\\.1:1,jsagentdigestsecret=\\*\\*\\*,"
                         "mypassword=\\*\\*\\*,apitoken=\\*\\*\\*\n")))
        << text;
    EXPECT_NE(std::string::npos, text.find("too many arguments for option 'apitoken=***'")) << text;
    // Searches the whole log and not just the two lines checked above, since a value could also
    // turn up in a line this test does not know.
    for (const char* secret : {"JSECRET3", "JSECRET4", "JSECRET6"}) {
        EXPECT_EQ(std::string::npos, text.find(secret)) << secret << "\n" << text;
    }
}

}  // namespace
