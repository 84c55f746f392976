// The .NET instrumentation channel against the collector stand-in: modules from real files offered
// by their MD5 and uploaded only on request, the collector's refusals and what the channel reads
// afterwards (the next offer on the same connection, or a closed connection), the metadata delta
// in the caller's Bin, the recovery class records with their bounds, files that cannot be
// examined, and the module release.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/agent/SharedChannelAgent.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/ScratchDirectory.h"
#include "technology/dotnet/modules/DotNetInstrumentorClient.h"
#include "technology/dotnet/modules/DotNetLoadedClasses.h"
#include "technology/dotnet/modules/TransformedMethodMap.h"
#include "technology/dotnet/runtime/DotNetMemDumpClient.h"
#include "technology/runtimes/dotnet/DotNetConfiguration.h"
#include "technology/shared/ClassInfo.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/Bin.h"
#include "util/Log.h"
#include "util/String.h"
#include "util/TimeProvider.h"

namespace {

using technology::dotnet::DotNetConfiguration;
using technology::dotnet::modules::DotNetInstrumentorClient;
using technology::dotnet::modules::DotNetLoadedClasses;
using technology::dotnet::modules::TransformedMethodMap;
using technology::shared::ClassInfo;
using testsupport::CollectorStandIn;
using testsupport::SharedChannelAgent;
using testsupport::toHex;

// Module ids as the runtime hands them: the channel sends their low 32 bits.
constexpr uint64_t MODULE = 0x00007FF100000007ull;
// Differs from MODULE only in the low 32 bits, 8 against 7. The scripted rules key their answers
// by these numbers, so each of the two offers gets its own answer.
constexpr uint64_t NEXT_MODULE = 0x00007FF100000008ull;
constexpr int32_t FILE_NOT_FOUND = 2;  // the runtime's status for a missing file (ENOENT)

// The MD5 of bytes by OpenSSL, an oracle apart from the channel's own digest code.
std::string md5Hex(const std::string& bytes) {
    // The buffer is sized for the largest digest OpenSSL offers. EVP_Digest sets length to the
    // bytes written, 16 for MD5, and only those go into the 32 hex digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    return toHex(std::string(reinterpret_cast<const char*>(digest), length));
}

// Takes the length from the Bin, so zero bytes are kept and an empty Bin gives an empty string,
// which is how the tests state that no delta came back.
std::string hexOf(const util::Bin& bin) {
    return toHex(std::string(reinterpret_cast<const char*>(bin.getData()), bin.getLength()));
}

// Bytes of a module file: larger than one send buffer, every byte position distinct enough that
// a shifted or cut upload changes the digest.
std::string moduleBytes(size_t size, int seed) {
    std::string bytes = "MZ";
    // The header fills positions 0 and 1, so the pattern starts at 2: with seed 5 the first
    // pattern byte is (2 * 31 + 5) & 0xFF = 67.
    for (size_t i = bytes.size(); i < size; ++i) bytes += static_cast<char>((i * 31 + seed) & 0xFF);
    return bytes;
}

class DotNetInstrumentorClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        modulePath = scratch.file("Shop.dll");
        nextPath = scratch.file("Billing.dll");
        writeFile(modulePath, module);
        writeFile(nextPath, next);
    }

    void TearDown() override {
        map.reset();
        client.reset();
        agent.reset();
    }

    // Binary mode keeps bytes such as 0x0A from being translated on platforms that do so, which
    // would change the digest. The stream is flushed and closed when it leaves scope, so the file
    // is complete before a test offers it.
    static void writeFile(const std::string& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    // A .NET agent (technology 2) with its loaded-classes table and an unconnected client; the
    // collector address is the stand-in's when there is one.
    void makeClient(apr_port_t port) {
        // The agent comes first because the table, the configuration, the client and the map are
        // all derived from it. This function does not connect; open() does that afterwards.
        agent = std::make_unique<SharedChannelAgent>(
            testsupport::OptionList{{"server", "127.0.0.1:" + std::to_string(port)},
                                           {"wait", "5"},
                                           {"sotimeout", "10"}},
            agent::BaseAgent::TECHNOLOGY_DOTNET, [](util::Log* log) {
                return std::make_unique<DotNetConfiguration>(log, "qvagentcore", nullptr);
            });
        // A plain new without a matching delete here: setLoadedClasses on the next line hands the
        // table to the agent. The pointer kept in the fixture is for looking into it and must not
        // be used after the agent is reset.
        table = new DotNetLoadedClasses(agent.get());
        agent->setLoadedClasses(table);
        // The cast holds because the factory passed to the agent above creates a
        // DotNetConfiguration. Change the factory and this line together.
        configuration = static_cast<DotNetConfiguration*>(&agent->configuration());
        client = std::make_unique<DotNetInstrumentorClient>(agent.get(), configuration);
        agent->setInstrumentationChannel(client.get());
        map = std::make_unique<TransformedMethodMap>(agent->getLog());
    }

    // A stand-in whose instrumentation channel follows rule (the inside of a JSON object), and
    // a client connected to it.
    void open(const std::string& rule, bool recovery = false) {
        std::string body = rule;
        if (recovery) body += std::string(body.empty() ? "" : ", ") + "\"properties\": [[\"agent.recoveryenabled\", \"true\"]]";
        standIn = std::make_unique<CollectorStandIn>("{\"channels\": {\"Instrumentation\": {" + body + "}}}");
        ASSERT_TRUE(standIn->ready()) << standIn->output();
        makeClient(standIn->port());
        ASSERT_EQ(0, client->connect(agent::Client::REASON_FIRST_CONNECT)) << agent->logText();
        // Recovery is switched on by a property the collector sends, so its state is known only
        // after connect. Checking it here makes sure a later class count of 0 or 2 comes from the
        // records and not from a property that was never applied.
        ASSERT_EQ(recovery, client->isRecoveryEnabled());
    }

    // Offers a file under the fixed version 1, 2, 3, 4, which OfferTest expects back as "[1, 2, 3,
    // 4]". With withMap false the channel gets a null map, the case in which it drops the delta.
    int32_t send(uint64_t id, const std::string& path, util::Bin& delta, bool withMap = true) {
        return client->sendModule(id, path.c_str(), withMap ? map.get() : nullptr, 1, 2, 3, 4, agent->getPool(),
                                  delta);
    }

    // Lines of the agent's log at level that hold text.
    int linesAt(int32_t level, const std::string& text) {
        std::istringstream lines(agent->logText());
        // The space after the level name keeps it from matching a longer word that begins with it.
        // Level and text must be on the same line to count, and the tests compare the count with
        // 1, so a message logged twice fails as well.
        const std::string levelName = std::string(util::Log::getLevelName(level)) + " ";
        int count = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(levelName) != std::string::npos && line.find(text) != std::string::npos) ++count;
        }
        return count;
    }

    // The class record of that name the module's class loader holds, or null.
    ClassInfo* registered(const char* name) {
        // The loader id is the module's low 32 bits, 7 here. The table has no loader for a module
        // without registered classes, hence the null check before findClass.
        technology::shared::LoadedClasses::ClassLoader* loader = table->getClassLoader(DotNetLoadedClasses::loaderIdOf(MODULE));
        return loader == nullptr ? nullptr : loader->findClass(name);
    }

    testsupport::ScratchDirectory scratch{"qvdotnetmodules"};
    // Size and seed both differ from those of next, so the digest or upload of one file cannot
    // pass for that of the other.
    const std::string module = moduleBytes(70000, 5);
    const std::string next = moduleBytes(1000, 9);
    std::string modulePath;
    std::string nextPath;
    std::unique_ptr<CollectorStandIn> standIn;
    std::unique_ptr<SharedChannelAgent> agent;
    DotNetLoadedClasses* table = nullptr;  // owned by the agent
    DotNetConfiguration* configuration = nullptr;
    std::unique_ptr<DotNetInstrumentorClient> client;
    std::unique_ptr<TransformedMethodMap> map;
};

