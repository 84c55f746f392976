// The OCI8 sensor: connects (from the connect descriptor, the easy-connect text or the
// environment), parse, bind by name, execute, free and close, under the current and the old names.
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/SQLNodeAttachment.h"
#include "technology/webserver/php/db/DatabaseSensors.h"
#include "util/Log.h"

namespace technology::php {

namespace ocidb {

namespace r = readers;
constexpr const char* TRUNCATED = "OciExecute() bind parameters truncated";

const char* environmentValue(const char* name) { return std::getenv(name); }

// The value of a descriptor's key: from the "=" after it to the next ")"; false when missing or
// shorter than 2 characters.
bool descriptorValue(const std::string& text, const char* key, util::String& field) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return false;
    const size_t equals = text.find('=', at);
    if (equals == std::string::npos) return false;
    const size_t close = text.find(')', equals);
    if (close == std::string::npos) return false;
    const size_t length = close - equals - 1;
    if (length < 2) return false;
    field = util::String(text.c_str() + equals + 1, static_cast<int32_t>(length));
    return true;
}

class OciConnectArguments : public DatabaseCollection {
public:
    OciConnectArguments(argument_t* user, argument_t* connectionString, connector_t* connector)
        : DatabaseCollection("oci_connect", connector, FindRule::OPEN), user(user), connectionString(connectionString) {
        arguments = {user, connectionString, connector};
    }
    void fill(AttachmentList*, ConnectionRecord* record, ThreadContext) override {
        size_t length = 0;
        const char* text = stringOf(connectionString->value, length);
        parseOracleConnect(text != nullptr ? std::string(text, length).c_str() : nullptr, &ocidb::environmentValue, *record);
        size_t userLength = 0;
        const char* name = stringOf(user->value, userLength);
        if (name != nullptr) record->user = util::String(name, static_cast<int32_t>(userLength));
    }
    argument_t* user;
    argument_t* connectionString;
};

// The statement's resource number from argument 1 (0 when absent or not a number).
uint64_t resourceNumber(void** arguments, int argumentCount) {
    const zend::zval* value = argumentAt(arguments, argumentCount, 0);
    if (value == nullptr || (value->type != zend::IS_RESOURCE && value->type != zend::IS_LONG)) return 0;
    return static_cast<uint32_t>(value->value.lval);
}

class ParseExit : public OwnedFunctor<ExitFunctor, OracleSensor> {
public:
    using OwnedFunctor::OwnedFunctor;
    void exit(AttachmentList** attachments, const zend::zend_function*, void** arguments, int* argumentCount,
              zend::zval* returnValue, zend::zend_execute_data* executeData, ThreadContext context) override {
        DatabaseThread* thread = currentDatabaseThread();
        if (thread == nullptr || *argumentCount < 2) return;
        size_t length = 0;
        const char* text = stringOf(argumentAt(arguments, *argumentCount, 1), length);
        if (text == nullptr) return;
        const size_t kept = cutLength(text, length, statementLimit(sensor_.maxStatementLength));
        if (*attachments == nullptr) *attachments = new AttachmentList();
        (*attachments)->add(newSqlAttachmentOver(text, kept));
        StatementRecord statement;
        statement.text = util::String(text, static_cast<int32_t>(kept));
        connectStatement(*thread, *sensor_.parseConnection, statement, **attachments, arguments, *argumentCount,
                         returnValue, executeData, context);
        if (returnValue != nullptr && returnValue->type == zend::IS_RESOURCE) {
            sensor_.statements[static_cast<uint32_t>(returnValue->value.lval)] = std::move(statement);
        }
    }
};

class BindByNameExit : public OwnedFunctor<ExitFunctor, OracleSensor> {
public:
    using OwnedFunctor::OwnedFunctor;
    void exit(AttachmentList**, const zend::zend_function*, void** arguments, int* argumentCount, zend::zval*,
              zend::zend_execute_data*, ThreadContext) override {
        auto it = sensor_.statements.find(resourceNumber(arguments, *argumentCount));
        if (it == sensor_.statements.end() || *argumentCount < 3) return;
        size_t length = 0;
        const char* name = stringOf(argumentAt(arguments, *argumentCount, 1), length);
        zend::zval* variable = argumentAt(arguments, *argumentCount, 2);
        if (name == nullptr || variable == nullptr) return;
        it->second.names.emplace_back(name, static_cast<int32_t>(length));
        it->second.values.push_back(variable);
    }
};

class ExecuteExit : public OwnedFunctor<ExitFunctor, OracleSensor> {
public:
    using OwnedFunctor::OwnedFunctor;
    void exit(AttachmentList** attachments, const zend::zend_function*, void** arguments, int* argumentCount,
              zend::zval*, zend::zend_execute_data*, ThreadContext) override {
        DatabaseThread* thread = currentDatabaseThread();
        if (thread == nullptr) return;
        auto it = sensor_.statements.find(resourceNumber(arguments, *argumentCount));
        if (it == sensor_.statements.end()) return;
        StatementRecord& statement = it->second;
        agent::SQLNodeAttachment* sql = attachStatement(attachments, statement);
        if (statement.names.size() != statement.values.size()) return;
        BindBudget budget(*sql, thread->log, ocidb::TRUNCATED);
        for (size_t i = 0; i < statement.values.size(); ++i) {
            const zend::zval& value = *statement.values[i];
            std::string text;
            if (value.type == zend::IS_LONG) {
                text = std::to_string(value.value.lval);
            } else if (value.type == zend::IS_STRING) {
                size_t length = 0;
                const char* bytes = stringOf(&value, length);
                text.assign(bytes != nullptr ? bytes : "", bytes != nullptr ? strnlen(bytes, length) : 0);
            } else {
                break;
            }
            const util::String& name = statement.names[i];
            if (!budget.addName(name.c_str(), static_cast<size_t>(name.length()))) break;
            if (!budget.addValue(text.data(), text.size())) break;
        }
        attachStatementPool(*thread, statement, **attachments);
    }
};

class FreeStatementExit : public OwnedFunctor<ExitFunctor, OracleSensor> {
public:
    using OwnedFunctor::OwnedFunctor;
    void exit(AttachmentList**, const zend::zend_function*, void** arguments, int* argumentCount, zend::zval*,
              zend::zend_execute_data*, ThreadContext) override {
        sensor_.statements.erase(resourceNumber(arguments, *argumentCount));
    }
};

class CloseExit : public ExitFunctor {
public:
    void exit(AttachmentList**, const zend::zend_function*, void** arguments, int* argumentCount, zend::zval*,
              zend::zend_execute_data*, ThreadContext) override {
        DatabaseThread* thread = currentDatabaseThread();
        const uint64_t handle = resourceNumber(arguments, *argumentCount);
        if (thread == nullptr || handle == 0) return;
        thread->registry.remove(handle);
    }
};

}  // namespace ocidb


