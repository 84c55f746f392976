// The database sensors: mysql, mysqli (queries, connects, closes, prepared statements in both
// forms), pgsql, PDO and OCI8. Each owns its functors and collections; the registrations point at
// them. Their state (statement maps, the pgsql reset's spare record) belongs to the PHP thread
// that owns the Sensors; the connections are in the thread's DatabaseThread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "technology/webserver/php/Sensor.h"
#include "technology/webserver/php/db/DatabaseCommon.h"

namespace technology::php {

// A database sensor: the statement-length limit of its collections.
class StatementSensor : public OwningSensor {
public:
    int32_t maxStatementLength = 1024;
    // Request end: the sensor's statements forgotten.
    virtual void endRequest() {}
};

// A connect call: host, database and user from their arguments (each may be absent), the vendor.
class ConnectionParameters : public DatabaseCollection {
public:
    ConnectionParameters(const char* name, connector_t* connector, FindRule rule, argument_t* host,
                         argument_t* database, argument_t* user, const char* vendor);
    void fill(AttachmentList* attachments, ConnectionRecord* record, ThreadContext context) override;

    argument_t* host;
    argument_t* database;
    argument_t* user;
    const char* vendor;
};

// A database selection: the record's database (and, when given, its vendor).
class SelectDbParameters : public DatabaseCollection {
public:
    SelectDbParameters(const char* name, argument_t* dbName, connector_t* connector, const char* vendor = nullptr)
        : DatabaseCollection(name, connector, FindRule::LOOKUP), dbName(dbName), vendor(vendor) {}
    void fill(AttachmentList* attachments, ConnectionRecord* record, ThreadContext context) override;

    argument_t* dbName;
    const char* vendor;
};

class MySqliQuerySensor : public StatementSensor {
public:
    MySqliQuerySensor();
};
class MySqliConnectSensor : public StatementSensor {
public:
    MySqliConnectSensor();
};
class MySqlConnectSensor : public StatementSensor {
public:
    MySqlConnectSensor();
};
class MySqlDisconnectSensor : public StatementSensor {
public:
    MySqlDisconnectSensor();
};

// The mysqli prepared statements, keyed by the identity of the value holding the statement.
class MySqlBindings : public StatementSensor {
public:
    void endRequest() override { statements.clear(); }
    // The key of the statement a bind, execute or close call names (0 for none).
    virtual uint64_t statementKey(void** arguments, int argumentCount, zend::zend_execute_data* executeData,
                                  ThreadContext context) = 0;

    StatementMap statements;
    size_t statementArgument = 0;  // of prepare's statement text
    size_t typesArgument = 0;      // of bind's type letters
    connector_t* connection = nullptr;

protected:
    // Registers prepare, bind, execute and close under these names.
    void registerAll(FunctionSignature prepare, FunctionSignature bind, FunctionSignature execute,
                     FunctionSignature close);
};

class MySqliBindings_p : public MySqlBindings {
public:
    MySqliBindings_p();
    uint64_t statementKey(void** arguments, int argumentCount, zend::zend_execute_data* executeData,
                          ThreadContext context) override;
};
class MySqliBindings_o : public MySqlBindings {
public:
    MySqliBindings_o();
    uint64_t statementKey(void** arguments, int argumentCount, zend::zend_execute_data* executeData,
                          ThreadContext context) override;
};

class PgSqlSensor : public StatementSensor {
public:
    PgSqlSensor();
    // Carries a connection's parameters across pg_connection_reset.
    ConnectionRecord spare;
    connector_t* resetConnector = nullptr;
};

class PdoSensor : public StatementSensor {
public:
    PdoSensor();
    // Driver name to vendor; unknown names join with themselves as vendor.
    std::map<std::string, std::string> drivers;
};
class PdoBindingsSensor : public StatementSensor {
public:
    PdoBindingsSensor();
    connector_t* connection = nullptr;
};

class OracleSensor : public StatementSensor {
public:
    OracleSensor();
    void endRequest() override { statements.clear(); }
    StatementMap statements;
    connector_t* parseConnection = nullptr;
};

// The PDO data-source name's vendor, host and database as the construction fills them (drivers
// grows by unknown driver names).
void parseDsn(const std::string& dsn, std::map<std::string, std::string>& drivers, ConnectionRecord& record);
// The OCI8 connect text's host and database; environment: the variable's value or null.
void parseOracleConnect(const char* connectionString, const char* (*environment)(const char*),
                        ConnectionRecord& record);
// The pgsql connection text with every password masked, and the record's host, database and user.
std::string maskConninfo(const std::string& conninfo);
void parseConninfo(const std::string& masked, ConnectionRecord& record);

// The key of a PDO object or statement: the address of its store record (0 without one).
ConnectionHandle pdoObjectKey(const zend::zval& object, ThreadContext context);

}  // namespace technology::php
