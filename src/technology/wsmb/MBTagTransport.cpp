/*
 * Links a message flow's trace to the systems on its other side. On input, a tag found in the
 * message tree continues the caller's path; an MQ message without a tag element is linked by its
 * ids and queue names instead. On output, the chainlet's tag is written into the tree, or an MQ
 * link is built from what the node reports as written. Element access goes through findElement,
 * whose broker failures surface as MBException. For MQ output the pre-enter step must run first,
 * because it sets the flag by which the two later steps decide between tag and link.
 */
#include "technology/wsmb/MBTagTransport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/LinkId.h"
#include "agent/TraceTag.h"
#include "platform/Thread.h"
#include "technology/wsmb/BrokerFunctions.h"
#include "technology/wsmb/MBAgent.h"
#include "technology/wsmb/MBChainlet.h"
#include "technology/wsmb/MBException.h"
#include "technology/wsmb/MBTraceScope.h"
#include "util/Log.h"

namespace technology::wsmb {

namespace {

// Counts the terminator, so a text read into such a buffer has at most 255 characters.
constexpr int32_t TEXT_CHARACTERS = 256;
// Used in two units: broker characters for the first read of a header value, and bytes for the cut
// in headerText.
constexpr int32_t HEADER_CHARACTERS = 4096;
constexpr int32_t TAG_BUFFER = 256;
constexpr uint16_t PATH_CODE_PAGE = 1208;
// Limit for the message id and the correlation id together, not for each: after a first id of 24
// bytes, 231 are left for the second.
constexpr int32_t MAX_IDS = 255;
// Counted in bytes of the converted text and applied before the URL is split, so a long query is
// cut with it.
constexpr int32_t MAX_URL = 255;
// A header value longer than this many characters is not read again at its full size.
constexpr int32_t MAX_HEADER_VALUE = 1 << 20;

// Pairs the name of a folder under the tree's root with the parser that has to be named when the
// broker creates that folder.
struct FolderParser {
    const char16_t* folder;
    const char16_t* parser;
};

// The lookup is exact and case-sensitive, and the parser name often differs from the folder name,
// as with "MQRFH2" and "MQHRF2". A path whose first folder findElement may have to create with a
// parser needs an entry here, or the creation throws.
constexpr FolderParser FOLDER_PARSERS[] = {
    {u"BLOB", u"NONE"},
    {u"DataObject", u"DataObject"},
    {u"IDOC", u"IDOC"},
    {u"JMSMap", u"JMS_MAP"},
    {u"JMSStream", u"JMS_STREAM"},
    {u"MIME", u"MIME"},
    {u"MRM", u"MRM"},
    {u"SOAP", u"SOAP"},
    {u"XML", u"xml"},
    {u"XMLNS", u"xmlns"},
    {u"XMLNSC", u"xmlnsC"},
    {u"JSON", u"JSON"},
    {u"DFDL", u"DFDL"},
    {u"EmailOutputHeader", u"EMAILHDR"},
    {u"HTTPInputHeader", u"WSINPHDR"},
    {u"HTTPReplyHeader", u"WSREPHDR"},
    {u"HTTPResponseHeader", u"WSRSPHDR"},
    {u"JMSTransport", u"jms_transport"},
    {u"MQPCF", u"MQPCF"},
    {u"MQCIH", u"MQCICS"},
    {u"MQDLH", u"MQDEAD"},
    {u"MQIIH", u"MQIMS"},
    {u"MQMD", u"MQHMD"},
    {u"MQMDE", u"MQHMDE"},
    {u"MQRFH", u"MQHRF"},
    {u"MQRFH2", u"MQHRF2"},
    {u"MQRFH2C", u"MQHRF2C"},
    {u"MQRMH", u"MQHREF"},
    {u"MQSAPH", u"MQHSAP"},
    {u"MQWIH", u"MQHWIH"},
    {u"SMQ_BMH", u"SMQBAD"},
    {u"HTTPRequestHeader", u"WSREQHDR"},
};

// Compares the characters, not the pointers. Both texts must be non-null and zero-terminated,
// since the views measure their length.
bool sameText(const char16_t* a, const char16_t* b) { return std::u16string_view(a) == std::u16string_view(b); }

// Used for the error log in findElement: the parts u"A" and u"B" give "A.B", and an empty path
// gives an empty text.
std::string joinedPath(const ElementPath& path) {
    std::string text;
    for (size_t i = 0; i < path.size(); ++i) {
        if (i > 0) text += ".";
        text += toLocalText(path[i]);
    }
    return text;
}

// A character value of at most 255 characters as local text.
std::string characterValue(broker::Element* element) {
    broker::BrokerChar buffer[TEXT_CHARACTERS] = {};
    int32_t rc = 0;
    brokerFunctions().cniElementCharacterValue(&rc, element, buffer, TEXT_CHARACTERS);
    // Every code other than success throws here, RC_BUFFER_TOO_SMALL included, so a value reported
    // as too long is an error and not cut as in tagValue.
    QV_CHECK_BROKER_CALL(rc, "cniElementCharacterValue");
    buffer[TEXT_CHARACTERS - 1] = 0;
    return toLocalText(buffer);
}

// The path text of an MQ input into target, in the room it has: queue manager, "/", queue, cut to
// 255 bytes.
void mqPathText(util::String& target, const char* manager, const char* queue) {
    char text[TEXT_CHARACTERS];
    // Evaluated from the inside out, each call handing its end position to the next: "QM1" ends at
    // 3, "/" at 4 and "IN" at 6, which gives "QM1/IN". A manager name that fills the buffer leaves
    // no room for the rest.
    appendCut(text, sizeof(text), appendCut(text, sizeof(text), appendCut(text, sizeof(text), 0, manager), "/"), queue);
    target.clear();
    target.append(text);
}

void dropTrailingSpaces(char* text) {
    // Shortens the text in place; "IN  " becomes "IN", and a text of spaces alone becomes empty.
    // MQ pads names with blanks, so without this a padded and an unpadded form of one name would
    // give different link ids.
    size_t length = std::strlen(text);
    while (length > 0 && text[length - 1] == ' ') --length;
    text[length] = '\0';
}

// The MQ names a flow thread met last, each as read (wide) and as local text without trailing
// spaces: a thread's flows name few queues, so a name is converted once, not with every message.
constexpr size_t MQ_NAMES = 4;
// The wide form is the lookup key and keeps its trailing spaces, so a repeated name is recognised
// before any conversion; the local form is the one handed out.
struct MqName {
    broker::BrokerChar wide[TEXT_CHARACTERS];
    char local[LOCAL_TEXT_SIZE];
};
// A small ring: used counts the slots that hold a name and bounds the search, while next is the
// slot the next new name goes into.
struct MqNames {
    MqName names[MQ_NAMES];
    size_t used = 0;
    size_t next = 0;
};
// On the heap: the library's static TLS block has little room.
thread_local std::unique_ptr<MqNames> mqNames;

// The character value of element (at most 255 characters) as local text without trailing spaces;
// valid on this thread until MQ_NAMES other names have been converted. Throws MBException.
const char* mqNameText(broker::Element* element) {
    broker::BrokerChar wide[TEXT_CHARACTERS] = {};
    int32_t rc = 0;
    brokerFunctions().cniElementCharacterValue(&rc, element, wide, TEXT_CHARACTERS);
    QV_CHECK_BROKER_CALL(rc, "cniElementCharacterValue");
    // The view below measures the text by its terminator, so the buffer must end in one even when
    // the value fills it.
    wide[TEXT_CHARACTERS - 1] = 0;
    const std::u16string_view value(wide);
    // Created when the thread meets its first name, so a thread that never reads MQ names has no
    // table.
    if (mqNames == nullptr) mqNames = std::make_unique<MqNames>();
    MqNames& met = *mqNames;
    // Slots from used onwards have not been filled and must not be compared.
    for (size_t i = 0; i < met.used; ++i) {
        if (value == met.names[i].wide) return met.names[i].local;
    }
    MqName& name = met.names[met.next];
    toLocalText(wide, name.local);
    dropTrailingSpaces(name.local);
    // Copies the terminator too, because the comparison above relies on it. The value has at most
    // 255 characters, so this stays within the slot's 256.
    std::memcpy(name.wide, wide, (value.size() + 1) * sizeof(broker::BrokerChar));
    met.next = (met.next + 1) % MQ_NAMES;
    // After the first name next is 1 and used becomes 1. The fourth wraps next to 0, which is read
    // as all 4 slots filled; the fifth sets next to 1, and the maximum keeps used at 4.
    met.used = std::max(met.used, met.next == 0 ? MQ_NAMES : met.next);
    return name.local;
}

// Words of text split at any run of separator (leading separators skipped), as strtok does.
std::vector<std::string> words(const std::string& text, char separator) {
    // The text " GET  /a " split at ' ' gives "GET" and "/a": neither doubled nor trailing
    // separators produce an empty word, and an empty text gives no words.
    std::vector<std::string> found;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == separator) ++at;
        // Reached when only separators were left; without it an empty last word would be added.
        if (at >= text.size()) break;
        size_t end = text.find(separator, at);
        if (end == std::string::npos) end = text.size();
        found.push_back(text.substr(at, end - at));
        at = end;
    }
    return found;
}

