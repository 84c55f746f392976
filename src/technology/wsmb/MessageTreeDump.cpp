/*
 * Renders what a broker callback was given as indented text, appended piece by piece to the
 * caller's string. The entry point first reads node and terminal names for a heading, then hands
 * each non-null tree to one walker, which writes a line per element in document order. For each
 * line the walker reads type, name and value, formats the value into a fixed buffer and masks it
 * by the element's name. Failures come in two strengths: a failed step between elements, or a
 * failed read of the value's state or type, is logged and the walk goes on, while other failed
 * reads raise an exception that ends the whole dump at the entry point.
 */
#include "technology/wsmb/MessageTreeDump.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/Agent.h"
#include "technology/wsmb/BrokerFunctions.h"
#include "technology/wsmb/MBException.h"
#include "util/Log.h"
#include "util/SecretMasking.h"

namespace technology::wsmb {

namespace {

constexpr int32_t TEXT_CHARACTERS = 256;
// Caps indentation and name together. Indentation grows by 2 per level from 2, so at 126 levels
// below the root it is 254 and leaves room for one character of the name; one level deeper only
// spaces remain.
constexpr size_t MAX_LINE_START = 255;
// Two digits per byte and the terminator must fit VALUE_TEXT_SIZE: 2 * 127 + 1 = 255 of 256.
// Raising this without the buffer would make hexadecimal() write past its end.
constexpr int32_t MAX_BYTES_SHOWN = 127;
// One character per bit, so 255 bits and the terminator fill the 256 characters exactly.
constexpr int32_t MAX_BITS_SHOWN = 255;

// A broker text read into a buffer of 256 characters, terminated whatever the broker wrote.
struct BrokerText {
    broker::BrokerChar characters[TEXT_CHARACTERS] = {};
    broker::BrokerChar* data() { return characters; }
    std::string local() {
        // Overwrites the last position unconditionally, so a text that fills all 256 characters
        // loses its last one but the conversion still finds an end.
        characters[TEXT_CHARACTERS - 1] = 0;
        return toLocalText(characters);
    }
};

std::string nodeType(broker::Node* node) {
    BrokerText text;
    int32_t rc = 0;
    brokerFunctions().cciGetNodeType(&rc, node, text.data(), TEXT_CHARACTERS);
    QV_CHECK_BROKER_CALL(rc, "cciGetNodeType");
    return text.local();
}

std::string nodeLabel(broker::Node* node) {
    BrokerText text;
    int32_t rc = 0;
    brokerFunctions().cciGetNodeAttribute(&rc, node, u"label", text.data(), TEXT_CHARACTERS);
    QV_CHECK_BROKER_CALL(rc, "cciGetNodeAttribute");
    return text.local();
}

// The flag picks the end of the connection: true for the terminal the message leaves, false for
// the one it arrives at. A failed call raises an exception, as in the two functions above.
std::string terminalName(broker::Connection* connection, bool source) {
    BrokerText text;
    int32_t rc = 0;
    if (source) {
        brokerFunctions().cciGetSourceTerminalName(&rc, connection, text.data(), TEXT_CHARACTERS);
        QV_CHECK_BROKER_CALL(rc, "cciGetSourceTerminalName");
    } else {
        brokerFunctions().cciGetTargetTerminalName(&rc, connection, text.data(), TEXT_CHARACTERS);
        QV_CHECK_BROKER_CALL(rc, "cciGetTargetTerminalName");
    }
    return text.local();
}

// Returns a copy of its own, so the result does not depend on how long the masking call's result
// lives.
std::string maskedValue(const std::string& name, const char* value) {
    return util::maskDebugHeaderValue(name.c_str(), value).c_str();
}

class TreeDump {
public:
    TreeDump(agent::Agent& agent, util::String& output) : agent_(agent), output_(output) {}

