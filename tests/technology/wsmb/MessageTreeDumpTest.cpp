// The message-tree dump and the broker texts: the dump's golden text of a small tree (headers,
// indentation, every value type, a CHAR too long for its buffer, masked secrets), failing
// broker calls and unknown types while dumping, the exception texts with the broker's details,
// and the text conversion with its fallbacks.
#include <gtest/gtest.h>

#include <string>

#include "support/broker/BrokerScene.h"
#include "technology/wsmb/BrokerFunctions.h"
#include "technology/wsmb/MBAgent.h"
#include "technology/wsmb/MBException.h"
#include "technology/wsmb/MessageTreeDump.h"

namespace {

using technology::wsmb::MBAgent;
using testsupport::broker::BrokerScene;
using testsupport::broker::TreeElement;
namespace host = platform::host::broker;

// Each test fills element trees in the test broker, hands them to the agent's dump and text
// functions as opaque handles, and compares the text that comes back. The fixture ties the parts
// together: it binds the broker functions, gives the agent its broker data and offers one node and
// a set of trees. The dump tests run a whole callback dump and read the result or the agent's log,
// while the later tests call the value, exception and conversion functions directly. Failures are
// planted in the element or the driver, so the code under test meets them through its ordinary
// broker calls.
constexpr int32_t NAME = 1 << host::ELEMENT_TYPE_SHIFT;

class MessageTreeDumpTest : public ::testing::Test {
protected:
    // The functions are bound before initBrokerInfo(), and a missing one ends the setup with its
    // name instead of letting a test run on unbound calls.
    void SetUp() override {
        std::string missing;
        ASSERT_TRUE(technology::wsmb::bindBrokerFunctions(technology::wsmb::brokerFunctions(), missing)) << missing;
        agent_.initBrokerInfo();
        node_ = &scene_.driver.node("ComIbmComputeNode", "Compute");
    }
    // With neither target nor connection the header reads "for <type> <name>"; with both it reads
    // "from ... to ..." with the terminals. The result is copied into a std::string before the
    // local text goes away.
    std::string dump(host::Node* target = nullptr, host::Connection* connection = nullptr) {
        util::String text;
        technology::wsmb::dumpCallbackData(agent_, "qvInputMessageCallback", reinterpret_cast<host::Node*>(node_),
                                           target, message(trees_.message), message(trees_.localEnvironment),
                                           message(trees_.exceptionList), nullptr, connection, text);
        return text.c_str();
    }
    // Flushing first brings entries still held by the logger into the text that agentLog()
    // returns.
    std::string log() {
        agent_.getLog()->flush();
        return scene_.agentLog();
    }
    // The cast changes only the pointer's type: the handle is the address of the test's own tree,
    // which must therefore outlive the call.
    static host::Message* message(testsupport::broker::Tree& tree) { return reinterpret_cast<host::Message*>(&tree); }

