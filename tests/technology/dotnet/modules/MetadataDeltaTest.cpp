// The collector's metadata delta replayed into a module: the reader's encodings, every record
// kind against the driver's recording metadata (the stand-in's golden deltas), the token checks
// and their failure logs, the core-library module reference and the method bodies left for the
// first compilation; the transformed-method map and the body writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/Clr.h"
#include "support/agent/SharedChannelAgent.h"
#include "support/base/BuildPaths.h"
#include "support/base/LogCapture.h"
#include "support/dotnet/ClrDriver.h"
#include "technology/dotnet/modules/MetadataDelta.h"
#include "technology/dotnet/modules/MethodInfo.h"
#include "technology/dotnet/modules/TransformedMethodMap.h"
#include "technology/runtimes/dotnet/DotNetConfiguration.h"
#include "util/AprPool.h"
#include "util/Bin.h"
#include "util/Exceptions.h"

namespace {

using namespace platform::host::clr;
using technology::dotnet::modules::DeltaReader;
using technology::dotnet::modules::MetadataDelta;
using technology::dotnet::modules::MethodInfo;
using technology::dotnet::modules::TransformedMethodMap;
using technology::dotnet::modules::TransformedMethodValue;
using testsupport::ClrModuleMetadata;
using testsupport::ClrRuntimeInfo;
using testsupport::SharedChannelAgent;

// This value needs more than 32 bits, so an id cut short on its way to the metadata or the map
// would no longer match.
constexpr ModuleID MODULE = 0x7F0012345678;

// Turns each pair of hex digits into one byte, so "1330" gives 0x13 0x30. An odd last digit is
// dropped, an empty string gives an empty result, and a pair such as "zz" makes std::stoi throw.
std::string bytesOf(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The stand-in's golden deltas by name, as its own encoder makes them.
const std::map<std::string, std::string>& goldenDeltas() {
    // The script runs once per process, on the first use, and its result is kept. A failed run is
    // kept as well: the map then stays empty for all later tests.
    static const std::map<std::string, std::string> deltas = [] {
        std::map<std::string, std::string> read;
        const std::string command =
            "python3 '" + std::string(testsupport::build::sourceDir) + "/tools/collector/standin/dotnetdeltas.py'";
        // popen succeeds as soon as the shell starts, so a missing python3 does not show here. It
        // shows as no output and therefore as an empty map.
        FILE* output = popen(command.c_str(), "r");
        if (output == nullptr) return read;
        // A line holds a name, a blank and the hex, and has to fit in 8191 characters. At two
        // characters a byte that leaves room for deltas of about 4000 bytes.
        char line[8192];
        while (std::fgets(line, sizeof line, output) != nullptr) {
            const std::string text(line);
            const size_t blank = text.find(' ');
            if (blank == std::string::npos) continue;
            // Line ends must go before decoding: a "\r\n" left on the text would form a pair that
            // std::stoi cannot read.
            std::string hex = text.substr(blank + 1);
            while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
            read[text.substr(0, blank)] = bytesOf(hex);
        }
        pclose(output);
        return read;
    }();
    return deltas;
}

// An unknown name, or a script that gave nothing, yields an empty string instead of a failure.
// Passed on to recordsOf it throws std::out_of_range, because substr(1) then starts past the end.
std::string golden(const std::string& name) {
    auto found = goldenDeltas().find(name);
    return found != goldenDeltas().end() ? found->second : std::string();
}

// The records of a delta of fewer than 128 records, without its count.
std::string recordsOf(const std::string& delta) { return delta.substr(1); }

// Reads the token of the first record, which follows the count byte in little-endian order: 05 00
// 00 01 gives 0x01000005. The delta must hold at least five bytes; nothing here checks that.
uint32_t firstToken(const std::string& delta) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(delta.data());
    // Each byte is widened to unsigned before its shift, since a top byte of 0x80 or more shifted
    // by 24 as an int would not fit.
    return static_cast<uint32_t>(bytes[1]) | (static_cast<uint32_t>(bytes[2]) << 8) |
           (static_cast<uint32_t>(bytes[3]) << 16) | (static_cast<uint32_t>(bytes[4]) << 24);
}

// A .NET agent whose log the test reads, and what the runtime hands the delta.
class MetadataDeltaTest : public ::testing::Test {
protected:
    // Replaces agent and map, so a test can call it once per row of a table. The old map goes
    // first because it was made with the old agent's log.
    void makeAgent(const std::string& debugFlags = "") {
        map_.reset();
        agent_.reset();
        testsupport::OptionList options;
        // Without flags the option is left out altogether, so the agent runs with its defaults and
        // not with an empty setting.
        if (!debugFlags.empty()) options.push_back({"debugflags", debugFlags});
        agent_ = std::make_unique<SharedChannelAgent>(options, agent::BaseAgent::TECHNOLOGY_DOTNET, [](util::Log* log) {
            return std::make_unique<technology::dotnet::DotNetConfiguration>(log, "qvagentcore", nullptr);
        });
        testsupport::LogCapture::writeEverythingTo(*agent_->getLog(), scratch_.file("agent.log"));
        map_ = std::make_unique<TransformedMethodMap>(agent_->getLog());
    }