// A header value as local text of at most HEADER_CHARACTERS - 1 bytes, cut at a character's
// start; the hexadecimal form of toLocalText when the broker cannot convert it.
std::string headerText(const broker::BrokerChar* value) {
    const std::u16string wide(value);
    // One UTF-16 unit takes at most 3 bytes in UTF-8, and a surrogate pair takes 4 for its two
    // units, so three bytes per unit plus the terminator hold any value.
    std::vector<char> converted(wide.size() * 3 + 1);
    int32_t rc = 0;
    const int32_t written = brokerFunctions().cciUcsToMbs(
        &rc, wide.c_str(), converted.data(), static_cast<int32_t>(converted.size()), broker::CODE_PAGE_UTF8);
    // A count that is negative or leaves no room for the terminator is treated like a failed
    // conversion, because the string below is built from that count.
    if (rc != broker::RC_SUCCESS || written < 0 || static_cast<size_t>(written) >= converted.size()) {
        return toLocalText(wide.c_str());
    }
    std::string text(converted.data(), static_cast<size_t>(written));
    if (text.size() > HEADER_CHARACTERS - 1) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to a byte
        // that starts one. With a three-byte character at offsets 4094 to 4096, the cut goes from
        // 4095 to 4094 and the whole character is dropped.
        size_t cut = HEADER_CHARACTERS - 1;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
        text.resize(cut);
    }
    return text;
}

// The text of a received tag: at most its first 255 characters (a reader ignores what follows the
// seventh number) as local text. False when the value cannot be read.
bool tagValue(broker::Element* element, std::string& text) {
    const BrokerFunctions& f = brokerFunctions();
    broker::BrokerChar buffer[TEXT_CHARACTERS] = {};
    int32_t rc = 0;
    const int32_t size = f.cniElementCharacterValue(&rc, element, buffer, TEXT_CHARACTERS);
    if (rc == broker::RC_BUFFER_TOO_SMALL) {
        // For a value that did not fit, size is taken as the length needed. A size the first
        // buffer could have held contradicts the return code, and the upper limit bounds the
        // allocation below.
        if (size < TEXT_CHARACTERS || size > MAX_HEADER_VALUE) return false;
        std::vector<broker::BrokerChar> large(static_cast<size_t>(size) + 1, 0);
        rc = 0;
        f.cniElementCharacterValue(&rc, element, large.data(), static_cast<int32_t>(large.size()));
        if (rc != broker::RC_SUCCESS) return false;
        // In range because large has at least 257 elements here. One place of buffer is left for
        // the terminator.
        std::copy(large.begin(), large.begin() + (TEXT_CHARACTERS - 1), buffer);
    } else if (rc != broker::RC_SUCCESS) {
        return false;
    }
    buffer[TEXT_CHARACTERS - 1] = 0;
    text = toLocalText(buffer);
    return true;
}

