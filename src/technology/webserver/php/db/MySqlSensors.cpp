// The mysql and mysqli sensors.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/SQLNodeAttachment.h"
#include "technology/webserver/php/db/DatabaseSensors.h"
#include "util/Log.h"

namespace technology::php {

namespace mysqldb {

namespace r = readers;
constexpr unsigned char STRING = zend::IS_STRING;
constexpr unsigned char OBJECT = zend::IS_OBJECT;
constexpr unsigned char RESOURCE = zend::IS_RESOURCE;
constexpr size_t MAX_STRING_BIND = 100;
constexpr const char* TRUNCATED = "mysqli_stmt_execute() bind parameters truncated";

// The fill of mysql_db_query: the query into the SQL attachment, the database named, no "USE " rule.
class MySqlDBQueryParameters : public DatabaseCollection {
public:
    MySqlDBQueryParameters(argument_t* dbName, argument_t* query, connector_t* connector, const int32_t* maxLength)
        : DatabaseCollection("mysql_db_query", connector, FindRule::LOOKUP),
          dbName(dbName),
          query(query),
          maxLength(maxLength) {}
    void fill(AttachmentList* attachments, ConnectionRecord* record, ThreadContext) override {
        size_t length = 0;
        const char* text = stringOf(query->value, length);
        attachments->add(newSqlAttachment(text, cutLength(text, length, statementLimit(*maxLength))));
        size_t nameLength = 0;
        const char* name = stringOf(dbName->value, nameLength);
        if (name != nullptr) record->database = util::String(name, static_cast<int32_t>(nameLength));
        record->vendor = "MySQL";
    }

