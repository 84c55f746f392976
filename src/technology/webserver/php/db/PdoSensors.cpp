// The PDO sensors: the PDO object's data-source name and user, its queries, and prepared
// statements read from the PDOStatement's own record when they execute.
#include <cstdio>
#include <cstring>

#include "agent/SQLNodeAttachment.h"
#include "platform/host/ZendPdo.h"
#include "technology/webserver/php/db/DatabaseSensors.h"
#include "util/Log.h"
#include "util/SecretMasking.h"

namespace technology::php {

namespace pdodb {

namespace r = readers;
constexpr size_t MAX_DRIVER_NAME = 11;
constexpr const char* TRUNCATED = "PDO::execute() bind parameters truncated";

// The store record's address, or 0 without an engine lookup.
ConnectionHandle recordKey(const zend::zval* object, ThreadContext context) {
    return object != nullptr && object->type == zend::IS_OBJECT ? pdoObjectKey(*object, context) : 0;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return pieces;
        start = at + 1;
    }
}

void oracleRule(const std::string& dsn, ConnectionRecord& record) {
    const std::string t = dsn.size() > 4 ? dsn.substr(4) : std::string();
    const size_t e = t.find('=');
    static const std::string DBNAME = "dbname";
    if (e != std::string::npos && e <= DBNAME.size() && t.compare(0, e, DBNAME, 0, e) == 0) {
        size_t v = e + 1;
        const size_t l = t.rfind('/');
        if (l != std::string::npos && l >= v) {
            size_t end = l + 1;
            const size_t colon = t.find(':', v);
            if (colon != std::string::npos) end = colon + 1;
            if (end >= 2) {
                const size_t slash = t.rfind('/', end - 2);
                if (slash != std::string::npos && slash + 1 > v) v = slash + 1;
            }
            if (end > v) record.host = util::String(t.c_str() + v, static_cast<int32_t>(end - v - 1));
            v = l + 1;
        }
        const size_t stop = t.find(';', v);
        const std::string database = t.substr(v, stop == std::string::npos ? std::string::npos : stop - v);
        record.database = util::String(database.c_str(), static_cast<int32_t>(database.size()));
    }
    if (record.host.isEmpty()) record.host = "localhost";
}

void genericRule(const std::string& dsn, std::map<std::string, std::string>& drivers, ConnectionRecord& record) {
    const size_t colon = dsn.find(':');
    const std::string driver = dsn.substr(0, colon);
    if (!dsn.empty() && driver.size() <= MAX_DRIVER_NAME) {
        auto it = drivers.find(driver);
        if (it == drivers.end()) it = drivers.emplace(driver, driver).first;
        record.vendor = util::String(it->second.c_str(), static_cast<int32_t>(it->second.size()));
    }
    if (colon == std::string::npos) return;
    const std::string rest = dsn.substr(colon + 1);
    std::vector<std::string> pieces;
    if (rest.find(';') != std::string::npos) {
        pieces = split(rest, ';');
    } else {
        for (std::string& piece : split(rest, ' ')) {
            if (!piece.empty()) pieces.push_back(std::move(piece));
        }
    }
    for (const std::string& piece : pieces) {
        const size_t equals = piece.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = piece.substr(0, equals);
        const std::string value = piece.substr(equals + 1);
        const util::String text(value.c_str(), static_cast<int32_t>(value.size()));
        if (key == "host") record.host = text;
        if (key == "dbname") record.database = text;
    }
    // An SQLite DSN names its database file: the connection is that file on this host.
    if ((driver == "sqlite" || driver == "sqlite2") && record.host.isEmpty() && record.database.isEmpty() &&
        !rest.empty()) {
        record.host = "localhost";
        record.database = util::String(rest.c_str(), static_cast<int32_t>(rest.size()));
    }
}

class PdoArguments : public DatabaseCollection {
public:
    PdoArguments(PdoSensor& sensor, argument_t* dsn, argument_t* user, connector_t* connector)
        : DatabaseCollection("PDO::__construct", connector, FindRule::OPEN), sensor(sensor), dsn(dsn), user(user) {
        arguments = {dsn, user, connector};
    }
    ConnectionHandle handleOf(ThreadContext context) override { return recordKey(connector->value, context); }
    void fill(AttachmentList*, ConnectionRecord* record, ThreadContext) override {
        size_t length = 0;
        const char* text = stringOf(dsn->value, length);
        parseDsn(text != nullptr ? std::string(text, length) : std::string(), sensor.drivers, *record);
        size_t userLength = 0;
        const char* name = stringOf(user->value, userLength);
        record->user = name != nullptr ? util::String(name, static_cast<int32_t>(userLength)) : util::String();
    }

