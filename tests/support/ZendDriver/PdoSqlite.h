// The test engine's PDO for "sqlite:" data-source names: PDO and PDOStatement as internal
// methods that run their statements on a real SQLite database (libsqlite3). A PDOStatement's
// store record has the layout of platform/host/ZendPdo.h (query text and length, the table of
// bound parameters, the PDO object's store record), so the agent reads it as it reads PDO's.
//
// The methods take their arguments from the call frame the host sets (setFrame) and the object
// they are called on from their thisPointer; one PdoSqlite serves the thread that made it current.
//
// Threads: one thread uses a PdoSqlite and the objects it made.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/Zend5.h"
#include "platform/host/ZendPdo.h"

struct sqlite3;
struct sqlite3_stmt;

namespace testsupport::zend {

class EngineHashTable;

class PdoSqlite {
public:
    explicit PdoSqlite(const platform::host::zend::EngineLayout& layout);
    ~PdoSqlite();
    PdoSqlite(const PdoSqlite&) = delete;
    PdoSqlite& operator=(const PdoSqlite&) = delete;

    // The instance the methods of this thread use (null: none).
    static void makeCurrent(PdoSqlite* pdo);
    // The running call's argument area (the count slot) and count.
    static void setFrame(void** arguments, int count);
    // The engine's object-store lookup: the store record of a PDO or PDOStatement object.
    static void* storeRecord(const platform::host::zend::zval* object);

    // PDO::__construct(dsn [, user, password]), PDO::exec(sql), PDO::prepare(sql),
    // PDO::query(sql), PDOStatement::bindValue(position or name, value), PDOStatement::execute(),
    // PDOStatement::fetchColumn() (the next row's first column, false after the last).
    using Handler = void (*)(int, platform::host::zend::zval*, platform::host::zend::zval**,
                             platform::host::zend::zval*, int QV_ZEND_TS_PARAM);
    static const std::map<std::string, Handler>& methods();

    // The last SQLite error text (empty when none).
    const std::string& lastError() const { return error_; }

    struct Database;
    struct Statement;

private:
    Statement* prepareStatement(Database& database, const std::string& sql, platform::host::zend::zval* into);
    bool run(Statement& statement);

    const platform::host::zend::EngineLayout& layout_;
    const platform::host::zend::PdoStatementLayout& statementLayout_;
    uint32_t nextHandle_ = 1000;
    std::map<uint32_t, std::unique_ptr<Database>> databases_;
    std::map<uint32_t, std::unique_ptr<Statement>> statements_;
    std::string error_;
    friend struct Methods;
};

}  // namespace testsupport::zend