// Both conditions are needed, the agent's debug flag and the log level; the level is asked for
// only when the flag is set.
bool debugOf(MBAgent& agent, bool flag) { return flag && util::Log::isLoggable(agent.getLog(), util::Log::DEBUG); }

util::StringParam pathParam(const util::String& text) {
    return {text.c_str(), static_cast<int32_t>(text.length()), PATH_CODE_PAGE};
}

// A node attribute of at most 255 characters; throws MBException.
std::u16string nodeAttribute(broker::Node* node, const broker::BrokerChar* name) {
    broker::BrokerChar buffer[TEXT_CHARACTERS] = {};
    int32_t rc = 0;
    brokerFunctions().cciGetNodeAttribute(&rc, node, name, buffer, TEXT_CHARACTERS);
    QV_CHECK_BROKER_CALL(rc, "cciGetNodeAttribute");
    // The returned string is built up to the first zero, so there has to be one inside the buffer.
    buffer[TEXT_CHARACTERS - 1] = 0;
    return buffer;
}

}  // namespace

// Null and unknown names end the same way, with a log entry and MBAgentException. That type is not
// an MBException, so it passes the handler in findElement and reaches the caller without the path
// being logged.
const broker::BrokerChar* MBTagTransport::getParserName(const broker::BrokerChar* folder) {
    if (folder != nullptr) {
        for (const FolderParser& entry : FOLDER_PARSERS) {
            if (sameText(entry.folder, folder)) return entry.parser;
        }
    }
    agent_.log(util::Log::SEVERE, "Unknown root element type %s", toLocalText(folder).c_str());
    throw MBAgentException("Unknown root element type");
}

// Descends from the root one name at a time, with each found child the parent of the next step. A
// missing name gives null unless create is set, in which case that level and the ones below it are
// made. An empty path gives the root. fromLast chooses both the direction of the search and the
// end at which new elements are added; withParser concerns the first level alone.
broker::Element* MBTagTransport::findElement(broker::Message* tree, const ElementPath& path, bool create, bool fromLast,
                                             bool withParser) {
    const BrokerFunctions& f = brokerFunctions();
    // Declared outside the try block so that the handler can name the part of the path that was
    // being looked up when the call failed.
    const broker::BrokerChar* searching = path.empty() ? u"" : path[0];
    try {
        int32_t rc = 0;
        broker::Element* root = f.cniRootElement(&rc, tree);
        QV_CHECK_BROKER_CALL(rc, "cniRootElement");
        broker::Element* current = root;
        // Stops early at a missing level, so null is returned without looking for the deeper names
        // under it.
        for (size_t i = 0; i < path.size() && current != nullptr; ++i) {
            searching = path[i];
            broker::Element* child =
                fromLast ? f.cniSearchLastChild(&rc, current, broker::SEARCH_BY_NAME, nullptr, path[i])
                         : f.cniSearchFirstChild(&rc, current, broker::SEARCH_BY_NAME, nullptr, path[i]);
            QV_CHECK_BROKER_CALL(rc, fromLast ? "cniSearchLastChild" : "cniSearchFirstChild");
            if (child == nullptr && create) {
                // Only a folder directly under the root is created with a parser; the levels below
                // are plain elements.
                const bool folder = i == 0 && withParser;
                const broker::BrokerChar* parser = folder ? getParserName(path[i]) : nullptr;
                if (fromLast) {
                    child = folder ? f.cniCreateElementAsLastChildUsingParser(&rc, current, parser)
                                   : f.cniCreateElementAsLastChild(&rc, current);
                    QV_CHECK_BROKER_CALL(rc, "cniCreateElementAsLastChild");
                } else if (folder) {
                    // A new root folder has to stand behind the broker's leading folders and ahead
                    // of the body. With Properties, MQMD and XMLNSC under the root, a new MQRFH2
                    // goes between MQMD and XMLNSC.
                    broker::Element* before =
                        f.cniSearchFirstChild(&rc, root, broker::SEARCH_BY_NAME, nullptr, u"MQMD");
                    QV_CHECK_BROKER_CALL(rc, "cniSearchFirstChild");
                    // A tree without an MQMD, such as one that did not come from MQ, has the
                    // folder placed after Properties instead.
                    if (before == nullptr) {
                        before = f.cniSearchFirstChild(&rc, root, broker::SEARCH_BY_NAME, nullptr, u"Properties");
                        QV_CHECK_BROKER_CALL(rc, "cniSearchFirstChild");
                    }
                    if (before != nullptr) {
                        child = f.cniCreateElementAfterUsingParser(&rc, before, parser);
                        QV_CHECK_BROKER_CALL(rc, "cniCreateElementAfter");
                    } else {
                        // With neither folder present nothing has to stay in front, so the new one
                        // becomes the first child.
                        child = f.cniCreateElementAsFirstChildUsingParser(&rc, root, parser);
                        QV_CHECK_BROKER_CALL(rc, "cniCreateElementAsFirstChild");
                    }
                } else {
                    child = f.cniCreateElementAsFirstChild(&rc, current);
                    QV_CHECK_BROKER_CALL(rc, "cniCreateElementAsFirstChild");
                }
                // The create calls take no name. Without this step the next search by name would
                // not find the element and would create another.
                f.cniSetElementName(&rc, child, path[i]);
                QV_CHECK_BROKER_CALL(rc, "cniSetElementName");
            }
            current = child;
        }
        return current;
    } catch (const MBException& e) {
        agent_.log(util::Log::SEVERE, "Error while accessing path \"%s\" on element \"%s\"", joinedPath(path).c_str(),
                   toLocalText(searching).c_str());
        // Passes on a copy that keeps the return code and text of the call that failed; the path
        // has been added to the log, not to the exception.
        throw MBException(e);
    }
}

// Only logs and leaves the chainlet as it is. It serves both a tag turned down before a start is
// tried and one the core did not take.
void MBTagTransport::refuseTag() {
    // One text whatever the header held, so that the log folds a stream of them into one line.
    agent_.log(util::Log::WARNING,
               "Ignoring a quorVanel tag that is unreadable or not of this collector; the message "
               "starts a root path");
}

