// The pgsql sensor and the reading of a libpq connection text (keyword = value pairs with
// quoting and escapes, or the URI form), whose passwords are masked before anything keeps it.
#include <cctype>
#include <cstring>

#include "agent/SQLNodeAttachment.h"
#include "technology/webserver/php/InternalCall.h"
#include "technology/webserver/php/ValueFormatter.h"
#include "technology/webserver/php/db/DatabaseSensors.h"
#include "util/Log.h"

namespace technology::php {

namespace pgdb {

namespace r = readers;
// Follows PHP's pg_* calls and collects connection details, statements and bind values from them.
// The PgSqlSensor constructor ties function names to enter and exit functors, and the argument
// collections turn a call's values into a ConnectionRecord and SQL attachments. A connection text
// is masked first, and host, database and user are then parsed from the masked copy. pg_prepare
// leaves its SQL in the record under the statement's name, where a later pg_execute on that
// connection finds it. pg_connection_reset takes the record out of the registry on enter and puts
// it back on exit, carrying it across the call in the sensor's spare.
constexpr const char* PASSWORD_MASK = "*****";

// Lengths are compared first, which keeps a[i] in range and stops a longer word such as
// "passwords" from matching "password". The casts matter because tolower is undefined for a
// negative char, which bytes above 127 can be.
bool equalsIgnoringCase(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// One setting in two forms: the decoded value for reading, and the raw half-open span [valueStart,
// valueEnd) for replacing. In "password='a b'" the value is the three characters a b, while the
// span is 9 to 14 and takes in both quotes, so a mask put there leaves no quote behind.
struct Setting {
    std::string key;
    std::string value;
    size_t valueStart;
    size_t valueEnd;  // the value's bytes in the text, quotes included
};

// keyword = value pairs; false for a text libpq would refuse (no "=", an open quote).
bool parseKeywordValues(const std::string& text, std::vector<Setting>& settings) {
    size_t i = 0;
    const size_t n = text.size();
    while (true) {
        while (i < n && isBlank(text[i])) ++i;
        // The one successful way out: the text may end only between pairs. An empty or blank text
        // therefore succeeds with no settings.
        if (i == n) return true;
        Setting setting;
        while (i < n && !isBlank(text[i]) && text[i] != '=') setting.key += text[i++];
        while (i < n && isBlank(text[i])) ++i;
        // Pairs read before the failure stay in the vector, so a caller must ignore its contents
        // when the result is false.
        if (i == n || text[i] != '=') return false;
        ++i;
        while (i < n && isBlank(text[i])) ++i;
        // Blanks around "=" are skipped before the start is noted: in "password = x" the span
        // starts at 11. Skipping them also means that "password= host=db" reads as one setting
        // with the value "host=db".
        setting.valueStart = i;
        if (i < n && text[i] == '\'') {
            ++i;
            bool closed = false;
            while (i < n) {
                // An escaped character is taken literally, so \' does not close the quote. A
                // backslash as the very last byte has nothing to escape; it is kept as text, and
                // the quote then counts as open.
                if (text[i] == '\\' && i + 1 < n) {
                    setting.value += text[i + 1];
                    i += 2;
                } else if (text[i] == '\'') {
                    ++i;
                    closed = true;
                    break;
                } else {
                    setting.value += text[i++];
                }
            }
            if (!closed) return false;
        } else {
            while (i < n && !isBlank(text[i])) {
                if (text[i] == '\\' && i + 1 < n) ++i;
                setting.value += text[i++];
            }
        }
        setting.valueEnd = i;
        settings.push_back(std::move(setting));
    }
}

// Gives -1 for a character that is no hex digit; percentDecoded tests for that before it combines
// two digits.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns %XX into one byte and copies everything else: "a%40b" becomes "a@b", since 4 * 16 + 0 is
// 64. A "+" stays a "+".
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits have to lie inside the text and be valid; otherwise the "%" is copied as it
        // stands, as in "50%" or "%zz". The length test comes first so that the two index reads
        // stay in range.
        if (text[i] == '%' && i + 2 < text.size() + 0 && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The result serves as both answer and offset: 0 means no URI, otherwise parsing starts behind the
// prefix, at 13 or 11. The match is case-sensitive.
size_t uriPrefix(const std::string& text) {
    for (const char* prefix : {"postgresql://", "postgres://"}) {
        if (text.compare(0, std::strlen(prefix), prefix) == 0) return std::strlen(prefix);
    }
    return 0;
}

// The URI form: its settings (user, password, host, dbname, query parameters), each with the
// span of its text.
void parseUri(const std::string& text, size_t start, std::vector<Setting>& settings) {
    const size_t n = text.size();
    // User, password, host and port lie before the first "/" or "?". Without either, the authority
    // reaches to the end of the text.
    size_t authorityEnd = text.find_first_of("/?", start);
    if (authorityEnd == std::string::npos) authorityEnd = n;
    size_t hostStart = start;
    const size_t at = text.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at != std::string::npos && at >= start && at < authorityEnd) {
        // A colon counts as the password separator only before the "@". In "u@h:5432" it belongs
        // to the port, so the user ends at the "@" and no password is added.
        const size_t colon = text.find(':', start);
        const size_t userEnd = colon != std::string::npos && colon < at ? colon : at;
        settings.push_back({"user", percentDecoded(text.substr(start, userEnd - start)), start, userEnd});
        // "u:@h" still gives a password setting, with an empty span, and masking then inserts the
        // mask between ":" and "@".
        if (userEnd < at) {
            settings.push_back({"password", percentDecoded(text.substr(userEnd + 1, at - userEnd - 1)), userEnd + 1, at});
        }
        hostStart = at + 1;
    }
    // The host ends at a port's ":" or at the "," of a host list, so only the first host is kept.
    // A bracketed IPv6 address has colons of its own and is therefore taken up to its "]", or to
    // the end of the authority if none closes it.
    size_t hostEnd = hostStart;
    if (hostEnd < authorityEnd && text[hostEnd] == '[') {
        const size_t close = text.find(']', hostEnd);
        hostEnd = close != std::string::npos && close < authorityEnd ? close + 1 : authorityEnd;
    } else {
        while (hostEnd < authorityEnd && text[hostEnd] != ':' && text[hostEnd] != ',') ++hostEnd;
    }
    if (hostEnd > hostStart) {
        std::string host = percentDecoded(text.substr(hostStart, hostEnd - hostStart));
        // The brackets leave the value but not the span: "[::1]" is recorded as "::1".
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        settings.push_back({"host", host, hostStart, hostEnd});
    }
    size_t i = authorityEnd;
    if (i < n && text[i] == '/') {
        // std::min turns npos into n, so a missing "?" means that the name runs to the end. A bare
        // "/" adds no dbname.
        const size_t end = std::min(text.find('?', i), n);
        if (end > i + 1) settings.push_back({"dbname", percentDecoded(text.substr(i + 1, end - i - 1)), i + 1, end});
        i = end;
    }
    if (i < n && text[i] == '?') {
        ++i;
        while (i < n) {
            size_t end = std::min(text.find('&', i), n);
            // The "=" found may belong to a later parameter, as for "a" in "a&b=1"; the comparison
            // with end rules that out, and a parameter without its own "=" is skipped.
            const size_t equals = text.find('=', i);
            if (equals != std::string::npos && equals < end) {
                // Keys are decoded too, so an escaped spelling such as "pass%77ord" is still
                // recognised as password when masking.
                settings.push_back({percentDecoded(text.substr(i, equals - i)),
                                    percentDecoded(text.substr(equals + 1, end - equals - 1)), equals + 1, end});
            }
            // Steps over the "&". For the last parameter end is n, so i becomes n + 1 and the loop
            // stops.
            i = end + 1;
        }
    }
}

// The settings of a connection text; false when it cannot be read.
bool parseSettings(const std::string& text, std::vector<Setting>& settings) {
    const size_t prefix = uriPrefix(text);
    // The URI form is read leniently and always succeeds, so a false result can come only from the
    // keyword form.
    if (prefix > 0) {
        parseUri(text, prefix, settings);
        return true;
    }
    return parseKeywordValues(text, settings);
}

class ConnectArguments : public DatabaseCollection {
public:
    // The base is told FindRule::OPEN, and the constructor below gives it a connector read from
    // the return value, because the connection's resource exists only once pg_connect has
    // returned.
    ConnectArguments(argument_t* connectionString, connector_t* connector)
        : DatabaseCollection("pg_connect", connector, FindRule::OPEN, true), connectionString(connectionString) {
        arguments = {connectionString, connector};
    }
    void fill(AttachmentList*, ConnectionRecord* record, ThreadContext) override {
        size_t length = 0;
        const char* text = stringOf(connectionString->value, length);
        // Masking has to come before the two uses below: both the stored text and the parsed
        // fields are taken from the masked copy. A missing argument is treated as an empty text.
        const std::string masked = maskConninfo(text != nullptr ? std::string(text, length) : std::string());
        record->connectionText = util::String(masked.c_str(), static_cast<int32_t>(masked.size()));
        parseConninfo(masked, *record);
        record->vendor = "PostgreSQL";
    }
    argument_t* connectionString;
};

// The texts of the array's elements as bind values (nested arrays skipped), within the budget.
void addParameterValues(const zend::zval* params, agent::SQLNodeAttachment& sql, const char* warning) {
    // A missing argument or one that is no array adds no values; the SQL attachment stays as it
    // is.
    if (params == nullptr || params->type != zend::IS_ARRAY) return;
    SensorThread* sensorThread = currentSensorThread();
    ValueFormat format = sensorThread != nullptr ? sensorThread->format : ValueFormat();
    util::ArrayList<util::String> texts;
    arrayElementTexts(*params, texts, format);
    DatabaseThread* thread = currentDatabaseThread();
    BindBudget budget(sql, thread != nullptr ? thread->log : nullptr, warning);
    for (uint64_t i = 0; i < texts.size(); ++i) {
        const util::String& text = texts.get(i);
        // The first refused value ends the loop, so the attachment holds a leading run of the
        // parameters with no gaps in the middle.
        if (!budget.addValue(text.c_str(), static_cast<size_t>(text.length()))) return;
    }
}

class QueryParamsArguments : public QueryParameter {
public:
    QueryParamsArguments(argument_t* query, argument_t* params, connector_t* connector, const int32_t* maxLength)
        : QueryParameter("pg_query_params", query, connector, maxLength, false), params(params) {
        arguments = {query, params, connector};
    }
    void fill(AttachmentList* attachments, ConnectionRecord* record, ThreadContext context) override {
        // The base fill goes first because the next statement dereferences the SQL attachment it
        // looks up in the list.
        QueryParameter::fill(attachments, record, context);
        addParameterValues(params->value, *sqlAttachmentOf(*attachments),
                           "PqSqlSensor::pg_query_params() query parameters truncated");
    }
    argument_t* params;
};

// Besides reporting the statement, keeps its text for later: pg_execute is given only a name, so
// the SQL has to be remembered per connection here.
class PrepareArguments : public QueryParameter {
public:
    PrepareArguments(argument_t* name, argument_t* query, connector_t* connector, const int32_t* maxLength)
        : QueryParameter("pg_prepare", query, connector, maxLength, false), statementName(name) {
        arguments = {name, query, connector};
    }
    void fill(AttachmentList* attachments, ConnectionRecord* record, ThreadContext context) override {
        QueryParameter::fill(attachments, record, context);
        size_t nameLength = 0;
        const char* name = stringOf(statementName->value, nameLength);
        size_t length = 0;
        const char* text = stringOf(statement->value, length);
        if (record == nullptr || name == nullptr) return;
        // Preparing a name again replaces the earlier text. The text is cut before it is stored,
        // so pg_execute reports the shortened form; the limit is read through the pointer at each
        // call, so a changed setting applies from the next one.
        record->statementNames[std::string(name, nameLength)] =
            std::string(text != nullptr ? text : "", cutLength(text, length, statementLimit(*maxLength)));
    }
    argument_t* statementName;
};

class ExecuteArguments : public DatabaseCollection {
public:
    ExecuteArguments(argument_t* name, argument_t* params, connector_t* connector)
        : DatabaseCollection("pg_execute", connector, FindRule::LOOKUP), statementName(name), params(params) {
        arguments = {name, params, connector};
    }
    void fill(AttachmentList* attachments, ConnectionRecord* record, ThreadContext) override {
        size_t nameLength = 0;
        const char* name = stringOf(statementName->value, nameLength);
        // Without a record, or with a name that has no stored pg_prepare on this connection,
        // nothing is attached, not even the parameters, as there would be no SQL to bind them to.
        if (record == nullptr || name == nullptr) return;
        auto it = record->statementNames.find(std::string(name, nameLength));
        if (it == record->statementNames.end()) return;
        agent::SQLNodeAttachment* sql = newSqlAttachment(it->second.data(), it->second.size());
        attachments->add(sql);
        addParameterValues(params->value, *sql, "PqSqlSensor::execute() bind parameters truncated");
    }
    argument_t* statementName;
    argument_t* params;
};

// The handle of the connection that pg_connection_reset names; 0 when it cannot be read.
ConnectionHandle resetHandle(PgSqlSensor& sensor, void** arguments, int argumentCount,
                             zend::zend_execute_data* executeData, ThreadContext context) {
    // The connector object belongs to the sensor and is reused for each reset call, by enter as
    // well as exit. Its value is cleared after reading so that no pointer into a finished call's
    // arguments remains for the next one.
    connector_t& connector = *sensor.resetConnector;
    const bool read = readArgument(arguments, argumentCount, connector, nullptr, executeData, context);
    const ConnectionHandle handle = read && connector.value != nullptr ? connector.handle(*connector.value) : 0;
    connector.value = nullptr;
    return handle;
}

// Takes the connection's record out of the registry before the reset and parks a copy in
// sensor_.spare, from which ResetExit restores it.
class ResetEnter : public OwnedFunctor<EnterFunctor, PgSqlSensor> {
public:
    using OwnedFunctor::OwnedFunctor;
    void enter(agent::Attachment**, const zend::zend_function*, void** arguments, int* argumentCount,
               const char** apiName, unsigned char*, zend::zend_execute_data* executeData,
               ThreadContext context) override {
        *apiName = "Database";
        DatabaseThread* thread = currentDatabaseThread();
        const ConnectionHandle handle = resetHandle(sensor_, arguments, *argumentCount, executeData, context);
        if (thread == nullptr || handle == 0) return;
        ConnectionRegistry& registry = thread->registry;
        ConnectionRecord* record = registry.find(handle);
        // A handle without a record of its own falls back to the record of the last connection.
        if (record == nullptr) record = registry.last();
        if (record == nullptr) return;
        // Copied before the removals below, because record points to an entry that the registry is
        // about to drop.
        sensor_.spare = *record;
        if (registry.hasLast()) registry.remove(registry.lastHandle());
        registry.remove(handle);
    }
};

// Second half of the reset: stores the parked record under the handle and makes that connection
// the last one again. It relies on the enter of the same call having filled sensor_.spare.
class ResetExit : public OwnedFunctor<ExitFunctor, PgSqlSensor> {
public:
    using OwnedFunctor::OwnedFunctor;
    void exit(AttachmentList** attachments, const zend::zend_function*, void** arguments, int* argumentCount,
              zend::zval*, zend::zend_execute_data* executeData, ThreadContext context) override {
        DatabaseThread* thread = currentDatabaseThread();
        const ConnectionHandle handle = resetHandle(sensor_, arguments, *argumentCount, executeData, context);
        if (thread == nullptr || handle == 0) return;
        ConnectionRecord& record = thread->registry.store(handle, sensor_.spare);
        thread->registry.setLast(handle);
        // An incomplete record stays in the registry but is not registered or attached.
        if (!checkComplete(record)) return;
        if (*attachments == nullptr) *attachments = new AttachmentList();
        registerAndAttach(*thread, record, **attachments);
    }
};

}  // namespace pgdb


// Copies the text and puts the mask in place of each password span. In "host=db password=secret
// user=u" the span is [17,23): bytes 0 to 16 are copied, the mask follows, and copying resumes at
// 23. This needs the spans in ascending order, which both parsers give by reading left to right.
std::string maskConninfo(const std::string& conninfo) {
    std::vector<pgdb::Setting> settings;
    if (!pgdb::parseSettings(conninfo, settings)) {
        // A text that cannot be read keeps nothing after its first password keyword.
        std::string lower = conninfo;
        // Lowering byte by byte keeps the offsets, so a position found in the copy also fits the
        // original, whose spelling is what gets returned.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = lower.find("password");
        // The result is readable again: "host=db password='x" becomes "host=db password=*****",
        // from which parseConninfo still gets the host.
        return at == std::string::npos ? conninfo : conninfo.substr(0, at) + "password=" + pgdb::PASSWORD_MASK;
    }
    std::string masked;
    size_t copied = 0;
    for (const pgdb::Setting& setting : settings) {
        if (!pgdb::equalsIgnoringCase(setting.key, "password")) continue;
        masked.append(conninfo, copied, setting.valueStart - copied);
        masked += pgdb::PASSWORD_MASK;
        copied = setting.valueEnd;
    }
    // Adds the rest after the last password, or the whole text when there was none. copied may
    // equal the length, which append accepts as an empty rest.
    masked.append(conninfo, copied, std::string::npos);
    return masked;
}

// Fields whose key is absent keep their earlier values, and a text that cannot be read changes
// nothing.
void parseConninfo(const std::string& masked, ConnectionRecord& record) {
    std::vector<pgdb::Setting> settings;
    if (!pgdb::parseSettings(masked, settings)) return;
    for (const pgdb::Setting& setting : settings) {
        const util::String value(setting.value.c_str(), static_cast<int32_t>(setting.value.size()));
        if (setting.key == "host") record.host = value;
        if (setting.key == "dbname") record.database = value;
        if (setting.key == "user") record.user = value;
    }
}

// The functors and collections refer to one another by plain pointer, so they are created through
// own().
PgSqlSensor::PgSqlSensor() {
    constexpr unsigned char STRING = zend::IS_STRING;
    constexpr unsigned char ARRAY = zend::IS_ARRAY;
    constexpr unsigned char RESOURCE = zend::IS_RESOURCE;
    auto* enter = own<DatabaseGenericApiEnter>();
    const auto link = [&](const char* name, uint32_t flags) {
        return own<connector_t>(name, "connector", RESOURCE, &readers::argument1, flags);
    };
    // The link is an optional first parameter, so the other arguments move with the argument
    // count. pg_query("SELECT 1") has one argument and the query is the first; pg_query($link,
    // "SELECT 1") has two and it is the second.
    const auto floating = [&](const char* name, const char* argument, unsigned char type, int countA,
                              ArgumentReader a, int countB, ArgumentReader b) {
        return own<floating_argument_t>(name, argument, type, a, countA, b, countB);
    };
    auto* connect = own<pgdb::ConnectArguments>(own<argument_t>("pg_connect", "connectionString", STRING, &readers::argument1),
                                          own<connector_t>("pg_connect", "connector", RESOURCE, &readers::returnValue,
                                                           connector_t::FLAG_2));
    // Both functions share one collection, as their connection text and returned resource are read
    // the same way.
    for (const char* name : {"pg_connect", "pg_pconnect"}) {
        addRegistration(FunctionSignature(name), enter, own<DatabaseGenericExit>(connect), nullptr);
    }
    auto* query = own<QueryParameter>(
        "pg_query", floating("pg_query", "query", STRING, 1, &readers::argument1, 2, &readers::argument2),
        link("pg_query", connector_t::FLAG_2), &maxStatementLength, false);
    // QueryParameter is used directly here, so its argument list is set by hand; the derived
    // collections do this in their constructors.
    query->arguments = {query->connector, query->statement};
    addRegistration(FunctionSignature("pg_query"), enter, own<DatabaseGenericExit>(query), nullptr);
    auto* queryParams = own<pgdb::QueryParamsArguments>(
        floating("pg_query_params", "query", STRING, 2, &readers::argument1, 3, &readers::argument2),
        floating("pg_query_params", "params", ARRAY, 2, &readers::argument2, 3, &readers::argument3),
        link("pg_query_params", connector_t::FLAG_2), &maxStatementLength);
    addRegistration(FunctionSignature("pg_query_params"), enter, own<DatabaseGenericExit>(queryParams), nullptr);
    auto* prepare = own<pgdb::PrepareArguments>(
        floating("pg_prepare", "statementName", STRING, 2, &readers::argument1, 3, &readers::argument2),
        floating("pg_prepare", "query", STRING, 2, &readers::argument2, 3, &readers::argument3),
        link("pg_prepare", connector_t::FLAG_2), &maxStatementLength);
    addRegistration(FunctionSignature("pg_prepare"), enter, own<DatabaseGenericExit>(prepare), nullptr);
    auto* execute = own<pgdb::ExecuteArguments>(
        floating("pg_execute", "statementName", STRING, 2, &readers::argument1, 3, &readers::argument2),
        floating("pg_execute", "params", ARRAY, 2, &readers::argument2, 3, &readers::argument3),
        link("pg_execute", connector_t::FLAG_2));
    addRegistration(FunctionSignature("pg_execute"), enter, own<DatabaseGenericExit>(execute), nullptr);
    // Kept as a member because ResetEnter and ResetExit both reach it through the sensor.
    resetConnector = own<connector_t>("pg_connection_reset", "connection", RESOURCE, &readers::argument1, 0u);
    addRegistration(FunctionSignature("pg_connection_reset"), own<pgdb::ResetEnter>(*this), own<pgdb::ResetExit>(*this), nullptr);
    auto* close = own<DatabaseCollection>(
        "pg_close", own<connector_t>("pg_close", "connection", RESOURCE, &readers::argument1, 0u), FindRule::CLOSE);
    close->arguments = {close->connector};
    FunctionSignature closeSignature("pg_close");
    // Has to be set before the signature is moved into the registration.
    closeSignature.createsCallNode = false;
    addRegistration(std::move(closeSignature), enter, own<DatabaseGenericExit>(close), nullptr);
}

}  // namespace technology::php