// One scripted answer to the offer of module 7 and what must follow from it. result is the return
// value of sendModule, uploaded tells whether the file's bytes must arrive, and closed ends the
// test before the second offer.
struct OfferCase {
    const char* name;
    const char* rule;  // the instrumentation rule's keys; the module is id 7, the next one 8
    bool withMap;
    int32_t result;
    bool uploaded;
    const char* deltaHex;
    bool closed;
    int32_t level;
    const char* logLine;  // null: none expected
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failures instead of the raw bytes of the struct.
void PrintTo(const OfferCase& c, std::ostream* out) { *out << c.name; }

class OfferTest : public DotNetInstrumentorClientTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(OfferTest, AnswersTheOfferAndLeavesTheStreamInStep) {
    const OfferCase& c = GetParam();
    open(c.rule);
    util::Bin delta;
    EXPECT_EQ(c.result, send(MODULE, modulePath, delta, c.withMap)) << agent->logText();
    EXPECT_EQ(std::string(c.deltaHex), hexOf(delta));
    if (c.logLine != nullptr) {
        EXPECT_EQ(1, linesAt(c.level, c.logLine)) << agent->logText();
    }

    const std::vector<CollectorStandIn::ModuleOffer> offers = standIn->moduleOffers();
    ASSERT_EQ(1u, offers.size()) << standIn->record();
    const CollectorStandIn::ModuleOffer& offer = offers[0];
    // Id, path, version and digest are compared only when the first answer was 200. The cases
    // Declined (401) and NotReady (503) skip this block.
    if (offer.ready == 200) {
        EXPECT_EQ(7, offer.module);
        EXPECT_EQ(modulePath, offer.path);
        EXPECT_EQ("[1, 2, 3, 4]", offer.version);
        EXPECT_EQ(md5Hex(module), offer.digest);
    }
    // This follows the upload and not the result: in UploadRefused all 70000 bytes arrive with the
    // right digest, and only then does status 500 turn the result into 20014.
    if (c.uploaded) {
        EXPECT_EQ(static_cast<long long>(module.size()), offer.uploaded);
        EXPECT_EQ(md5Hex(module), offer.uploadMd5);
    } else {
        EXPECT_EQ(-1, offer.uploaded);
    }

