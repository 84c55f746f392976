// Bootstrap::loadAgent against the collector stand-in, which answers the bootstrap session with a
// stand-in agent library and its digest: the download into the versioned path with its verified
// digest and the last-used file, a second start that only exchanges the decision, the same over
// TLS and through the HTTP tunnel, the collector's file name (only a plain one), the last-used
// road, a refused handshake, and downloads that must leave nothing behind (wrong, missing or short
// digest, a cut connection, more bytes than announced): the lock is free afterwards and an older
// stored library is loaded instead.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/Configuration.h"
#include "launcher/bootstrap/Bootstrap.h"
#include "platform/NamedMutex.h"
#include "support/base/BootstrapLayout.h"
#include "support/base/BuildPaths.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/ScratchDirectory.h"
#include "support/base/TestCertificates.h"
#include "util/HandOverState.h"
#include "util/Log.h"
#include "util/ProcessLock.h"

namespace {


using launcher::bootstrap::Bootstrap;
using testsupport::CollectorStandIn;
using util::String;

// The name the library is stored under when the collector's script gives none or gives one that is
// turned down, so `stored()` uses it as its default.
const char* const FILE_NAME = "libqvagentcore.so";

// Failure of `access` for whatever reason counts as absent, so a directory that cannot be searched
// looks the same as a missing file.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class CollectorSessionTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so `record()` can already use `scratch_`. The
    // variable has to be set before `load()`, because the stub library reports its calls to that
    // file; it belongs to the whole process, hence the unset in the destructor.
    CollectorSessionTest() {
        setenv("QV_STUB_RECORD", record().c_str(), 1);
        util::storeAgentCorePath((scratch_.path() + "/install/agent/lib64/libqvagent.so").c_str());
    }
    ~CollectorSessionTest() override { unsetenv("QV_STUB_RECORD"); }

    std::string storage() const { return scratch_.path() + "/storage"; }
    std::string stored(const std::string& version, const std::string& file = FILE_NAME) const {
        return storage() + "/agent/downloads/veskor/native/" + version + "/linux-x86-64/" + file;
    }
    std::string record() const { return scratch_.path() + "/record.txt"; }
    // The name contains the library name and the agent name that `load()` passes, `qvagentcore`
    // and `unit`; a change there has to be repeated here.
    std::string lastUsedFile() const { return storage() + "/agent/conf/agent_sdk_qvagentcore_linux-x86-64.unit"; }
    std::string stub() const { return testsupport::readWholeFile(QV_STUB_AGENT_CORE); }

    // The script of the bootstrap session: the stub library with the given extra keys.
    static std::string script(const std::string& extra) {
        // `extra` is one or more complete JSON members without a leading comma. An empty one gives
        // `{"channels": {"Bootstrap": {"library": "<path>"}}}`, while `"libraryCut": 1000` is
        // added after the path as `, "libraryCut": 1000`. The path goes in unescaped, so it may
        // hold no quote or backslash.
        return std::string("{\"channels\": {\"Bootstrap\": {\"library\": \"") + QV_STUB_AGENT_CORE + "\"" +
               (extra.empty() ? "" : ", " + extra) + "}}}";
    }

