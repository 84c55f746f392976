/*
 * Turns in-process queues and loopback HTTP into sources and sinks of message trees. On the MQ
 * side, the action made by output encodes a tree's headers to bytes and puts them on a named
 * queue; input takes the oldest bytes back and decodes them into fresh trees, so only what the
 * byte form carries survives the crossing. On the HTTP side, HttpInput builds trees from a request
 * and runs its flow before answering, while httpRequest sends header fields from a tree and stores
 * the status line in it. One mutex guards the queues and the message counter; encoding and
 * decoding run outside it.
 */
#include "support/broker/BrokerNodes.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

#include "support/base/HttpGet.h"

namespace testsupport::broker {

namespace {

constexpr size_t ID_SIZE = 24;
constexpr size_t QUEUE_NAME_SIZE = 48;
// A bound on the byte length of the folder text (1048576), not on the number of folders.
constexpr size_t MAX_FOLDERS = 1 << 20;
constexpr size_t MAX_BODY = 1 << 20;
const char MD_ID[] = "MD  ";
const char RFH_ID[] = "RFH ";

// Finds or creates, so asking twice for one name yields the same element; the type is set only on
// a new one.
TreeElement& folderOf(TreeElement& parent, const std::string& name) {
    if (TreeElement* found = parent.child(name)) return *found;
    TreeElement& made = parent.add(name);
    made.type = 1 << host::ELEMENT_TYPE_SHIFT;
    return made;
}

// The result has exactly ID_SIZE bytes whatever comes in: a short value is padded with zeros, a
// long one is cut, and null gives all zeros. encode can therefore append it without a check.
std::vector<uint8_t> idOf(const TreeElement* element) {
    std::vector<uint8_t> id(ID_SIZE, 0);
    if (element != nullptr) std::memcpy(id.data(), element->bytes.data(), std::min(ID_SIZE, element->bytes.size()));
    return id;
}

TreeElement& bytesElement(TreeElement& parent, const std::string& name, const std::vector<uint8_t>& value) {
    TreeElement& made = parent.add(name);
    made.valueType = host::VALUE_BYTE_ARRAY;
    made.bytes = value;
    return made;
}

// Works in one pass over the source, so an ampersand it has just written is not escaped again:
// a<b&c becomes a&lt;b&amp;c. No '<' is left in the result, which is what lets parseFolders take
// the next '<' as the end of a value.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// Undoes escaped; false for an unknown entity.
bool unescaped(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        static const std::pair<const char*, char> entities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
        bool known = false;
        for (const auto& entity : entities) {
            if (text.compare(i, std::strlen(entity.first), entity.first) == 0) {
                out += entity.second;
                // The loop's own ++i covers the last character: for "&lt;" i moves 3 here and 1
                // there.
                i += std::strlen(entity.first) - 1;
                known = true;
                break;
            }
        }
        if (!known) return false;
    }
    return true;
}

// "<name>" at at: the name, at moved past it; false when there is none.
bool openTag(const std::string& text, size_t& at, std::string& name) {
    // A closing tag is refused here, so one with the wrong name makes parseFolders fail instead of
    // opening an element.
    if (at >= text.size() || text[at] != '<' || at + 1 >= text.size() || text[at + 1] == '/') return false;
    const size_t end = text.find('>', at);
    if (end == std::string::npos || end == at + 1) return false;
    name = text.substr(at + 1, end - at - 1);
    at = end + 1;
    return true;
}

// Leaves at alone on failure, so parseFolders can try a closing tag first and then an opening tag
// at the same place. at may equal the text's size, where nothing matches, but must not exceed it,
// since compare would throw.
bool closeTag(const std::string& text, size_t& at, const std::string& name) {
    const std::string tag = "</" + name + ">";
    if (text.compare(at, tag.size(), tag) != 0) return false;
    at += tag.size();
    return true;
}

// The folders of an MQRFH2 header into rfh2; false when malformed.
bool parseFolders(const std::string& text, TreeElement& rfh2) {
    // For "<usr><a>1</a></usr>": the folder's tag moves at to 5, the field's to 8, the value ends
    // at 9, and the two closing tags move at to 13 and then 19, the end of the text.
    size_t at = 0;
    while (at < text.size()) {
        std::string folderName;
        if (!openTag(text, at, folderName)) return false;
        // A folder name that occurs twice adds its fields to the one folder.
        TreeElement& folder = folderOf(rfh2, folderName);
        for (;;) {
            if (closeTag(text, at, folderName)) break;
            std::string name;
            if (!openTag(text, at, name)) return false;
            // The value runs to the next '<', which must begin this field's own closing tag; a tag
            // nested inside a field makes the header malformed.
            const size_t end = text.find('<', at);
            if (end == std::string::npos) return false;
            std::string value;
            if (!unescaped(text.substr(at, end - at), value)) return false;
            at = end;
            if (!closeTag(text, at, name)) return false;
            folder.add(name).character(value);
        }
    }
    return true;
}

// The highest byte goes first and the cast keeps the low 8 bits of each shift: 300 is written as
// 00 00 01 2C.
void appendBigEndian32(std::vector<uint8_t>& bytes, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace

void MqQueues::put(const std::string& queue, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_[queue].push_back(std::move(bytes));
}

bool MqQueues::get(const std::string& queue, std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // find rather than operator[], so asking for an unknown queue does not create it. When there
    // is no message, bytes stays as it was.
    auto found = queues_.find(queue);
    if (found == queues_.end() || found->second.empty()) return false;
    bytes = std::move(found->second.front());
    found->second.pop_front();
    return true;
}

size_t MqQueues::depth(const std::string& queue) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = queues_.find(queue);
    return found == queues_.end() ? 0 : found->second.size();
}

std::vector<uint8_t> MqQueues::encode(const TreeElement& root, const std::vector<uint8_t>& messageId) {
    // The array also holds a terminator; only its 4 characters belong to the message.
    std::vector<uint8_t> bytes(MD_ID, MD_ID + 4);
    std::vector<uint8_t> id = messageId;
    id.resize(ID_SIZE, 0);
    bytes.insert(bytes.end(), id.begin(), id.end());
    const TreeElement* mqmd = root.child("MQMD");
    const std::vector<uint8_t> correlation = idOf(mqmd != nullptr ? mqmd->child("CorrelId") : nullptr);
    bytes.insert(bytes.end(), correlation.begin(), correlation.end());
    // A header without folders is still written, with length 0, and decode turns it back into an
    // empty "MQRFH2".
    if (const TreeElement* rfh2 = root.child("MQRFH2")) {
        std::string folders;
        // Only two levels are carried, the folders and the text of their fields; anything deeper
        // in the tree is not written.
        for (const auto& folder : rfh2->children) {
            const std::string name = utf8(folder->name);
            folders += "<" + name + ">";
            for (const auto& field : folder->children) {
                const std::string fieldName = utf8(field->name);
                folders += "<" + fieldName + ">" + escaped(utf8(field->text)) + "</" + fieldName + ">";
            }
            folders += "</" + name + ">";
        }
        bytes.insert(bytes.end(), RFH_ID, RFH_ID + 4);
        appendBigEndian32(bytes, static_cast<uint32_t>(folders.size()));
        bytes.insert(bytes.end(), folders.begin(), folders.end());
    }
    return bytes;
}

std::unique_ptr<MessageTrees> MqQueues::decode(const std::vector<uint8_t>& bytes, const std::string& queue) {
    // The marker and both ids take 4 + 2 * 24 = 52 bytes; this check is what keeps the slices
    // below inside the buffer.
    if (bytes.size() < 4 + 2 * ID_SIZE || std::memcmp(bytes.data(), MD_ID, 4) != 0) return nullptr;
    auto trees = std::make_unique<MessageTrees>();
    TreeElement& root = trees->message.root;
    root.name = u"Root";
    root.type = 1 << host::ELEMENT_TYPE_SHIFT;
    folderOf(root, "Properties");
    TreeElement& mqmd = folderOf(root, "MQMD");
    mqmd.parser = u"MQHMD";
    bytesElement(mqmd, "MsgId", std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 4 + ID_SIZE));
    bytesElement(mqmd, "CorrelId", std::vector<uint8_t>(bytes.begin() + 4 + ID_SIZE, bytes.begin() + 4 + 2 * ID_SIZE));
    std::string padded = queue;
    // The max keeps resize from cutting a name longer than 48 characters; "Orders" gets 42 spaces.
    padded.resize(std::max(QUEUE_NAME_SIZE, queue.size()), ' ');
    mqmd.add("SourceQueue").character(padded);
    size_t at = 4 + 2 * ID_SIZE;
    if (at < bytes.size()) {
        if (bytes.size() - at < 8 || std::memcmp(bytes.data() + at, RFH_ID, 4) != 0) return nullptr;
        // Each byte is widened to uint32_t before its shift; as a promoted int, a first byte of
        // 0x80 or more would be shifted into the sign bit.
        const uint32_t length = (uint32_t{bytes[at + 4]} << 24) | (uint32_t{bytes[at + 5]} << 16) |
                                (uint32_t{bytes[at + 6]} << 8) | uint32_t{bytes[at + 7]};
        at += 8;
        // The length must match the rest exactly, so both a truncated header and trailing bytes
        // are malformed.
        if (length > MAX_FOLDERS || length != bytes.size() - at) return nullptr;
        TreeElement& rfh2 = folderOf(root, "MQRFH2");
        rfh2.parser = u"MQHRF2";
        if (!parseFolders(std::string(bytes.begin() + static_cast<long>(at), bytes.end()), rfh2)) return nullptr;
    }
    folderOf(root, "XMLNSC");
    trees->localEnvironment.root.name = u"LocalEnvironment";
    trees->exceptionList.root.name = u"ExceptionList";
    trees->environment.root.name = u"Environment";
    return trees;
}