    void dumpTree(broker::Message* message) {
        int32_t rc = 0;
        broker::Element* root = brokerFunctions().cniRootElement(&rc, message);
        QV_CHECK_BROKER_CALL(rc, "cniRootElement");
        // A tree without a root adds no lines, so only the title written by the caller shows.
        if (root == nullptr) return;
        // Depth first without recursion: a deep tree costs heap, never the flow thread's stack.
        struct Frame {
            // The child is the next element still to be visited on this level, null once the level
            // is finished; the indent is that of the level's parent.
            int32_t indent;
            broker::Element* child;
        };
        std::vector<Frame> frames;
        // For a root R with children A and B, and C below A, the lines come out as R, A, C, B with
        // indentations 2, 4, 6, 4.
        frames.push_back({2, visit(root, 2)});
        while (!frames.empty()) {
            Frame& frame = frames.back();
            if (frame.child == nullptr) {
                frames.pop_back();
                continue;
            }
            broker::Element* element = frame.child;
            // The level moves on to the sibling before the element's children are pushed, because
            // push_back may move the frames and leave the reference dangling. If this step fails,
            // the remaining siblings are dropped, but the element itself, its children and the
            // levels above are still written.
            frame.child = nextSibling(element);
            const int32_t indent = frame.indent + 2;
            broker::Element* firstChild = visit(element, indent);
            frames.push_back({indent, firstChild});
        }
    }

private:
    // Writes the element's line; its first child, null when none or the walk failed.
    broker::Element* visit(broker::Element* element, int32_t indent) {
        int32_t rc = 0;
        const int32_t elementType = brokerFunctions().cniElementType(&rc, element);
        QV_CHECK_BROKER_CALL(rc, "cniElementType");
        BrokerText name;
        rc = 0;
        brokerFunctions().cniElementName(&rc, element, name.data(), TEXT_CHARACTERS);
        QV_CHECK_BROKER_CALL(rc, "cniElementName");
        // Kept apart from the line, which may be cut below: the masking decision needs the whole
        // name, without indentation.
        const std::string localName = name.local();
        std::string line(static_cast<size_t>(indent), ' ');
        line += localName;
        if (line.size() > MAX_LINE_START) line.resize(MAX_LINE_START);
        rc = 0;
        const int32_t valueType = brokerFunctions().cniElementValueType(&rc, element);
        std::string typeName;
        std::string value;
        // An unreadable value type costs only the value: the line is still written with a
        // placeholder and the children are still walked.
        if (rc != broker::RC_SUCCESS) {
            MBException failure(rc, "cniElementValueType", __FILE__, __LINE__);
            agent_.log(util::Log::WARNING, "Exception during dump (element: %s): %s", line.c_str(), failure.what());
            typeName = valueTypeName(broker::VALUE_UNKNOWN);
            value = "(unknown)";
        } else {
            typeName = valueTypeName(valueType);
            char text[VALUE_TEXT_SIZE];
            formatElementValue(agent_, valueType, element, text);
            value = maskedValue(localName, text);
        }
        // Output starts only after all reads for this element have succeeded or been replaced, so
        // an exception from one of them leaves no half-written line.
        output_.append("|");
        output_.append(line.c_str());
        output_.append(":");
        output_.append(elementTypeName(elementType));
        output_.append(":");
        output_.append(typeName.c_str());
        output_.append(":");
        output_.append(value.c_str());
        output_.append("\n");
        return walk(element, true);
    }

    broker::Element* nextSibling(broker::Element* element) { return walk(element, false); }

    // A failed step answers null, which the loop in dumpTree takes for the end of that level.
    broker::Element* walk(broker::Element* element, bool firstChild) {
        int32_t rc = 0;
        broker::Element* next =
            firstChild ? brokerFunctions().cniFirstChild(&rc, element) : brokerFunctions().cniNextSibling(&rc, element);
        if (rc == broker::RC_SUCCESS) return next;
        MBException failure(rc, firstChild ? "cniFirstChild" : "cniNextSibling", __FILE__, __LINE__);
        agent_.log(util::Log::WARNING, "Exception during dump: %s", failure.what());
        return nullptr;
    }

