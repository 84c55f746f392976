// What the database sensors share: the thread's registry of open connections and their pool ids,
// the record of a prepared statement, the generic enter and exit functors, the collections that
// find a call's connection record (open, lookup, close) and run the common exit body (fill, then
// once host, database and user are known the pool's registration and its attachment), the SQL and
// connection-pool attachments, the "USE " rule and the budget of bind texts per execution.
//
// Threads: a DatabaseThread and everything it holds belong to one PHP thread; the pool-id counter
// is the only state shared by the process (atomic).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/SQLNodeAttachment.h"
#include "technology/webserver/php/ArgumentReaders.h"
#include "technology/webserver/php/Sensor.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace technology::php {

// Where the connection-pool events go (the thread's event sender, or a test's).
class PoolEventSink {
public:
    virtual ~PoolEventSink() = default;
    // Sends the event and lets it leave at once (a new event block begins).
    virtual void connectionPool(int32_t poolId, const char* host, const char* database, const char* vendor,
                                const char* connectionText, const char* user) = 0;
};

// Prepared-statement name to statement text (pgsql).
using QueryNamesContainer = std::map<std::string, std::string>;

struct ConnectionRecord {
    int32_t poolId = -1;
    util::String host;
    util::String database;
    util::String vendor{"Unknown"};
    util::String connectionText;
    util::String user;
    bool complete = false;
    bool registered = false;
    QueryNamesContainer statementNames;
    // Set by the registry when the record is stored: tells a record apart from a later one under
    // the same handle.
    uint64_t serial = 0;
};

// The key of a connection: an object's store handle, a resource number, or (PDO) the address of
// the object's store record.
using ConnectionHandle = uint64_t;

class ConnectionRegistry {
public:
    static constexpr size_t MAX_POOL_KEYS = 1000;

    // A fresh record stored under handle (any earlier one removed); last: it becomes the last
    // connection.
    ConnectionRecord& open(ConnectionHandle handle, bool last);
    // Stores a copy of record under handle (a new serial).
    ConnectionRecord& store(ConnectionHandle handle, const ConnectionRecord& record);
    ConnectionRecord* find(ConnectionHandle handle);
    // The record under handle only while it is the one with that serial.
    ConnectionRecord* find(ConnectionHandle handle, uint64_t serial);
    // Removes the record under handle (forgetting the last connection when it was that one).
    void remove(ConnectionHandle handle);
    ConnectionRecord* last();
    bool hasLast() const { return hasLast_; }
    ConnectionHandle lastHandle() const { return lastHandle_; }
    void setLast(ConnectionHandle handle);
    void forgetLast() { hasLast_ = false; lastHandle_ = 0; }

    // The pool id of the record's key (host, database, vendor, user); more than MAX_POOL_KEYS
    // keys are cleared before a new one takes the process's next id.
    int32_t poolIdFor(const ConnectionRecord& record);
    size_t poolKeyCount() const { return poolIds_.size(); }

    // Request end: the connections and the last connection forgotten; the pool ids stay.
    void endRequest();
    size_t connectionCount() const { return connections_.size(); }

private:
    struct PoolKey {
        std::string host, database, vendor, user;
        bool operator<(const PoolKey& other) const;
    };
    std::map<ConnectionHandle, ConnectionRecord> connections_;
    std::map<PoolKey, int32_t> poolIds_;
    ConnectionHandle lastHandle_ = 0;
    bool hasLast_ = false;
    uint64_t nextSerial_ = 1;
};

// The process's next pool id (from 1).
int32_t nextPoolId();

// An object's store record (PDO keys its objects and statements by it); null when none.
using ObjectStoreLookup = void* (*)(const zend::zval* object, ThreadContext context);

// The database state of one PHP thread.
struct DatabaseThread {
    ConnectionRegistry registry;
    PoolEventSink* poolEvents = nullptr;
    util::Log* log = nullptr;
    ObjectStoreLookup objectStore = nullptr;
    // The engine version's layout of the PDO statement record.
    int pdoLayout = 0;
};

// The thread's DatabaseThread (null until its owner sets one).
DatabaseThread* currentDatabaseThread();
void setCurrentDatabaseThread(DatabaseThread* thread);

// A prepared statement of the mysqli and OCI8 sensors.
struct StatementRecord {
    util::String text;
    std::vector<util::String> names;
    std::vector<zend::zval*> values;
    // The statement's connection, valid while the registry holds that record.
    bool hasConnection = false;
    ConnectionHandle connection = 0;
    uint64_t connectionSerial = 0;
};
using StatementMap = std::map<uint64_t, StatementRecord>;

// The statement's connection record while it is still in the registry.
ConnectionRecord* statementConnection(DatabaseThread& thread, const StatementRecord& statement);
void setStatementConnection(StatementRecord& statement, ConnectionHandle handle, const ConnectionRecord* record);
// A prepare call's connection, read through the connector: when the registry knows it, its pool
// attachment is added and the statement tied to its record. The connector's value is cleared.
void connectStatement(DatabaseThread& thread, connector_t& connector, StatementRecord& statement,
                      AttachmentList& attachments, void** arguments, int argumentCount, zend::zval* returnValue,
                      zend::zend_execute_data* executeData, ThreadContext context);