    // gtest calls this before the fixture's members are destroyed, so map and agent end while the
    // runtime and the scratch directory still exist.
    void TearDown() override {
        map_.reset();
        agent_.reset();
    }

    // Replays one delta against the current agent, runtime and map, so makeAgent has to come
    // first. An exception from the replay passes through to the test.
    HRESULT apply(const std::string& delta) {
        MetadataDelta replay(agent_.get(), new util::Bin(delta.data(), static_cast<uint32_t>(delta.size())));
        return replay.apply(agent_->getLog(), runtime_.get(), MODULE, map_.get());
    }

    // The flush comes first so that lines still held in the log's buffer are in the file when it
    // is read.
    std::string log() {
        agent_->getLog()->flush();
        return testsupport::readWholeFile(agent_->getLog()->getFileName().c_str());
    }

    // The result is built as a std::string while the pool is still alive, so it stays valid after
    // the pool ends with this function.
    std::string agentPath() {
        util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "test");
        return agent_->configuration().getAgentPath(pool.getPool()).c_str();
    }

    // Looked up anew on each call, because several tests replace runtime_ and a reference kept
    // from before would then dangle.
    ClrModuleMetadata& metadata() { return runtime_->metadata(MODULE); }

    // Declared first and so destroyed last, after the agent whose log file lies in it.
    testsupport::ScratchDirectory scratch_{"qvdelta"};
    std::unique_ptr<SharedChannelAgent> agent_;
    std::unique_ptr<TransformedMethodMap> map_;
    std::unique_ptr<ClrRuntimeInfo> runtime_ = std::make_unique<ClrRuntimeInfo>();
};

