// The class-file parser over javac's fixtures, a class of the JDK's own image, class files made
// here to show each rule, and a table of malformed inputs with the exact error texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "agent/DebugFlags.h"
#include "support/java/EmbeddedJvm.h"
#include "support/base/ScratchDirectory.h"
#include "support/java/TestJavaAgent.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/ByteCodeParser.h"
#include "technology/java/JavaConfiguration.h"

namespace {

using technology::java::AutoJniLocalRef;
using technology::java::ByteCodeParser;
using testsupport::TestJavaAgent;
using Bytes = std::vector<uint8_t>;

// The tests compare these texts in full with what getErrorMessage returns, so rewording a message
// in the parser means changing it here too.
constexpr const char* OUT_OF_SCOPE = "Was trying to seek out of scope. Corrupt image?";
constexpr const char* INVALID_CLASS_INDEX = "Invalid class index. Corrupt image?";
constexpr const char* INVALID_ENTRY = "Invalid constant pool entry. Corrupt image?";
constexpr const char* CANNOT_READ_POOL = "Cannot read constant pool";
constexpr const char* DYNAMIC_REFUSED =
    "Java classes with \"invokedynamic\" are not supported, skipping class transformation";

// The cast keeps the low eight bits, and u2 relies on that: for 0x1234 it passes 0x12 and then the
// whole value, of which 0x34 is stored. The high byte goes first, as class files are big-endian.
void u1(Bytes& b, unsigned v) { b.push_back(static_cast<uint8_t>(v)); }
void u2(Bytes& b, unsigned v) {
    u1(b, v >> 8);
    u1(b, v);
}
// Written as two big-endian halves, so 0xCAFEBABE becomes CA FE BA BE.
void u4(Bytes& b, uint32_t v) {
    u2(b, v >> 16);
    u2(b, v & 0xFFFF);
}

// A Utf8 constant is tag 1, a two-byte length and the bytes without a terminator: "A" gives 01 00
// 01 41.
Bytes utf8(const std::string& text) {
    Bytes b;
    u1(b, 1);
    u2(b, static_cast<unsigned>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
    return b;
}
// A tag followed by u2 values.
Bytes entry(unsigned tag, std::initializer_list<unsigned> values) {
    // entry(7, {1}) gives 07 00 01, a Class whose name is entry 1. Wider constants are given in
    // two-byte pieces: entry(5, {0, 0, 0, 1}) is a Long of value 1.
    Bytes b;
    u1(b, tag);
    for (unsigned v : values) u2(b, v);
    return b;
}

// A class file whose constant pool count is count, holding entries in order.
Bytes classFile(unsigned count, const std::vector<Bytes>& entries, unsigned thisIndex, unsigned superIndex,
                const std::vector<unsigned>& interfaces, unsigned access = 0x0021) {
    // The count is written as passed and not worked out from entries, so the two can be made to
    // disagree. By the format it is one more than the number of slots, since index 0 is unused:
    // the six entries of standardPool need 7.
    Bytes b;
    u4(b, 0xCAFEBABE);
    u2(b, 0);
    u2(b, 52);
    u2(b, count);
    for (const Bytes& e : entries) b.insert(b.end(), e.begin(), e.end());
    u2(b, access);
    u2(b, thisIndex);
    u2(b, superIndex);
    u2(b, static_cast<unsigned>(interfaces.size()));
    for (unsigned i : interfaces) u2(b, i);
    u2(b, 0);  // fields, never read
    return b;
}

// 1 "qvtest/Made", 2 Class#1, 3 "java/lang/Object", 4 Class#3, 5 "qvtest/Shape", 6 Class#5.
std::vector<Bytes> standardPool() {
    return {utf8("qvtest/Made"), entry(7, {1}), utf8("java/lang/Object"), entry(7, {3}),
            utf8("qvtest/Shape"), entry(7, {5})};
}

// The extra entries follow the six standard ones, so the first has index 7. extraSlots is separate
// from the number of entries because a Long or Double takes two slots; one single-slot entry gives
// a count of 8.
Bytes withEntries(std::vector<Bytes> extra, unsigned extraSlots) {
    std::vector<Bytes> pool = standardPool();
    pool.insert(pool.end(), extra.begin(), extra.end());
    return classFile(7 + extraSlots, pool, 2, 4, {6});
}

Bytes fixture(const std::string& name) {
    std::string text = testsupport::readWholeFile(testsupport::EmbeddedJvm::fixtureDirectory() + "/qvtest/" + name +
                                                  ".class");
    return Bytes(text.begin(), text.end());
}

// GoogleTest builds a new fixture object for each test, so flags and log text do not carry over
// between tests. Within one test all parsers share this agent, and its log keeps growing.
class ByteCodeParserTest : public ::testing::Test {
protected:
    agent::DebugFlags& flags() { return *agent.getJavaConfiguration()->getDebugFlags(); }
    // The data pointer of an empty vector may or may not be null, so empty input is passed as an
    // explicit null with length 0.
    bool parse(ByteCodeParser& parser, const Bytes& bytes) {
        return parser.parse(bytes.empty() ? nullptr : bytes.data(), static_cast<int32_t>(bytes.size()), &agent);
    }

    TestJavaAgent agent;
};

// Checks the names, interfaces and flags read from real compiler output, covering a class with a
// superclass of its own, an interface and a nested class.
TEST_F(ByteCodeParserTest, JavacFixtures) {
    struct Row {
        const char* file;
        const char* name;
        const char* super;
        std::vector<std::string> interfaces;
        bool isInterface;
    };
    const Row rows[] = {
        {"Plain", "qvtest/Plain", "java/lang/Object", {}, false},
        {"Square", "qvtest/Square", "qvtest/Plain", {"qvtest/Shape", "java/io/Serializable"}, false},
        {"Shape", "qvtest/Shape", "java/lang/Object", {}, true},
        {"Throwing$BadText", "qvtest/Throwing$BadText", "java/lang/RuntimeException", {}, false},
    };
    // With this flag off, a pool holding method handle, method type or dynamic entries is refused,
    // so a successful parse also shows that these fixtures hold none.
    flags().debugAllowJava8Native.set(false);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        Bytes bytes = fixture(row.file);
        ASSERT_FALSE(bytes.empty()) << "fixture not built";
        ByteCodeParser parser(agent.getLog());
        ASSERT_TRUE(parse(parser, bytes)) << parser.getErrorMessage().c_str();
        EXPECT_FALSE(parser.hasError());
        EXPECT_STREQ(row.name, parser.getClassName().c_str());
        EXPECT_STREQ(row.super, parser.getSuperClassName().c_str());
        ASSERT_EQ(static_cast<int32_t>(row.interfaces.size()), parser.getInterfaceCount());
        for (size_t i = 0; i < row.interfaces.size(); ++i) {
            // Interfaces must come back in the order of the class file's table, which follows the
            // implements clause.
            EXPECT_EQ(row.interfaces[i], parser.getInterfaceName(static_cast<int32_t>(i)).c_str());
        }
        // 0x0200 is the class file's interface flag. Square has 0x0021, public plus super, which
        // does not contain it.
        EXPECT_EQ(row.isInterface, (parser.getAccessFlags() & 0x0200) != 0);
        // The same address must come back, so the parser refers to the caller's buffer and not to
        // a copy. The buffer is declared before the parser and therefore outlives it.
        EXPECT_EQ(bytes.data(), parser.getClassBytes());
        EXPECT_EQ(static_cast<int32_t>(bytes.size()), parser.getClassLength());
    }
    const std::string log = agent.logText();
    EXPECT_NE(std::string::npos, log.find("BCP: Class: qvtest/Square"));
    EXPECT_NE(std::string::npos, log.find("BCP: + Super: qvtest/Plain"));
    EXPECT_NE(std::string::npos, log.find("BCP: + AccessFlags: 0021"));
}

// Reads the bytes of java/lang/Object through the system class loader, because the JDK keeps its
// classes in a runtime image and not as separate class files. Object is the one class whose super
// class index is 0.
TEST_F(ByteCodeParserTest, ObjectFromTheJdkImageHasNoSuperClass) {
    JNIEnv* env = testsupport::EmbeddedJvm::env();
    ASSERT_NE(nullptr, env) << testsupport::EmbeddedJvm::error();
    AutoJniLocalRef<jclass> loader(env, env->FindClass("java/lang/ClassLoader"));
    AutoJniLocalRef<jstring> name(env, env->NewStringUTF("java/lang/Object.class"));
    AutoJniLocalRef<jobject> stream(
        env, env->CallStaticObjectMethod(loader.get(),
                                         env->GetStaticMethodID(loader.get(), "getSystemResourceAsStream",
                                                                "(Ljava/lang/String;)Ljava/io/InputStream;"),
                                         name.get()));
    ASSERT_NE(nullptr, stream.get());
    AutoJniLocalRef<jclass> streamClass(env, env->GetObjectClass(stream.get()));
    AutoJniLocalRef<jbyteArray> array(
        env, static_cast<jbyteArray>(env->CallObjectMethod(
                 stream.get(), env->GetMethodID(streamClass.get(), "readAllBytes", "()[B"))));
    ASSERT_NE(nullptr, array.get());
    Bytes bytes(static_cast<size_t>(env->GetArrayLength(array.get())));
    env->GetByteArrayRegion(array.get(), 0, static_cast<jsize>(bytes.size()), reinterpret_cast<jbyte*>(bytes.data()));
    // A failed JNI call leaves a Java exception pending, and bytes would then not hold the class,
    // so this is checked before parsing.
    ASSERT_FALSE(env->ExceptionCheck());

    ByteCodeParser parser(agent.getLog());
    ASSERT_TRUE(parse(parser, bytes)) << parser.getErrorMessage().c_str();
    EXPECT_STREQ("java/lang/Object", parser.getClassName().c_str());
    // Index 0 gives an empty name and no error here; MalformedInputs shows the same index failing
    // for a class of another name.
    EXPECT_STREQ("", parser.getSuperClassName().c_str());
    EXPECT_EQ(0, parser.getInterfaceCount());
}

// Each row adds one entry at index 7 that no other entry uses; its mere presence in the pool
// decides the result. The MethodHandle bytes are spelled out because its kind takes one byte,
// while entry writes two for each value. The references inside these entries do not point at
// constants of the right type, yet the parse succeeds once allowed, so they are not checked.
TEST_F(ByteCodeParserTest, DynamicInvocationIsRefusedUnlessAllowed) {
    struct Row {
        const char* name;
        Bytes entry;
        unsigned slots;
    };
    const Row rows[] = {
        {"MethodHandle", Bytes{15, 6, 0, 2}, 1},
        {"MethodType", entry(16, {3}), 1},
        {"Dynamic", entry(17, {0, 2}), 1},
        {"InvokeDynamic", entry(18, {0, 2}), 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes bytes = withEntries({row.entry}, row.slots);
        flags().debugAllowJava8Native.set(false);
        ByteCodeParser refused(agent.getLog());
        EXPECT_FALSE(parse(refused, bytes));
        EXPECT_STREQ(DYNAMIC_REFUSED, refused.getErrorMessage().c_str());
        // The class and super class names are available even after the refusal, so a caller can
        // still tell which class was skipped.
        EXPECT_STREQ("qvtest/Made", refused.getClassName().c_str());
        EXPECT_STREQ("java/lang/Object", refused.getSuperClassName().c_str());

        // A second parser is needed for the second half, since one that has failed refuses further
        // input.
        flags().debugAllowJava8Native.set(true);
        ByteCodeParser allowed(agent.getLog());
        EXPECT_TRUE(parse(allowed, bytes)) << allowed.getErrorMessage().c_str();
    }
}

TEST_F(ByteCodeParserTest, MalformedInputs) {
    // The six entries take 57 bytes after the 10-byte head, so the pool ends at 67 and the whole
    // file has 79 bytes.
    const Bytes valid = classFile(7, standardPool(), 2, 4, {6});
    // Overwrites bytes in a copy without changing its length, so each row differs from valid in
    // one place. at() throws if an offset lies outside the file.
    auto change = [&](size_t at, std::initializer_list<uint8_t> with) {
        Bytes b = valid;
        size_t i = at;
        for (uint8_t v : with) b.at(i++) = v;
        return b;
    };
    // Offsets in valid: magic 0, pool count 8, first entry 10; access flags, this, super and the
    // interface table follow the pool.
    const size_t afterPool = valid.size() - 2 - 2 - 2 - 2 - 2 - 2;
    // Sixteen bytes with one Utf8 entry that claims 100 bytes of text but has three. The u4 of 52
    // writes both version fields at once, minor 0 and major 52.
    Bytes shortUtf8;
    u4(shortUtf8, 0xCAFEBABE);
    u4(shortUtf8, 52);
    u2(shortUtf8, 2);
    u1(shortUtf8, 1);
    u2(shortUtf8, 100);
    shortUtf8.insert(shortUtf8.end(), {'a', 'b', 'c'});

    // Two interfaces announced, one present, nothing after it.
    Bytes interfacesPastTheEnd = change(afterPool + 6, {0, 2});
    // Dropping the fields count leaves 77 bytes. The interface count is at 73 and the first index
    // at 75, so reading a second index would start exactly at the end.
    interfacesPastTheEnd.resize(interfacesPastTheEnd.size() - 2);

    struct Row {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    // The valid pool has count 7, so 1 to 6 are usable and 7 is the first index outside. A class
    // reference that is out of range or names a non-Class entry gives the class index text; a
    // Class whose name index is in range but not a Utf8 entry gives the entry text. In the Long
    // row the constant at 5 also occupies 6, so this_class 6 names no entry.
    const Row rows[] = {
        {"no bytes", Bytes{}, "Invalid byte code"},
        {"three bytes", Bytes{0xCA, 0xFE, 0xBA}, OUT_OF_SCOPE},
        {"magic and versions only", Bytes(valid.begin(), valid.begin() + 8), OUT_OF_SCOPE},
        {"shorter than ten bytes, bad magic", Bytes{0xCA, 0xFE, 0xBA, 0xBF, 0, 0, 0, 52, 0}, "Invalid byte code format"},
        {"tag 0", change(10, {0}), CANNOT_READ_POOL},
        {"tag 2", change(10, {2}), CANNOT_READ_POOL},
        {"tag 13", change(10, {13}), CANNOT_READ_POOL},
        {"tag 14", change(10, {14}), CANNOT_READ_POOL},
        {"tag 19 (module)", change(10, {19}), CANNOT_READ_POOL},
        {"tag 20 (package)", change(10, {20}), CANNOT_READ_POOL},
        {"this_class 0", change(afterPool + 2, {0, 0}), INVALID_CLASS_INDEX},
        {"this_class at the count", change(afterPool + 2, {0, 7}), INVALID_CLASS_INDEX},
        {"this_class past the count", change(afterPool + 2, {0xFF, 0xFF}), INVALID_CLASS_INDEX},
        {"class name index past the count", classFile(3, {utf8("A"), entry(7, {9})}, 2, 0, {}), INVALID_CLASS_INDEX},
        {"class name index 0", classFile(3, {utf8("A"), entry(7, {0})}, 2, 0, {}), INVALID_CLASS_INDEX},
        {"class name not a Utf8 entry",
         classFile(4, {entry(3, {0, 1}), entry(7, {1}), entry(7, {2})}, 3, 0, {}), INVALID_ENTRY},
        {"class name pointing at a Class entry", classFile(3, {entry(7, {2}), entry(7, {1})}, 1, 0, {}),
         INVALID_ENTRY},
        {"a Long makes the next slot unusable",
         classFile(7, {utf8("A"), entry(7, {1}), utf8("java/lang/Object"), entry(7, {3}), entry(5, {0, 0, 0, 1})}, 6,
                   4, {}),
         INVALID_CLASS_INDEX},
        {"a Utf8 entry running past the end", shortUtf8, OUT_OF_SCOPE},
        {"super class index invalid", change(afterPool + 4, {0, 9}), INVALID_CLASS_INDEX},
        {"interface index 0", change(afterPool + 8, {0, 0}), INVALID_CLASS_INDEX},
        {"interface naming a Utf8 entry", change(afterPool + 8, {0, 1}), INVALID_CLASS_INDEX},
        {"interface count past the end", interfacesPastTheEnd, OUT_OF_SCOPE},
        {"no super class", change(afterPool + 4, {0, 0}), "Missing super class"},
        {"empty class name", classFile(5, {utf8(""), entry(7, {1}), utf8("java/lang/Object"), entry(7, {3})}, 2, 4, {}),
         "Missing class name after parsing"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ByteCodeParser parser(agent.getLog());
        EXPECT_FALSE(parse(parser, row.bytes));
        EXPECT_TRUE(parser.hasError());
        EXPECT_STREQ(row.message, parser.getErrorMessage().c_str());
    }
    // These lines come from the "no super class" and "empty class name" rows; the log collects the
    // output of the whole loop, so it is searched afterwards.
    EXPECT_TRUE(agent.logContains("BCP: qvtest/Made has no superclass"));
    EXPECT_TRUE(agent.logContains("BCP: empty class name"));

    // java/lang/Object needs no super class.
    ByteCodeParser object(agent.getLog());
    EXPECT_TRUE(parse(object, classFile(3, {utf8("java/lang/Object"), entry(7, {1})}, 2, 0, {})));
}

// Cuts the Square fixture at each length from 0 to one byte short of the full file. A cut must
// either fail with a known text or, once the interface table is complete, give the full result.
TEST_F(ByteCodeParserTest, EveryTruncationEndsInAnError) {
    const Bytes full = fixture("Square");
    ASSERT_FALSE(full.empty());
    // Length 0 gives "Invalid byte code". Any text outside this set fails the test, including the
    // invalid class index one.
    const std::set<std::string> allowed = {OUT_OF_SCOPE, "Invalid byte code", INVALID_ENTRY};
    for (size_t length = 0; length < full.size(); ++length) {
        SCOPED_TRACE(length);
        // A copy of exactly that length, so that a read past it is seen by AddressSanitizer.
        Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
        ByteCodeParser parser(agent.getLog());
        if (parse(parser, prefix)) {
            // Nothing after the interface table is read.
            EXPECT_STREQ("qvtest/Square", parser.getClassName().c_str());
            // Both interfaces must be there, as a shortened list would mean that a cut table was
            // accepted.
            EXPECT_EQ(2, parser.getInterfaceCount());
        } else {
            EXPECT_EQ(1u, allowed.count(parser.getErrorMessage().c_str())) << parser.getErrorMessage().c_str();
        }
    }
}

// Three bytes cannot hold the four-byte magic number, so the first parse fails. The second gets a
// fixture that parses well elsewhere and must still be refused, which is why the other tests make
// a new parser for each input.
TEST_F(ByteCodeParserTest, AFailedParserRefusesFurtherInput) {
    ByteCodeParser parser(agent.getLog());
    EXPECT_FALSE(parse(parser, Bytes{1, 2, 3}));
    EXPECT_FALSE(parse(parser, fixture("Plain")));
    EXPECT_STREQ("Invalid byte code", parser.getErrorMessage().c_str());
}

TEST_F(ByteCodeParserTest, LogExcludePatterns) {
    // The semicolon separates two patterns, each a kind and a text joined by a colon, which are
    // logged below in this order with indices from 0.
    ASSERT_TRUE(agent.getJavaConfiguration()->parseOptionString("exclude=starts:com.acme.;ends:Test"));
    ByteCodeParser parser(agent.getLog());
    parser.logExcludePatterns(&agent);
    // This has to run before the flag is set: the log accumulates, so the lines written by the
    // second call would make it fail.
    EXPECT_FALSE(agent.logContains("exclude pattern:"));
    flags().debugExcludeNative.set(true);
    parser.logExcludePatterns(&agent);
    EXPECT_TRUE(agent.logContains("2 exclude pattern:"));
    EXPECT_TRUE(agent.logContains("\t[0] starts: com.acme."));
    EXPECT_TRUE(agent.logContains("\t[1] ends: Test"));
}

}  // namespace
