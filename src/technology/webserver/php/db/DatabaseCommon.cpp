/*
 * Tracks a thread's database connections and turns calls on them into SQL and pool attachments.
 * When a hooked call ends, its argument values are read and a collection finds, opens or removes
 * the connection's record according to its rule. A record that was found is filled in, and once
 * host, database and user are known it gets a pool id, which is attached to the call. Statements
 * remember their connection by handle and serial instead of by pointer, so a closed or reused
 * handle is noticed. Registries are reached through the thread's DatabaseThread, while the pool id
 * counter is shared by all threads.
 */
#include "technology/webserver/php/db/DatabaseCommon.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "agent/ConnectionPoolAttachment.h"
#include "util/Log.h"

namespace technology::php {

namespace {

// The same tag as CAPTURED_TEXT_ENCODING.
constexpr uint16_t UTF8_TAG = 1209;
std::atomic<int32_t> poolCounter{1};
// A bare pointer, null until set on this thread; while it is null, collections record nothing. It
// has to be reset before the object it points at goes away.
thread_local DatabaseThread* databaseThread = nullptr;

// Copies by length, so the pool key owns its bytes and can be ordered.
std::string bytesOf(const util::String& text) { return std::string(text.c_str(), static_cast<size_t>(text.length())); }

}  // namespace

int32_t nextPoolId() {
    // Ids stay positive: a counter that ran out starts again at 1.
    int32_t id = poolCounter.fetch_add(1, std::memory_order_relaxed);
    // After 2147483647 the counter wraps to -2147483648. The caller that draws this value expects
    // the counter at -2147483647, sets it to 2 for the next caller and takes 1 itself. The loop
    // body runs at most once, as id is then 1.
    while (id <= 0) {
        int32_t expected = id + 1;
        poolCounter.compare_exchange_strong(expected, 2, std::memory_order_relaxed);
        id = 1;
    }
    return id;
}

DatabaseThread* currentDatabaseThread() { return databaseThread; }
void setCurrentDatabaseThread(DatabaseThread* thread) { databaseThread = thread; }

bool ConnectionRegistry::PoolKey::operator<(const PoolKey& other) const {
    // The connection text is not part of the key, so connections differing only there share a pool
    // id.
    return std::tie(host, database, vendor, user) < std::tie(other.host, other.database, other.vendor, other.user);
}

// Starts from an empty record even if the handle is already known; what was gathered under it is
// lost.
ConnectionRecord& ConnectionRegistry::open(ConnectionHandle handle, bool last) {
    ConnectionRecord& record = store(handle, ConnectionRecord());
    if (last) setLast(handle);
    return record;
}

ConnectionRecord& ConnectionRegistry::store(ConnectionHandle handle, const ConnectionRecord& record) {
    ConnectionRecord& stored = connections_[handle];
    stored = record;
    // The copied serial is replaced by a new one on each store. Statements prepared on the earlier
    // record then no longer match, even though the handle is the same.
    stored.serial = nextSerial_++;
    return stored;
}

ConnectionRecord* ConnectionRegistry::find(ConnectionHandle handle) {
    auto it = connections_.find(handle);
    return it != connections_.end() ? &it->second : nullptr;
}

ConnectionRecord* ConnectionRegistry::find(ConnectionHandle handle, uint64_t serial) {
    ConnectionRecord* record = find(handle);
    return record != nullptr && record->serial == serial ? record : nullptr;
}

void ConnectionRegistry::remove(ConnectionHandle handle) {
    // Forgotten before the erase, so that last does not go on naming a handle that could be given
    // out again.
    if (hasLast_ && lastHandle_ == handle) forgetLast();
    connections_.erase(handle);
}

ConnectionRecord* ConnectionRegistry::last() { return hasLast_ ? find(lastHandle_) : nullptr; }

void ConnectionRegistry::setLast(ConnectionHandle handle) {
    lastHandle_ = handle;
    hasLast_ = true;
}

// Gives equal connection data the same id for as long as the cache holds it, which spares a new
// pool for each reconnect.
int32_t ConnectionRegistry::poolIdFor(const ConnectionRecord& record) {
    PoolKey key{bytesOf(record.host), bytesOf(record.database), bytesOf(record.vendor), bytesOf(record.user)};
    auto it = poolIds_.find(key);
    if (it != poolIds_.end()) return it->second;
    // The whole cache is dropped once it exceeds the limit. Records keep the ids they already
    // copied, but a key seen again afterwards gets a new id.
    if (poolIds_.size() > MAX_POOL_KEYS) poolIds_.clear();
    const int32_t id = nextPoolId();
    poolIds_.emplace(std::move(key), id);
    return id;
}

// The pool ids are kept on purpose of reuse: the same connection data in the next request finds
// its old id.
void ConnectionRegistry::endRequest() {
    connections_.clear();
    forgetLast();
}

// Null as well when the handle was closed or stored again since the statement was tied to it,
// because the serial then differs.
ConnectionRecord* statementConnection(DatabaseThread& thread, const StatementRecord& statement) {
    if (!statement.hasConnection) return nullptr;
    return thread.registry.find(statement.connection, statement.connectionSerial);
}

void setStatementConnection(StatementRecord& statement, ConnectionHandle handle, const ConnectionRecord* record) {
    statement.hasConnection = record != nullptr;
    statement.connection = handle;
    statement.connectionSerial = record != nullptr ? record->serial : 0;
}

void connectStatement(DatabaseThread& thread, connector_t& connector, StatementRecord& statement,
                      AttachmentList& attachments, void** arguments, int argumentCount, zend::zval* returnValue,
                      zend::zend_execute_data* executeData, ThreadContext context) {
    if (readArgument(arguments, argumentCount, connector, returnValue, executeData, context) &&
        connector.value != nullptr) {
        const ConnectionHandle handle = connector.handle(*connector.value);
        ConnectionRecord* record = thread.registry.find(handle);
        // For an unknown handle the statement keeps whatever connection it had.
        if (record != nullptr) {
            attachPool(thread, record->poolId, record->user, attachments);
            setStatementConnection(statement, handle, record);
        }
    }
    // Cleared on every path, as the value belongs to this call and must not be seen by the next
    // one.
    connector.value = nullptr;
}

// Only negative settings mean the default; 0 is taken literally and keeps no text.
size_t statementLimit(int32_t configured) {
    return static_cast<size_t>(configured < 0 ? DEFAULT_MAX_SQL_LENGTH : configured);
}

size_t cutLength(const char* text, size_t length, size_t maximum) {
    if (text == nullptr) return 0;
    if (length <= maximum) return length;
    // Looks at the first byte to be dropped: if it is a UTF-8 continuation byte, the cut would
    // split a character and moves back to its start. For the bytes 61 C3 A9 and a maximum of 2, A9
    // moves the cut to 1, leaving just 61. Reading text[cut] is in range because length is greater
    // than maximum here.
    size_t cut = maximum;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

util::String cutStatement(const char* text, size_t length, size_t maximum) {
    if (text == nullptr) return util::String();
    return util::String(text, static_cast<int32_t>(cutLength(text, length, maximum)));
}

// A null text gives an attachment with an empty statement, not a null result. The new object
// belongs to the caller until it is added to a list.
agent::SQLNodeAttachment* newSqlAttachment(const char* text, size_t length) {
    auto* attachment = new agent::SQLNodeAttachment();
    const size_t kept = cutLength(text, length, agent::SQLNodeAttachment::STATEMENT_CAPACITY);
    attachment->setStatement(util::StringParam{text != nullptr ? text : "", static_cast<int32_t>(kept), UTF8_TAG});
    return attachment;
}

agent::SQLNodeAttachment* newSqlAttachmentOver(const char* text, size_t length) {
    // The attachment keeps its own copy, so the argument's text need not outlive the event.
    return newSqlAttachment(text, length);
}

agent::SQLNodeAttachment* attachStatement(AttachmentList** attachments, const StatementRecord& statement) {
    if (*attachments == nullptr) *attachments = new AttachmentList();
    agent::SQLNodeAttachment* sql =
        newSqlAttachment(statement.text.c_str(), static_cast<size_t>(statement.text.length()));
    (*attachments)->add(sql);
    // Already in the list; returned so that the caller can add further details, not for it to
    // delete.
    return sql;
}

void attachStatementPool(DatabaseThread& thread, const StatementRecord& statement, AttachmentList& attachments) {
    ConnectionRecord* connection = statementConnection(thread, statement);
    if (connection != nullptr) attachPool(thread, connection->poolId, connection->user, attachments);
}

agent::SQLNodeAttachment* sqlAttachmentOf(AttachmentList& attachments) {
    for (uint64_t i = 0; i < attachments.size(); ++i) {
        // The type tag is what makes the cast below valid. The first SQL attachment wins if there
        // are several.
        if (attachments.get(i)->getType() == agent::SQLNodeAttachment::TYPE) {
            return static_cast<agent::SQLNodeAttachment*>(attachments.get(i));
        }
    }
    return nullptr;
}

void attachPool(DatabaseThread& thread, int32_t poolId, const util::String& user, AttachmentList& attachments) {
    // Ids handed out by nextPoolId are positive, so this catches records that have not been
    // registered yet.
    if (poolId <= 0) {
        util::Log::logAt(thread.log, util::Log::WARNING, "ConnectionPoolAttachment not created: id = %d", poolId);
        return;
    }
    auto* attachment = new agent::ConnectionPoolAttachment();
    attachment->setPoolId(poolId);
    attachment->setByteBlock(user.c_str(), user.length(), UTF8_TAG);
    attachments.add(attachment);
}

void registerAndAttach(DatabaseThread& thread, ConnectionRecord& record, AttachmentList& attachments) {
    // The id and the pool event are settled once per record, while the attachment is added on
    // every call. The flag is set even without a listener, so one that appears later is not told
    // about this record.
    if (!record.registered) {
        record.registered = true;
        record.poolId = thread.registry.poolIdFor(record);
        if (thread.poolEvents != nullptr) {
            thread.poolEvents->connectionPool(record.poolId, record.host.c_str(), record.database.c_str(),
                                              record.vendor.c_str(), record.connectionText.c_str(),
                                              record.user.c_str());
        }
    }
    attachPool(thread, record.poolId, record.user, attachments);
}

bool checkComplete(ConnectionRecord& record) {
    // Once complete, a record stays so even if a field is emptied later. The vendor is not
    // required.
    if (!record.complete) {
        record.complete = !record.host.isEmpty() && !record.database.isEmpty() && !record.user.isEmpty();
    }
    return record.complete;
}

// Gives a record without a database the one named by a USE statement; a database already known is
// not replaced. Only all-upper or all-lower case is recognised. For "USE  shop", 9 bytes, stop is
// 5, the second blank is skipped and "shop" remains. Everything up to the end of the statement is
// taken as the name.
void applyUseRule(ConnectionRecord& record, const char* statement, size_t length) {
    if (!record.database.isEmpty() || statement == nullptr || length < 4) return;
    if (std::memcmp(statement, "USE ", 4) != 0 && std::memcmp(statement, "use ", 4) != 0) return;
    size_t at = 4;
    // The blanks are skipped, but never past the fourth-last byte.
    const size_t stop = length - 4;
    while (at < stop && statement[at] == ' ') ++at;
    record.database = util::String(statement + at, static_cast<int32_t>(length - at));
}

bool BindBudget::addName(const char* text, size_t length) {
    if (stopped_) return false;
    // Names and values draw on one total, and reaching LIMIT exactly is still allowed. The marker
    // name gets an empty value so that the two lists stay paired.
    if (total_ + length > LIMIT) {
        attachment_.addName(BIND_MARKER);
        attachment_.addValue("");
        stop(warning_);
        return false;
    }
    // The temporary string supplies the terminator that text may lack. A null text must come with
    // length 0.
    attachment_.addName(std::string(text != nullptr ? text : "", length).c_str());
    total_ += length;
    return true;
}

bool BindBudget::addValue(const char* text, size_t length, const char* warning) {
    if (stopped_) return false;
    if (total_ + length > LIMIT) {
        // The name of this pair has been added already, so only the value is replaced by the
        // marker.
        attachment_.addValue(BIND_MARKER);
        stop(warning != nullptr ? warning : warning_);
        return false;
    }
    attachment_.addValue(std::string(text != nullptr ? text : "", length).c_str());
    total_ += length;
    return true;
}

// Ends the collecting for good: later names and values are refused without another warning.
void BindBudget::stop(const char* warning) {
    stopped_ = true;
    util::Log::logAt(log_, util::Log::WARNING, "%s", warning);
}

std::string doubleText(double value) {
    char text[128];
    // Six decimals are written, so 1.5 becomes "1.500000".
    const int written = std::snprintf(text, sizeof text, "%f", value);
    if (written < 0) return std::string();
    // A value too large for the buffer keeps what fits.
    return std::string(text, static_cast<size_t>(written) < sizeof text ? static_cast<size_t>(written) : sizeof text - 1);
}

void DatabaseGenericApiEnter::enter(agent::Attachment**, const zend::zend_function*, void**, int*,
                                    const char** apiName, unsigned char*, zend::zend_execute_data*, ThreadContext) {
    *apiName = "Database";
}

void DatabaseGenericExit::exit(AttachmentList** attachments, const zend::zend_function*, void** arguments,
                               int* argumentCount, zend::zval* returnValue, zend::zend_execute_data* executeData,
                               ThreadContext context) {
    if (collection_ == nullptr) return;
    // Created before the arguments are read, so the caller may get an empty list when reading
    // fails.
    if (*attachments == nullptr) *attachments = new AttachmentList();
    if (readAll(*collection_, arguments, *argumentCount, returnValue, executeData, context)) {
        collection_->exit(*attachments, context);
    }
    // Runs whether or not the reading succeeded, so that no value of this call is left for the
    // next one.
    collection_->clearValues();
}

// The result points at the value's own bytes and lives no longer than they do. Other types are not
// converted but give null, with length 0; a negative length counts as 0.
const char* stringOf(const zend::zval* value, size_t& length) {
    length = 0;
    if (value == nullptr || value->type != zend::IS_STRING || value->value.str.val == nullptr) return nullptr;
    length = value->value.str.len > 0 ? static_cast<size_t>(value->value.str.len) : 0;
    return value->value.str.val;
}

// 0 stands for "no handle", which findRecord treats as a missing argument.
ConnectionHandle DatabaseCollection::handleOf(ThreadContext) {
    if (connector == nullptr || connector->value == nullptr) return 0;
    return connector->handle(*connector->value);
}

ConnectionRecord* DatabaseCollection::findRecord(ThreadContext context) {
    DatabaseThread* thread = currentDatabaseThread();
    if (thread == nullptr || connector == nullptr) return nullptr;
    ConnectionRegistry& registry = thread->registry;
    const ConnectionHandle handle = handleOf(context);
    switch (rule) {
        case FindRule::OPEN:
            if (handle == 0) return nullptr;
            // Becomes the last connection if either the collection or the connector asks for it.
            return &registry.open(handle, openAsLast || (connector->flags & connector_t::FLAG_2) != 0);
        case FindRule::LOOKUP:
            // Without a handle, FLAG_2 lets the call fall back on the last opened connection.
            if (handle == 0) return (connector->flags & connector_t::FLAG_2) != 0 ? registry.last() : nullptr;
            // FLAG_1 makes a lookup start a fresh record, replacing one already stored under the
            // handle.
            if ((connector->flags & connector_t::FLAG_1) != 0) return &registry.open(handle, true);
            return registry.find(handle);
        case FindRule::CLOSE:
            // A close without a handle removes the last connection. The null returned below ends
            // the collection's exit early, so closing attaches nothing.
            if (handle != 0) {
                registry.remove(handle);
            } else if (registry.hasLast()) {
                registry.remove(registry.lastHandle());
            }
            return nullptr;
        case FindRule::NONE:
            return nullptr;
    }
    return nullptr;
}

void DatabaseCollection::exit(AttachmentList* attachments, ThreadContext context) {
    DatabaseThread* thread = currentDatabaseThread();
    if (thread == nullptr) return;
    ConnectionRecord* record = findRecord(context);
    if (record == nullptr) return;
    // fill may replace the record (a reconnect); the registry keeps it, so the pointer stays valid.
    fill(attachments, record, context);
    // An incomplete record stays in the registry, and a later call on the same connection may
    // supply what is missing.
    if (!checkComplete(*record)) return;
    registerAndAttach(*thread, *record, *attachments);
}

void QueryParameter::fill(AttachmentList* attachments, ConnectionRecord* record, ThreadContext) {
    size_t length = 0;
    const char* text = stringOf(statement->value, length);
    // Cut to the configured length here, then to the attachment's own capacity in
    // newSqlAttachment, so the smaller of the two applies.
    const size_t kept = cutLength(text, length, statementLimit(*maxLength));
    attachments->add(newSqlAttachment(text != nullptr ? text : "", kept));
    // Uses the uncut text, so a short capture limit does not shorten the database name.
    if (record != nullptr && useRule) applyUseRule(*record, text, length);
}

}  // namespace technology::php