    agent::Agent& agent_;
    util::String& output_;
};

// The high half of each byte comes first, so 0x3f becomes "3f". The caller must keep count at 127
// or less; a count of 0 gives an empty text.
void hexadecimal(const uint8_t* bytes, int32_t count, char (&buffer)[VALUE_TEXT_SIZE]) {
    static const char digits[] = "0123456789abcdef";
    for (int32_t i = 0; i < count; ++i) {
        buffer[2 * i] = digits[bytes[i] >> 4];
        buffer[2 * i + 1] = digits[bytes[i] & 0xf];
    }
    buffer[2 * count] = '\0';
}

// The count the broker reports, kept to what the buffer holds and the dump shows.
int32_t bounded(int32_t reported, int32_t limit) { return reported < 0 ? 0 : (reported > limit ? limit : reported); }

}  // namespace

const char* elementTypeName(int32_t elementType) {
    static const char* const names[] = {"UNKNOWN", "NAME", "VALUE", "NAME_VALUE"};
    // Shifting as unsigned turns a negative type into a large kind, which the range check below
    // rejects; a signed shift could give a negative index.
    const uint32_t kind = static_cast<uint32_t>(elementType) >> broker::ELEMENT_TYPE_SHIFT;
    return kind < 4 ? names[kind] : "UNKNOWN";
}

const char* valueTypeName(int32_t valueType) {
    // The position is the broker's value type number, so the order must follow the VALUE_
    // constants. The 14 names cover 0 to 13.
    static const char* const names[] = {"UNKNOWN",      "BOOL",     "INTEGER",   "REAL",    "DECIMAL",
                                        "CHAR",         "TIME",     "GMTTIME",   "DATE",    "TIMESTAMP",
                                        "GMTTIMESTAMP", "INTERVAL", "BYTEARRAY", "BITARRAY"};
    return valueType >= 0 && valueType < static_cast<int32_t>(sizeof(names) / sizeof(names[0])) ? names[valueType]
                                                                                                : "UNKNOWN";
}

void formatElementValue(agent::Agent& agent, int32_t valueType, broker::Element* element,
                        char (&buffer)[VALUE_TEXT_SIZE]) {
    const BrokerFunctions& broker = brokerFunctions();
    buffer[0] = '\0';
    int32_t rc = 0;
    const int32_t state = broker.cniElementValueState(&rc, element);
    if (rc != broker::RC_SUCCESS) {
        MBException failure(rc, "cniElementValueState", __FILE__, __LINE__);
        agent.log(util::Log::WARNING, "Exception during dump: %s", failure.what());
    }
    // Only a valid state lets the value be read. States other than valid and invalid are shown as
    // UNDEFINED.
    if (state != broker::VALUE_STATE_VALID) {
        std::snprintf(buffer, VALUE_TEXT_SIZE, "(value state is %s)",
                      state == broker::VALUE_STATE_INVALID ? "INVALID" : "UNDEFINED");
        return;
    }
    // Clears a code left by a failed state read, so that it cannot be taken for a failure of the
    // value read.
    rc = 0;
    switch (valueType) {
        case broker::VALUE_UNKNOWN:
            std::snprintf(buffer, VALUE_TEXT_SIZE, "(unknown)");
            return;
        case broker::VALUE_BOOLEAN: {
            const int32_t value = broker.cniElementBooleanValue(&rc, element);
            QV_CHECK_BROKER_CALL(rc, "cniElementBooleanValue");
            std::snprintf(buffer, VALUE_TEXT_SIZE, "%s", value != 0 ? "true" : "false");
            return;
        }
        case broker::VALUE_INTEGER: {
            const int64_t value = broker.cniElementIntegerValue(&rc, element);
            QV_CHECK_BROKER_CALL(rc, "cniElementIntegerValue");
            std::snprintf(buffer, VALUE_TEXT_SIZE, "%lld", static_cast<long long>(value));
            return;
        }
        case broker::VALUE_REAL: {
            const double value = broker.cniElementRealValue(&rc, element);
            QV_CHECK_BROKER_CALL(rc, "cniElementRealValue");
            // A very large double can print more than 300 digits; snprintf cuts the text at 255
            // characters.
            std::snprintf(buffer, VALUE_TEXT_SIZE, "%f", value);
            return;
        }
        case broker::VALUE_DECIMAL:
        case broker::VALUE_CHARACTER: {
            BrokerText text;
            const bool character = valueType == broker::VALUE_CHARACTER;
            if (character) {
                broker.cniElementCharacterValue(&rc, element, text.data(), TEXT_CHARACTERS);
                // For character values an overlong text is a shown result, not an error, so one
                // long field does not end the dump. Decimals have no such case: there the same
                // code goes through the check below.
                if (rc == broker::RC_BUFFER_TOO_SMALL) {
                    std::snprintf(buffer, VALUE_TEXT_SIZE, "(buffer (%i bytes) too small)", TEXT_CHARACTERS);
                    return;
                }
                QV_CHECK_BROKER_CALL(rc, "cniElementCharacterValue");
            } else {
                broker.cniElementDecimalValue(&rc, element, text.data(), TEXT_CHARACTERS);
                QV_CHECK_BROKER_CALL(rc, "cniElementDecimalValue");
            }
            std::snprintf(buffer, VALUE_TEXT_SIZE, "%s", text.local().c_str());
            return;
        }
        case broker::VALUE_TIME:
        case broker::VALUE_GMT_TIME: {
            const broker::BrokerTime time = valueType == broker::VALUE_TIME
                                                ? broker.cniElementTimeValue(&rc, element)
                                                : broker.cniElementGmtTimeValue(&rc, element);
            QV_CHECK_BROKER_CALL(rc, "cniElement(Gmt)TimeValue");
            std::snprintf(buffer, VALUE_TEXT_SIZE, "%02i:%02i:%02.2f", time.hour, time.minute, time.seconds);
            return;
        }
        case broker::VALUE_DATE: {
            const broker::BrokerDate date = broker.cniElementDateValue(&rc, element);
            QV_CHECK_BROKER_CALL(rc, "cniElementDateValue");
            // Year 2024, month 3, day 7 gives "2024.03.07".
            std::snprintf(buffer, VALUE_TEXT_SIZE, "%i.%02i.%02i", date.year, date.month, date.day);
            return;
        }
        case broker::VALUE_TIMESTAMP:
        case broker::VALUE_GMT_TIMESTAMP: {
            const broker::BrokerTimestamp stamp = valueType == broker::VALUE_TIMESTAMP
                                                      ? broker.cniElementTimestampValue(&rc, element)
                                                      : broker.cniElementGmtTimestampValue(&rc, element);
            QV_CHECK_BROKER_CALL(rc, "cniElement(Gmt)TimestampValue");
            std::snprintf(buffer, VALUE_TEXT_SIZE, "%i.%02i.%02i %02i:%02i:%02.2f", stamp.date.year, stamp.date.month,
                          stamp.date.day, stamp.time.hour, stamp.time.minute, stamp.time.seconds);
            return;
        }
        case broker::VALUE_BYTE_ARRAY: {
            uint8_t bytes[TEXT_CHARACTERS] = {};
            broker::BrokerBytes value{bytes, TEXT_CHARACTERS, 0};
            broker.cniElementByteArrayValue(&rc, element, &value);
            if (rc == broker::RC_BUFFER_TOO_SMALL) {
                std::snprintf(buffer, VALUE_TEXT_SIZE, "(buffer too small)");
                return;
            }
            QV_CHECK_BROKER_CALL(rc, "cniElementByteArrayValue");
            // Values of 128 to 256 bytes fit the read buffer but show only their first 127 bytes,
            // without a mark that the rest is left out.
            hexadecimal(bytes, bounded(value.dataLength, MAX_BYTES_SHOWN), buffer);
            return;
        }
        case broker::VALUE_BIT_ARRAY: {
            uint8_t bytes[TEXT_CHARACTERS] = {};
            broker::BrokerBytes value{bytes, TEXT_CHARACTERS, 0};
            broker.cniElementBitArrayValue(&rc, element, &value);
            QV_CHECK_BROKER_CALL(rc, "cniElementBitArrayValue");
            // The reported length is used as a number of bits here, not bytes. With the limit of
            // 255 the loop reads no further than bytes[31].
            const int32_t bits = bounded(value.dataLength, MAX_BITS_SHOWN);
            // Bits are taken from the highest of each byte down: 0xA0 with a length of 3 gives
            // "101".
            for (int32_t i = 0; i < bits; ++i) buffer[i] = (bytes[i / 8] & (0x80 >> (i % 8))) != 0 ? '1' : '0';
            buffer[bits] = '\0';
            return;
        }
        // Intervals end up here too: they have a name in valueTypeName but no formatting of their
        // own.
        default:
            std::snprintf(buffer, VALUE_TEXT_SIZE, "(n/a)");
            return;
    }
}

void dumpCallbackData(agent::Agent& agent, const char* dumpName, broker::Node* node, broker::Node* target,
                      broker::Message* message, broker::Message* localEnvironment, broker::Message* exceptionList,
                      broker::Message* environment, broker::Connection* connection, util::String& output) {
    try {
        char header[4 * 1024];
        // Both are needed for the "from ... to" form, since the terminal names come from the
        // connection; with either one null the heading names only the node.
        if (target != nullptr && connection != nullptr) {
            std::snprintf(header, sizeof(header), "|%s called: from %s %s %s to %s %s %s\n", dumpName,
                          nodeType(node).c_str(), nodeLabel(node).c_str(), terminalName(connection, true).c_str(),
                          nodeType(target).c_str(), nodeLabel(target).c_str(), terminalName(connection, false).c_str());
        } else {
            std::snprintf(header, sizeof(header), "|%s called: for %s %s\n", dumpName, nodeType(node).c_str(),
                          nodeLabel(node).c_str());
        }
        // The names are read before anything is appended, so a failure among them leaves the
        // output as it was.
        output.append(header);
        TreeDump dump(agent, output);
        // This order is the order in the dump and differs from the parameters, where exceptionList
        // comes before environment.
        const struct {
            const char* title;
            broker::Message* tree;
        } trees[] = {{"|message\n", message},
                     {"|localEnvironment\n", localEnvironment},
                     {"|environment\n", environment},
                     {"|exceptionList\n", exceptionList}};
        for (const auto& tree : trees) {
            if (tree.tree == nullptr) continue;
            output.append(tree.title);
            dump.dumpTree(tree.tree);
        }
    } catch (const std::exception& e) {
        // Text appended so far stays in the output, possibly ending after a title or in the middle
        // of a tree, and the trees not yet reached are skipped.
        agent.log(util::Log::SEVERE, "Exception while dumping callback data: %s", e.what());
    }
}

}  // namespace technology::wsmb