void parseOracleConnect(const char* connectionString, const char* (*environment)(const char*),
                        ConnectionRecord& record) {
    std::string text;
    if (connectionString != nullptr) {
        text = connectionString;
    } else if (const char* local = environment("LOCAL")) {
        text = local;
    } else {
        const char* home = environment("ORACLE_HOME");
        const char* sid = environment("ORACLE_SID");
        text = std::string(home != nullptr ? home : "") + "/" + (sid != nullptr ? sid : "");
    }
    record.connectionText = util::String(text.c_str(), static_cast<int32_t>(text.size()));
    record.vendor = "Oracle";
    if (!text.empty() && text[0] == '(') {
        ocidb::descriptorValue(text, "HOST", record.host);
        if (!ocidb::descriptorValue(text, "SERVICE_NAME", record.database)) ocidb::descriptorValue(text, "INSTANCE_NAME", record.database);
        return;
    }
    const size_t s = text.find('/');
    if (s == std::string::npos) {
        record.host = util::String(text.c_str(), static_cast<int32_t>(text.size()));
        return;
    }
    record.host = util::String(text.c_str(), static_cast<int32_t>(s));
    size_t from = s + 1;
    size_t to = text.find(':', s);
    if (to == std::string::npos) {
        to = text.find('/', s + 1);
        if (to == s + 1) {
            from = s + 2;
            to = std::string::npos;
        }
    }
    const std::string database = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
    record.database = util::String(database.c_str(), static_cast<int32_t>(database.size()));
}

OracleSensor::OracleSensor() {
    constexpr unsigned char STRING = zend::IS_STRING;
    constexpr unsigned char RESOURCE = zend::IS_RESOURCE;
    auto* enter = own<DatabaseGenericApiEnter>();
    auto* connect = own<DatabaseGenericExit>(own<ocidb::OciConnectArguments>(
        own<argument_t>("oci_connect", "username", STRING, &readers::argument1),
        own<argument_t>("oci_connect", "connection_string", STRING, &readers::argument3),
        own<connector_t>("oci_connect", "connector", RESOURCE, &readers::returnValue, 0u)));
    parseConnection = own<connector_t>("oci_parse", "connection", RESOURCE, &readers::argument1, 0u);
    const auto add = [&](std::initializer_list<const char*> names, ExitFunctor* exit, bool node) {
        for (const char* name : names) {
            FunctionSignature signature(name);
            signature.createsCallNode = node;
            addRegistration(std::move(signature), enter, exit, nullptr);
        }
    };
    add({"oci_connect", "oci_new_connect", "oci_pconnect", "ocilogon", "ocinlogon", "ociplogon"}, connect, true);
    add({"oci_parse", "ociparse"}, own<ocidb::ParseExit>(*this), true);
    add({"oci_bind_by_name", "ocibindbyname"}, own<ocidb::BindByNameExit>(*this), false);
    add({"oci_execute", "ociexecute"}, own<ocidb::ExecuteExit>(*this), true);
    add({"oci_free_statement", "ocifreecursor"}, own<ocidb::FreeStatementExit>(*this), false);
    add({"oci_close", "ocilogoff"}, own<ocidb::CloseExit>(), false);
}

}  // namespace technology::php