TEST(DeltaReaderTest, CompressedIntegersAndBounds) {
    // The lead byte decides the length. 0x81 0x00 takes two bytes and keeps the low six bits of
    // the first: 1 * 256 + 0 = 256. 0xC0 0x01 0x00 0x00 takes four and gives 0x010000 = 65536. The
    // rows around them hold the limits of each length.
    const struct {
        std::vector<uint8_t> bytes;
        uint32_t value;
        // The position matters as much as the value, since the next read starts there. The 0xE0
        // and 0xFF rows fit none of the three lengths: they yield 0 and still use up two bytes.
        uint32_t consumed;
    } rows[] = {
        {{0x00}, 0, 1},
        {{0x7F}, 0x7F, 1},
        {{0x80, 0x80}, 0x80, 2},
        {{0x81, 0x00}, 256, 2},
        {{0xBF, 0xFF}, 0x3FFF, 2},
        {{0xC0, 0x01, 0x00, 0x00}, 65536, 4},
        {{0xDF, 0xFF, 0xFF, 0xFF}, 0x1FFFFFFF, 4},
        {{0xE0, 0x55}, 0, 2},
        {{0xFF, 0x00}, 0, 2},
    };
    for (const auto& row : rows) {
        DeltaReader reader(row.bytes.data(), static_cast<uint32_t>(row.bytes.size()));
        EXPECT_EQ(row.value, reader.compressed());
        EXPECT_EQ(row.consumed, reader.position());
    }
    // Every read is bounded by the delta, blob and text extents included.
    const std::vector<std::vector<uint8_t>> cut = {{0x81}, {0xC0, 0x01, 0x00}, {0xE0}};
    // Each input ends one byte early. 0x81 lacks its second byte and 0xC0 its fourth; 0xE0 lacks
    // the second byte that such a lead also uses up.
    for (const auto& bytes : cut) {
        DeltaReader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
        EXPECT_THROW(reader.compressed(), util::OutOfRangeException);
    }
    // The length says five bytes and only four follow, so the blob must be refused before its end
    // is passed.
    const uint8_t longBlob[] = {0x05, 1, 2, 3, 4};
    DeltaReader blobReader(longBlob, sizeof longBlob);
    EXPECT_THROW(blobReader.blob(), util::OutOfRangeException);
    // A text's length counts UTF-16 characters, not bytes: 4 asks for eight bytes, and four are
    // left.
    const uint8_t unterminated[] = {0x04, 'a', 0, 'b', 0};
    DeltaReader textReader(unterminated, sizeof unterminated);
    EXPECT_THROW(textReader.text(), util::OutOfRangeException);
    // The low byte comes first: 34 12 reads as 0x1234 and 78 56 34 12 as 0x12345678. That uses up
    // all six bytes, so even one more byte is out of range.
    const uint8_t little[] = {0x34, 0x12, 0x78, 0x56, 0x34, 0x12};
    DeltaReader numbers(little, sizeof little);
    EXPECT_EQ(0x1234, numbers.u16());
    EXPECT_EQ(0x12345678u, numbers.u32());
    EXPECT_THROW(numbers.u8(), util::OutOfRangeException);
}

struct GoldenRow {
    const char* name;
    std::vector<std::string> calls;
};