bool MBTagTransport::isContinuableTag(const uint8_t* binary, int32_t length) {
    // Has to come first: fromBinary is given no length, so a shorter input must not reach it. A
    // longer one is accepted.
    if (length < agent::TraceTag::BINARY_SIZE) return false;
    agent::TraceTag tag(&agent_, -1);
    if (!tag.fromBinary(binary, true)) return false;
    // A tag is continued only if it carries this agent's own server id, really has a tag and is
    // not an asynchronous link; one that names another server is refused.
    return tag.getStoredServerId() == agent_.getServerId() && tag.hasTag() && !tag.isAsyncLink();
}

// Has three outcomes. Without an element, or with the text "NULL", it returns silently; a value
// that cannot be read, parsed or continued is logged as refused; otherwise the chainlet is asked
// to start a sub-path. Callers learn the result from chainlet.isStarted(), not from a return
// value.
void MBTagTransport::startPathFromTagElement(MBChainlet& chainlet, broker::Element* element,
                                             const util::String& pathName, const util::String& pathText, uint8_t kind) {
    if (element == nullptr) return;
    std::string text;
    const bool read = tagValue(element, text);
    const bool chainletDebug = agent_.getDebugFlags() != nullptr && agent_.getDebugFlags()->debugChainletWSMBNative &&
                               util::Log::isLoggable(agent_.getLog(), util::Log::DEBUG);
    if (chainletDebug && read) agent_.log(util::Log::DEBUG, "got tag: %s", text.c_str());
    // The literal text "NULL" counts as no tag, so it causes no warning.
    if (read && text == "NULL") return;
    uint8_t binary[TAG_BUFFER] = {};
    // An unreadable value takes the length -1, so it is refused in the same place as a text that
    // does not parse.
    const int32_t length = read ? agent::TraceTag::parseTagString(text.c_str(), binary, sizeof(binary)) : -1;
    if (length < 0 || !isContinuableTag(binary, length)) {
        refuseTag();
        return;
    }
    if (chainletDebug) agent_.log(util::Log::DEBUG, "Starting sub-path \"%s\"", pathText.c_str());
    agent::LinkId link(binary, length, true, false);
    const util::StringParam name = pathParam(pathName);
    const util::StringParam path = pathParam(pathText);
    chainlet.startPathWithText(platform::currentThreadId(), name, &path, false, kind, &link, 0);
    // Unless the agent cannot send at all, a tag the core did not take is refused too.
    if (!chainlet.isStarted() && agent_.canSendNow()) refuseTag();
}

// For a caller that has no use for the names afterwards, as on output; startLinkedMqPath takes the
// other form because it builds the path text from them.
int32_t MBTagTransport::buildMqLinkId(agent::MessagingNodeAttachment& attachment, uint8_t* buffer,
                                      broker::Element* messageId, broker::Element* correlationId,
                                      broker::Element* queueManager, broker::Element* queue) {
    MqLinkNames names;
    return buildMqLinkId(attachment, buffer, messageId, correlationId, queueManager, queue, names);
}

// Trims a copy held in names, so the agent's own text stays as it is. The result points into names
// and is good only as long as that object lives and is not filled again.
const char* MBTagTransport::agentQueueManager(MqLinkNames& names) {
    appendCut(names.agentManager, sizeof(names.agentManager), 0, agent_.getQueueManagerName());
    dropTrailingSpaces(names.agentManager);
    return names.agentManager;
}

// Writes 0x01, the bytes of both ids, then the queue manager and the queue, each with its
// terminator, and returns the length. Two ids of 24 bytes with "QM1" and "IN" give 1 + 24 + 24 + 4
// + 3 = 56. Input and output both build their link here, so layout and order must stay the same
// for both. The buffer must have room for the first byte, MAX_IDS id bytes and both terminated
// names.
int32_t MBTagTransport::buildMqLinkId(agent::MessagingNodeAttachment& attachment, uint8_t* buffer,
                                      broker::Element* messageId, broker::Element* correlationId,
                                      broker::Element* queueManager, broker::Element* queue, MqLinkNames& names) {
    const BrokerFunctions& f = brokerFunctions();
    int32_t length = 0;
    buffer[length++] = 0x01;
    for (broker::Element* id : {messageId, correlationId}) {
        if (id == nullptr) continue;  // a missing id contributes no bytes
        // The value is read straight into its place. length - 1 is the number of id bytes already
        // written, since the first byte of the buffer does not count towards MAX_IDS.
        broker::BrokerBytes bytes{buffer + length, MAX_IDS - (length - 1), 0};
        int32_t rc = 0;
        f.cniElementByteArrayValue(&rc, id, &bytes);
        QV_CHECK_BROKER_CALL(rc, "cniElementByteArrayValue");
        // The reported length moves the write position for everything that follows, so one outside
        // the room offered must not be added.
        if (bytes.dataLength < 0 || bytes.dataLength > bytes.size) {
            throw MBException(broker::RC_BUFFER_TOO_SMALL, "cniElementByteArrayValue", __FILE__, __LINE__);
        }
        length += bytes.dataLength;
    }
    names.manager = queueManager != nullptr ? mqNameText(queueManager) : "";
    // Also covers a name of blanks alone, which is empty after trimming. The agent's own queue
    // manager then stands in.
    if (names.manager[0] == '\0') names.manager = agentQueueManager(names);
    names.queue = queue != nullptr ? mqNameText(queue) : "";
    for (const char* name : {names.manager, names.queue}) {
        // The terminator is part of the id and separates the names: without it "AB" with "C" would
        // give the same bytes as "A" with "BC".
        const size_t size = std::strlen(name) + 1;
        std::memcpy(buffer + length, name, size);
        length += static_cast<int32_t>(size);
    }
    // The attachment's flag is left to the caller: startLinkedMqPath sets 1 for a received
    // message, outputComIbmMQOutputNode 0 for a sent one.
    attachment.setText(0, names.queue);
    attachment.setText(2, names.manager);
    attachment.setNodeKind(LINK_KIND_MQ);
    attachment.setNumber(0);
    return length;
}