// The action holds a pointer to this object and a copy of the queue's name, so the MqQueues must
// outlive each flow that uses it.
std::function<void(MessageTrees&)> MqQueues::output(const std::string& queue) {
    return [this, queue](MessageTrees& trees) {
        // The id is "AMQ " and the queue manager's name in 16 bytes, space-padded or cut, then the
        // message number in 8. With "QM1" that is "AMQ QM1", nine spaces, and for the first
        // message seven zero bytes and a 1.
        std::vector<uint8_t> messageId(ID_SIZE, ' ');
        const std::string prefix = "AMQ " + queueManager_;
        std::memcpy(messageId.data(), prefix.data(), std::min(prefix.size(), ID_SIZE - 8));
        uint64_t number = 0;
        {
            // The lock ends with this block because put takes the same mutex, which is not
            // recursive. Numbers are unique, but two threads may queue their messages in the other
            // order.
            std::lock_guard<std::mutex> lock(mutex_);
            number = ++written_;
        }
        // The lowest byte goes last: i = 0 fills index 23 and i = 7 fills index 16.
        for (int i = 0; i < 8; ++i)
            messageId[ID_SIZE - 1 - static_cast<size_t>(i)] = static_cast<uint8_t>(number >> (8 * i));
        std::vector<uint8_t> bytes = encode(trees.message.root, messageId);
        // Read from the encoded bytes, so the local environment reports the id as written, padding
        // included; it has to happen before bytes is moved into the queue.
        const std::vector<uint8_t> correlation(bytes.begin() + 4 + ID_SIZE, bytes.begin() + 4 + 2 * ID_SIZE);
        put(queue, std::move(bytes));
        TreeElement& data =
            folderOf(folderOf(folderOf(trees.localEnvironment.root, "WrittenDestination"), "MQ"), "DestinationData");
        // Without this a second output of the same trees would add its fields behind those of the
        // first.
        data.children.clear();
        bytesElement(data, "msgId", messageId);
        bytesElement(data, "correlId", correlation);
        data.add("queueName").character(queue);
        data.add("queueManagerName").character(queueManager_);
    };
}