// Replays each golden delta on its own and compares the complete list of recorded calls, so a
// missing, additional or differently filled call fails the row.
TEST_F(MetadataDeltaTest, EveryRecordKindEmitsWithItsToken) {
    ASSERT_FALSE(goldenDeltas().empty()) << "the stand-in's golden deltas";
    // The long public key as the recording prints it: the bytes 0x00 to 0x9F in lower-case hex.
    // For i = 26 the high half gives '1' and the low half 'a'.
    std::string key160;
    for (int i = 0; i < 160; ++i) {
        static const char digits[] = "0123456789abcdef";
        key160 += digits[i >> 4];
        key160 += digits[i & 0xF];
    }
    // The token after an arrow is the one the driver hands out for the record. Rows without an
    // arrow, such as typedefprops and methodimpl, are calls that yield no token. The two body rows
    // expect no call at all.
    const GoldenRow rows[] = {
        {"typeref", {"DefineTypeRefByName(0x23000001 \"System.Object\") -> 0x01000005"}},
        {"typedef", {"DefineTypeDef(\"Qv.Probe\" 0x00100001 0x01000005 [0x01000006]) -> 0x02000007"}},
        {"nestedtype", {"DefineNestedType(\"Inner\" 0x00000002 0x01000005 [] 0x02000007) -> 0x02000008"}},
        {"typedefprops", {"SetTypeDefProps(0x02000002 0x00000001 0x01000005 [0x01000006 0x01000007])"}},
        {"field", {"DefineField(0x02000007 \"count\" 0x00000011 0608 8 2a000000 4) -> 0x04000003"}},
        {"fieldnoconstant", {"DefineField(0x02000007 \"total\" 0x00000001 0608 0  0) -> 0x04000004"}},
        {"method", {"DefineMethod(0x02000007 \"Enter\" 0x00000096 000001 0x00000000 0x00000000) -> 0x06000009"}},
        {"param", {"DefineParam(0x06000009 1 \"value\" 0x00001000 6 0700 2) -> 0x08000002"}},
        {"memberref", {"DefineMemberRef(0x01000005 \".ctor\" 200001) -> 0x0A000004"}},
        {"customattribute", {"DefineCustomAttribute(0x02000007 0x0A000004 01000000) -> 0x0C000001"}},
        {"fieldmarshal", {"SetFieldMarshal(0x04000003 14)"}},
        {"standalonesig", {"GetTokenFromSig(070108) -> 0x11000002"}},
        {"methodimpl", {"DefineMethodImpl(0x02000007 0x06000009 0x0A000004)"}},
        {"modulerefcase", {"DefineModuleRef(\"QVAGENTCORE.DLL\") -> 0x1A000002"}},
        {"modulereflonger", {"DefineModuleRef(\"qvagentcore.dll.bak\") -> 0x1A000003"}},
        {"typespec", {"GetTokenFromTypeSpec(1512080108) -> 0x1B000001"}},
        {"implmap", {"DefinePinvokeMap(0x06000009 0x00000100 \"qvEnter\" 0x1A000001)"}},
        {"assemblyreftoken", {"DefineAssemblyRef(0001020304050607 \"mscorlib\" 4.0.0.0  0x00000000) -> 0x23000002"}},
        {"assemblyrefkey", {"DefineAssemblyRef(" + key160 + " \"Qv.Agent\" 1.2.3.4  0x00000001) -> 0x23000003"}},
        {"assemblyrefprops", {"SetAssemblyRefProps(0x23000001 b77a5c561934e089 \"mscorlib\" 4.0.0.0  0x00000000)"}},
        {"genericparam", {"DefineGenericParam(0x02000007 0 0x00000000 \"T\" 0 []) -> 0x2A000001"}},
        {"methodspec", {"DefineMethodSpec(0x06000009 0a0108) -> 0x2B000001"}},
        {"userstring", {"DefineUserString(\"Hello\" 5) -> 0x70000001"}},
        {"userstringempty", {"DefineUserString(\"\" 0) -> 0x70000002"}},
        {"methodbody", {}},
        {"clonedbody", {}},
    };
    for (const GoldenRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Agent, map and runtime are new for each row, so neither recorded calls nor row counters
        // carry over from the row before.
        makeAgent();
        runtime_ = std::make_unique<ClrRuntimeInfo>();
        const std::string delta = golden(row.name);
        // An assertion and not an expectation, because firstToken reads bytes 1 to 4 unchecked.
        ASSERT_FALSE(delta.empty());
        const uint32_t token = firstToken(delta);
        // The token splits into table and row: 0x01000005 is table 0x01, row 5. With the counter
        // set there, the driver hands out just the token the record carries; any other would end
        // the replay as a failure.
        metadata().setNextRow(static_cast<uint8_t>(token >> 24), token & 0xFFFFFF);
        // The records typedefprops and assemblyrefprops change 0x02000002 and 0x23000001 instead
        // of defining them, so both are announced as existing.
        metadata().addExistingToken(0x02000002);
        metadata().addExistingToken(0x23000001);
        EXPECT_EQ(S_OK, apply(delta)) << log();
        EXPECT_EQ(row.calls, metadata().calls());
    }
}

TEST_F(MetadataDeltaTest, MethodBodiesWaitInTheMapUnderTheirMethodToken) {
    makeAgent("debugMetaDataDeltaNative=true");
    const std::string body = golden("methodbody");
    const std::string cloned = golden("clonedbody");
    // Two records for one method: the first body stays.
    const std::string delta = std::string(1, '\3') + recordsOf(body) + recordsOf(cloned) + recordsOf(body);
    EXPECT_EQ(S_OK, apply(delta));
    TransformedMethodValue* first = map_->getTransformedMethod(MODULE, 0x06000012);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, first->getBody());
    EXPECT_FALSE(first->isCloned());
    // The stored length is used for the comparison because the body contains zero bytes; a string
    // made from the pointer alone would stop at the first of them.
    EXPECT_EQ(bytesOf("1330020008000000011100112a0000000000000000"),
              std::string(reinterpret_cast<const char*>(first->getBody()->getData()), first->getBody()->getLength()));
    TransformedMethodValue* second = map_->getTransformedMethod(MODULE, 0x06000013);
    ASSERT_NE(nullptr, second);
    EXPECT_TRUE(second->isCloned());
    // The module is part of the key: the same token under another module id finds nothing.
    EXPECT_FALSE(map_->hasTransformedMethod(MODULE + 1, 0x06000012));
    const std::string text = log();
    // Exactly one message is expected, from the third record, which names the same method as the
    // first. The search goes on one character after each hit.
    EXPECT_EQ(1u, [&] {
        size_t count = 0;
        for (size_t at = text.find("method already transformed!"); at != std::string::npos;
             at = text.find("method already transformed!", at + 1)) {
            ++count;
        }
        return count;
    }());
    EXPECT_NE(std::string::npos, text.find("MethodBody isCloned: 1"));
    EXPECT_NE(std::string::npos, text.find("MethodBody 0x06000013"));
    // Bodies go to the map only; none of the three records reaches the metadata.
    EXPECT_TRUE(metadata().calls().empty());
}