    argument_t* dbName;
    argument_t* query;
    const int32_t* maxLength;
};

// The engine's conversion of a value to an integer, on a copy (a string by its leading number).
long integerOf(const zend::zval& value) {
    switch (value.type) {
        case zend::IS_LONG:
        case zend::IS_BOOL:
        case zend::IS_RESOURCE:
            return value.value.lval;
        case zend::IS_DOUBLE:
            return static_cast<long>(value.value.dval);
        case zend::IS_STRING: {
            if (value.value.str.val == nullptr || value.value.str.len <= 0) return 0;
            const std::string text(value.value.str.val, static_cast<size_t>(value.value.str.len));
            return std::strtol(text.c_str(), nullptr, 10);
        }
        case zend::IS_ARRAY: {
            const auto* table = static_cast<const zend::HashTable*>(value.value.ht);
            return table != nullptr && table->elementCount > 0 ? 1 : 0;
        }
        case zend::IS_OBJECT:
            return 1;
        default:
            return 0;
    }
}

double doubleOf(const zend::zval& value) {
    switch (value.type) {
        case zend::IS_DOUBLE:
            return value.value.dval;
        case zend::IS_STRING: {
            if (value.value.str.val == nullptr || value.value.str.len <= 0) return 0;
            const std::string text(value.value.str.val, static_cast<size_t>(value.value.str.len));
            return std::strtod(text.c_str(), nullptr);
        }
        default:
            return static_cast<double>(integerOf(value));
    }
}

uint64_t identityOf(const zend::zval* value) { return reinterpret_cast<uintptr_t>(value); }

class PrepareExit : public OwnedFunctor<ExitFunctor, MySqlBindings> {
public:
    using OwnedFunctor::OwnedFunctor;
    void exit(AttachmentList** attachments, const zend::zend_function*, void** arguments, int* argumentCount,
              zend::zval* returnValue, zend::zend_execute_data* executeData, ThreadContext context) override {
        DatabaseThread* thread = currentDatabaseThread();
        if (thread == nullptr) return;
        const zend::zval* statement = argumentAt(arguments, *argumentCount, static_cast<int>(sensor_.statementArgument));
        size_t length = 0;
        const char* text = stringOf(statement, length);
        if (text == nullptr) return;
        if (*attachments == nullptr) *attachments = new AttachmentList();
        (*attachments)->add(newSqlAttachmentOver(text, cutLength(text, length, statementLimit(sensor_.maxStatementLength))));
        StatementRecord record;
        record.text = util::String(text, static_cast<int32_t>(length));
        connectStatement(*thread, *sensor_.connection, record, **attachments, arguments, *argumentCount, returnValue,
                         executeData, context);
        if (returnValue != nullptr) sensor_.statements[identityOf(returnValue)] = std::move(record);
    }
};

class BindParamExit : public OwnedFunctor<ExitFunctor, MySqlBindings> {
public:
    using OwnedFunctor::OwnedFunctor;
    void exit(AttachmentList**, const zend::zend_function*, void** arguments, int* argumentCount, zend::zval*,
              zend::zend_execute_data* executeData, ThreadContext context) override {
        auto it = sensor_.statements.find(sensor_.statementKey(arguments, *argumentCount, executeData, context));
        if (it == sensor_.statements.end()) return;
        StatementRecord& statement = it->second;
        statement.names.clear();
        statement.values.clear();
        for (int i = static_cast<int>(sensor_.typesArgument); i < *argumentCount; ++i) {
            zend::zval* value = argumentAt(arguments, *argumentCount, i);
            if (value == nullptr) continue;
            if (i == static_cast<int>(sensor_.typesArgument)) {
                size_t length = 0;
                const char* types = stringOf(value, length);
                for (size_t k = 0; types != nullptr && k < length; ++k) statement.names.emplace_back(types + k, 1);
                continue;
            }
            statement.values.push_back(value);
        }
    }
};

class ExecuteExit : public OwnedFunctor<ExitFunctor, MySqlBindings> {
public:
    using OwnedFunctor::OwnedFunctor;
    void exit(AttachmentList** attachments, const zend::zend_function*, void** arguments, int* argumentCount,
              zend::zval*, zend::zend_execute_data* executeData, ThreadContext context) override {
        DatabaseThread* thread = currentDatabaseThread();
        if (thread == nullptr) return;
        auto it = sensor_.statements.find(sensor_.statementKey(arguments, *argumentCount, executeData, context));
        if (it == sensor_.statements.end()) return;
        StatementRecord& statement = it->second;
        agent::SQLNodeAttachment* sql = attachStatement(attachments, statement);
        if (statement.names.size() != statement.values.size()) return;
        collectValues(*thread, statement, *sql);
        attachStatementPool(*thread, statement, **attachments);
    }

private:
    void collectValues(DatabaseThread& thread, const StatementRecord& statement, agent::SQLNodeAttachment& sql) {
        BindBudget budget(sql, thread.log, TRUNCATED);
        for (size_t i = 0; i < statement.values.size(); ++i) {
            const zend::zval& value = *statement.values[i];
            if (value.type == zend::IS_NULL) return;
            std::string text;
            switch (statement.names[i].c_str()[0]) {
                case 'i':
                    text = std::to_string(integerOf(value));
                    break;
                case 'd':
                    text = doubleText(doubleOf(value));
                    break;
                case 's': {
                    size_t length = 0;
                    const char* bytes = stringOf(&value, length);
                    if (bytes == nullptr) return;
                    text.assign(bytes, cutLength(bytes, length, MAX_STRING_BIND));
                    break;
                }
                default:
                    return;
            }
            if (!budget.addValue(text.data(), text.size())) return;
        }
    }
};

class CloseStatementExit : public OwnedFunctor<ExitFunctor, MySqlBindings> {
public:
    using OwnedFunctor::OwnedFunctor;
    void exit(AttachmentList**, const zend::zend_function*, void** arguments, int* argumentCount, zend::zval*,
              zend::zend_execute_data* executeData, ThreadContext context) override {
        sensor_.statements.erase(sensor_.statementKey(arguments, *argumentCount, executeData, context));
    }
};

FunctionSignature noNode(FunctionSignature signature) {
    signature.createsCallNode = false;
    return signature;
}

}  // namespace mysqldb


ConnectionParameters::ConnectionParameters(const char* name, connector_t* connector, FindRule rule, argument_t* host,
                                           argument_t* database, argument_t* user, const char* vendor)
    : DatabaseCollection(name, connector, rule), host(host), database(database), user(user), vendor(vendor) {
    for (argument_t* argument : {host, database, user}) {
        if (argument != nullptr) arguments.push_back(argument);
    }
    if (connector != nullptr) arguments.push_back(connector);
}

void ConnectionParameters::fill(AttachmentList*, ConnectionRecord* record, ThreadContext) {
    const auto take = [](argument_t* argument, util::String& field) {
        size_t length = 0;
        const char* text = argument != nullptr ? stringOf(argument->value, length) : nullptr;
        if (text != nullptr) field = util::String(text, static_cast<int32_t>(length));
    };
    take(host, record->host);
    take(database, record->database);
    take(user, record->user);
    record->vendor = vendor;
}

void SelectDbParameters::fill(AttachmentList*, ConnectionRecord* record, ThreadContext) {
    size_t length = 0;
    const char* name = stringOf(dbName->value, length);
    if (name != nullptr) record->database = util::String(name, static_cast<int32_t>(length));
    if (vendor != nullptr) record->vendor = vendor;
}

MySqliQuerySensor::MySqliQuerySensor() {
    auto* enter = own<DatabaseGenericApiEnter>();
    const auto query = [&](const char* name, ArgumentReader statement, ArgumentReader connection) {
        auto* collection = own<QueryParameter>(name, own<argument_t>(name, "query", mysqldb::STRING, statement),
                                               own<connector_t>(name, "connector", mysqldb::OBJECT, connection, 0u),
                                               &maxStatementLength);
        collection->arguments = {collection->statement, collection->connector};
        return own<DatabaseGenericExit>(collection);
    };
    const auto select = [&](const char* name, ArgumentReader dbName, ArgumentReader connection) {
        auto* collection = own<SelectDbParameters>(name, own<argument_t>(name, "dbName", mysqldb::STRING, dbName),
                                                   own<connector_t>(name, "connector", mysqldb::OBJECT, connection, 0u));
        collection->arguments = {collection->dbName, collection->connector};
        return own<DatabaseGenericExit>(collection);
    };
    ExitFunctor* objectual = query("mysqli::query", &readers::argument1, &readers::calledObject);
    for (const char* method : {"query", "multi_query", "real_query"}) {
        addRegistration(FunctionSignature(method, "mysqli"), enter, objectual, nullptr);
    }
    addRegistration(FunctionSignature("select_db", "mysqli"), enter,
                    select("mysqli::select_db", &readers::argument1, &readers::calledObject), nullptr);
    ExitFunctor* procedural = query("mysqli_query", &readers::argument2, &readers::argument1);
    for (const char* function : {"mysqli_query", "mysqli_multi_query", "mysqli_real_query"}) {
        addRegistration(FunctionSignature(function), enter, procedural, nullptr);
    }
    addRegistration(FunctionSignature("mysqli_select_db"), enter,
                    select("mysqli_select_db", &readers::argument2, &readers::argument1), nullptr);
}

MySqliConnectSensor::MySqliConnectSensor() {
    auto* enter = own<DatabaseGenericApiEnter>();
    const auto connect = [&](const char* name, ArgumentReader host, ArgumentReader db, ArgumentReader user,
                             ArgumentReader connection) {
        return own<DatabaseGenericExit>(own<ConnectionParameters>(
            name, own<connector_t>(name, "connector", mysqldb::OBJECT, connection, 0u), FindRule::OPEN,
            own<argument_t>(name, "dbHost", mysqldb::STRING, host), own<argument_t>(name, "dbName", mysqldb::STRING, db),
            own<argument_t>(name, "userName", mysqldb::STRING, user), "MySQL"));
    };
    const auto init = [&](const char* name, ArgumentReader connection) {
        return own<DatabaseGenericExit>(
            own<ConnectionParameters>(name, own<connector_t>(name, "connector", mysqldb::OBJECT, connection, 0u),
                                      FindRule::NONE, nullptr, nullptr, nullptr, "MySQL"));
    };
    addRegistration(FunctionSignature("mysqli", "mysqli"), enter,
                    connect("mysqli::mysqli", &readers::argument1, &readers::argument4, &readers::argument2, &readers::calledObject), nullptr);
    addRegistration(FunctionSignature("__construct", "mysqli"), enter, own<DatabaseGenericExit>(), nullptr);
    addRegistration(FunctionSignature("init", "mysqli"), enter, init("mysqli::init", &readers::calledObject), nullptr);
    addRegistration(
        FunctionSignature("real_connect", "mysqli"), enter,
        connect("mysqli::real_connect", &readers::argument1, &readers::argument4, &readers::argument2, &readers::calledObject), nullptr);
    addRegistration(FunctionSignature("mysqli_connect"), enter,
                    connect("mysqli_connect", &readers::argument1, &readers::argument4, &readers::argument2, &readers::returnValue), nullptr);
    addRegistration(FunctionSignature("mysqli_init"), enter, init("mysqli_init", &readers::returnValue), nullptr);
    addRegistration(
        FunctionSignature("mysqli_real_connect"), enter,
        connect("mysqli_real_connect", &readers::argument2, &readers::argument5, &readers::argument3, &readers::argument1), nullptr);
}

MySqlConnectSensor::MySqlConnectSensor() {
    auto* enter = own<DatabaseGenericApiEnter>();
    for (const char* name : {"mysql_connect", "mysql_pconnect"}) {
        auto* collection = own<ConnectionParameters>(
            name, own<connector_t>(name, "connector", mysqldb::RESOURCE, &readers::returnValue, connector_t::FLAG_1),
            FindRule::LOOKUP, own<argument_t>(name, "dbHost", mysqldb::STRING, &readers::argument1), nullptr,
            own<argument_t>(name, "username", mysqldb::STRING, &readers::argument2), "MySQL");
        addRegistration(FunctionSignature(name), enter, own<DatabaseGenericExit>(collection), nullptr);
    }
    auto* select = own<SelectDbParameters>(
        "mysql_select_db", own<argument_t>("mysql_select_db", "dbName", mysqldb::STRING, &readers::argument1),
        own<connector_t>("mysql_select_db", "connector", mysqldb::RESOURCE, &readers::argument2, connector_t::FLAG_2), "MySQL");
    select->arguments = {select->dbName, select->connector};
    addRegistration(FunctionSignature("mysql_select_db"), enter, own<DatabaseGenericExit>(select), nullptr);
    auto* dbQuery = own<mysqldb::MySqlDBQueryParameters>(
        own<argument_t>("mysql_db_query", "dbName", mysqldb::STRING, &readers::argument1),
        own<argument_t>("mysql_db_query", "query", mysqldb::STRING, &readers::argument2),
        own<connector_t>("mysql_db_query", "connector", mysqldb::RESOURCE, &readers::argument3, connector_t::FLAG_2),
        &maxStatementLength);
    dbQuery->arguments = {dbQuery->dbName, dbQuery->query, dbQuery->connector};
    addRegistration(FunctionSignature("mysql_db_query"), enter, own<DatabaseGenericExit>(dbQuery), nullptr);
    for (const char* name : {"mysql_query", "mysql_unbuffered_query"}) {
        auto* query = own<QueryParameter>(
            name, own<argument_t>(name, "query", mysqldb::STRING, &readers::argument1),
            own<connector_t>(name, "connector", mysqldb::RESOURCE, &readers::argument2, connector_t::FLAG_2), &maxStatementLength);
        query->arguments = {query->statement, query->connector};
        addRegistration(FunctionSignature(name), enter, own<DatabaseGenericExit>(query), nullptr);
    }
}

MySqlDisconnectSensor::MySqlDisconnectSensor() {
    const auto close = [&](const char* name, unsigned char type, ArgumentReader connection) {
        auto* collection = own<DatabaseCollection>(name, own<connector_t>(name, "connector", type, connection, 0u),
                                                   FindRule::CLOSE);
        collection->arguments = {collection->connector};
        return own<DatabaseGenericExit>(collection);
    };
    addRegistration(mysqldb::noNode(FunctionSignature("mysql_close")), nullptr,
                    close("mysql_close", mysqldb::RESOURCE, &readers::argument1), nullptr);
    addRegistration(mysqldb::noNode(FunctionSignature("close", "mysqli")), nullptr,
                    close("mysqli::close", mysqldb::OBJECT, &readers::calledObject), nullptr);
    addRegistration(mysqldb::noNode(FunctionSignature("mysqli_close")), nullptr,
                    close("mysqli_close", mysqldb::OBJECT, &readers::argument1), nullptr);
}

void MySqlBindings::registerAll(FunctionSignature prepare, FunctionSignature bind, FunctionSignature execute,
                                FunctionSignature close) {
    auto* enter = own<DatabaseGenericApiEnter>();
    addRegistration(std::move(prepare), enter, own<mysqldb::PrepareExit>(*this), nullptr);
    addRegistration(mysqldb::noNode(std::move(bind)), enter, own<mysqldb::BindParamExit>(*this), nullptr);
    addRegistration(std::move(execute), enter, own<mysqldb::ExecuteExit>(*this), nullptr);
    addRegistration(mysqldb::noNode(std::move(close)), enter, own<mysqldb::CloseStatementExit>(*this), nullptr);
}

MySqliBindings_p::MySqliBindings_p() {
    statementArgument = 1;
    typesArgument = 1;
    connection = own<connector_t>("MySqliBindings_p", "connector", mysqldb::OBJECT, &readers::argument1, 0u);
    registerAll(FunctionSignature("mysqli_prepare"), FunctionSignature("mysqli_stmt_bind_param"),
                FunctionSignature("mysqli_stmt_execute"), FunctionSignature("mysqli_stmt_close"));
}

uint64_t MySqliBindings_p::statementKey(void** arguments, int argumentCount, zend::zend_execute_data*, ThreadContext) {
    return mysqldb::identityOf(argumentAt(arguments, argumentCount, 0));
}

MySqliBindings_o::MySqliBindings_o() {
    statementArgument = 0;
    typesArgument = 0;
    connection = own<connector_t>("MySqliBindings_o", "connector", mysqldb::OBJECT, &readers::calledObject, 0u);
    registerAll(FunctionSignature("prepare", "mysqli"), FunctionSignature("bind_param", "mysqli_stmt"),
                FunctionSignature("execute", "mysqli_stmt"), FunctionSignature("close", "mysqli_stmt"));
}

uint64_t MySqliBindings_o::statementKey(void** arguments, int argumentCount, zend::zend_execute_data* executeData,
                                        ThreadContext context) {
    return mysqldb::identityOf(readers::calledObject(arguments, argumentCount, nullptr, executeData, context));
}

}  // namespace technology::php