// The message has left the queue before it is decoded, so a malformed one is consumed too, and
// null alone does not tell it from an empty queue.
std::unique_ptr<MessageTrees> MqQueues::input(const std::string& queue) {
    std::vector<uint8_t> bytes;
    if (!get(queue, bytes)) return nullptr;
    return decode(bytes, queue);
}

// "CONTENT-length" becomes "Content-Length", the spelling HttpInput::serve compares with. The
// casts to unsigned char are needed because toupper and tolower are undefined for negative values.
std::string canonicalHeaderName(const std::string& name) {
    std::string out = name;
    bool start = true;
    for (char& c : out) {
        c = static_cast<char>(start ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
        start = c == '-';
    }
    return out;
}

HttpInput::HttpInput(BrokerDriver& driver, Flow flow, int maxRequests, int acceptWindowSeconds)
    : driver_(driver),
      flow_(std::move(flow)),
      server_([this](apr_socket_t* socket, LoopbackServer&) { serve(socket); }, maxRequests, acceptWindowSeconds) {}

void HttpInput::serve(apr_socket_t* socket) {
    const std::string head = LoopbackServer::readUntil(socket, "\r\n\r\n");
    const size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
        LoopbackServer::writeAll(socket, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    MessageTrees trees;
    TreeElement& root = trees.message.root;
    root.name = u"Root";
    root.type = 1 << host::ELEMENT_TYPE_SHIFT;
    folderOf(root, "Properties");
    TreeElement& headers = folderOf(root, "HTTPInputHeader");
    headers.parser = u"WSINPHDR";
    std::istringstream lines(head.substr(0, end));
    std::string line;
    std::getline(lines, line);
    // getline splits at the line feed only, so the carriage return has to be dropped by hand.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    headers.add("X-Original-HTTP-Command").character(line);
    size_t contentLength = 0;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = canonicalHeaderName(line.substr(0, colon));
        size_t from = colon + 1;
        while (from < line.size() && line[from] == ' ') ++from;
        const std::string value = line.substr(from);
        headers.add(name).character(value);
        // strtoul gives 0 for text that is not a number, which then counts as no body. If the
        // header is repeated, the last one wins.
        if (name == "Content-Length") contentLength = std::strtoul(value.c_str(), nullptr, 10);
    }
    if (contentLength > 0 && contentLength <= MAX_BODY) {
        const std::string body = LoopbackServer::readExactly(socket, contentLength);
        bytesElement(folderOf(root, "BLOB"), "BLOB", std::vector<uint8_t>(body.begin(), body.end()));
    } else {
        // Reached without a body and also for one over MAX_BODY, which is left unread; the flow
        // runs either way, with an empty folder.
        folderOf(root, "BLOB");
    }
    trees.localEnvironment.root.name = u"LocalEnvironment";
    trees.exceptionList.root.name = u"ExceptionList";
    trees.environment.root.name = u"Environment";
    // The flow runs and the count goes up before the answer is written, so a client that has its
    // 200 can rely on both.
    driver_.runMessage(flow_, trees);
    ++handled_;
    LoopbackServer::writeAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n");
}

// port and path are copied into the action. A message without "HTTPRequestHeader" makes the call
// with no extra headers.
std::function<void(MessageTrees&)> httpRequest(int port, const std::string& path) {
    return [port, path](MessageTrees& trees) {
        std::string headers;
        if (const TreeElement* folder = trees.message.root.child("HTTPRequestHeader")) {
            for (const auto& field : folder->children) headers += utf8(field->name) + ": " + utf8(field->text) + "\r\n";
        }
        const std::string response = httpGet(port, path, 5, headers);
        const size_t lineEnd = response.find("\r\n");
        TreeElement& answer = folderOf(trees.message.root, "HTTPResponseHeader");
        answer.add("X-Original-HTTP-Status-Line")
            .character(lineEnd == std::string::npos ? "" : response.substr(0, lineEnd));
    };
}

}  // namespace testsupport::broker