    PdoSensor& sensor;
    argument_t* dsn;
    argument_t* user;
};

class PdoQueryParameter : public QueryParameter {
public:
    using QueryParameter::QueryParameter;
    ConnectionHandle handleOf(ThreadContext context) override { return recordKey(connector->value, context); }
};

class PrepareExit : public OwnedFunctor<ExitFunctor, PdoBindingsSensor> {
public:
    using OwnedFunctor::OwnedFunctor;
    void exit(AttachmentList** attachments, const zend::zend_function*, void** arguments, int* argumentCount,
              zend::zval* returnValue, zend::zend_execute_data* executeData, ThreadContext context) override {
        DatabaseThread* thread = currentDatabaseThread();
        size_t length = 0;
        const char* text = stringOf(argumentAt(arguments, *argumentCount, 0), length);
        if (thread == nullptr || text == nullptr) return;
        if (*attachments == nullptr) *attachments = new AttachmentList();
        (*attachments)
            ->add(newSqlAttachmentOver(text, cutLength(text, length, statementLimit(sensor_.maxStatementLength))));
        connector_t& connection = *sensor_.connection;
        if (readArgument(arguments, *argumentCount, connection, returnValue, executeData, context)) {
            ConnectionRecord* record = thread->registry.find(recordKey(connection.value, context));
            if (record != nullptr) attachPool(*thread, record->poolId, record->user, **attachments);
        }
        connection.value = nullptr;
    }
};

class ExecuteExit : public OwnedFunctor<ExitFunctor, PdoBindingsSensor> {
public:
    using OwnedFunctor::OwnedFunctor;
    void exit(AttachmentList** attachments, const zend::zend_function*, void** arguments, int* argumentCount,
              zend::zval*, zend::zend_execute_data* executeData, ThreadContext context) override {
        DatabaseThread* thread = currentDatabaseThread();
        const zend::zval* object = r::calledObject(arguments, *argumentCount, nullptr, executeData, context);
        if (thread == nullptr || thread->objectStore == nullptr || object == nullptr ||
            object->type != zend::IS_OBJECT) {
            return;
        }
        const void* statement = thread->objectStore(object, context);
        if (statement == nullptr) return;
        const zend::PdoStatementLayout& layout = zend::PDO_STATEMENT_LAYOUTS[thread->pdoLayout == 0 ? 0 : 1];
        const auto* query = zend::pdoField<const char*>(statement, layout.queryTextOffset);
        const int queryLength = zend::pdoField<int>(statement, layout.queryLengthOffset);
        if (query == nullptr || queryLength <= 0) return;
        if (*attachments == nullptr) *attachments = new AttachmentList();
        agent::SQLNodeAttachment* sql = newSqlAttachmentOver(
            query, cutLength(query, static_cast<size_t>(queryLength), statementLimit(sensor_.maxStatementLength)));
        (*attachments)->add(sql);
        const auto* bound = zend::pdoField<const zend::HashTable*>(statement, layout.boundParametersOffset);
        if (bound != nullptr) collect(*thread, *bound, *sql, std::string(query, static_cast<size_t>(queryLength)));
        const void* handle = zend::pdoField<const void*>(statement, layout.databaseHandleOffset);
        ConnectionRecord* record = thread->registry.find(reinterpret_cast<uintptr_t>(handle));
        if (handle != nullptr && record != nullptr) attachPool(*thread, record->poolId, record->user, **attachments);
    }

private:
    static void collect(DatabaseThread& thread, const zend::HashTable& bound, agent::SQLNodeAttachment& sql,
                        const std::string& query) {
        BindBudget budget(sql, thread.log, TRUNCATED);
        for (const zend::Bucket* bucket = bound.listHead; bucket != nullptr; bucket = bucket->listNext) {
            const auto* parameter = static_cast<const zend::PdoBoundParameter*>(bucket->data);
            if (parameter == nullptr) continue;
            std::string name;
            if (parameter->position >= 0) {
                char number[32];
                std::snprintf(number, sizeof number, "%ld", parameter->position + 1);
                name = number;
            } else if (parameter->name != nullptr && parameter->nameLength > 0) {
                name.assign(parameter->name, static_cast<size_t>(parameter->nameLength));
            } else {
                util::Log::logAt(thread.log, util::Log::WARNING,
                                 "PDO::execute() incompleted parameter's name detected");
            }
            if (!budget.addName(name.data(), name.size())) return;
            const zend::zval* value = parameter->value;
            std::string text;
            const char* warning = nullptr;
            if (value != nullptr && value->type == zend::IS_STRING) {
                size_t length = 0;
                const char* bytes = stringOf(value, length);
                text.assign(bytes != nullptr ? bytes : "", length);
            } else if (value != nullptr && value->type == zend::IS_LONG) {
                text = std::to_string(value->value.lval);
            } else {
                util::Log::logAt(thread.log, util::Log::WARNING,
                                 "PDO::execute() unexpected parameter's type detected: p=%s, t=%d, %s", name.c_str(),
                                 value != nullptr ? value->type : -1, util::maskSqlSecrets(query.c_str()).c_str());
                text = "unknown";
                warning = "PDO::execute() bind parameter truncated";
            }
            if (!budget.addValue(text.data(), text.size(), warning)) return;
        }
    }
};

}  // namespace pdodb