// The name in the reference is replaced by this library's own path. The modulerefcase and
// modulereflonger rows above show the limit: a name in other case or with a longer tail stays as
// it is.
TEST_F(MetadataDeltaTest, CoreLibraryModuleReferenceBindsToThisLibrary) {
    for (const bool fixOff : {false, true}) {
        SCOPED_TRACE(fixOff ? "rewrite switched off" : "rewrite");
        makeAgent(fixOff ? "debugDisableModuleRefFixNative=true" : "");
        runtime_ = std::make_unique<ClrRuntimeInfo>();
        metadata().setNextRow(0x1A, 1);
        ASSERT_EQ(S_OK, apply(golden("moduleref")));
        const std::string name = fixOff ? "qvagentcore.dll" : agentPath();
        // Without this check an empty path would match a reference defined with an empty name, and
        // the test would pass for nothing.
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(std::vector<std::string>{"DefineModuleRef(\"" + name + "\") -> 0x1A000001"}, metadata().calls());
    }
}

// Both records come with the flag set. The 8-byte key token loses it and the 160-byte key keeps
// it; with the fix switched off both keep what the delta says.
TEST_F(MetadataDeltaTest, PublicKeyFlagFollowsTheKeyLengthUnlessSwitchedOff) {
    for (const bool fixOff : {false, true}) {
        makeAgent(fixOff ? "debugDisablePublicKeyFixNative=true" : "");
        runtime_ = std::make_unique<ClrRuntimeInfo>();
        // The two records follow each other in the table: the first takes row 2 and the second row
        // 3.
        metadata().setNextRow(0x23, 2);
        const std::string delta = std::string(1, '\2') + recordsOf(golden("assemblyreftoken")) +
                                  recordsOf(golden("assemblyrefkey"));
        ASSERT_EQ(S_OK, apply(delta));
        ASSERT_EQ(2u, metadata().calls().size());
        EXPECT_NE(std::string::npos, metadata().calls()[0].find(fixOff ? "0x00000001) ->" : "0x00000000) ->"));
        EXPECT_NE(std::string::npos, metadata().calls()[1].find("0x00000001) ->"));
    }
}