    // The next offer reads its own answers on the same connection; a closed one stays closed.
    EXPECT_EQ(c.closed, !client->isConnected());
    if (c.closed) return;
    util::Bin nextDelta;
    EXPECT_EQ(0, send(NEXT_MODULE, nextPath, nextDelta)) << agent->logText();
    EXPECT_EQ("0b0c", hexOf(nextDelta));
    const std::vector<CollectorStandIn::ModuleOffer> both = standIn->moduleOffers();
    ASSERT_EQ(2u, both.size());
    EXPECT_EQ(8, both[1].module);
    // The digest belongs to the 1000-byte file, so the second upload carries its own content and
    // nothing left over from the first module.
    EXPECT_EQ(md5Hex(next), both[1].uploadMd5);
    EXPECT_EQ(0, table->getClassCount()) << "recovery is off: no class records are read";
}

// The next module (8) is answered 210 with the delta 0b0c unless a case says otherwise.
#define NEXT_MODULE_ANSWER "\"8\": {\"delta\": \"0b0c\"}"

// A moduleReady list is used up one entry per offer: [401, 200] refuses module 7 and lets module 8
// through. A status of 200 for a module means that it is known, so its delta is read without an
// upload. In WithoutMapTheDeltaIsDropped the caller gets no bytes, yet 0a0b must still be taken
// off the stream for the next offer to succeed. BrokenDeltaParity needs no answer for module 8,
// because the channel closes the connection.
INSTANTIATE_TEST_SUITE_P(
    Answers, OfferTest,
    ::testing::Values(
        OfferCase{"UploadedWhenAsked", "\"modules\": {\"7\": {\"delta\": \"d1d2d3\"}, " NEXT_MODULE_ANSWER "}", true, 0,
                  true, "d1d2d3", false, util::Log::FINE, "bytes were sent"},
        OfferCase{"KnownModuleNotUploaded", "\"modules\": {\"7\": {\"status\": 200, \"delta\": \"0a\"}, " NEXT_MODULE_ANSWER "}",
                  true, 0, false, "0a", false, util::Log::FINE, "not transmitting Assembly ... it is already there"},
        OfferCase{"EmptyDelta", "\"modules\": {\"7\": {\"status\": 200}, " NEXT_MODULE_ANSWER "}", true, 0, false, "", false,
                  util::Log::FINE, "not transmitting Assembly"},
        OfferCase{"Declined", "\"moduleReady\": [401, 200], \"modules\": {" NEXT_MODULE_ANSWER "}", true, 20008, false, "",
                  false, util::Log::WARNING,
                  "Collector declined agent instrumentation. Please check if a compatible agent resource is available "
                  "on the collector."},
        OfferCase{"NotReady", "\"moduleReady\": [503, 200], \"modules\": {" NEXT_MODULE_ANSWER "}", true, 20014, false, "",
                  false, util::Log::WARNING, "Diagnostics Server is not ready to receive module data"},
        OfferCase{"OfferRefused", "\"modules\": {\"7\": {\"status\": 404}, " NEXT_MODULE_ANSWER "}", true, 20014, false, "",
                  false, util::Log::WARNING, "module send failed: error code 404"},
        OfferCase{"UploadRefused", "\"modules\": {\"7\": {\"uploadStatus\": 500}, " NEXT_MODULE_ANSWER "}", true, 20014,
                  true, "", false, util::Log::WARNING, "module send failed: error code 500"},
        OfferCase{"WithoutMapTheDeltaIsDropped",
                  "\"modules\": {\"7\": {\"status\": 200, \"delta\": \"0a0b\"}, " NEXT_MODULE_ANSWER "}", false, 0, false,
                  "", false, util::Log::FINE, "transformedMethodMap is null"},
        OfferCase{"BrokenDeltaParity",
                  "\"modules\": {\"7\": {\"status\": 200, \"delta\": \"01\", \"deltaParity\": 5}}", true, 20014, false,
                  "", true, util::Log::SEVERE,
                  "readBin(metaDataDelta) returned a negative size (-1). The protocol is faulty -> closing the "
                  "socket..."}),
    [](const ::testing::TestParamInfo<OfferCase>& info) { return std::string(info.param.name); });

// Class records as the stand-in's script gives them.
std::string classRecord(const std::string& name, const std::string& more = "") {
    return "{\"name\": \"" + name + "\"" + (more.empty() ? "" : ", " + more) + "}";
}

std::string moduleWithClasses(const std::string& records, const std::string& more = "") {
    // Status 200 skips the upload, so the delta dd and the class records follow directly. more
    // lands inside module 7's object, and module 8 always gets its standard answer for the check
    // that the stream is still in step.
    return "\"modules\": {\"7\": {\"status\": 200, \"delta\": \"dd\", \"classes\": [" + records + "]" +
           (more.empty() ? "" : ", " + more) + "}, " NEXT_MODULE_ANSWER "}";
}

// Sends one full and one bare class record through the channel and compares the registered
// ClassInfo field by field. The bare one shows that absent parts become empty values instead of
// keeping something from the record before it.
TEST_F(DotNetInstrumentorClientTest, RecoveryRecordsGoToTheLoadedClassesAndTheApiStrings) {
    open(moduleWithClasses(classRecord("Shop.Cart", "\"base\": \"System.Object\", \"interfaces\": [\"IDisposable\", "
                                                     "\"ICart\"], \"modifiers\": 257, \"digest\": \"" +
                                                         std::string(32, '1') + "\", \"transformation\": \"c0de\"") +
                                   ", " + classRecord("Shop.Plain"),
                               "\"apiStrings\": \"a1a2\""),
         true);
    util::Bin delta;
    ASSERT_EQ(0, send(MODULE, modulePath, delta)) << agent->logText();
    EXPECT_EQ("dd", hexOf(delta));
    EXPECT_EQ(1, linesAt(util::Log::FINE, "Reading 2 class instances for recovery"));
    EXPECT_EQ(2, table->getClassCount());

    ClassInfo* cart = registered("Shop.Cart");
    ASSERT_NE(nullptr, cart);
    // The record's value is the loader id, the low 32 bits of MODULE. It ties the class to its
    // module, so that removing the module can find it.
    EXPECT_EQ(7, cart->getValue());
    EXPECT_EQ("System.Object", std::string(cart->getSourceName().c_str()));
    ASSERT_EQ(2u, cart->getInterfaces().size());
    EXPECT_EQ("IDisposable", std::string(cart->getInterfaces().get(0).c_str()));
    EXPECT_EQ("ICart", std::string(cart->getInterfaces().get(1).c_str()));
    EXPECT_EQ(257, cart->getModifiers());
    // getBytes() gives a bare pointer, so the length has to be stated: the 32 hex digits of the
    // script are 16 bytes.
    EXPECT_EQ(std::string(32, '1'), toHex(std::string(reinterpret_cast<const char*>(cart->getBytes()), 16)));
    ASSERT_NE(nullptr, cart->getBytecode());
    EXPECT_EQ("c0de", hexOf(*cart->getBytecode()));

    // An empty base name gives no base class, a count of 0 no interfaces, an empty blob no code.
    ClassInfo* plain = registered("Shop.Plain");
    ASSERT_NE(nullptr, plain);
    EXPECT_TRUE(plain->getSourceName().isEmpty());
    EXPECT_EQ(0u, plain->getInterfaces().size());
    EXPECT_EQ(nullptr, plain->getBytecode());

    technology::shared::RecoveryInformation* recovery = agent->getRecoveryInformation();
    EXPECT_EQ("a1a2", hexOf(*recovery->getApiStringData()));

    // The next module's empty API string data replaces the block.
    util::Bin nextDelta;
    // Module 8's answer has no apiStrings key. The length of 0 below therefore shows that an empty
    // block also overwrites a1a2 instead of leaving it in place.
    ASSERT_EQ(0, send(NEXT_MODULE, nextPath, nextDelta)) << agent->logText();
    EXPECT_EQ("0b0c", hexOf(nextDelta));
    EXPECT_EQ(0u, recovery->getApiStringData()->getLength());
}

// One set of class records and its outcome. registeredCount includes the classes read before a
// refusal, so it can be 1 although result is an error.
struct RecordCase {
    const char* name;
    std::string records;  // the module's class records
    int32_t result;
    int32_t registeredCount;
    bool closed;
    const char* warning;  // null: none expected
};

void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

class RecordBoundsTest : public DotNetInstrumentorClientTest, public ::testing::WithParamInterface<RecordCase> {};

// Runs with recovery on, since otherwise no class records are read. After an accepted set the
// connection must serve the next module; after a refused count it must be closed, as the position
// of the next answer in the stream is no longer known.
TEST_P(RecordBoundsTest, ReadsWhatIsInBoundsAndClosesOnTheRest) {
    const RecordCase& c = GetParam();
    open(moduleWithClasses(c.records), true);
    util::Bin delta;
    EXPECT_EQ(c.result, send(MODULE, modulePath, delta)) << agent->logText();
    EXPECT_EQ(c.registeredCount, table->getClassCount());
    EXPECT_EQ(c.closed, !client->isConnected());
    if (c.warning != nullptr) {
        EXPECT_EQ(1, linesAt(util::Log::WARNING, c.warning)) << agent->logText();
    }
    if (c.closed) return;
    util::Bin nextDelta;
    EXPECT_EQ(0, send(NEXT_MODULE, nextPath, nextDelta)) << agent->logText();
    EXPECT_EQ("0b0c", hexOf(nextDelta));
}

std::string manyInterfaces(int count) {
    std::string list;
    // The comma goes before each entry but the first: a count of 2 gives the list "I0", "I1".
    for (int i = 0; i < count; ++i) list += (i == 0 ? "\"I" : ", \"I") + std::to_string(i) + "\"";
    return "\"interfaces\": [" + list + "]";
}

constexpr const char* TOO_MANY_INTERFACES =
    "Number of interfaces is exceeding 32k - skipping instrumentation to prevent out of memory situations";

// The two sides of the upper bound are 65534 and 65535. The accepted case sends that many real
// names, while the refused ones only declare a count through interfaceCount, which is enough
// because the channel stops at the count. Shop.Before is already registered by then, so the table
// holds 1 class. In DuplicateNameReleased the second record is read to its end, including its
// code, but not registered, so the count is 1 and the connection stays usable.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordBoundsTest,
    ::testing::Values(
        RecordCase{"Interfaces65534Accepted", classRecord("Shop.Wide", manyInterfaces(65534)), 0, 1, false, nullptr},
        RecordCase{"Interfaces65535Refused",
                   classRecord("Shop.Before") + ", " + classRecord("Shop.Wide", "\"interfaceCount\": 65535"), 20014, 1,
                   true, TOO_MANY_INTERFACES},
        RecordCase{"NegativeInterfaceCountRefused",
                   classRecord("Shop.Before") + ", " + classRecord("Shop.Wide", "\"interfaceCount\": -1"), 20014, 1, true,
                   TOO_MANY_INTERFACES},
        RecordCase{"DuplicateNameReleased",
                   classRecord("Shop.Cart") + ", " + classRecord("Shop.Cart", "\"transformation\": \"ff\""), 0, 1,
                   false, nullptr}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// A count of 1 would not tell which record survived, so the two carry different digests, all a and
// all b, and the one found must be the first.
TEST_F(DotNetInstrumentorClientTest, TheFirstOfTwoRecordsOfOneNameIsKept) {
    open(moduleWithClasses(classRecord("Shop.Cart", "\"digest\": \"" + std::string(32, 'a') + "\"") + ", " +
                           classRecord("Shop.Cart", "\"digest\": \"" + std::string(32, 'b') + "\"")),
         true);
    util::Bin delta;
    ASSERT_EQ(0, send(MODULE, modulePath, delta)) << agent->logText();
    EXPECT_EQ(1, table->getClassCount());
    ClassInfo* cart = registered("Shop.Cart");
    ASSERT_NE(nullptr, cart);
    EXPECT_EQ(std::string(32, 'a'), toHex(std::string(reinterpret_cast<const char*>(cart->getBytes()), 16)));
}

TEST_F(DotNetInstrumentorClientTest, NotConnectedSendsNothing) {
    makeClient(1);
    util::Bin delta;
    EXPECT_EQ(11, send(MODULE, modulePath, delta));
    EXPECT_EQ(1, linesAt(util::Log::SEVERE, "Module not transformed due to disconnected Instrumentation channel"));
}

struct MissingFileCase {
    const char* name;
    const char* file;  // none of them exists; a name without directory stands alone, others are under the scratch directory
    int32_t level;
    const char* suffix;  // after "Unable to get module info for <path>"
};

void PrintTo(const MissingFileCase& c, std::ostream* out) { *out << c.name; }

class MissingFileTest : public DotNetInstrumentorClientTest, public ::testing::WithParamInterface<MissingFileCase> {};

// The file is examined before anything is sent, so a failure returns the file's status, 2, and
// leaves the connection as it was.
TEST_P(MissingFileTest, IsNotOfferedAndSaysWhy) {
    const MissingFileCase& c = GetParam();
    open("");
    // Both separators are checked on every platform, as the rows use both. A bare name is passed
    // on unchanged, while "bin/Missing.dll" is placed under the scratch directory, where no such
    // file was written.
    const bool standsAlone = std::strchr(c.file, '\\') == nullptr && std::strchr(c.file, '/') == nullptr;
    const std::string path = standsAlone ? std::string(c.file) : scratch.file(c.file);
    util::Bin delta;
    EXPECT_EQ(FILE_NOT_FOUND, send(MODULE, path, delta));
    EXPECT_EQ(1, linesAt(c.level, "Unable to get module info for " + path + c.suffix)) << agent->logText();
    EXPECT_TRUE(client->isConnected());
    // Nothing reached the collector: the next module is the first offer it sees.
    util::Bin nextDelta;
    EXPECT_EQ(0, send(NEXT_MODULE, nextPath, nextDelta));
    ASSERT_EQ(1u, standIn->moduleOffers().size());
    EXPECT_EQ(8, standIn->moduleOffers()[0].module);
}

// The separator in the path decides the level: a name without one is logged at INFO with the
// remark on dynamic assemblies, a path with either kind at WARNING.
INSTANTIATE_TEST_SUITE_P(
    Paths, MissingFileTest,
    ::testing::Values(MissingFileCase{"WithoutDirectoryLikeADynamicAssembly", "RefEmit_InMemoryManifestModule",
                                      util::Log::INFO, ". This is expected behavior on dynamic assemblies."},
                      MissingFileCase{"WithBackslash", "C:\\app\\bin\\Missing.dll", util::Log::WARNING, "."},
                      MissingFileCase{"WithSlash", "bin/Missing.dll", util::Log::WARNING, "."}),
    [](const ::testing::TestParamInfo<MissingFileCase>& info) { return std::string(info.param.name); });

struct ReleaseCase {
    const char* name;
    const char* rule;
    int status;
    bool warned;
};

void PrintTo(const ReleaseCase& c, std::ostream* out) { *out << c.name; }

class ReleaseTest : public DotNetInstrumentorClientTest, public ::testing::WithParamInterface<ReleaseCase> {};

// releaseModule returns 0 even when the collector answers 404. The refusal shows only as a warning
// in the log, so callers cannot tell it from the result.
TEST_P(ReleaseTest, SendsTimeAndModuleAndReturnsZero) {
    const ReleaseCase& c = GetParam();
    open(c.rule);
    // The release carries a time taken inside the call, so it must lie between these two readings.
    // The comparisons allow equality because the clock need not advance between them.
    const int64_t before = agent->getTimeProvider()->getTicks();
    EXPECT_EQ(0, client->releaseModule(MODULE));
    const int64_t after = agent->getTimeProvider()->getTicks();
    const std::vector<CollectorStandIn::ModuleRelease> releases = standIn->moduleReleases();
    ASSERT_EQ(1u, releases.size()) << standIn->record();
    EXPECT_EQ(7, releases[0].module);
    EXPECT_LE(before, releases[0].ticks);
    EXPECT_GE(after, releases[0].ticks);
    EXPECT_EQ(c.status, releases[0].status);
    EXPECT_EQ(c.warned ? 1 : 0,
              linesAt(util::Log::WARNING, "releaseModule() - Server sent response " + std::to_string(c.status) +
                                              "; please check server log"));
    // The answer was read: the channel goes on in step.
    util::Bin delta;
    EXPECT_EQ(0, send(NEXT_MODULE, nextPath, delta));
}

// The empty rule gives the default answer 200, for which no warning may appear. The release key of
// module 7 turns it into 404 and the warning names that number.
INSTANTIATE_TEST_SUITE_P(Answers, ReleaseTest,
                         ::testing::Values(ReleaseCase{"Accepted", "", 200, false},
                                           ReleaseCase{"NotFound", "\"modules\": {\"7\": {\"release\": 404}}", 404, true}),
                         [](const ::testing::TestParamInfo<ReleaseCase>& info) { return std::string(info.param.name); });

TEST_F(DotNetInstrumentorClientTest, HeapDumpChannelCarriesTheRuntimesSixtyFourBitIds) {
    open("");
    // A second channel on the same agent, with its own connection. It is local to the test and so
    // is destroyed before TearDown resets the agent it points to.
    technology::dotnet::runtime::DotNetMemDumpClient dump(agent.get(), configuration);
    ASSERT_EQ(0, dump.connect(agent::Client::REASON_FIRST_CONNECT)) << dump.getLastError().what();
    // Both ids need more than 32 bits. Cut to the low half as module ids are, the object id would
    // arrive as 0x23456789, which is 591751049, and the comparison below would fail.
    ASSERT_EQ(0, dump.sendObjectDumpType(0x00007FF123456789ll, 0x00007FF100000042ll, 48));
    ASSERT_EQ(0, dump.sendEndDump(1, 2, 3, 4, 5));
    ASSERT_TRUE(standIn->waitForFrames("heapRecord", 2, 10)) << standIn->record();
    const std::string object = standIn->frames("heapRecord")[0];
    // field() returns the JSON text as it stands, so a string is compared with its quotes and a
    // number without.
    EXPECT_EQ("\"objectDump\"", CollectorStandIn::field(object, "record"));
    EXPECT_EQ(std::to_string(0x00007FF123456789ll), CollectorStandIn::field(object, "objectId"));
    EXPECT_EQ(std::to_string(0x00007FF100000042ll), CollectorStandIn::field(object, "classId"));
    EXPECT_EQ("48", CollectorStandIn::field(object, "size"));
}

}  // namespace
