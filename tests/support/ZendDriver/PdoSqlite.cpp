/*
 * Plays PDO over SQLite, so that engine method calls reach a working database and leave statement
 * records laid out for the chosen engine version. The caller makes a driver current and sets the
 * argument frame on the thread that will run the handlers; a handler then finds its database or
 * statement by the object's handle number. Opening comes first, then prepare or query compiles a
 * statement, bound values collect in it, and run applies them and buffers the first column for
 * fetching. When SQLite reports an error, the script sees false and the message stays in the
 * driver.
 */
#include "support/ZendDriver/PdoSqlite.h"

#include <sqlite3.h>

#include <cstring>

#include "support/ZendDriver/EngineTables.h"

namespace testsupport::zend {

namespace z = platform::host::zend;

struct PdoSqlite::Database {
    sqlite3* handle = nullptr;
    ~Database() {
        // sqlite3_open usually hands back a handle even when it fails, so this also releases a
        // failed open.
        if (handle != nullptr) sqlite3_close(handle);
    }
};

struct PdoSqlite::Statement {
    // The store record the agent reads; first, so that the object's address is the record's.
    alignas(16) unsigned char record[128] = {};
    // The table keeps the address of layout, so layout must outlive the statement.
    explicit Statement(const z::EngineLayout& layout) : bound(layout) {}
    ~Statement() {
        if (prepared != nullptr) sqlite3_finalize(prepared);
    }
    std::string query;
    sqlite3_stmt* prepared = nullptr;
    EngineHashTable bound;
    // Deques, because push_back leaves existing elements where they are: the bound table points
    // into parameters, and those point into texts and values.
    std::deque<z::PdoBoundParameter> parameters;
    std::deque<std::string> texts;
    std::deque<z::zval> values;
    std::vector<std::string> column;  // the first column of the rows of the last execution
    size_t fetched = 0;
};

namespace {

// Per thread, as are the two frame variables: makeCurrent and setFrame affect only handlers run on
// the thread that called them.
thread_local PdoSqlite* current = nullptr;
thread_local void** frameArguments = nullptr;
thread_local int frameCount = 0;

z::zval* argument(int position) {
    if (frameArguments == nullptr || position >= frameCount) return nullptr;
    // The frame pointer stands just past the last argument, so indexes are negative: with two
    // arguments, position 0 reads frameArguments[-2] and position 1 reads frameArguments[-1].
    return static_cast<z::zval*>(frameArguments[position - frameCount]);
}

std::string textOf(const z::zval* value) {
    // Anything but a string gives empty text; numbers are not converted.
    if (value == nullptr || value->type != z::IS_STRING || value->value.str.val == nullptr) return std::string();
    return std::string(value->value.str.val, static_cast<size_t>(value->value.str.len));
}

void setBool(z::zval* into, bool value) {
    if (into == nullptr) return;
    into->type = z::IS_BOOL;
    into->value.lval = value ? 1 : 0;
}

}  // namespace

// Handlers other than execute write false first and replace it on success, so an early return
// already reports failure.
struct Methods {
    static void construct(int, z::zval* returnValue, z::zval**, z::zval* self, int QV_ZEND_TS_PARAM_UNUSED) {
        PdoSqlite* pdo = current;
        setBool(returnValue, false);
        if (pdo == nullptr || self == nullptr || self->type != z::IS_OBJECT) return;
        const std::string dsn = textOf(argument(0));
        auto database = std::make_unique<PdoSqlite::Database>();
        // The seven characters of "sqlite:" are skipped, so "sqlite::memory:" opens ":memory:". A
        // wrong prefix stops before the open and leaves the handle null, which selects the fixed
        // message below.
        if (dsn.compare(0, 7, "sqlite:") != 0 ||
            sqlite3_open(dsn.c_str() + 7, &database->handle) != SQLITE_OK) {
            pdo->error_ = database->handle != nullptr ? sqlite3_errmsg(database->handle) : "not an sqlite DSN";
            return;
        }
        pdo->databases_[self->value.obj.handle] = std::move(database);
        setBool(returnValue, true);
    }

    // A non-null result also proves that current is set, which is why callers use current without
    // testing it again; statementOf gives the same assurance.
    static PdoSqlite::Database* databaseOf(z::zval* self) {
        if (current == nullptr || self == nullptr || self->type != z::IS_OBJECT) return nullptr;
        auto it = current->databases_.find(self->value.obj.handle);
        return it != current->databases_.end() ? it->second.get() : nullptr;
    }
    static PdoSqlite::Statement* statementOf(z::zval* self) {
        if (current == nullptr || self == nullptr || self->type != z::IS_OBJECT) return nullptr;
        auto it = current->statements_.find(self->value.obj.handle);
        return it != current->statements_.end() ? it->second.get() : nullptr;
    }