    apr_status_t load(const CollectorStandIn& standIn, const std::vector<std::string>& extra = {}) {
        return load(standIn.port(), extra);
    }
    apr_status_t load(int port, const std::vector<std::string>& extra) {
        bootstrap_.reset(new Bootstrap());
        configuration_.reset(new agent::Configuration(&bootstrap_->getLog(), String("qvagent")));
        // The defaults come first and `extra` is appended, so a test that passes `wait=0` hands
        // over both `wait=5` and `wait=0` and relies on the later one to count.
        std::vector<std::string> options = {"storage=" + storage(),
                                            "agentname=unit",
                                            "loglevelcon=off",
                                            "debugflags=debugBootstrapNative=true",
                                            "wait=5",
                                            "collector=127.0.0.1:" + std::to_string(port)};
        options.insert(options.end(), extra.begin(), extra.end());
        // These pointers refer to the strings inside `options`, so that vector must not be changed
        // between here and the end of `parseOptions`.
        std::vector<const char*> arguments;
        for (const std::string& o : options) arguments.push_back(o.c_str());
        configuration_->parseOptions(static_cast<int32_t>(arguments.size()), arguments.data(), false);
        // The technology and the `info` text travel to the collector: the first test expects them
        // in the decision frame as `4` and `"info"`.
        return bootstrap_->loadAgent(Bootstrap::TECHNOLOGY_NATIVE, *configuration_, String("qvagentcore"),
                                     String("info"), nullptr, nullptr);
    }
    // The log is read from disk again at each call and covers every load since its directory was
    // last removed. A test that loads several times and looks for the same line each time must
    // therefore delete the directory in between.
    std::string log() const { return testsupport::BootstrapLayout::logsIn(storage() + "/log", "_bootstrap"); }
    bool logged(const std::string& fragment) const { return log().find(fragment) != std::string::npos; }
    // Puts a library in place as a finished download would leave it: the file itself and, beside
    // it, its MD5 as hex text in `.md5`. A failed ASSERT here leaves only this helper, not the
    // calling test.
    void storeOlder(const std::string& version) {
        const std::string path = stored(version);
        ASSERT_EQ(0, std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str()));
        ASSERT_TRUE(testsupport::writeWholeFile(path, stub()));
        ASSERT_TRUE(testsupport::writeWholeFile(path + ".md5", testsupport::toHex(testsupport::md5Of(stub()))));
    }
    // The interprocess lock of path is free.
    static bool lockIsFree(const std::string& path) {
        // Opens the lock by the name the download uses, the library's path plus `.lck`; a result
        // of 0 means it was acquired.
        util::ProcessLock lock = util::WinProcessMutex::create(String((path + ".lck").c_str()));
        return lock.acquire(1, 0, nullptr) == 0;
    }

    // Declared first so that it is destroyed last, after the bootstrap and the configuration that
    // work with files below it.
    testsupport::ScratchDirectory scratch_{"qvcollectorsession"};
    // Has to stand before `configuration_`: members are destroyed in reverse order, so the log
    // outlives the configuration that points to it.
    std::unique_ptr<Bootstrap> bootstrap_;
    std::unique_ptr<agent::Configuration> configuration_;
};

TEST_F(CollectorSessionTest, DownloadsVerifiesStoresAndLoadsThenTakesItFromStorage) {
    CollectorStandIn standIn(script(""));
    ASSERT_TRUE(standIn.ready());
    ASSERT_EQ(0, load(standIn)) << log();
    const std::string path = stored("7.2.0.1697");
    EXPECT_EQ(stub(), testsupport::readWholeFile(path));
    EXPECT_EQ(testsupport::toHex(testsupport::md5Of(stub())), testsupport::readWholeFile(path + ".md5"));
    // The content is relative to the storage directory and is compared whole, so a trailing
    // newline would fail as well.
    EXPECT_EQ("agent/downloads/veskor/native/7.2.0.1697/linux-x86-64/libqvagentcore.so",
              testsupport::readWholeFile(lastUsedFile()));
    // Shows that the stored library was really loaded and called: this text comes from the stub
    // itself, not from the bootstrap.
    EXPECT_NE(std::string::npos, testsupport::readWholeFile(record()).find("setBootstrapped 7.2.0.1697"));
    struct stat info;
    ASSERT_EQ(0, stat(path.c_str(), &info));
    EXPECT_EQ(0644u, info.st_mode & 0777u);
    for (const std::string& line : std::vector<std::string>{
             "Trying to connect to Collector for up to 5 seconds", "Handshake with Collector (7.2.0.1697) successful",
             "Collector requests to use agent version 7.2.0.1697 (hash: ", "Interprocess lock acquired for ",
             "Downloading agent for linux-x86-64 from Collector", "Fetching agent binary succeeded for ",
             "Successfully loaded agent binary " + path}) {
        EXPECT_TRUE(logged(line)) << line << "\n" << log();
    }
    // The download follows the handshake and the decision within the session, so once its frame
    // has arrived the two kinds read below are there too.
    ASSERT_TRUE(standIn.waitForFrames("download", 1, 10));
    std::vector<std::string> handshakes = standIn.frames("bootstrapHandshake");
    ASSERT_EQ(1u, handshakes.size());
    // Only the presence of the keys is checked, since their values depend on the machine. The
    // quotes on both sides keep a key from matching as part of a longer one.
    for (const char* key :
         {"runtime.processors", "runtime.logical.processors", "os.arch", "os.name", "runtime.maxmemory", "os.version",
          "agent.host", "os.edition", "os.productid", "os.hypervfriendlyname", "os.libc", "host.cpu"}) {
        EXPECT_NE(std::string::npos, handshakes[0].find(std::string("\"") + key + "\"")) << key;
    }
    std::vector<std::string> decisions = standIn.frames("decision");
    ASSERT_EQ(1u, decisions.size());
    // `field()` gives the raw JSON text: numbers come back bare, and a string keeps its quotes, as
    // `addInfo` shows.
    EXPECT_EQ("2", CollectorStandIn::field(decisions[0], "os"));
    EXPECT_EQ("64", CollectorStandIn::field(decisions[0], "bits"));
    EXPECT_EQ("4", CollectorStandIn::field(decisions[0], "technology"));
    EXPECT_EQ("\"info\"", CollectorStandIn::field(decisions[0], "addInfo"));
    // `bootstrap_` is still alive here, so the lock must be given up after the download and not
    // held for as long as the library is loaded.
    EXPECT_TRUE(lockIsFree(path));

    // The second start finds it in storage: the bootstrap answers 200 and asks for nothing.
    bootstrap_.reset();
    ASSERT_EQ(0, load(standIn)) << log();
    ASSERT_TRUE(standIn.waitForFrames("agentAnswer", 2, 10));
    EXPECT_EQ("200", CollectorStandIn::field(standIn.frames("agentAnswer")[1], "code"));
    EXPECT_EQ(1u, standIn.frames("download").size());
}

