/*
 * Turns the start and end of a PHP request into a monitored path. At the start, $_SERVER and,
 * under a recognised Apache, the server's own request record give the request's texts and its
 * incoming tag; the tag then decides whether a new path begins, an earlier one continues or
 * nothing is sent. A changed configuration makes the thread rebuild its whitelist, sensors and
 * replaced handlers before the path opens. The end sends the root call's exit, ends the path and
 * closes the request. Both halves share the thread's PhpAgentGlobals, whose requestStarted and
 * active flags tell the end how far the start got.
 */
#include "technology/webserver/php/PhpRequest.h"

#include <apr_tables.h>

#include <atomic>
#include <cstring>

#include "agent/WebRequestAttachment.h"
#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/config/WebserverConfiguration.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/php/Autosensor.h"
#include "technology/webserver/php/Engine.h"
#include "technology/webserver/php/EngineHooks.h"
#include "technology/webserver/php/HandlerTables.h"
#include "technology/webserver/php/InternalCall.h"
#include "technology/webserver/php/PhpAgentGlobals.h"
#include "technology/webserver/php/PhpEventSender.h"
#include "technology/webserver/php/PhpEventWriter.h"
#include "technology/webserver/php/PhpExtension.h"
#include "technology/webserver/php/PhpSettings.h"
#include "technology/webserver/php/PhpTag.h"
#include "technology/webserver/php/SessionCapture.h"
#include "technology/webserver/php/Sensors.h"
#include "technology/webserver/php/Whitelist.h"
#include "technology/webserver/php/config/PhpConfig.h"
#include "technology/webserver/php/db/DatabaseThreadSetup.h"
#include "technology/webserver/php/web/WebThread.h"
#include "util/AutoLock.h"
#include "util/Lock.h"
#include "util/Log.h"
#include "util/SecretMasking.h"
#include "util/String.h"
#include "util/Url.h"