    static void exec(int, z::zval* returnValue, z::zval**, z::zval* self, int QV_ZEND_TS_PARAM_UNUSED) {
        PdoSqlite::Database* database = databaseOf(self);
        setBool(returnValue, false);
        if (database == nullptr) return;
        char* message = nullptr;
        if (sqlite3_exec(database->handle, textOf(argument(0)).c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            current->error_ = message != nullptr ? message : "exec failed";
            // SQLite allocated the message, so SQLite must free it, after error_ has taken its
            // copy; a null message is accepted.
            sqlite3_free(message);
            return;
        }
        returnValue->type = z::IS_LONG;
        returnValue->value.lval = sqlite3_changes(database->handle);
    }

    static void prepare(int, z::zval* returnValue, z::zval**, z::zval* self, int QV_ZEND_TS_PARAM_UNUSED) {
        PdoSqlite::Database* database = databaseOf(self);
        setBool(returnValue, false);
        // A failed prepare returns before it touches returnValue, so the false set above stands.
        if (database != nullptr) current->prepareStatement(*database, textOf(argument(0)), returnValue);
    }

    static void query(int, z::zval* returnValue, z::zval**, z::zval* self, int QV_ZEND_TS_PARAM_UNUSED) {
        PdoSqlite::Database* database = databaseOf(self);
        setBool(returnValue, false);
        if (database == nullptr) return;
        PdoSqlite::Statement* statement = current->prepareStatement(*database, textOf(argument(0)), returnValue);
        // Preparing has already written an object into returnValue, so a failed run must overwrite
        // it with false.
        if (statement != nullptr && !current->run(*statement)) setBool(returnValue, false);
    }

    static void bindValue(int, z::zval* returnValue, z::zval**, z::zval* self, int QV_ZEND_TS_PARAM_UNUSED) {
        PdoSqlite::Statement* statement = statementOf(self);
        const z::zval* parameter = argument(0);
        const z::zval* value = argument(1);
        setBool(returnValue, false);
        if (statement == nullptr || parameter == nullptr || value == nullptr) return;
        z::PdoBoundParameter bound{-1, nullptr, 0, nullptr};
        std::string key;
        if (parameter->type == z::IS_LONG) {
            // PDO counts positions from 1 and the record from 0: parameter 1 is stored as position
            // 0 under key "0". A named parameter keeps position -1, which is how run tells the two
            // apart.
            bound.position = parameter->value.lval - 1;
            key = std::to_string(bound.position);
        } else {
            statement->texts.push_back(textOf(parameter));
            bound.name = statement->texts.back().c_str();
            bound.nameLength = static_cast<int>(statement->texts.back().size());
            key = statement->texts.back();
        }
        statement->values.push_back(*value);
        z::zval& copy = statement->values.back();
        if (copy.type == z::IS_STRING) {
            // The value struct was copied above but still points at the caller's bytes; the
            // statement takes its own text, since execute may come long after the bind.
            statement->texts.push_back(textOf(value));
            copy.value.str.val = &statement->texts.back()[0];
        }
        bound.value = &copy;
        statement->parameters.push_back(bound);
        statement->bound.add(key, &statement->parameters.back());
        setBool(returnValue, true);
    }

    static void execute(int, z::zval* returnValue, z::zval**, z::zval* self, int QV_ZEND_TS_PARAM_UNUSED) {
        PdoSqlite::Statement* statement = statementOf(self);
        setBool(returnValue, statement != nullptr && current->run(*statement));
    }

    static void fetchColumn(int, z::zval* returnValue, z::zval**, z::zval* self, int QV_ZEND_TS_PARAM_UNUSED) {
        PdoSqlite::Statement* statement = statementOf(self);
        setBool(returnValue, false);
        if (statement == nullptr || statement->fetched >= statement->column.size()) return;
        std::string& text = statement->column[statement->fetched++];
        returnValue->type = z::IS_STRING;
        // The result borrows the buffered row instead of copying it, so it is valid only until the
        // statement runs again or is destroyed.
        returnValue->value.str.val = &text[0];
        returnValue->value.str.len = static_cast<int>(text.size());
    }
};

PdoSqlite::PdoSqlite(const z::EngineLayout& layout)
    : layout_(layout), statementLayout_(z::PDO_STATEMENT_LAYOUTS[z::pdoLayoutIndex(layout.version)]) {}

PdoSqlite::~PdoSqlite() {
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // statements.
    statements_.clear();
    databases_.clear();
    if (current == this) current = nullptr;
}

void PdoSqlite::makeCurrent(PdoSqlite* pdo) { current = pdo; }

void PdoSqlite::setFrame(void** arguments, int count) {
    frameArguments = arguments;
    frameCount = count;
}

void* PdoSqlite::storeRecord(const z::zval* object) {
    if (current == nullptr || object == nullptr || object->type != z::IS_OBJECT) return nullptr;
    auto database = current->databases_.find(object->value.obj.handle);
    // For a PDO object this is the same address that prepareStatement writes into its statements'
    // records, so a statement can be matched to its connection. Databases are searched first, so
    // the two kinds of object must not share a handle number.
    if (database != current->databases_.end()) return database->second.get();
    auto statement = current->statements_.find(object->value.obj.handle);
    if (statement != current->statements_.end()) return statement->second->record;
    return nullptr;
}

const std::map<std::string, PdoSqlite::Handler>& PdoSqlite::methods() {
    // Built once on first use, so the returned reference stays valid for later calls.
    static const std::map<std::string, Handler> table{
        {"PDO::__construct", &Methods::construct},     {"PDO::exec", &Methods::exec},
        {"PDO::prepare", &Methods::prepare},           {"PDO::query", &Methods::query},
        {"PDOStatement::bindValue", &Methods::bindValue}, {"PDOStatement::execute", &Methods::execute},
        {"PDOStatement::fetchColumn", &Methods::fetchColumn},
    };
    return table;
}

PdoSqlite::Statement* PdoSqlite::prepareStatement(Database& database, const std::string& sql, z::zval* into) {
    auto statement = std::make_unique<Statement>(layout_);
    if (sqlite3_prepare_v2(database.handle, sql.c_str(), -1, &statement->prepared, nullptr) != SQLITE_OK) {
        error_ = sqlite3_errmsg(database.handle);
        return nullptr;
    }
    // Stored before its address is taken for the record; changing query afterwards would leave the
    // record's pointer and length stale.
    statement->query = sql;
    unsigned char* record = statement->record;
    const char* text = statement->query.c_str();
    const int length = static_cast<int>(statement->query.size());
    z::HashTable* bound = statement->bound.table();
    void* owner = &database;
    // Offsets differ by engine version, so fields are copied bytewise; each offset plus its
    // field's size must fit in the 128-byte record.
    std::memcpy(record + statementLayout_.queryTextOffset, &text, sizeof text);
    std::memcpy(record + statementLayout_.queryLengthOffset, &length, sizeof length);
    std::memcpy(record + statementLayout_.boundParametersOffset, &bound, sizeof bound);
    std::memcpy(record + statementLayout_.databaseHandleOffset, &owner, sizeof owner);
    const uint32_t handle = nextHandle_++;
    Statement* kept = statement.get();
    // Moving the pointer does not move the Statement, so kept and the addresses inside the record
    // remain valid.
    statements_[handle] = std::move(statement);
    if (into != nullptr) {
        into->type = z::IS_OBJECT;
        into->value.obj.handle = handle;
        into->value.obj.handlers = nullptr;
    }
    return kept;
}

bool PdoSqlite::run(Statement& statement) {
    sqlite3_stmt* prepared = statement.prepared;
    // Binding is refused on a statement that has been stepped and not reset. Reset keeps the old
    // bindings, so they are cleared separately, and parameters left unbound read as NULL.
    sqlite3_reset(prepared);
    sqlite3_clear_bindings(prepared);
    // Applied in the order they were bound, so the later of two values for one parameter wins.
    for (const z::PdoBoundParameter& parameter : statement.parameters) {
        int index = static_cast<int>(parameter.position) + 1;
        if (parameter.position < 0) {
            const std::string name(parameter.name != nullptr ? parameter.name : "",
                                   static_cast<size_t>(parameter.nameLength));
            index = sqlite3_bind_parameter_index(prepared, name.c_str());
            // Names work with or without the colon: "id" is not found as it stands, then matches
            // ":id". If both lookups fail, index 0 makes the bind below fail with a range error.
            if (index == 0) index = sqlite3_bind_parameter_index(prepared, (":" + name).c_str());
        }
        const z::zval& value = *parameter.value;
        int result = SQLITE_OK;
        switch (value.type) {
            case z::IS_LONG:
            case z::IS_BOOL:
                result = sqlite3_bind_int64(prepared, index, value.value.lval);
                break;
            case z::IS_DOUBLE:
                result = sqlite3_bind_double(prepared, index, value.value.dval);
                break;
            case z::IS_STRING:
                // SQLITE_TRANSIENT makes SQLite take its own copy of the text during the call.
                result = sqlite3_bind_text(prepared, index, value.value.str.val, value.value.str.len, SQLITE_TRANSIENT);
                break;
            default:
                result = sqlite3_bind_null(prepared, index);
        }
        if (result != SQLITE_OK) {
            error_ = sqlite3_errstr(result);
            return false;
        }
    }
    statement.column.clear();
    statement.fetched = 0;
    // Rows are drained here rather than during fetching, so errors in later rows surface from
    // execute or query.
    while (true) {
        const int step = sqlite3_step(prepared);
        if (step == SQLITE_DONE) return true;
        if (step != SQLITE_ROW) {
            error_ = sqlite3_errstr(step);
            return false;
        }
        const unsigned char* text = sqlite3_column_text(prepared, 0);
        // SQL NULL becomes an empty string, so fetchColumn cannot tell the two apart.
        statement.column.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
}

}  // namespace testsupport::zend