TEST_F(CollectorSessionTest, OverTlsWithTheCollectorVerified) {
    ASSERT_TRUE(testsupport::TestCertificates::get().ok());
    CollectorStandIn standIn(script(""), CollectorStandIn::TLS);
    ASSERT_TRUE(standIn.ready());
    ASSERT_EQ(0, load(standIn, {"usessl=true", "sslcafile=" + testsupport::TestCertificates::get().file("ca.pem")}))
        << log();
    EXPECT_EQ(stub(), testsupport::readWholeFile(stored("7.2.0.1697")));
}

TEST_F(CollectorSessionTest, TlsWithAnUntrustedCollectorNeverFallsBackToPlain) {
    ASSERT_TRUE(testsupport::TestCertificates::get().ok());
    CollectorStandIn standIn(script(""), CollectorStandIn::TLS);
    ASSERT_TRUE(standIn.ready());
    // The system's trust store does not know the test authority.
    EXPECT_EQ(Bootstrap::STATUS_NOT_FOUND, load(standIn, {"usessl=true", "wait=0"}));
    EXPECT_FALSE(exists(stored("7.2.0.1697")));
    EXPECT_TRUE(logged("Unable to connect to Server/Collector. Last error was: ")) << log();
    EXPECT_TRUE(standIn.frames("bootstrap").empty());
}

TEST_F(CollectorSessionTest, ThroughTheHttpTunnel) {
    CollectorStandIn standIn(script(""), CollectorStandIn::TUNNEL);
    ASSERT_TRUE(standIn.ready());
    ASSERT_EQ(0, load(standIn, {"usehttp=true"})) << log();
    // Comparing the whole content shows that the tunnel neither lost nor added bytes on the way.
    EXPECT_EQ(stub(), testsupport::readWholeFile(stored("7.2.0.1697")));
}

TEST_F(CollectorSessionTest, TheCollectorsFileNameOnlyWhenPlain) {
    {
        CollectorStandIn standIn(script("\"libraryVersion\": [7, 1, 0, 5], \"fileName\": \"libcustom.so\""));
        ASSERT_TRUE(standIn.ready());
        ASSERT_EQ(0, load(standIn)) << log();
        EXPECT_TRUE(exists(stored("7.1.0.5", "libcustom.so")));
    }
    bootstrap_.reset();
    CollectorStandIn standIn(script("\"libraryVersion\": [7, 1, 0, 6], \"fileName\": \"../../../../evil.so\""));
    ASSERT_TRUE(standIn.ready());
    ASSERT_EQ(0, load(standIn)) << log();
    // An unusable name does not stop the download: the library is stored under `FILE_NAME` instead
    // and the load still succeeds.
    EXPECT_TRUE(exists(stored("7.1.0.6")));
    EXPECT_FALSE(exists(storage() + "/agent/evil.so"));
    EXPECT_TRUE(logged("Ignoring agent file name '../../../../evil.so' from the Collector: not a plain file name"));
}