TEST_F(MetadataDeltaTest, FailuresEndTheDeltaWithTheirLog) {
    struct Row {
        const char* name;
        std::string delta;
        std::function<void(ClrModuleMetadata&)> setUp;
        std::vector<std::string> lines;
        // Calls recorded by the end, the failing one included. With IMetaDataEmit2 withheld the
        // replay stops before its call, so that row expects 0.
        size_t callsKept;
    };
    const std::string typeRef = golden("typeref");
    const std::string method = golden("method");
    const std::string generic = golden("genericparam");
    // Announces two records, a good one and one of token 01 00 00 05, which reads as 0x05000001.
    // The lengths are given because the literal contains zero bytes.
    const std::string unknown = std::string("\x02", 1) + recordsOf(typeRef) + std::string("\x01\x00\x00\x05", 4);
    // In the first row the driver hands out row 6 where the record carries row 5, so the call
    // succeeds and the token check fails. In the third row the good first record stays applied: a
    // failure undoes nothing.
    const Row rows[] = {
        {"produced token differs",
         typeRef,
         [](ClrModuleMetadata& m) { m.setNextRow(0x01, 6); },
         {"DefineTypeRefByName failed (", "  ResToken  = 0x01000006", "  Token     = 0x01000005",
          "  Name      = System.Object", "EmitMetadata failed."},
         1},
        {"emit call fails",
         method,
         [](ClrModuleMetadata& m) { m.failOperation("DefineMethod", E_FAIL); },
         {"DefineMethod failed (", "  ErrorCode = 0x80004005", "  Token     = 0x06000009", "  Name      = Enter",
          "  RVA       = 0x00000000"},
         1},
        {"unknown kind after a good record",
         unknown,
         [](ClrModuleMetadata& m) { m.setNextRow(0x01, 5); },
         {"EmitMetadata failed: Unknown metadata kind 0x05000001"},
         1},
        {"no second emit interface",
         generic,
         [](ClrModuleMetadata& m) { m.withhold(IID_IMetaDataEmit2); },
         {"GetModuleMetaData(IID_IMetaDataEmit2) failed", "DefineGenericParam failed (IMetaDataEmit2 not available)"},
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        makeAgent();
        runtime_ = std::make_unique<ClrRuntimeInfo>();
        row.setUp(metadata());
        EXPECT_EQ(E_FAIL, apply(row.delta));
        const std::string text = log();
        for (const std::string& line : row.lines) EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
        EXPECT_EQ(row.callsKept, metadata().calls().size());
    }
}

TEST_F(MetadataDeltaTest, CutDeltaIsOutOfRangeWithEarlierRecordsKept) {
    const std::string delta = golden("instrumented");
    ASSERT_FALSE(delta.empty());
    // The first record, the type reference "Qv.Agent.Probe": token, scope, and the text's length
    // byte with 15 UTF-16 characters; after the count byte it ends at byte 40.
    const size_t firstRecordEnd = 40;
    // The cuts fall inside the first record's token, two bytes into the second record, and one
    // byte before the end, inside the last record.
    for (const size_t cut : {size_t{3}, firstRecordEnd + 2, delta.size() - 1}) {
        SCOPED_TRACE(cut);
        makeAgent();
        runtime_ = std::make_unique<ClrRuntimeInfo>();
        metadata().setNextRow(0x01, 5);
        metadata().setNextRow(0x0A, 4);
        MetadataDelta replay(agent_.get(), new util::Bin(delta.data(), static_cast<uint32_t>(cut)));
        // Caught by hand so that the message can be checked too. Unlike the failures above, which
        // return E_FAIL, a cut delta leaves apply as an exception.
        try {
            replay.apply(agent_->getLog(), runtime_.get(), MODULE, map_.get());
            ADD_FAILURE() << "a cut delta is read to its end";
        } catch (const util::OutOfRangeException& e) {
            EXPECT_STREQ("Out of range", e.what());
        }
        // A record is applied as soon as it is read whole: none for the cut at 3, one for the cut
        // at 42, and two for the last, whose final record would have made the third call.
        EXPECT_EQ(cut < firstRecordEnd ? 0u : (cut == delta.size() - 1 ? 2u : 1u), metadata().calls().size());
    }
    // Whole, every record applies and the body waits for its method.
    makeAgent();
    runtime_ = std::make_unique<ClrRuntimeInfo>();
    metadata().setNextRow(0x01, 5);
    metadata().setNextRow(0x0A, 4);
    EXPECT_EQ(S_OK, apply(delta));
    EXPECT_EQ(3u, metadata().calls().size());
    EXPECT_TRUE(map_->hasTransformedMethod(MODULE, 0x06000001));
}

TEST_F(MetadataDeltaTest, EmptyDeltaAsksTheRuntimeForNothing) {
    makeAgent();
    // One zero byte is a count of no records. An empty string would be a different input, lacking
    // even the count.
    EXPECT_EQ(S_OK, apply(std::string(1, '\0')));
    MetadataDelta none(agent_.get(), new util::Bin(std::string(1, '\0').data(), 1));
    // Without an information interface an empty delta still succeeds: nothing is asked.
    EXPECT_EQ(S_OK, none.apply(agent_->getLog(), nullptr, MODULE, map_.get()));
}

// ---------------------------------------------------------------------------------------------
// The map and the body writer

TEST_F(MetadataDeltaTest, TransformedMethodMapKeepsTheFirstBodyPerModuleAndToken) {
    makeAgent();
    auto body = [](const std::string& bytes) {
        return new TransformedMethodValue(new util::Bin(bytes.data(), static_cast<uint32_t>(bytes.size())), false);
    };
    map_->addTransformedMethod(MODULE, 0x06000001, body("first"));
    map_->addTransformedMethod(MODULE, 0x06000001, body("second"));
    map_->addTransformedMethod(MODULE + 8, 0x06000001, body("other module"));
    ASSERT_NE(nullptr, map_->getTransformedMethod(MODULE, 0x06000001));
    // The lengths tell the bodies apart: "first" has 5 bytes where "second" would have 6, and
    // "other module" has 12.
    EXPECT_EQ(5u, map_->getTransformedMethod(MODULE, 0x06000001)->getBody()->getLength());
    EXPECT_EQ(12u, map_->getTransformedMethod(MODULE + 8, 0x06000001)->getBody()->getLength());

    // An installed body leaves its entry without code.
    map_->getTransformedMethod(MODULE, 0x06000001)->releaseBody();
    EXPECT_TRUE(map_->hasTransformedMethod(MODULE, 0x06000001));
    EXPECT_EQ(nullptr, map_->getTransformedMethod(MODULE, 0x06000001)->getBody());

    // Removing a module without entries does nothing; the next removal takes only the entry of the
    // module it names.
    map_->removeModule(MODULE + 16);
    EXPECT_TRUE(map_->hasTransformedMethod(MODULE + 8, 0x06000001));
    map_->removeModule(MODULE + 8);
    EXPECT_FALSE(map_->hasTransformedMethod(MODULE + 8, 0x06000001));
    EXPECT_TRUE(map_->hasTransformedMethod(MODULE, 0x06000001));
    map_->cleanup();
    EXPECT_FALSE(map_->hasTransformedMethod(MODULE, 0x06000001));
    EXPECT_NE(std::string::npos, log().find("method already transformed!"));
}

TEST_F(MetadataDeltaTest, BodyWriterInstallsTheExactBytes) {
    makeAgent("debugCLRProfilerNative=true");
    runtime_->addFunction(0x4711, MODULE, 0x06000012);
    MethodInfo method(agent_.get());
    // Function 0 and a missing runtime are both refused, and the same object still works for the
    // valid call that follows.
    EXPECT_EQ(E_FAIL, method.getFunctionInfo(runtime_.get(), 0));
    EXPECT_EQ(E_FAIL, method.getFunctionInfo(nullptr, 0x4711));
    ASSERT_EQ(S_OK, method.getFunctionInfo(runtime_.get(), 0x4711));
    EXPECT_EQ(MODULE, method.getModuleId());
    EXPECT_EQ(0x06000012u, method.getToken());

    const std::string bytes = bytesOf("1330020008000000011100112a");  // 13 bytes: lines of 5, 5 and 3
    ASSERT_EQ(S_OK, method.WriteMethodInfo(runtime_.get(), util::Bin(bytes.data(), static_cast<uint32_t>(bytes.size()))));
    const std::vector<ClrRuntimeInfo::InstalledBody> installed = runtime_->installedBodies();
    ASSERT_EQ(1u, installed.size());
    EXPECT_EQ(MODULE, installed[0].module);
    EXPECT_EQ(0x06000012u, installed[0].token);
    EXPECT_EQ(bytes, installed[0].bytes);
    const std::string text = log();
    // The log shows the body in lines of five bytes, each byte in upper-case hex; the last line
    // holds the remaining three.
    EXPECT_NE(std::string::npos, text.find(" 0x13 0x30 0x02 0x00 0x08\n"));
    EXPECT_NE(std::string::npos, text.find(" 0x00 0x00 0x00 0x01 0x11\n"));
    EXPECT_NE(std::string::npos, text.find(" 0x00 0x11 0x2A\n"));

    runtime_->failAllocations();
    EXPECT_EQ(E_FAIL, method.WriteMethodInfo(runtime_.get(), util::Bin(bytes.data(), static_cast<uint32_t>(bytes.size()))));
    EXPECT_NE(std::string::npos, log().find("MethodInfo::WriteMethodInfo: Could not Allocate space for new IL-Code"));
    // The count is still 1: the failed write installed nothing, and the earlier body is untouched.
    EXPECT_EQ(1u, runtime_->installedBodies().size());
}

}  // namespace