namespace technology::php {

namespace zend = platform::host::zend;

namespace {

constexpr int32_t RECORD_TABLE_SELECTOR_APACHE = 8;
// Apache 2.4 keeps the tag table at 192 bytes into the 32-bit request record, 2.0 and 2.2 at 180.
constexpr size_t TAG_TABLE_OFFSET_24 = 192;
constexpr size_t TAG_TABLE_OFFSET_20 = 180;
// No sane table is longer; a damaged list ends the walk.
constexpr unsigned int MAX_ELEMENTS = 1u << 20;

// Stays 0 until detectApacheVersion recognises a version in some request, then holds for the whole
// process. Relaxed order is enough because no other data is published through it.
std::atomic<int32_t> recordTableSelector{0};

// Request record fields: URI, query, client address, tag, (unused), method, server name.
enum EntryText : uint32_t { URI = 0, QUERY = 1, CLIENT_ADDRESS = 2, TAG = 3, METHOD = 5, SERVER_NAME = 6 };

// Stores 'x' before looking at anything, so each early return leaves "no usable Apache version"
// behind. With 'x', readIncomingTag skips the request record and relies on $_SERVER alone.
void detectApacheVersion(const ServerVariables& server, IncomingTagContext& context) {
    context.apacheVersion = 'x';
    // Under FPM or CGI the 'x' stands without a warning, since a missing Apache text is no
    // surprise there.
    if (context.fpmOrCgi) return;
    std::string software;
    if (!server.text("SERVER_SOFTWARE", software)) {
        util::Log::logAt(context.log, util::Log::WARNING, "Could not find $_SERVER['SERVER_SOFTWARE'] variable");
        return;
    }
    const size_t at = software.find("Apache/2.");
    if (at == std::string::npos) {
        util::Log::logAt(context.log, util::Log::WARNING,
                         "Could not find Apache version in $_SERVER['SERVER_SOFTWARE'] variable: %s", software.c_str());
        return;
    }
    // The searched text is 9 characters long, so at + 9 is the minor version's first digit:
    // "Apache/2.4 (Unix)" is found at 0 and index 9 holds '4'. A text that stops right after "2."
    // yields '\0' and ends in the warning below.
    const char version = at + 9 < software.size() ? software[at + 9] : '\0';
    if (version == '0' || version == '2' || version == '4') {
        context.apacheVersion = version;
        recordTableSelector.store(RECORD_TABLE_SELECTOR_APACHE, std::memory_order_relaxed);
        return;
    }
    util::Log::logAt(context.log, util::Log::WARNING,
                     "Unknown Apache version in $_SERVER['SERVER_SOFTWARE'] variable: %s", software.c_str());
}

}  // namespace

// Keeps pointers into the engine's tables and copies nothing, so this object must not outlive the
// symbol table. A null table, or a _SERVER that is missing or not an array, leaves no server
// table, and has() and text() then answer false.
ServerVariables::ServerVariables(const zend::HashTable* symbolTable, const zend::EngineLayout& layout)
    : layout_(layout), symbols_(symbolTable) {
    if (symbolTable == nullptr) return;
    const zend::zval* server = find(symbolTable, "_SERVER");
    if (server != nullptr && server->type == zend::IS_ARRAY && server->value.ht != nullptr) {
        server_ = static_cast<const zend::HashTable*>(server->value.ht);
    }
}

// Walks the table's linked list and compares keys instead of hashing. The table must not be null;
// the walk stops at the list's end, at the table's own element count or at MAX_ELEMENTS, whichever
// comes first.
const zend::zval* ServerVariables::find(const zend::HashTable* table, const char* key) const {
    // Stored key lengths count the terminating NUL: "_SERVER" has 7 characters and is looked up
    // with length 8. The length is therefore at least 1, and a bucket with key length 0 can't
    // match.
    const size_t keyLength = std::strlen(key) + 1;
    const zend::Bucket* at = table->listHead;
    for (unsigned int seen = 0; at != nullptr && seen < table->elementCount && seen < MAX_ELEMENTS; ++seen) {
        if (at->keyLength == keyLength) {
            const char* stored = zend::bucketKey(at, layout_);
            if (stored != nullptr && std::memcmp(stored, key, keyLength) == 0) {
                // A bucket's data points to a zval pointer, hence the extra dereference. A
                // matching key without data gives null, which callers can't tell from a missing
                // key.
                return at->data != nullptr ? *static_cast<zend::zval* const*>(at->data) : nullptr;
            }
        }
        at = at->listNext;
    }
    return nullptr;
}

bool ServerVariables::has(const char* name) const { return server_ != nullptr && find(server_, name) != nullptr; }

// Leaves value untouched when it returns false; readIncomingTag and the fallbacks in
// readServerVariables rely on that. An empty string in the table still counts as found and returns
// true.
bool ServerVariables::text(const char* name, std::string& value) const {
    if (server_ == nullptr) return false;
    const zend::zval* found = find(server_, name);
    if (found == nullptr || found->type != zend::IS_STRING || found->value.str.val == nullptr) return false;
    // Copies by the stored length, so a NUL inside the text is kept; a negative length becomes an
    // empty text instead of a huge size_t.
    value.assign(found->value.str.val, found->value.str.len < 0 ? 0 : static_cast<size_t>(found->value.str.len));
    return true;
}

// Writes the slots by the numbers of EntryText; slot 4 has no name there and is not set.
void RequestEntry::fill(agent::WebRequestEntryAttachment& attachment) const {
    attachment.setText(URI, uri.c_str());
    attachment.setText(QUERY, query.c_str());
    attachment.setText(CLIENT_ADDRESS, clientAddress.c_str());
    attachment.setText(TAG, tagText.c_str());
    attachment.setText(METHOD, method.c_str());
    attachment.setText(SERVER_NAME, serverName.c_str());
}

int32_t apacheRecordTableSelector() { return recordTableSelector.load(std::memory_order_relaxed); }

// Every version other than '4' gets the 2.0 and 2.2 offset, so callers must rule out 'x' first, as
// readIncomingTag does.
size_t apacheTagTableOffset(int32_t apacheVersion) {
    return apacheVersion == '4' ? TAG_TABLE_OFFSET_24 : TAG_TABLE_OFFSET_20;
}

// Returns null for a null record, a null table or an absent header. Otherwise the text still
// belongs to the record's table, so the caller copies it to keep it.
const char* apacheRecordTag(const void* record, int32_t apacheVersion) {
    if (record == nullptr) return nullptr;
    const apr_table_t* table = nullptr;
    // The pointer is copied out bytewise because the record is known here only by its address and
    // a byte offset, not by its type.
    std::memcpy(&table, static_cast<const char*>(record) + apacheTagTableOffset(apacheVersion), sizeof table);
    return table != nullptr ? apr_table_get(table, PhpTag::HEADER) : nullptr;
}

// Looks for the tag in the Apache record first and in $_SERVER second, then parses it into the
// shared tag and copies its fields into the entry. Without a tag text it returns early and leaves
// context.tag as it was, so the caller must have reset that tag.
void readIncomingTag(RequestEntry& entry, const ServerVariables& server, IncomingTagContext& context) {
    if (context.apacheVersion == 'n') detectApacheVersion(server, context);
    // Both conditions are needed: the version picks the table's offset, and the selector is set
    // only once detectApacheVersion has recognised the server.
    if (context.apacheVersion != 'x' && apacheRecordTableSelector() == RECORD_TABLE_SELECTOR_APACHE) {
        const char* text = apacheRecordTag(context.apacheRequestRecord, context.apacheVersion);
        if (text != nullptr) entry.tagText = text;
    }
    if (entry.tagText.empty()) server.text("HTTP_X_QUORVANEL", entry.tagText);
    entry.tagAsync = false;
    if (entry.tagText.empty()) return;
    PhpTag& tag = context.tag;
    tag.parse(context.log, entry.tagText.c_str(), context.agentServerId);
    if (!tag.isSet()) {
        util::Log::logAt(context.log, util::Log::DEBUG, "incoming tag '%s' is invalid", entry.tagText.c_str());
        // An invalid tag is reset but its text stays in the entry, so the request still reports
        // what arrived. The fields copied below are then those of a reset tag.
        tag.reset();
    }
    // A blocked tag returns before its fields reach the entry or the sender; decidePath looks at
    // the tag itself later.
    if (tag.isOwnTag() && tag.isCaptureBlocked()) return;
    entry.crossServer = tag.isForeignTag();
    entry.tagServerId = entry.crossServer ? tag.getServerId() : -1;
    entry.tagFields[0] = tag.getAgentId();
    entry.tagFields[1] = tag.getTagId();
    entry.tagFields[2] = tag.getSequence();
    entry.tagFields[3] = tag.getTagOriginAgentId();
    entry.tagFields[4] = tag.getTagOriginTagId();
    entry.tagAsync = tag.isAsync();
    // The origin is taken over only from a tag with a usable id that is not foreign, because
    // another server's agent and tag ids would mean nothing to this one.
    if (tag.getTagId() >= 0 && !entry.crossServer && context.sender != nullptr) {
        context.sender->setOrigin(tag.getTagOriginAgentId(), tag.getTagOriginTagId());
    }
}

// Fills the entry and the URL from $_SERVER and finishes with the tag. When $_SERVER isn't
// available nothing is read, the tag included.
void readServerVariables(RequestEntry& entry, const ServerVariables& server, util::Url& url,
                         IncomingTagContext& context) {
    if (!server.available()) return;
    std::string text;
    if (server.text("REQUEST_URI", text)) {
        // Splits at the first '?': "/shop?id=7" has it at 5, giving the path "/shop" and the query
        // "id=7". Without one, mark is npos and substr returns the whole text as the path.
        const size_t mark = text.find('?');
        entry.uri = text.substr(0, mark);
        url.setPath(entry.uri.c_str());
        if (mark != std::string::npos) {
            entry.query = text.substr(mark + 1);
            url.setQuery(entry.query.c_str());
        }
    } else if (server.text("PATH_TRANSLATED", text)) {
        // The fallback is taken whole, without looking for a query.
        entry.uri = text;
        url.setPath(entry.uri.c_str());
    }
    server.text("REMOTE_ADDR", entry.clientAddress);
    server.text("REQUEST_METHOD", entry.method);
    if (server.text("SERVER_NAME", entry.serverName)) url.setAuthority(entry.serverName.c_str());
    std::string port, https;
    url.setScheme(server.text("SERVER_PORT", port) && server.text("HTTPS", https) ? "https" : "http");
    readIncomingTag(entry, server, context);
}

// The checks run from "not our tag" to "usable tag", and their order matters: the tag's id, server
// and blocked state mean something only once it is known to be an own tag.
PathStart decidePath(const PhpTag& tag, const RequestEntry& entry, int32_t agentServerId, util::Log* log) {
    if (!tag.isOwnTag()) {
        util::Log::logAt(log, util::Log::FINE, "No X-quorVanel HTTP tag.");
        return PathStart::ROOT;
    }
    if (tag.getTagId() < 0) {
        util::Log::logAt(log, util::Log::WARNING, "Invalid TraceTag PrevTagId: %d .", tag.getTagId());
        return PathStart::ROOT;
    }
    if (tag.getServerId() != agentServerId) {
        // A mismatching server id has two outcomes: with a tag text in this request a new root
        // path starts, without one the request goes unmonitored.
        if (!entry.tagText.empty()) {
            util::Log::logAt(log, util::Log::WARNING,
                             "Ignoring TraceTag with incompatible serverId in initRequest: %d, this agent is "
                             "connected to server with id: %d",
                             tag.getServerId(), agentServerId);
            return PathStart::ROOT;
        }
        util::Log::logAt(log, util::Log::FINE,
                         " Ignoring TraceTag with incompatible serverId: %d, this agent is connected to server with "
                         "id: %d tag: %s",
                         tag.getServerId(), agentServerId, entry.tagText.c_str());
        return PathStart::NOT_MONITORED;
    }
    // The decision not to capture was made earlier on the path, so this part of it stays silent
    // too instead of starting a root of its own.
    if (tag.isCaptureBlocked()) {
        util::Log::logAt(log, util::Log::FINE, "Blocked path arrived. tag: %s", entry.tagText.c_str());
        return PathStart::NOT_MONITORED;
    }
    util::Log::logAt(log, util::Log::FINE, "Proper FW X-quorVanel HTTP tag exists: %s", entry.tagText.c_str());
    // An asynchronous tag gets a path of its own that is linked to the sender's; a synchronous one
    // goes on with the same path.
    return tag.isAsync() ? PathStart::LINKED_ROOT : PathStart::CONTINUED;
}

void openPath(PhpEventSender& sender, PathStart start, const PhpTag& tag) {
    // The order is the same as in RequestEntry::tagFields: agent, tag, sequence, origin agent,
    // origin tag.
    const int32_t fields[5] = {tag.getAgentId(), tag.getTagId(), tag.getSequence(), tag.getTagOriginAgentId(),
                               tag.getTagOriginTagId()};
    switch (start) {
        case PathStart::ROOT: sender.startRootPath(-1, 0, 0, 0); break;
        case PathStart::LINKED_ROOT: sender.startLinkedRootPath(fields); break;
        case PathStart::CONTINUED: sender.startPath(fields); break;
        case PathStart::NOT_MONITORED: break;
    }
}

// Opens the root call with the request's texts attached and returns its call id. That id must be
// kept until the request ends, as endTracedRequest closes the root call with it.
int32_t enterRoot(PhpEventSender& sender, agent::Attachment& entryAttachment) {
    const PhpAttachments attachments{&entryAttachment};
    return sender.methodEnterById(PhpEventSender::PSEUDO_ROOT, &attachments, nullptr);
}

// Closes in the reverse order of opening: root call, path, request. The memory attachment lives on
// this stack frame, while requestAttachment is only borrowed here and is deleted by endRequest.
void endTracedRequest(PhpEventSender& sender, int32_t rootCallId, agent::Attachment* requestAttachment,
                      int32_t memoryAtStart, int32_t memoryPeak) {
    MemUsageAttachment memory(memoryAtStart, memoryPeak);
    PhpAttachments attachments;
    if (requestAttachment != nullptr) attachments.push_back(requestAttachment);
    attachments.push_back(&memory);
    sender.methodExit(rootCallId, &attachments, nullptr);
    sender.endPath();
    sender.closeRequest();
}

// True when this thread has to rebuild, either because this very call took an update or because
// another thread took one since this thread's last request.
bool configurationChanged(ws::SubAgentCore& core, uint32_t& revision, uint32_t& stamp) {
    // The thread's revision and stamp are brought up to date even when this thread took the
    // update, or its next request would count the same change again.
    const bool updated = core.checkForConfigurationUpdate(false);
    // Evaluated into a local so that the || below can't skip the call when updated is already
    // true.
    const bool current = core.isConfigurationCurrent(revision, stamp);
    return updated || !current;
}

namespace {

// A configured entry as a Whitelist signature: its function and, where the list has them, its
// class and file; argument numbers count from 1, a 0 captures every argument and ends the list.
FunctionSignature signatureOf(const config::InternalFunction& function, const std::string& className,
                              uint32_t classKind, const std::string& file, uint32_t fileKind) {
    FunctionSignature signature(function.name.c_str(), className, classKind, file, fileKind);
    signature.functionMatch = static_cast<uint32_t>(function.value);
    for (uint32_t i = 0; i < function.ids.size(); ++i) {
        const int32_t number = function.ids.get(i);
        if (number == 0) {
            signature.captureAllArguments = true;
            break;
        }
        // Configured numbers count from 1 and the set from 0: 1 and 3 become 0 and 2. A list of 2,
        // 0, 5 stores index 1, then captures everything and never reads the 5.
        signature.argumentIndices.insert(number - 1);
    }
    signature.captureReturnValue = function.flag;
    signature.createsCallNode = true;
    signature.maskedArgument = -1;
    return signature;
}

void addEntry(Whitelist& whitelist, const config::InternalFunction& function, const std::string& className,
              uint32_t classKind, const std::string& file, uint32_t fileKind) {
    whitelist.add(signatureOf(function, className, classKind, file, fileKind), nullptr, nullptr, nullptr, nullptr,
                  function.text.c_str(), 0);
}

}  // namespace

// Appends the four configured lists to the whitelist without clearing it, so the caller clears
// first. The result holds the catch-all flag, which the caller stores in the whitelist.
uint32_t addConfiguredFunctions(Whitelist& whitelist, const config::PhpConfig& config) {
    uint32_t flags = 0;
    const auto& functions = config.internalFunctions.get();
    for (uint32_t i = 0; i < functions.size(); ++i) {
        const config::InternalFunction& f = functions.get(i);
        addEntry(whitelist, f, "", MATCH_EXACT, "", MATCH_EXACT);
        // Only a plain internal function matching any name raises the flag; wildcard entries in
        // the other three lists don't.
        if (static_cast<uint32_t>(f.value) == MATCH_ANY) flags |= CATCH_ALL_INTERNAL_FUNCTION;
    }
    const auto& methods = config.internalMethods.get();
    for (uint32_t i = 0; i < methods.size(); ++i) {
        const config::InternalMethod& m = methods.get(i);
        addEntry(whitelist, m.function, m.owner.c_str(), static_cast<uint32_t>(m.ownerValue), "", MATCH_EXACT);
    }
    const auto& userFunctions = config.userFunctions.get();
    for (uint32_t i = 0; i < userFunctions.size(); ++i) {
        const config::UserFunction& f = userFunctions.get(i);
        // For a user function the owner is the file, whereas for an internal method above it is
        // the class.
        addEntry(whitelist, f.function, "", MATCH_EXACT, f.owner.c_str(), static_cast<uint32_t>(f.ownerValue));
    }
    // A user method's entry: its file, then its class.
    const auto& userMethods = config.userMethods.get();
    for (uint32_t i = 0; i < userMethods.size(); ++i) {
        const config::UserMethod& m = userMethods.get(i);
        addEntry(whitelist, m.function, m.secondOwner.c_str(), static_cast<uint32_t>(m.secondOwnerValue),
                 m.owner.c_str(), static_cast<uint32_t>(m.ownerValue));
    }
    return flags;
}

PhpRequestObjects::PhpRequestObjects() = default;
// Defined here, where the held types are complete, because a unique_ptr needs the full type to
// delete its object.
PhpRequestObjects::~PhpRequestObjects() = default;
// A copy starts without objects, so globals copied from the module's defaults share none with
// their source; requestObjects creates the thread's own on first use.
PhpRequestObjects::PhpRequestObjects(const PhpRequestObjects&) {}
// Assignment leaves the target's own objects in place and takes nothing from the source.
PhpRequestObjects& PhpRequestObjects::operator=(const PhpRequestObjects&) { return *this; }

namespace {

// DOCUMENT_ROOT with every '/' turned into a backslash, without one trailing backslash.
std::string documentRootOf(const ServerVariables& server) {
    std::string root;
    if (!server.text("DOCUMENT_ROOT", root)) return root;
    for (char& c : root) {
        if (c == '/') c = '\\';
    }
    // "/srv/www/" ends as "\srv\www", and a root of "/" alone becomes empty.
    if (!root.empty() && root.back() == '\\') root.pop_back();
    return root;
}

}  // namespace

// Creates what is missing and keeps what exists, so it can run at every request start and the
// objects serve the thread across requests.
PhpRequestObjects& requestObjects(PhpAgentGlobals& globals) {
    PhpRequestObjects& objects = globals.request;
    if (!objects.sender) objects.sender = std::make_unique<PhpEventSender>();
    if (!objects.tag) objects.tag = std::make_unique<PhpTag>();
    if (!objects.whitelist) objects.whitelist = std::make_unique<Whitelist>();
    if (!objects.unitTestWhitelist) objects.unitTestWhitelist = std::make_unique<Whitelist>();
    // Sensors is built on both whitelists, so they have to exist first; a rebuild clears the
    // whitelist in place rather than replacing it.
    if (!objects.sensors) {
        objects.sensors = std::make_unique<Sensors>(*objects.whitelist, *objects.unitTestWhitelist, &globals);
    }
    if (!objects.sensorThread) objects.sensorThread = std::make_unique<SensorThread>();
    SensorThread& thread = *objects.sensorThread;
    // These point into the globals, which must therefore keep their address for as long as the
    // sensor thread is used.
    thread.active = &globals.active;
    thread.memoryFatal = &globals.memoryFatal;
    // This and the next two are filled only while null, so values set beforehand survive. If
    // callEngine or callEvents is still null, the pointer stays null and is tried again at the
    // next request.
    if (thread.originals == nullptr) thread.originals = &originalHandlers();
    if (thread.engine == nullptr) thread.engine = objects.callEngine.get();
    if (thread.events == nullptr) thread.events = objects.callEvents.get();
    return objects;
}

// Returns 0 on every way out. It stops early when no configuration is published, when capture is
// switched off or when the tag says not to monitor; requestStarted and active record which cleanup
// endRequest has to do. A null handlers skips the handler tables, and an empty addHeader skips the
// response header.
int32_t startRequest(PhpAgentGlobals& globals, ws::SubAgentCore& core, const ServerVariables& server,
                     const void* apacheRequestRecord, util::Lock* replaceMutex, const HandlerScope* handlers,
                     const ResponseHeaderOp& addHeader) {
    PhpRequestObjects& objects = requestObjects(globals);
    PhpEventSender& sender = *objects.sender;
    PhpTag& tag = *objects.tag;
    util::Log* log = core.getLog();
    bool changed = configurationChanged(core, globals.configRevision, globals.configStamp);
    // Cleared before any early return so that flags of the previous request can't linger; the
    // whitelist's value is put back further down once the request is known to be active.
    globals.catchAllFlags = 0;
    // A thread's first request has an empty whitelist, so it rebuilds even if its revision already
    // looks current.
    if (globals.firstRequest) changed = true;
    globals.firstRequest = false;
    // The sensor thread holds a pointer to this flag, so it stays off until the configuration has
    // allowed capture.
    globals.active = false;
    globals.mode = PhpAgentGlobals::MODE_NORMAL;

    sender.openRequest(core);
    // Holding the shared pointer keeps one configuration for the whole start, even if a newer one
    // is published meanwhile.
    const std::shared_ptr<ws::config::WebserverConfiguration> configuration = sender.getConfiguration();
    if (configuration == nullptr) {
        // Nothing published yet: the request runs untraced.
        globals.requestStarted = true;
        sender.closeRequest();
        return 0;
    }
    const PhpSettings settings = PhpSettings::fromConfig(configuration->phpConfig);
    const int32_t agentServerId = configuration->serverId.get();

    agent::WebRequestEntryAttachment attachment(false);
    RequestEntry entry;
    util::Url url;
    // The tag object is reused across requests; without the reset a request that brings no tag
    // would inherit the previous one's.
    tag.reset();
    IncomingTagContext context{globals.apacheVersion, globals.isFpm || globals.isCgi, apacheRequestRecord,
                               agentServerId, log, tag, &sender};
    readServerVariables(entry, server, url, context);

    // In unit-test mode requestStarted stays false and neither path nor root call is opened, which
    // is why endRequest takes its first branch for such a run.
    if (settings.unitTest && util::String(entry.uri.c_str()).endsWith(util::String("phpunit.phar"))) {
        globals.mode = PhpAgentGlobals::MODE_UNIT_TEST;
    }
    // A line per request only when asked for: a busy site would fill the disk.
    if (ws::WebserverDebugFlags::isSet(ws::WebserverDebugFlags::DEBUG_REQUESTS) &&
        util::Log::isLoggable(log, util::Log::DEBUG)) {
        util::Log::logAt(log, util::Log::DEBUG, "Request started for %s",
                         util::maskQuerySecrets(url.toString()).c_str());
    }
    // Stands before the capture check, so a load-test request gets its answer header even when PHP
    // capture is off.
    if (tag.isLoadTestTag() && addHeader) {
        addHeader(tagHeaderLine(responseTagText(tag, static_cast<int32_t>(core.getSubAgentConfigurationId()),
                                                sender.getPathId(), configuration->wsSensorConfig, agentServerId)));
    }
    const bool normal = globals.mode == PhpAgentGlobals::MODE_NORMAL;
    if (normal) globals.requestStarted = true;
    if (!settings.phpCapture) {
        sender.closeRequest();
        return 0;
    }
    globals.active = true;
    autosensor::startRequestSampling(globals, core, changed, settings.autosensorRate,
                                     engine().iniNumber(INI_AUTOSENSOR_RATE));
    globals.documentRoot = documentRootOf(server);
    SensorThread& thread = *objects.sensorThread;
    thread.log = log;
    if (changed) {
        // Held from the restore to the end of the replacement, so that another thread using the
        // same mutex can't change handlers halfway through.
        util::AutoLock<util::Lock> guard(replaceMutex);
        HandlerScope scope;
        if (handlers != nullptr) {
            // Works on a copy, so the defaults filled in below don't reach the caller's scope. The
            // list of replaced handlers is this thread's own, which lets restoreHandlers undo what
            // this thread replaced earlier.
            scope = *handlers;
            scope.replaced = &thread.replaced;
            if (scope.originals == nullptr) scope.originals = thread.originals;
            if (scope.log == nullptr) scope.log = log;
            restoreHandlers(scope);
        }
        // Op arrays cached under the old whitelist must not be used with the new one.
        if (objects.opArrayCache && !globals.suppressOpcodeManipulation) objects.opArrayCache->clearAll();
        Whitelist& whitelist = *objects.whitelist;
        // Needed before addConfiguredFunctions, which only appends; otherwise entries removed from
        // the configuration would go on being traced.
        whitelist.clear();
        whitelist.compileReport = settings.compileReport;
        whitelist.captureSession = settings.sessionCapture;
        globals.captureIncludes = settings.captureIncludes;
#if QV_ZEND_ZTS
        const ThreadContext context = thread.format.tsrm_ls;
#else
        const ThreadContext context = nullptr;
#endif
        objects.sensors->configure(configuration->phpConfig, context);
        const size_t maxLength = static_cast<size_t>(settings.maxCapturedLength < 0 ? 0 : settings.maxCapturedLength);
        thread.wrappers.setMaxLength(maxLength);
        // The formatter never gets less than 5, while the wrappers take the setting as it is: -1
        // gives 0 for the wrappers and 5 here, 3 gives 3 and 5, and 100 gives 100 for both.
        thread.format.maxLength = maxLength < 5 ? 5 : maxLength;
        whitelist.catchAllFlags = addConfiguredFunctions(whitelist, configuration->phpConfig);
        // Comes last because the replacement is chosen from the finished whitelist.
        if (handlers != nullptr) replaceHandlers(scope, whitelist);
        util::Log::logAt(log, util::Log::DEBUG, "Traced functions and sensors rebuilt for configuration revision %u",
                         static_cast<unsigned>(globals.configRevision));
    }
    globals.catchAllFlags = objects.whitelist->catchAllFlags;
    if (normal) {
        const PathStart start = decidePath(tag, entry, agentServerId, log);
        if (start == PathStart::NOT_MONITORED) {
            // The sender's request is left open here, unlike at the earlier exits; endRequest
            // closes it through its inactive branch.
            globals.active = false;
            // A request without a path sends no samples either.
            autosensor::endRequestSampling(globals);
            return 0;
        }
        openPath(sender, start, tag);
    }
    globals.requestAttachment = nullptr;
    globals.sessionCaptured = false;
    // Session values go into the same attachment as the request's texts, so they are captured
    // before enterRoot hands it over.
    if (objects.whitelist->captureSession) {
        globals.sessionCaptured = captureSessionValues(attachment, sessionTable(server.symbols(), *thread.format.layout),
                                                       objects.sensors->phpSession.sessionNames, thread.format);
    }
    if (normal) {
        entry.fill(attachment);
        globals.rootCallId = enterRoot(sender, attachment);
    }
    return 0;
}

// Undoes what startRequest set up, by the state it left: not started, started but inactive, or
// traced. Sampling and the sensors' request end come first because they apply in all of these
// cases.
int32_t endRequest(PhpAgentGlobals& globals, int32_t memoryPeak) {
    autosensor::endRequestSampling(globals);
    PhpEventSender* sender = globals.request.sender.get();
    // The database part needs both its own thread state and the sensors, and runs before the web
    // part.
    if (globals.request.databaseThread && globals.request.sensors) {
        endDatabaseRequest(*globals.request.databaseThread, *globals.request.sensors);
    }
    if (globals.request.sensors) endWebRequest(*globals.request.sensors);
    if (!globals.requestStarted) {
        // A unit-test run sends no root events; its request still ends, so that the next request
        // takes no origin of it.
        if (sender != nullptr && !sender->isUninitialized()) sender->closeRequest();
        delete globals.requestAttachment;
        globals.requestAttachment = nullptr;
        return 0;
    }
    if (sender == nullptr) {
        globals.requestStarted = false;
        return 0;
    }
    // With active off there is no root call to leave, so the request is closed without sending an
    // exit or a path end.
    if (!globals.active) {
        sender->closeRequest();
        delete globals.requestAttachment;
        globals.requestAttachment = nullptr;
        globals.requestStarted = false;
        return 0;
    }
    // Must run before the delete below, as it still sends the attachment.
    endTracedRequest(*sender, globals.rootCallId, globals.requestAttachment, globals.memoryAtStart, memoryPeak);
    delete globals.requestAttachment;
    if (globals.request.opArrayCache && !globals.suppressOpcodeManipulation) globals.request.opArrayCache->endRequest();
    globals.memoryAtStart = 0;
    globals.requestAttachment = nullptr;
    // With this cleared, a second call takes the not-started branch and can't send the root exit
    // twice.
    globals.requestStarted = false;
    return 0;
}

}  // namespace technology::php