TEST_F(CollectorSessionTest, NoVersionNamedTakesTheLastUsedLibrary) {
    storeOlder("7.0.0.3");
    ASSERT_EQ(0, std::system(("mkdir -p '" + storage() + "/agent/conf'").c_str()));
    // Written in the form a successful load leaves behind, a path relative to the storage
    // directory.
    ASSERT_TRUE(testsupport::writeWholeFile(
        lastUsedFile(), "agent/downloads/veskor/native/7.0.0.3/linux-x86-64/" + std::string(FILE_NAME)));
    // Written out by hand because `script()` would always offer a library, and here the collector
    // must have none to name.
    CollectorStandIn standIn("{\"channels\": {\"Bootstrap\": {\"digest\": \"none\"}}}");
    ASSERT_TRUE(standIn.ready());
    ASSERT_EQ(0, load(standIn)) << log();
    EXPECT_TRUE(logged("Collector requests to use last used agent version"));
    EXPECT_TRUE(logged("Successfully loaded agent binary " + stored("7.0.0.3")));
    ASSERT_TRUE(standIn.waitForFrames("agentAnswer", 1, 10));
    EXPECT_EQ("200", CollectorStandIn::field(standIn.frames("agentAnswer")[0], "code"));
}

TEST_F(CollectorSessionTest, OlderCollectorsGetNoPropertiesAndNameNoFile) {
    // `collectorVersion` is separate from the library's version: the collector passes for
    // 7.0.0.2166 and still delivers 7.2.0.1697, which ends up under `FILE_NAME`.
    CollectorStandIn standIn(script("\"collectorVersion\": [7, 0, 0, 2166]"));
    ASSERT_TRUE(standIn.ready());
    ASSERT_EQ(0, load(standIn)) << log();
    std::vector<std::string> handshakes = standIn.frames("bootstrapHandshake");
    ASSERT_EQ(1u, handshakes.size());
    EXPECT_EQ("[]", CollectorStandIn::field(handshakes[0], "properties"));
    EXPECT_TRUE(exists(stored("7.2.0.1697")));
}

TEST_F(CollectorSessionTest, ARefusedHandshakeFallsBackToTheNewestStoredLibrary) {
    storeOlder("7.1.0.0");
    CollectorStandIn standIn(script("\"bootstrap\": 500"));
    ASSERT_TRUE(standIn.ready());
    ASSERT_EQ(0, load(standIn)) << log();
    EXPECT_TRUE(logged("Collector declined service with 500"));
    EXPECT_TRUE(logged("Latest agent binary found is " + stored("7.1.0.0")));
    EXPECT_FALSE(exists(stored("7.2.0.1697")));
}

// A download lock segment that another account left open to everyone is not used: the download
// does not happen, with its line. (Root hands the segment to another user id to make it foreign.)
TEST_F(CollectorSessionTest, ALockSegmentOpenToEveryoneIsRefused) {
    const std::string lockName = stored("7.2.0.1697") + ".lck";
    {
        ASSERT_EQ(0, std::system(("mkdir -p '" + lockName.substr(0, lockName.rfind('/')) + "'").c_str()));
        util::ProcessLock made = util::WinProcessMutex::create(String(lockName.c_str()));
        ASSERT_EQ(0, made.acquire(1, 0, nullptr));
        // Unlocked before the load, so that a refusal can only come from the segment's owner and
        // mode and not from somebody holding the lock. The segment outlives the `ProcessLock`,
        // which the next steps depend on.
        made.getMutex()->unlock();
    }
    const std::string segment = "/dev/shm" + platform::NamedMutex::segmentName(lockName);
    ASSERT_EQ(0, chmod(segment.c_str(), 0666));
    // Comes after `chmod`, since an ordinary user could no longer change the mode of a file given
    // away. Changing the owner needs privileges, so without them the test stops here.
    ASSERT_EQ(0, chown(segment.c_str(), 65534, 65534));
    CollectorStandIn standIn(script(""));
    ASSERT_TRUE(standIn.ready());
    load(standIn);
    // The segment lies in `/dev/shm`, outside the scratch directory, so it has to be removed by
    // name.
    platform::NamedMutex::remove(lockName);
    EXPECT_TRUE(logged("Could not use interprocess lock " + lockName + ": Permission denied")) << log();
    EXPECT_FALSE(exists(stored("7.2.0.1697")));
}

