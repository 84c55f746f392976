// What request start reads of a PHP request and how it opens and closes the request's path:
// the $_SERVER values (`readServerVariables`), the incoming tag from the Apache request record's
// table or HTTP_X_QUORVANEL (`readIncomingTag`), the path decision (`decidePath`, `openPath`), the
// root pseudo-method and the request's end with its memory attachment.
//
// Threads: everything here runs on the request's thread; the Apache record-table selector is a
// process-wide word that only changes from 0 to 8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/host/Zend5.h"

namespace agent {
class Attachment;
class WebRequestEntryAttachment;
}  // namespace agent
namespace util {
class Lock;
class Log;
class String;
class Url;
}  // namespace util

namespace technology::ws {
class SubAgentCore;
}
namespace technology::php::config {
class PhpConfig;
}

namespace technology::php {

class PhpEventSender;
class PhpTag;
class Whitelist;
struct HandlerScope;
struct PhpAgentGlobals;
struct PhpRequestObjects;

// $_SERVER as the executor globals' symbol table holds it.
class ServerVariables {
public:
    ServerVariables(const platform::host::zend::HashTable* symbolTable, const platform::host::zend::EngineLayout& layout);

    // $_SERVER exists and is an array.
    bool available() const { return server_ != nullptr; }
    // The symbol table it was read from (may be null).
    const platform::host::zend::HashTable* symbols() const { return symbols_; }
    // The value of name when it is a string.
    bool text(const char* name, std::string& value) const;
    bool has(const char* name) const;

private:
    const platform::host::zend::zval* find(const platform::host::zend::HashTable* table, const char* key) const;

    const platform::host::zend::EngineLayout& layout_;
    const platform::host::zend::HashTable* server_ = nullptr;
    const platform::host::zend::HashTable* symbols_ = nullptr;
};

// The request's entry values, the tag's among them.
struct RequestEntry {
    static constexpr const char* UNKNOWN_URI = "<unknown2>";

    std::string uri = UNKNOWN_URI;
    std::string query;
    std::string clientAddress;
    std::string method;
    std::string serverName;
    std::string tagText;
    // The tag's server id when it is a cross-server tag, else -1.
    int32_t tagServerId = -1;
    // The tag's fields 3 to 7: agent id, previous tag id, sequence, origin agent id, origin tag id.
    int32_t tagFields[5] = {0, -1, 0, 0, -1};
    bool tagAsync = false;
    bool crossServer = false;

    // The texts into the entry attachment (URI, query, client address, tag, method, server name).
    void fill(agent::WebRequestEntryAttachment& attachment) const;
};

// Where readIncomingTag looks and what it changes.
struct IncomingTagContext {
    int32_t& apacheVersion;  // the globals' 'n', 'x', '0', '2' or '4'
    bool fpmOrCgi;
    // The Apache request record of the SAPI's server context; null when there is none.
    const void* apacheRequestRecord;
    int32_t agentServerId;
    util::Log* log;
    PhpTag& tag;
    PhpEventSender* sender;  // takes the tag's origin; may be null
};

// The process-wide record-table selector: 0 until an Apache version was detected, then 8.
int32_t apacheRecordTableSelector();
// Byte offset of the tag table in the Apache request record for that version.
size_t apacheTagTableOffset(int32_t apacheVersion);
// The "X-quorVanel" value of the table at the version's offset of record; null when none.
const char* apacheRecordTag(const void* record, int32_t apacheVersion);

void readIncomingTag(RequestEntry& entry, const ServerVariables& server, IncomingTagContext& context);
// Fills entry and url from $_SERVER and then reads the incoming tag; nothing without $_SERVER.
void readServerVariables(RequestEntry& entry, const ServerVariables& server, util::Url& url,
                         IncomingTagContext& context);

// How request start opens the path.
enum class PathStart { ROOT, LINKED_ROOT, CONTINUED, NOT_MONITORED };
PathStart decidePath(const PhpTag& tag, const RequestEntry& entry, int32_t agentServerId, util::Log* log);
// Sends the start event the decision names (nothing for NOT_MONITORED).
void openPath(PhpEventSender& sender, PathStart start, const PhpTag& tag);

// The root pseudo-method's enter with the entry attachment; its method id.
int32_t enterRoot(PhpEventSender& sender, agent::Attachment& entryAttachment);
// The root's exit with requestAttachment (may be null) and the memory attachment, the end of the
// path and of the request in the sender.
void endTracedRequest(PhpEventSender& sender, int32_t rootCallId, agent::Attachment* requestAttachment,
                      int32_t memoryAtStart, int32_t memoryPeak);

// Bit of the globals' catchAllFlags: an internal-function entry matches every name.
constexpr uint32_t CATCH_ALL_INTERNAL_FUNCTION = 0x1;

// A newer configuration was taken over, or the thread's revision and stamp are no longer current
// (the check updates both).
bool configurationChanged(ws::SubAgentCore& core, uint32_t& revision, uint32_t& stamp);
// Adds the configuration's four function lists to whitelist (internal functions, internal methods,
// user functions, user methods); returns the catch-all bits they set.
uint32_t addConfiguredFunctions(Whitelist& whitelist, const config::PhpConfig& config);

// The thread's request objects, made when missing; the instrumented calls' state points at the
// globals' flags.
PhpRequestObjects& requestObjects(PhpAgentGlobals& globals);

// Adds a response header line ("Name: value"), replacing a header of that name.
using ResponseHeaderOp = std::function<void(const util::String& line)>;

// Request start on the request's thread: takes the configuration, reads the request and its tag,
// decides whether it is traced and opens its path with the root enter; the traced functions and
// sensors are rebuilt under replaceMutex (the process's, may be null) when the configuration
// changed and at the thread's first request: with handlers (the engine's tables; may be null)
// the replaced internal handlers are restored first and replaced again from the new Whitelist.
// apacheRequestRecord may be null. Returns 0.
// A named request's response tag goes out through addHeader (the SAPI's header replacement; may
// be empty).
int32_t startRequest(PhpAgentGlobals& globals, ws::SubAgentCore& core, const ServerVariables& server,
                     const void* apacheRequestRecord, util::Lock* replaceMutex,
                     const HandlerScope* handlers = nullptr, const ResponseHeaderOp& addHeader = {});
// Request end: closes what startRequest opened; memoryPeak goes into the memory attachment.
// Returns 0.
int32_t endRequest(PhpAgentGlobals& globals, int32_t memoryPeak);

}  // namespace technology::php