ConnectionHandle pdoObjectKey(const zend::zval& object, ThreadContext context) {
    DatabaseThread* thread = currentDatabaseThread();
    if (thread == nullptr || thread->objectStore == nullptr) return 0;
    return reinterpret_cast<uintptr_t>(thread->objectStore(&object, context));
}

void parseDsn(const std::string& dsn, std::map<std::string, std::string>& drivers, ConnectionRecord& record) {
    const size_t colon = dsn.find(':');
    const std::string prefix = dsn.substr(0, colon);
    if (colon != std::string::npos && prefix.size() <= 3 && std::string("oci").compare(0, prefix.size(), prefix) == 0) {
        // Oracle's data sources: the driver table's vendor, like every other driver's.
        const std::string& vendor = drivers["oci"];
        record.vendor = util::String(vendor.c_str(), static_cast<int32_t>(vendor.size()));
        pdodb::oracleRule(dsn, record);
    } else {
        pdodb::genericRule(dsn, drivers, record);
    }
}

PdoSensor::PdoSensor()
    : drivers{{"mysql", "MySQL"},       {"pgsql", "PostgreSQL"},
              {"sqlite", "SQLite"},     {"firebird", "Firebird"},
              {"informix", "Informix"}, {"oci", "Oracle"},
              {"odbc", "ODBC"},         {"dblib", "FreeTDS"},
              {"sybase", "Sybase"},     {"mssql", "Microsoft SQL Server"},
              {"ibm", "IBM DB2"},       {"cubrid", "CUBRID"},
              {"sqlsrv", "MS SQL Server/SQL Azure"}, {"4D", "4D SQL"}} {
    constexpr unsigned char STRING = zend::IS_STRING;
    constexpr unsigned char OBJECT = zend::IS_OBJECT;
    auto* enter = own<DatabaseGenericApiEnter>();
    auto* construct = own<pdodb::PdoArguments>(
        *this, own<argument_t>("PDO::__construct", "dsn", STRING, &readers::argument1),
        own<argument_t>("PDO::__construct", "username", STRING, &readers::argument2),
        own<connector_t>("PDO::__construct", "connector", OBJECT, &readers::calledObject, 0u));
    addRegistration(FunctionSignature("__construct", "PDO"), enter, own<DatabaseGenericExit>(construct), nullptr);
    auto* query = own<pdodb::PdoQueryParameter>("mysqli::query", own<argument_t>("mysqli::query", "query", STRING, &readers::argument1),
                                         own<connector_t>("mysqli::query", "connector", OBJECT, &readers::calledObject, 0u),
                                         &maxStatementLength);
    query->arguments = {query->statement, query->connector};
    addRegistration(FunctionSignature("query", "PDO"), enter, own<DatabaseGenericExit>(query), nullptr);
}

PdoBindingsSensor::PdoBindingsSensor() {
    auto* enter = own<DatabaseGenericApiEnter>();
    connection = own<connector_t>("PdoBindingsSensor", "connector", zend::IS_OBJECT, &readers::calledObject, 0u);
    addRegistration(FunctionSignature("prepare", "PDO"), enter, own<pdodb::PrepareExit>(*this), nullptr);
    addRegistration(FunctionSignature("execute", "PDOStatement"), enter, own<pdodb::ExecuteExit>(*this), nullptr);
}

}  // namespace technology::php