// A collector that answered names the version and its digest: when that library cannot be had, a
// newer one in the storage is not loaded in its place (an older one is).
TEST_F(CollectorSessionTest, TheNamedVersionHoldsOverANewerStoredLibrary) {
    // The two stored versions lie on either side of the named 7.2.0.1697. The digest in the script
    // is well formed, 16 bytes, but does not belong to the stub, which forces the choice between
    // them.
    storeOlder("7.1.0.0");
    storeOlder("7.9.0.0");
    CollectorStandIn standIn(script("\"digest\": \"00112233445566778899aabbccddeeff\""));
    ASSERT_TRUE(standIn.ready());
    ASSERT_EQ(0, load(standIn)) << log();
    EXPECT_TRUE(logged("checkHash(): downloaded Agent has different hash")) << log();
    EXPECT_TRUE(logged("Latest agent binary found is " + stored("7.1.0.0"))) << log();
    EXPECT_FALSE(logged(stored("7.9.0.0"))) << log();
}

TEST_F(CollectorSessionTest, ARefusingCollectorIsTriedAgainAfterFiveSeconds) {
    struct {
        const char* wait;
        int attempts;    // a pass starts at 0 s, then 5 s after each refused one, while within the budget
        double seconds;  // the most the load may take: the pause never runs past the budget
    } const cases[] = {{"wait=0", 1, 3.0}, {"wait=6", 2, 9.0}};
    // Nothing is expected to listen on port 1, so each attempt fails at once. With `wait=6` the
    // passes start at 0 s and 5 s, and the next pause is cut short at 6 s, giving two attempts;
    // with `wait=0` only the one at 0 s takes place.
    for (const auto& c : cases) {
        bootstrap_.reset();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Bootstrap::STATUS_NOT_FOUND, load(1, {c.wait}));
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), c.seconds) << c.wait;
        const std::string text = log();
        // Repeated lines are logged once with their count.
        int attempts = 0;
        for (size_t at = text.find("Error connecting: "); at != std::string::npos;
             at = text.find("Error connecting: ", at + 1)) {
            ++attempts;
        }
        const std::string repeated = "... last message repeated ";
        // Two attempts may appear as one line followed by `... last message repeated 1`, which
        // counts as 1 + 1 = 2. The sum holds as long as no other line is repeated in this log.
        for (size_t at = text.find(repeated); at != std::string::npos; at = text.find(repeated, at + 1)) {
            attempts += std::atoi(text.c_str() + at + repeated.size());
        }
        EXPECT_EQ(c.attempts, attempts) << c.wait << "\n" << text;
        EXPECT_TRUE(logged("Unable to register with Server/Collector 127.0.0.1:1")) << text;
        // The next case reads a fresh log.
        ASSERT_EQ(0, std::system(("rm -rf '" + storage() + "/log'").c_str()));
    }
}