    // Declared before the agent, so the scene is built first and destroyed last, and the agent's
    // log still has its place while the agent shuts down.
    BrokerScene scene_;
    MBAgent agent_;
    testsupport::broker::BrokerNode* node_ = nullptr;
    testsupport::broker::MessageTrees trees_;
};

TEST_F(MessageTreeDumpTest, GoldenTextOfASmallTree) {
    TreeElement& root = trees_.message.root;
    root.name = u"Root";
    // NAME puts 1 into the element type bits, which the dump prints as "NAME". Elements whose type
    // is left alone come out as "NAME_VALUE".
    root.type = NAME;
    TreeElement& properties = root.add("Properties");
    properties.type = NAME;
    TreeElement& ccsid = properties.add("CodedCharSetId");
    ccsid.valueType = host::VALUE_INTEGER;
    ccsid.integer = -1208;
    TreeElement& persistent = properties.add("Persistence");
    persistent.valueType = host::VALUE_BOOLEAN;
    persistent.boolean = true;
    TreeElement& priority = properties.add("Priority");
    priority.valueType = host::VALUE_REAL;
    priority.real = 4.5;
    TreeElement& amount = properties.add("Amount");
    amount.valueType = host::VALUE_DECIMAL;
    amount.text = u"12.50";
    TreeElement& time = properties.add("CreationTime");
    time.valueType = host::VALUE_TIME;
    // Hours and minutes are padded to two digits and seconds are not: 9, 5, 7.25 gives
    // "09:05:7.25".
    time.time = {9, 5, 7.25};
    TreeElement& gmtTime = properties.add("GmtTime");
    gmtTime.valueType = host::VALUE_GMT_TIME;
    gmtTime.time = {23, 59, 59.5};
    TreeElement& date = properties.add("Day");
    date.valueType = host::VALUE_DATE;
    date.date = {2026, 1, 9};
    TreeElement& stamp = properties.add("Stamp");
    stamp.valueType = host::VALUE_TIMESTAMP;
    stamp.date = {2026, 12, 19};
    stamp.time = {17, 3, 4.5};
    TreeElement& gmtStamp = properties.add("GmtStamp");
    gmtStamp.valueType = host::VALUE_GMT_TIMESTAMP;
    // A timestamp takes its text from both the date and the time, joined by a blank; zero seconds
    // still show two decimals, "0.00".
    gmtStamp.date = {1999, 12, 31};
    gmtStamp.time = {0, 0, 0};
    // An interval has a type label but no text form, so the value is "(n/a)".
    properties.add("Expiry").valueType = host::VALUE_INTERVAL;
    TreeElement& id = properties.add("MsgId");
    id.valueType = host::VALUE_BYTE_ARRAY;
    // The zero byte in the middle shows that the length, not a terminator, ends the value:
    // "414d5100ff".
    id.bytes = {0x41, 0x4d, 0x51, 0x00, 0xff};
    TreeElement& bits = properties.add("Flags");
    bits.valueType = host::VALUE_BIT_ARRAY;
    // Bits are printed from the highest of each byte: 0xa0 gives 10100000 and 0x01 gives 00000001.
    bits.bytes = {0xa0, 0x01};
    bits.bitCount = 16;
    // A value state other than valid replaces the value, so the "x" must not appear in any of
    // these three lines.
    properties.add("Undefined").character("x").valueState = host::VALUE_STATE_UNDEFINED;
    properties.add("Invalid").character("x").valueState = host::VALUE_STATE_INVALID;
    // 9 is no known state and is reported like UNDEFINED.
    properties.add("Odd").character("x").valueState = 9;
    TreeElement& headers = root.add("HTTPInputHeader");
    headers.type = NAME;
    // For this header and the cookie the name alone decides, and the whole value becomes "***".
    headers.add("Authorization").character("Basic dXNlcjpwdw==");
    headers.add("Cookie").character("session=abc");
    // Here the name is harmless and the secret sits inside the value, so just the part after
    // "password=" is masked and the other parameters stay.
    headers.add("X-Query").character("a=1&password=secret&b=2");
    // 300 characters do not fit the 256-byte buffer; the dump prints a note in place of a
    // shortened value.
    headers.add("Long").character(std::string(300, 'x'));
    headers.add("Host").character("h\xc3\xa9");
    TreeElement& unknown = root.add("Strange");
    unknown.type = 7 << host::ELEMENT_TYPE_SHIFT;
    // An unknown value type prints "(n/a)", unlike an element that has no value type set, which
    // prints "(unknown)".
    unknown.valueType = 99;
    root.add("NoValue").type = 0;
    trees_.localEnvironment.root.name = u"LocalEnvironment";
    trees_.localEnvironment.root.type = NAME;
    TreeElement& destination = trees_.localEnvironment.root.add("Destination");
    destination.type = NAME;
    // Masking also applies below localEnvironment, not just in the message tree.
    destination.add("apiToken").character("t0k3n");
    trees_.exceptionList.root.name = u"ExceptionList";
    trees_.exceptionList.root.type = NAME;

    // Each level adds two blanks: the root has two after the bar, its children four, their
    // children six.
    EXPECT_EQ(
        "|qvInputMessageCallback called: for ComIbmComputeNode Compute\n"
        "|message\n"
        "|  Root:NAME:UNKNOWN:(unknown)\n"
        "|    Properties:NAME:UNKNOWN:(unknown)\n"
        "|      CodedCharSetId:NAME_VALUE:INTEGER:-1208\n"
        "|      Persistence:NAME_VALUE:BOOL:true\n"
        "|      Priority:NAME_VALUE:REAL:4.500000\n"
        "|      Amount:NAME_VALUE:DECIMAL:12.50\n"
        "|      CreationTime:NAME_VALUE:TIME:09:05:7.25\n"
        "|      GmtTime:NAME_VALUE:GMTTIME:23:59:59.50\n"
        "|      Day:NAME_VALUE:DATE:2026.01.09\n"
        "|      Stamp:NAME_VALUE:TIMESTAMP:2026.12.19 17:03:4.50\n"
        "|      GmtStamp:NAME_VALUE:GMTTIMESTAMP:1999.12.31 00:00:0.00\n"
        "|      Expiry:NAME_VALUE:INTERVAL:(n/a)\n"
        "|      MsgId:NAME_VALUE:BYTEARRAY:414d5100ff\n"
        "|      Flags:NAME_VALUE:BITARRAY:1010000000000001\n"
        "|      Undefined:NAME_VALUE:CHAR:(value state is UNDEFINED)\n"
        "|      Invalid:NAME_VALUE:CHAR:(value state is INVALID)\n"
        "|      Odd:NAME_VALUE:CHAR:(value state is UNDEFINED)\n"
        "|    HTTPInputHeader:NAME:UNKNOWN:(unknown)\n"
        "|      Authorization:NAME_VALUE:CHAR:***\n"
        "|      Cookie:NAME_VALUE:CHAR:***\n"
        "|      X-Query:NAME_VALUE:CHAR:a=1&password=***&b=2\n"
        "|      Long:NAME_VALUE:CHAR:(buffer (256 bytes) too small)\n"
        "|      Host:NAME_VALUE:CHAR:h\xc3\xa9\n"
        "|    Strange:UNKNOWN:UNKNOWN:(n/a)\n"
        "|    NoValue:UNKNOWN:UNKNOWN:(unknown)\n"
        "|localEnvironment\n"
        "|  LocalEnvironment:NAME:UNKNOWN:(unknown)\n"
        "|    Destination:NAME:UNKNOWN:(unknown)\n"
        "|      apiToken:NAME_VALUE:CHAR:***\n"
        "|exceptionList\n"
        "|  ExceptionList:NAME:UNKNOWN:(unknown)\n",
        dump());
}

TEST_F(MessageTreeDumpTest, AConnectionsHeaderNamesBothEndsAndTheirTerminals) {
    trees_.message.root.name = u"Root";
    testsupport::broker::BrokerNode& target = scene_.driver.node("ComIbmMQOutputNode", "Out");
    testsupport::broker::BrokerConnection& link = scene_.driver.connection(*node_, target);
    // Only the source terminal is changed; the "in" expected at the end of the header is what the
    // connection came with.
    link.sourceTerminal = u"failure";
    const std::string text = dump(reinterpret_cast<host::Node*>(&target), reinterpret_cast<host::Connection*>(&link));
    EXPECT_EQ(0u, text.find("|qvInputMessageCallback called: from ComIbmComputeNode Compute failure to "
                            "ComIbmMQOutputNode Out in\n|message\n|  Root:"))
        << text;
}

TEST_F(MessageTreeDumpTest, DeepTreesAndLongNamesKeepTheLineStartTo255Characters) {
    TreeElement* element = &trees_.message.root;
    element->name = u"Root";
    // The name is set after add() so that it can be 300 characters long. At the first level the
    // indentation takes 4 of the 255 characters, which leaves 251 for the name.
    element->add("n").name = testsupport::broker::utf16(std::string(300, 'n'));
    // The last element would need 2 + 2 * 3000 = 6002 blanks, far beyond the limit, so nothing of
    // "level" remains in its line.
    for (int depth = 0; depth < 3000; ++depth) element = &element->add("level");
    const std::string text = dump();
    // The long name is read into 256 characters; with its indentation the line start is cut.
    EXPECT_NE(std::string::npos, text.find("\n|    " + std::string(251, 'n') + ":NAME_VALUE:UNKNOWN:(unknown)\n"))
        << text;
    // 3000 levels deep: the line start is the indentation alone.
    const size_t end = text.find("|localEnvironment\n");
    // The search below counts back from this position, so it must exist.
    ASSERT_NE(std::string::npos, end);
    // end - 1 is the line break that closes the last message line; searching from end - 2 finds
    // the one before it, and the next character starts that line.
    const size_t last = text.rfind('\n', end - 2) + 1;
    EXPECT_EQ("|" + std::string(255, ' ') + ":NAME_VALUE:UNKNOWN:(unknown)\n", text.substr(last, end - last));
}

TEST_F(MessageTreeDumpTest, FailingBrokerCallsWhileDumping) {
    struct Case {
        const char* name;
        const char* call;       // failing on the element "Failing"
        const char* logged;     // the log line's start after the level
        const char* dumped;     // present in the dump
        const char* notDumped;  // absent from the dump
    };
    // Two outcomes are covered. After a warning the dump goes on: a failed child call loses
    // "Child" but keeps "After", and a failed sibling call does the reverse. After a severe entry
    // the dump ends: the failing element's line is missing, or, for the name, localEnvironment is
    // never reached.
    const Case cases[] = {
        {"value type", "cniElementValueType", "warning [native] Exception during dump (element:     Failing): ",
         "|    Failing:NAME_VALUE:UNKNOWN:(unknown)\n", nullptr},
        {"value", "cniElementCharacterValue",
         "severe  [native] Exception while dumping callback data: MessageTreeDump.cpp: ", nullptr, "Failing"},
        {"state", "cniElementValueState",
         "warning [native] Exception during dump: ", "|    Failing:NAME_VALUE:CHAR:", nullptr},
        {"children", "cniFirstChild", "warning [native] Exception during dump: ", "|    After:", "Child"},
        {"siblings", "cniNextSibling", "warning [native] Exception during dump: ", "|      Child:", "After"},
        {"name", "cniElementName", "severe  [native] Exception while dumping callback data: ", nullptr,
         "|localEnvironment"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Dropping the old children also drops the failure planted in them, so each case has
        // exactly one failing call.
        trees_.message.root.children.clear();
        trees_.message.root.name = u"Root";
        TreeElement& failing = trees_.message.root.add("Failing").character("v");
        failing.add("Child").character("c");
        trees_.message.root.add("After").character("a");
        failing.failures[c.call] = 5;
        trees_.localEnvironment.root.name = u"LocalEnvironment";
        // Taken after the failure is planted, so that the comparison at the end sees only changes
        // made by the dump.
        const std::string before = trees_.message.root.describe();
        const std::string text = dump();
        const std::string logged = log();
        EXPECT_NE(std::string::npos, logged.find(std::string(c.logged))) << logged;
        // Several cases share the same log prefix; the name of the call ties the entry to this
        // case.
        EXPECT_NE(std::string::npos, logged.find(std::string("Call \"") + c.call + "\" failed with rc 5")) << logged;
        if (c.dumped != nullptr) {
            EXPECT_NE(std::string::npos, text.find(c.dumped)) << text;
        }
        if (c.notDumped != nullptr) {
            EXPECT_EQ(std::string::npos, text.find(c.notDumped)) << text;
        }
        EXPECT_EQ(before, trees_.message.root.describe()) << "the tree stays as it was";
    }
}

TEST_F(MessageTreeDumpTest, BytesAndBitsAsTheBrokerReportsThem) {
    struct Case {
        int32_t valueType;
        std::vector<uint8_t> bytes;
        int32_t bits;
        std::string expected;
    };
    // At most 255 bits and 127 bytes are shown.
    std::string highBits;
    // Each byte is 0x80, so the first of every eight bits is set. 255 bits and a terminator fill
    // 256 characters.
    for (int i = 0; i < 255; ++i) highBits += i % 8 == 0 ? '1' : '0';
    std::string hexadecimal;
    // 127 bytes take 254 digits; one more would need 256 and leave no room for the terminator in
    // 256 characters.
    for (int i = 0; i < 127; ++i) hexadecimal += "ab";
    // The bit count rules over the byte count: 3 bits of 0xff give "111", and a negative count
    // gives an empty text. 200 bytes can be read and are cut when shown, while 257 are too many to
    // read at all.
    const Case cases[] = {
        {host::VALUE_BIT_ARRAY, {0xa0, 0x01}, 16, "1010000000000001"},
        {host::VALUE_BIT_ARRAY, {0xff}, 3, "111"},
        {host::VALUE_BIT_ARRAY, std::vector<uint8_t>(256, 0x80), 2048, highBits},
        {host::VALUE_BIT_ARRAY, {0xff}, -4, ""},
        {host::VALUE_BYTE_ARRAY, {}, 0, ""},
        {host::VALUE_BYTE_ARRAY, std::vector<uint8_t>(200, 0xab), 0, hexadecimal},
        {host::VALUE_BYTE_ARRAY, std::vector<uint8_t>(257, 1), 0, "(buffer too small)"},
    };
    for (const Case& c : cases) {
        TreeElement element;
        element.valueType = c.valueType;
        element.bytes = c.bytes;
        element.bitCount = c.bits;
        char buffer[technology::wsmb::VALUE_TEXT_SIZE];
        technology::wsmb::formatElementValue(agent_, c.valueType, reinterpret_cast<host::Element*>(&element), buffer);
        EXPECT_EQ(c.expected, buffer);
    }
}

// --- exceptions and texts ---------------------------------------------------------------------------

TEST_F(MessageTreeDumpTest, ExceptionTextsWithTheBrokersDetails) {
    scene_.driver.exception.inserts = {"first", "second"};
    struct Case {
        int32_t rc;
        const char* detailsRc;  // what cciGetLastExceptionDataW answers, null for the data
        std::string expected;
    };
    // The path is cut to its file name. Only rc 64 asks for the broker's details; rc 2 has none.
    // If that query fails, its own rc is reported and the original call and rc stay in the text.
    const Case cases[] = {
        {2, nullptr, "MBAgent.cpp: 10: Call \"cniDetach\" failed with rc 2"},
        {64, nullptr,
         "MBAgent.cpp: 10: Call \"cniDetach\" failed with rc 64: RECOVERABLE exception ImbDataFlowNode.cpp:1234 "
         "ImbDataFlowNode::evaluate(): Node throwing exception, at object \"Flow.Compute\" of type "
         "\"ComIbmComputeNode\"\n0: first\n1: second"},
        {64, "19",
         "MBAgent.cpp: 10: Call \"cniDetach\" failed with rc 64: Failed to query exception information (rc 19)"},
        {64, "25",
         "MBAgent.cpp: 10: Call \"cniDetach\" failed with rc 64: Failed to query exception information (rc 25)"},
    };
    for (const Case& c : cases) {
        // The driver keeps a planted failure until it is erased, so the one from the previous case
        // would otherwise spoil this query.
        scene_.driver.failures.erase("cciGetLastExceptionDataW");
        if (c.detailsRc != nullptr) scene_.driver.failures["cciGetLastExceptionDataW"] = std::stoi(c.detailsRc);
        const technology::wsmb::MBException exception(c.rc, "cniDetach", "/src/technology/wsmb/MBAgent.cpp", 10);
        EXPECT_EQ(c.rc, exception.rc);
        EXPECT_EQ(c.expected, exception.what());
    }
    // The details fill what is left of the 255 characters.
    scene_.driver.exception.inserts = {std::string(250, 'i')};
    scene_.driver.failures.erase("cciGetLastExceptionDataW");
    const technology::wsmb::MBException full(64, "cniDetach", "MBAgent.cpp", 10);
    EXPECT_EQ(255u, std::strlen(full.what()));
    const technology::wsmb::MBException copy(full);
    EXPECT_STREQ(full.what(), copy.what());

    // 0x14 is 4 with one more bit set above the low four, which must not change the name. 10 and
    // 15 lie past the last known type.
    const struct {
        int32_t type;
        const char* name;
    } types[] = {{0, "(unknown)"},      {1, "BASE"},          {2, "TERMINATION"}, {3, "FATAL"},
                 {0x14, "RECOVERABLE"}, {5, "CONFIGURATION"}, {6, "PARSER"},      {7, "CONVERSION"},
                 {8, "DATABASE"},       {9, "USER"},          {10, "(unknown)"},  {15, "(unknown)"}};
    for (const auto& t : types) EXPECT_STREQ(t.name, technology::wsmb::exceptionTypeName(t.type)) << t.type;
}

TEST_F(MessageTreeDumpTest, TextConversionAndItsFallbacks) {
    std::string tooLong;
    // 'z' is stored as the bytes 7a 00, and the odd count of 127 makes the text end in "7a".
    for (int i = 0; i < 127; ++i) tooLong += i % 2 == 0 ? "7a" : "00";
    const struct {
        std::u16string text;
        std::string expected;
    } cases[] = {
        {u"Broker \u00e9", "Broker \xc3\xa9"},
        {u"", ""},
        // A lone surrogate is no UTF-16: the first bytes (one per character) in hexadecimal.
        {std::u16string(u"A") + char16_t(0xdc00) + u"B", "410000"},
        // Longer than the buffer: at most 127 bytes.
        {std::u16string(300, u'z'), tooLong},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, technology::wsmb::toLocalText(c.text.c_str()));
    EXPECT_EQ(u"Broker \u00e9", technology::wsmb::toBrokerText("Broker \xc3\xa9"));
    // A cut-off UTF-8 sequence turns the whole text into "?", including the readable part before
    // it.
    EXPECT_EQ(u"?", technology::wsmb::toBrokerText("bad \xc3"));
    EXPECT_EQ(u"", technology::wsmb::toBrokerText(nullptr));
}

}  // namespace