// Hands the chainlet's current tag to the receiver and records the matching link on the chainlet,
// both from the same tag text. The caller finds or creates the element and passes null when it has
// none. Failures to write the value throw MBException.
void MBTagTransport::insertTag(MBChainlet& chainlet, broker::Element* element, bool asynchronous, uint8_t kind) {
    if (element == nullptr) {
        agent_.log(util::Log::WARNING, "Failed to insert quorVanel tag");
        return;
    }
    const bool chainletDebug = agent_.getDebugFlags() != nullptr && agent_.getDebugFlags()->debugChainletWSMBNative &&
                               util::Log::isLoggable(agent_.getLog(), util::Log::DEBUG);
    char text[TAG_BUFFER] = {};
    // A chainlet that gives no tag ends the work here: no link is recorded and the element's value
    // is not set.
    if (!chainlet.copyTagString(text, sizeof(text))) {
        if (chainletDebug)
            agent_.log(util::Log::DEBUG, "Failed to set tag <chainlet not started> [%d]", chainlet.getTagId());
        return;
    }
    uint8_t binary[TAG_BUFFER] = {};
    const int32_t length = agent::TraceTag::parseTagString(text, binary, sizeof(binary));
    // The link needs the binary form, so it is left out when the text does not parse; the text
    // itself is still written below.
    if (length > 0) {
        agent::LinkId link(binary, length, true, false);
        chainlet.insertLink(asynchronous, kind, &link, 0);
    }
    if (chainletDebug) agent_.log(util::Log::DEBUG, "Set tag '%s' [%d]", text, chainlet.getTagId());
    const std::u16string wide = toBrokerText(text);
    int32_t rc = 0;
    // The length is in UTF-16 units and leaves out the terminator.
    brokerFunctions().cniSetElementCharacterValue(&rc, element, wide.c_str(), static_cast<int32_t>(wide.size()));
    QV_CHECK_BROKER_CALL(rc, "cniSetElementCharacterValue");
}

// Goes through the children of the HTTP input header folder once, sends the known names to fixed
// fields and the others to request pairs, and sets pathText to the requested URL. The attachment
// is added to the chainlet only after the last header, so a missing folder, a test request or an
// exception leaves it out.
void MBTagTransport::readHttpInputHeader(MBChainlet& chainlet, broker::Message* message, util::String& pathText) {
    agent::WebRequestEntryAttachment& attachment = chainlet.webRequestEntryAttachment;
    // Texts in field order: URI, query, remote address, tag, (unused), method, server name.
    enum Field : uint32_t { URI = 0, QUERY = 1, REMOTE_ADDRESS = 2, TAG = 3, METHOD = 5, SERVER_NAME = 6 };
    // Set before the folder is looked up, so the URI is empty rather than left over when there is
    // no header folder or no command.
    attachment.setText(URI, "");
    broker::Element* folder = findElement(message, httpInputHeaderPath, false, false, false);
    if (folder == nullptr) return;
    const BrokerFunctions& f = brokerFunctions();
    // Both debug flags must be set before test requests are passed over; otherwise they are
    // recorded like any other.
    const bool ignoreTestRequests = agent_.getDebugFlags() != nullptr &&
                                    agent_.getDebugFlags()->debugDumpToLogWSMBNative &&
                                    agent_.getDebugFlags()->debugIgnoreEmptyHTTPRequestsNative;
    // Stays -1 when the request has no Content-Length header, which keeps that case apart from a
    // length of 0.
    int32_t contentLength = -1;
    int32_t rc = 0;
    broker::Element* header = f.cniFirstChild(&rc, folder);
    QV_CHECK_BROKER_CALL(rc, "cniFirstChild");
    // One heap buffer serves all headers; only a value that does not fit gets a buffer of its own.
    std::vector<broker::BrokerChar> value(HEADER_CHARACTERS);
    while (header != nullptr) {
        broker::BrokerChar nameBuffer[TEXT_CHARACTERS] = {};
        f.cniElementName(&rc, header, nameBuffer, TEXT_CHARACTERS);
        QV_CHECK_BROKER_CALL(rc, "cniElementName");
        nameBuffer[TEXT_CHARACTERS - 1] = 0;
        const std::string name = toLocalText(nameBuffer);
        // Clears what the previous header left, so the end of a longer value cannot show up behind
        // a shorter one.
        std::fill(value.begin(), value.end(), 0);
        int32_t size = f.cniElementCharacterValue(&rc, header, value.data(), HEADER_CHARACTERS);
        std::string text;
        bool readable = true;
        // Only sizes from 4096 up to MAX_HEADER_VALUE are read again. One unreadable header is
        // skipped and the loop goes on with its sibling.
        if (rc == broker::RC_BUFFER_TOO_SMALL && (size < HEADER_CHARACTERS || size > MAX_HEADER_VALUE)) {
            // A size the buffer held, or one too large to read: the header is left out.
            agent_.log(util::Log::WARNING, "Ignoring an HTTP input header whose value cannot be read");
            readable = false;
        } else if (rc == broker::RC_BUFFER_TOO_SMALL) {
            agent_.log(util::Log::FINE, "http header buffer to small: header size %i", size);
            // One more element than the size reported, so that the terminator set below does not
            // overwrite the last character.
            std::vector<broker::BrokerChar> large(static_cast<size_t>(size > 0 ? size : 0) + 1, 0);
            f.cniElementCharacterValue(&rc, header, large.data(), static_cast<int32_t>(large.size()));
            QV_CHECK_BROKER_CALL(rc, "cniElementCharacterValue");
            large.back() = 0;
            text = headerText(large.data());
        } else {
            QV_CHECK_BROKER_CALL(rc, "cniElementCharacterValue");
            value.back() = 0;
            text = headerText(value.data());
        }
        if (!readable) {
            // left out
        } else if (name == "X-Original-HTTP-Command") {
            // From "GET /a?x=1 HTTP/1.1" the method is "GET", the URL "/a?x=1", the URI "/a" and
            // the query "x=1"; the protocol is not used.
            const std::vector<std::string> parts = words(text, ' ');
            attachment.setText(METHOD, parts.empty() ? "" : parts[0].c_str());
            std::string url, uri, query;
            if (parts.size() >= 2) {
                url = parts[1].substr(0, MAX_URL);
                const std::vector<std::string> pieces = words(url, '?');
                if (!pieces.empty()) uri = pieces[0];
                if (pieces.size() >= 2) query = pieces[1];
            }
            // The path text takes the URL with its query. A command of fewer than two words makes
            // it empty.
            pathText = util::String(url.c_str());
            attachment.setText(URI, uri.c_str());
            attachment.setText(QUERY, query.c_str());
        } else if (name == "X-Quorvanel") {
            // Kept for the attachment only. The path is continued from the element that the caller
            // looks up itself.
            attachment.setText(TAG, text.c_str());
        } else if (name == "X-Remote-Addr") {
            attachment.setText(REMOTE_ADDRESS, text.c_str());
        } else if (name == "X-Server-Name") {
            attachment.setText(SERVER_NAME, text.c_str());
        } else if (name == "Content-Length") {
            // A text that does not begin with a number gives 0, not -1.
            contentLength = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
        } else {
            if (ignoreTestRequests && name == "User-Agent" && text == "EmptyHTTPRequestTest") {
                if (util::Log::isLoggable(agent_.getLog(), util::Log::DEBUG)) {
                    agent_.log(util::Log::DEBUG, "Got request for testing (%s: %s) - ignoring HTTPInputHeader!",
                               name.c_str(), text.c_str());
                }
                // Leaves before the attachment is added. Fields and path text set by headers that
                // stood before this one keep their values.
                return;
            }
            attachment.addRequestPair(name.c_str(), text.c_str());
        }
        header = f.cniNextSibling(&rc, header);
        QV_CHECK_BROKER_CALL(rc, "cniNextSibling");
    }
    attachment.setFlag(true);
    attachment.setNumbers(-1, contentLength);
    chainlet.attachments.add(&attachment);
}