// A collector that stops answering within the session: the session ends with the wait budget
// (3 s; the socket time-out is 30 s), the agent is looked for in storage, and nothing is stored.
TEST_F(CollectorSessionTest, ASessionTheCollectorStopsAnsweringEndsWithTheBudget) {
    // The trickling case matters beside the two silent ones: a byte each second keeps satisfying a
    // time-out for single reads, so only a limit on the whole session can end it.
    struct {
        const char* name;
        std::string script;
    } const cases[] = {
        {"silent after the version", "{\"default\": {\"charset\": \"stall\"}}"},
        {"silent at the decision", script("\"decision\": \"stall\"")},
        {"the decision a byte a second", script("\"decision\": {\"action\": \"trickle\", \"seconds\": 1}")},
    };
    // Must equal the `wait=3` passed below. With the margin the limit is 5.5 s, far enough below
    // the socket time-out to tell which of the two ended the session.
    constexpr double BUDGET_SECONDS = 3.0;
    // The last read's own end, the log and the storage scan after it, on a loaded machine.
    constexpr double MARGIN_SECONDS = 2.5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CollectorStandIn standIn(c.script);
        ASSERT_TRUE(standIn.ready());
        bootstrap_.reset();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Bootstrap::STATUS_NOT_FOUND, load(standIn, {"wait=3"})) << log();
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  BUDGET_SECONDS + MARGIN_SECONDS)
            << log();
        EXPECT_TRUE(logged("Connection error")) << log();
        EXPECT_FALSE(exists(stored("7.2.0.1697")));
        // Without this the `Connection error` of one case would satisfy the check of the next.
        ASSERT_EQ(0, std::system(("rm -rf '" + storage() + "/log'").c_str()));
    }
}

struct FaultCase {
    const char* name;
    std::string extra;  // script keys; "ANNOUNCE" stands for the stub's size less 100
    bool older;         // an older verified library is stored
    std::string why;    // what the log says
};

// Adds the parameter to the fixture, so that the cases share its storage, log and lock helpers.
class CollectorSessionFaultTest : public CollectorSessionTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CollectorSessionFaultTest, NothingIsStoredOrLoaded) {
    const FaultCase& c = GetParam();
    if (c.older) storeOlder("7.1.0.0");
    std::string extra = c.extra;
    const std::string marker = "ANNOUNCE";
    const size_t at = extra.find(marker);
    // Filled in at run time because it depends on the size of the built stub: with 20000 bytes the
    // collector announces 19900 and then sends 100 more than that.
    if (at != std::string::npos) extra.replace(at, marker.size(), std::to_string(stub().size() - 100));
    CollectorStandIn standIn(script(extra));
    ASSERT_TRUE(standIn.ready());
    const apr_status_t status = load(standIn);
    const std::string path = stored("7.2.0.1697");
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(exists(path + ".md5"));
    // The library's path plus the process id is the name of an unfinished download; the bootstrap
    // runs inside this test, so `getpid()` gives the same id.
    EXPECT_FALSE(exists(path + "." + std::to_string(getpid())));
    EXPECT_TRUE(lockIsFree(path));
    EXPECT_TRUE(logged(c.why)) << c.why << "\n" << log();
    if (c.older) {
        EXPECT_EQ(0, status);
        EXPECT_TRUE(logged("Successfully loaded agent binary " + stored("7.1.0.0")));
    } else {
        EXPECT_EQ(Bootstrap::STATUS_NOT_FOUND, status);
        EXPECT_TRUE(logged("No valid agent binary found!"));
        // A failed load must not record a last-used library, or a later start could be sent to a
        // file that does not exist.
        EXPECT_FALSE(exists(lastUsedFile()));
    }
}

// `why` is a fragment of the log, so the wrong digest appears twice to check two different lines,
// once without and once with an older library. A valid digest has 32 hex digits, 16 bytes; the one
// with 30 gives the 15 of the expected message. The first field becomes part of the test's name
// and so must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Downloads, CollectorSessionFaultTest,
    ::testing::Values(FaultCase{"WrongDigest", "\"digest\": \"00112233445566778899aabbccddeeff\"", false,
                                "checkHash(): downloaded Agent has different hash"},
                      FaultCase{"WrongDigestOlderStored", "\"digest\": \"00112233445566778899aabbccddeeff\"", true,
                                "Error storing Agent library: "},
                      FaultCase{"NoDigest", "\"digest\": \"none\"", true,
                                "Agent binary without a valid hash is not stored: "},
                      FaultCase{"DigestOf15Bytes", "\"digest\": \"00112233445566778899aabbccddee\"", false,
                                "Agent hash value is invalid (size: 15, hash: 00112233445566778899aabbccddee)"},
                      FaultCase{"CutMidLibrary", "\"libraryCut\": 1000", true, "Connection error: "},
                      FaultCase{"LargerThanAnnounced", "\"libraryAnnounce\": ANNOUNCE", false,
                                "checkHash(): downloaded Agent has different hash"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