// The marker that replaces the bind text which would exceed the budget.
inline constexpr const char* BIND_MARKER = "qvphpagent stopped collecting bind params";
inline constexpr int32_t DEFAULT_MAX_SQL_LENGTH = 1024;

// The limit a configured maximum gives (a negative one is the default).
size_t statementLimit(int32_t configured);
// The first maximum bytes of text, not ending inside a UTF-8 character.
size_t cutLength(const char* text, size_t length, size_t maximum);
util::String cutStatement(const char* text, size_t length, size_t maximum);
// An SQL attachment holding a copy of the text (at most 32768 bytes).
agent::SQLNodeAttachment* newSqlAttachment(const char* text, size_t length);
// The same for an argument's own text, length already cut by the caller.
agent::SQLNodeAttachment* newSqlAttachmentOver(const char* text, size_t length);

// An execute call's SQL attachment of the statement's text, added to the call's list (the list
// made on first use).
agent::SQLNodeAttachment* attachStatement(AttachmentList** attachments, const StatementRecord& statement);
// The pool attachment of the statement's connection, while the registry still holds it.
void attachStatementPool(DatabaseThread& thread, const StatementRecord& statement, AttachmentList& attachments);

// The SQL attachment in the call's list, added on first use.
agent::SQLNodeAttachment* sqlAttachmentOf(AttachmentList& attachments);
// Steps 1 to 3 of the pool's registration: the event once per record, the pool attachment.
void registerAndAttach(DatabaseThread& thread, ConnectionRecord& record, AttachmentList& attachments);
// The pool attachment alone (a warning for a pool id of 0 or less).
void attachPool(DatabaseThread& thread, int32_t poolId, const util::String& user, AttachmentList& attachments);
// The record is complete now (host, database and user known); the flag is set once.
bool checkComplete(ConnectionRecord& record);
// The "USE " rule: a record without database takes it from a statement "USE <name>".
void applyUseRule(ConnectionRecord& record, const char* statement, size_t length);

// The bind texts of one execution, 4096 bytes in all; the first text over the budget becomes the
// marker and ends the collection.
class BindBudget {
public:
    static constexpr size_t LIMIT = 4096;
    BindBudget(agent::SQLNodeAttachment& attachment, util::Log* log, const char* warning)
        : attachment_(attachment), log_(log), warning_(warning) {}
    // Each false once the budget is exhausted (the marker added, the warning logged).
    bool addName(const char* text, size_t length);
    // warning: logged instead of the budget's own when this value stops the collection.
    bool addValue(const char* text, size_t length, const char* warning = nullptr);
    bool stopped() const { return stopped_; }

private:
    void stop(const char* warning);
    agent::SQLNodeAttachment& attachment_;
    util::Log* log_;
    const char* warning_;
    size_t total_ = 0;
    bool stopped_ = false;
};

// The text of a double in "%f" form, bounded to the buffer it is written to.
std::string doubleText(double value);

// Sets the call's API name to "Database".
class DatabaseGenericApiEnter : public EnterFunctor {
public:
    void enter(agent::Attachment** attachment, const zend::zend_function* function, void** arguments,
               int* argumentCount, const char** apiName, unsigned char* createsCallNode,
               zend::zend_execute_data* executeData, ThreadContext context) override;
};

// Reads its collection's arguments and runs its exit when every read succeeded.
class DatabaseGenericExit : public ExitFunctor {
public:
    explicit DatabaseGenericExit(ArgumentCollection* collection = nullptr) : collection_(collection) {}
    void exit(AttachmentList** attachments, const zend::zend_function* function, void** arguments,
              int* argumentCount, zend::zval* returnValue, zend::zend_execute_data* executeData,
              ThreadContext context) override;

private:
    ArgumentCollection* collection_;
};

// How a collection finds the record of its call.
enum class FindRule { OPEN, LOOKUP, CLOSE, NONE };

// A collection of a database call: the common exit body over its connector and find rule.
class DatabaseCollection : public ArgumentCollection {
public:
    // connector: may be null (no record); openAsLast: OPEN makes the record the last connection.
    DatabaseCollection(const char* name, connector_t* connector, FindRule rule, bool openAsLast = false)
        : ArgumentCollection(name), connector(connector), rule(rule), openAsLast(openAsLast) {}
    void exit(AttachmentList* attachments, ThreadContext context) override;
    ConnectionRecord* findRecord(ThreadContext context) override;
    // The key of the connector's value (0 without one).
    virtual ConnectionHandle handleOf(ThreadContext context);

    connector_t* connector;
    FindRule rule;
    bool openAsLast;
};

// A string argument's bytes (null when absent or not a string).
const char* stringOf(const zend::zval* value, size_t& length);

// A query call: the statement (cut to the sensor's limit) into the SQL attachment, then the
// "USE " rule on the record.
class QueryParameter : public DatabaseCollection {
public:
    QueryParameter(const char* name, argument_t* statement, connector_t* connector, const int32_t* maxLength,
                   bool useRule = true)
        : DatabaseCollection(name, connector, FindRule::LOOKUP),
          statement(statement),
          maxLength(maxLength),
          useRule(useRule) {}
    void fill(AttachmentList* attachments, ConnectionRecord* record, ThreadContext context) override;

    argument_t* statement;
    const int32_t* maxLength;
    bool useRule;
};

}  // namespace technology::php