// Adds the destination to the chainlet only when the message has one. The value is read before the
// attachment is added, so a failed read throws without adding it.
void MBTagTransport::recordEntryDestination(MBChainlet& chainlet, broker::Message* message, const ElementPath& path,
                                            bool inbound) {
    broker::Element* element = findElement(message, path, false, false, false);
    if (element == nullptr) return;
    // The same attachment that startLinkedMqPath fills; for one MQ input message only one of the
    // two runs.
    MessagingNodeEntryAttachment& attachment = chainlet.entryAttachment;
    attachment.setText(0, characterValue(element).c_str());
    attachment.setNodeKind(0);
    attachment.setNumber(0);
    // 1 marks a message the flow received, 0 one it sends.
    attachment.setFlag(inbound ? 1 : 0);
    chainlet.attachments.add(&attachment);
}

// Accepts null and returns null, so it can be applied directly to the result of findElement. A
// null result therefore means that either the parent or the child is missing.
broker::Element* MBTagTransport::childNamed(broker::Element* element, const broker::BrokerChar* name) {
    if (element == nullptr) return nullptr;
    int32_t rc = 0;
    broker::Element* child = brokerFunctions().cniSearchFirstChild(&rc, element, broker::SEARCH_BY_NAME, nullptr, name);
    QV_CHECK_BROKER_CALL(rc, "cniSearchFirstChild");
    return child;
}

void MBTagTransport::mqInputPathText(broker::Element* sourceQueue, util::String& pathText) {
    MqLinkNames names;
    // The queue manager is the agent's own, as in the link id of a received message, so both forms
    // of MQ input give path texts like "QM1/IN".
    mqPathText(pathText, agentQueueManager(names), mqNameText(sourceQueue));
}

// Prefers the tag over the MQ identity. The tag, the queue and the destination are read in
// separate steps, and a tag lookup that yields nothing falls through to the link by ids.
void MBTagTransport::inputComIbmMQInputNodePreEnter(MBChainlet& chainlet, broker::Message* message,
                                                    const util::String& pathName, util::String& pathText) {
    MBTraceScope scope(agent_, "MBAgent::inputComIbmMQInputNodePreEnter");
    broker::Element* tag = nullptr;
    agent_.skipOnFailure("Reading the MQ tag", [&] { tag = findElement(message, rfh2TagPath, false, false, false); });
    if (tag != nullptr) {
        agent_.skipOnFailure("Reading the MQ source queue", [&] {
            // Runs before the path is started, because the start call is given the path text.
            broker::Element* queue = childNamed(findElement(message, mqmdPath, false, false, false), u"SourceQueue");
            if (queue != nullptr) mqInputPathText(queue, pathText);
        });
        startPathFromTagElement(chainlet, tag, pathName, pathText, LINK_KIND_PROPERTY);
        agent_.skipOnFailure("Reading the MQ destination",
                             [&] { recordEntryDestination(chainlet, message, rfh2DestinationPath, true); });
        // Reached for a refused tag as well: a message that has a tag element is not linked by its
        // ids in addition.
        return;
    }
    agent_.skipOnFailure("Reading the MQ identity", [&] { startLinkedMqPath(chainlet, message, pathName, pathText); });
}

void MBTagTransport::startLinkedMqPath(MBChainlet& chainlet, broker::Message* message, const util::String& pathName,
                                       util::String& pathText) {
    broker::Element* mqmd = findElement(message, mqmdPath, false, false, false);
    broker::Element* messageId = childNamed(mqmd, u"MsgId");
    broker::Element* correlationId = childNamed(mqmd, u"CorrelId");
    broker::Element* queue = childNamed(mqmd, u"SourceQueue");
    // All three are required here, the correlation id too, although buildMqLinkId could do without
    // one.
    if (messageId == nullptr || correlationId == nullptr || queue == nullptr) {
        agent_.log(util::Log::WARNING, "Failed to get MQ tagging information for starting path: %s %s",
                   messageId == nullptr ? "no msgid" : "", queue == nullptr ? "no queuename" : "");
        // The root path still names the queue it came from.
        if (queue != nullptr) mqInputPathText(queue, pathText);
        return;
    }
    uint8_t linkId[MQ_LINK_ID_SIZE];
    MqLinkNames names;
    // The null stands for the queue manager, for which buildMqLinkId then takes the agent's own.
    const int32_t length =
        buildMqLinkId(chainlet.entryAttachment, linkId, messageId, correlationId, nullptr, queue, names);
    chainlet.entryAttachment.setFlag(1);
    chainlet.attachments.add(&chainlet.entryAttachment);
    // Uses the names just put into the link id, so the path text and the link name the same queue.
    mqPathText(pathText, names.manager, names.queue);
    if (debugOf(agent_, agent_.getDebugFlags() != nullptr && agent_.getDebugFlags()->debugChainletWSMBNative)) {
        agent_.log(util::Log::DEBUG, "Starting linked root-path \"%s\"", pathText.c_str());
    }
    agent::LinkId link(linkId, length, false, false);
    const util::StringParam name = pathParam(pathName);
    const util::StringParam path = pathParam(pathText);
    chainlet.startPathWithText(platform::currentThreadId(), name, &path, true, LINK_KIND_MQ, &link, 0);
}

void MBTagTransport::inputComIbmJMSClientInputNodePreEnter(MBChainlet& chainlet, broker::Message* message,
                                                           const util::String& pathName, util::String& pathText) {
    MBTraceScope scope(agent_, "MBAgent::inputComIbmJMSClientInputNodePreEnter");
    broker::Element* tag = nullptr;
    agent_.skipOnFailure("Reading the JMS tag", [&] { tag = findElement(message, jmsTagPath, false, false, false); });
    // Returns at once when no tag was found; the destination below is recorded whether or not a
    // path was started.
    startPathFromTagElement(chainlet, tag, pathName, pathText, LINK_KIND_PROPERTY);
    agent_.skipOnFailure("Reading the JMS destination",
                         [&] { recordEntryDestination(chainlet, message, jmsDestinationPath, true); });
}

void MBTagTransport::inputComIbmSOAPInputNodePreEnter(MBChainlet& chainlet, broker::Message* message,
                                                      const util::String& pathName, util::String& pathText) {
    MBTraceScope scope(agent_, "MBAgent::inputComIbmSOAPInputNodePreEnter");
    // The request first: its URL is the text of the path the tag continues.
    agent_.skipOnFailure("Reading the HTTP input header", [&] { readHttpInputHeader(chainlet, message, pathText); });
    broker::Element* tag = nullptr;
    agent_.skipOnFailure("Reading the HTTP tag",
                         [&] { tag = findElement(message, httpInputTagPath, false, false, false); });
    // A missing or refused HTTP tag leaves the chainlet not started, and that is what leads to the
    // JMS attempt below.
    startPathFromTagElement(chainlet, tag, pathName, pathText, LINK_KIND_HTTP);
    // A SOAP request that came over JMS.
    if (!chainlet.isStarted()) inputComIbmJMSClientInputNodePreEnter(chainlet, message, pathName, pathText);
}

void MBTagTransport::propagatedComIbmMQOutputNodePreEnter(MBChainlet& chainlet, broker::Message* message) {
    MBTraceScope scope(agent_, "MBAgent::propagatedComIbmMQOutputNodePreEnter");
    // Set anew for every message, since propagatedComIbmMQOutputNodePostEnter and
    // outputComIbmMQOutputNode both rely on it: true means the tag travels in the header, false
    // that the link is made from the MQ ids.
    chainlet.mqRfh2JmsPresent = findElement(message, rfh2JmsPath, false, false, false) != nullptr;
    if (chainlet.mqRfh2JmsPresent) recordEntryDestination(chainlet, message, rfh2DestinationPath, false);
}

void MBTagTransport::propagatedComIbmMQOutputNodePostEnter(MBChainlet& chainlet, broker::Message* message) {
    MBTraceScope scope(agent_, "MBAgent::propagatedComIbmMQOutputNodePostEnter");
    if (!chainlet.mqRfh2JmsPresent) return;
    insertTag(chainlet, findElement(message, rfh2TagPath, true, false, true), true, LINK_KIND_PROPERTY);
}

// Counterpart of startLinkedMqPath for messages without a JMS folder. The ids are taken from the
// local environment's entry for the written message, so it has to run after the node has put the
// message.
void MBTagTransport::outputComIbmMQOutputNode(MBChainlet& chainlet, broker::Message* localEnvironment) {
    MBTraceScope scope(agent_, "MBAgent::outputComIbmMQOutputNode");
    if (chainlet.mqRfh2JmsPresent) return;  // the tag went into the MQRFH2 header
    broker::Element* written = findElement(localEnvironment, writtenMqDestinationPath, false, false, false);
    broker::Element* messageId = childNamed(written, u"msgId");
    broker::Element* correlationId = childNamed(written, u"correlId");
    broker::Element* queueManager = childNamed(written, u"queueManagerName");
    broker::Element* queue = childNamed(written, u"queueName");
    // The correlation id is not required: a missing one adds no bytes to the link id. A missing
    // queue manager is replaced by the agent's own.
    if (messageId == nullptr || queue == nullptr) {
        agent_.log(util::Log::WARNING, "Failed to get MQ tagging information for inserting link: %s %s",
                   messageId == nullptr ? "no msgid" : "", queue == nullptr ? "no queuename" : "");
        return;
    }
    // Without a recorded flow node there is nothing to attach the exit to, so no link is inserted
    // either.
    if (chainlet.msgFlowNodes.size() == 0) {
        agent_.log(util::Log::WARNING, "%s: tagId %i has no valid serial numbers!", "MBAgent::outputComIbmMQOutputNode",
                   chainlet.getTagId());
        return;
    }
    MBChainlet::MsgFlowNode* top = chainlet.topMsgFlowNode();
    uint8_t linkId[MQ_LINK_ID_SIZE];
    const int32_t length =
        buildMqLinkId(chainlet.exitAttachment, linkId, messageId, correlationId, queueManager, queue);
    chainlet.exitAttachment.setFlag(0);
    agent::LinkId link(linkId, length, false, false);
    chainlet.insertLink(true, LINK_KIND_MQ, &link, 0);
    // Stores a pointer to the chainlet's own member, so the flow node must not be used for it
    // after the chainlet is gone. The attachment is filled by then.
    if (top != nullptr) top->exitAttachment = &chainlet.exitAttachment;
}

void MBTagTransport::propagatedComIbmJMSClientOutputNodePostEnter(MBChainlet& chainlet, broker::Message* message) {
    MBTraceScope scope(agent_, "MBAgent::propagatedComIbmJMSClientOutputNodePostEnter");
    insertTag(chainlet, findElement(message, jmsTagPath, true, false, true), true, LINK_KIND_PROPERTY);
}

void MBTagTransport::nodeCompletionComIbmJMSClientOutputNodePreExit(MBChainlet& chainlet,
                                                                    broker::Message* localEnvironment) {
    MBTraceScope scope(agent_, "MBAgent::nodeCompletionComIbmJMSClientOutputNodePreExit");
    broker::Element* destination = findElement(localEnvironment, writtenJmsDestinationPath, false, false, false);
    agent::MessagingNodeExitAttachment& attachment = chainlet.jmsExitAttachment;
    // Unlike the MQ output, a missing destination is still recorded, under the text "unavailable".
    attachment.setText(0, destination != nullptr ? characterValue(destination).c_str() : "unavailable");
    attachment.setNodeKind(0);
    attachment.setFlag(0);
    attachment.setNumber(0);
    chainlet.attachments.add(&attachment);
}

void MBTagTransport::propagatedComIbmPSServiceNodePreEnter(MBChainlet& chainlet, broker::Message* message) {
    MBTraceScope scope(agent_, "MBAgent::propagatedComIbmPSServiceNodePreEnter");
    recordEntryDestination(chainlet, message, rfh2DestinationPath, false);
}

void MBTagTransport::propagatedComIbmPSServiceNodePostEnter(MBChainlet& chainlet, broker::Message* message) {
    MBTraceScope scope(agent_, "MBAgent::propagatedComIbmPSServiceNodePostEnter");
    // The tag is added only to a message that already has the JMS folder; others are passed on
    // unchanged.
    if (findElement(message, rfh2JmsPath, false, false, false) != nullptr) {
        insertTag(chainlet, findElement(message, rfh2TagPath, true, false, false), true, LINK_KIND_PROPERTY);
        return;
    }
    if (debugOf(agent_, agent_.getDebugFlags() != nullptr && agent_.getDebugFlags()->debugChainletWSMBNative)) {
        // Checked before get(count - 1), because the unsigned count would wrap round at 0; -1 is
        // logged in that case.
        const uint64_t count = chainlet.msgFlowNodes.size();
        agent_.log(util::Log::DEBUG,
                   "ComIbmPSServiceNode called: jmsHeader not present, skip adding qvdTraceTagInfo, serialNo: %d [%d]",
                   count > 0 ? chainlet.msgFlowNodes.get(count - 1).serialNumber : -1, chainlet.getTagId());
    }
}

// The node's transport attribute decides where the tag goes: "jms" puts it into the JMS header,
// while any other value, or one that cannot be read, puts it into the HTTP request header. The
// link is asynchronous exactly when the request is not synchronous.
void MBTagTransport::propagatedComIbmSOAPRequestNodePostEnter(MBChainlet& chainlet, broker::Message* message,
                                                              broker::Node* node, bool synchronous) {
    MBTraceScope scope(agent_, "MBAgent::propagatedComIbmSOAPRequestNodePostEnter");
    std::u16string transport;
    try {
        transport = nodeAttribute(node, u"transport");
    } catch (const MBException&) {
        transport.clear();  // unreadable: not JMS
    }
    const bool jms = transport == u"jms";
    if (debugOf(agent_, agent_.getDebugFlags() != nullptr && agent_.getDebugFlags()->debugDumpToLogWSMBNative)) {
        broker::BrokerChar type[TEXT_CHARACTERS] = {};
        int32_t rc = 0;
        brokerFunctions().cciGetNodeType(&rc, node, type, TEXT_CHARACTERS);
        type[TEXT_CHARACTERS - 1] = 0;
        std::u16string label;
        // The label serves the log line only, so failing to read it must not keep the tag from
        // being inserted.
        try {
            label = nodeAttribute(node, u"label");
        } catch (const MBException&) {
            label.clear();
        }
        agent_.log(util::Log::DEBUG, "%s %s has attribute transport=\"%s\" set", toLocalText(type).c_str(),
                   toLocalText(label.c_str()).c_str(), toLocalText(transport.c_str()).c_str());
    }
    if (jms) {
        // Over JMS no "HTTPRequestHeader" is made, so none is to be taken out again.
        insertTag(chainlet, findElement(message, jmsTagPath, true, false, true), !synchronous, LINK_KIND_PROPERTY);
        return;
    }
    // Must be evaluated before the next statement, which creates the folder when it is missing.
    // Afterwards the lookup would succeed and the flag would be false even for a folder made here.
    chainlet.removeHttpRequestHeaderFolder =
        findElement(message, httpRequestHeaderPath, false, false, false) == nullptr;
    insertTag(chainlet, findElement(message, httpRequestTagPath, true, false, true), !synchronous, LINK_KIND_HTTP);
}

void MBTagTransport::propagatedComIbmWSRequestNodePostEnter(MBChainlet& chainlet, broker::Message* message) {
    MBTraceScope scope(agent_, "MBAgent::propagatedComIbmWSRequestNodePostEnter");
    // Looked up before the tag path is created, for the same reason as in the SOAP request: true
    // records that the folder was not in the message before. This node's link is always
    // synchronous.
    chainlet.removeHttpRequestHeaderFolder =
        findElement(message, httpRequestHeaderPath, false, false, false) == nullptr;
    insertTag(chainlet, findElement(message, httpRequestTagPath, true, false, true), false, LINK_KIND_HTTP);
}

}  // namespace technology::wsmb
