/*
 * Turns numeric SQL statement types into text through one process-wide table. createGlobal builds
 * the table from the constant rows and publishes it through an atomic pointer, lookupStatementType
 * searches it by key, and destroyGlobal takes it away again. The search halves a sorted range, so
 * the rows must stay in ascending order of their masked codes. No reader may still hold the table
 * when destroyGlobal runs, because the pointer does not keep it alive.
 */
#include "technology/zagent/model/RegistrationArray.h"

#include <atomic>

namespace zagent::model {

namespace {

// The SQL statement types, ascending once ORed with the base (the two negative codes last).
const RegistrationArray::Row STATEMENT_TYPES[] = {
    {3u, "OPEN"},
    {4u, "FETCH"},
    {5u, "CLOSE"},
    {6u, "FETCH RELATIVE"},
    {7u, "FETCH ABSOLUTE"},
    {8u, "FETCH BEFORE"},
    {9u, "FETCH AFTER"},
    {10u, "FETCH PRIOR"},
    {11u, "FETCH CURRENT"},
    {12u, "FETCH FIRST"},
    {13u, "FETCH LAST"},
    {14u, "PREPARE"},
    {15u, "EXECUTE"},
    {16u, "EXECUTE IMMEDIATE"},
    {17u, "DESCRIBE"},
    {18u, "EXPLAIN"},
    {35u, "FETCH ROWSET NEXT"},
    {36u, "FETCH ROWSET RELATIVE"},
    {37u, "FETCH ROWSET ABSOLUTE"},
    {38u, "FETCH ROWSET PRIOR"},
    {39u, "FETCH ROWSET CURRENT"},
    {40u, "FETCH ROWSET FIRST"},
    {41u, "FETCH ROWSET LAST"},
    {44u, "UPDATE ROWSET"},
    {45u, "DELETE ROWSET"},
    {46u, "FETCH REL ROWSET MRS"},
    {47u, "FETCH ABS ROWSET MRS"},
    {48u, "FETCH PRIOR ROWSET MRS"},
    {49u, "FETCH CURRENT ROWSET MRS"},
    {50u, "FETCH FIRST ROWSET MRS"},
    {51u, "FETCH LAST ROWSET MRS"},
    {52u, "FETCH NEXT ROWSET MRS"},
    {229u, "TRUNCATE"},
    {231u, "SELECT"},
    {232u, "INSERT"},
    {233u, "DELETE"},
    {234u, "UPDATE"},
    {235u, "INSERT WITHIN SELECT"},
    {236u, "MULTIROW INSERT"},
    {239u, "SELECT"},
    {250u, "MULTIROW DIST. INSERT"},
    {259u, "SET CURRENT SQLID"},
    {268u, "GRANT"},
    {271u, "REVOKE"},
    {276u, "REMOTE SQL"},
    {277u, "ROLLBACK"},
    {278u, "LOCK"},
    {308u, "CREATE VIEW"},
    {310u, "COMMIT"},
    {313u, "RENAME TABLE"},
    {666u, "INTOPEN"},
    {710u, "CREATE DATABASE"},
    {716u, "CREATE TABLESPACE"},
    {719u, "CREATE STOGROUP"},
    {721u, "CREATE TABLE"},
    {726u, "CREATE INDEX"},
    {728u, "CREATE SYNONYM"},
    {729u, "DROP VIEW"},
    {730u, "DROP SYNONYM"},
    {731u, "DROP INDEX"},
    {732u, "DROP TABLE"},
    {733u, "DROP TABLESPACE"},
    {734u, "DROP DATABASE"},
    {735u, "DROP STOGROUP"},
    {736u, "ALTER STOGROUP"},
    {738u, "ALTER TABLESPACE"},
    {739u, "ALTER INDEX"},
    {740u, "ALTER TABLE"},
    {741u, "COMMENT ON"},
    {742u, "LABEL ON"},
    {745u, "SET CURRENT PACKAGESET"},
    {746u, "SET HOST VAR"},
    {747u, "CONNECT TO"},
    {748u, "ALTER VIEW"},
    {749u, "CONNECT"},
    {750u, "IMPLICIT CONNECT"},
    {751u, "CONNECT USER/USING TYPE1"},
    {752u, "CNCT TO USER/USING TYPE1"},
    {753u, "CONNECT USER/USING TYPE2"},
    {754u, "CNCT TO USER/USING TYPE2"},
    {755u, "CREATE ALIAS"},
    {759u, "DROP ALIAS"},
    {761u, "DROP PACKAGE/PROGRAM"},
    {763u, "ALTER DATABASE"},
    {768u, "SET CURRENT DEGREE"},
    {769u, "SET OPTIMIZATION HINT"},
    {770u, "TYPE2 CONNECT RESET"},
    {771u, "TYPE2 CONNECT"},
    {772u, "SET CONNECTION"},
    {773u, "RELEASE LOCATION && HV"},
    {774u, "RELEASE CURRENT"},
    {775u, "RELEASE ALL"},
    {776u, "RELEASE ALL SQL"},
    {777u, "RELEASE ALL PRIVATE"},
    {780u, "FETCH RELATIVE MRS"},
    {781u, "SET CURRENT RULES"},
    {782u, "CALL STATEMENT"},
    {783u, "FETCH ABSOLUTE MRS"},
    {784u, "FETCH BEFORE MRS"},
    {785u, "FETCH AFTER MRS"},
    {786u, "FETCH PRIOR MRS"},
    {787u, "FETCH CURRENT MRS"},
    {788u, "FETCH FIRST MRS"},
    {789u, "FETCH LAST MRS"},
    {795u, "ALLOCATE CURSOR"},
    {797u, "DESCRIBE PROCEDURE"},
    {798u, "ASSOCIATE LOCATORS"},
    {799u, "FETCH ALLOC CURSOR"},
    {800u, "CLOSE ALLOC CURSOR"},
    {801u, "DESCRIBE ALLOC CURSOR"},
    {802u, "CREATE TRIGGER"},
    {803u, "DESCRIBE INPUT"},
    {807u, "SIGNAL SQLSTATE"},
    {810u, "HOLD LOCATOR"},
    {811u, "FREE LOCATOR"},
    {812u, "CREATE AUXILIARY TABLE"},
    {820u, "CREATE DISTINCT TYPE"},
    {821u, "CREATE FUNCTION"},
    {824u, "SET CURRENT PATH"},
    {825u, "ALTER FUNCTION"},
    {827u, "DROP DISTINCT TYPE"},
    {828u, "DROP FUNCTION"},
    {829u, "DROP PROCEDURE"},
    {830u, "DROP SPECIFIC FUNCTION"},
    {833u, "DROP TRIGGER"},
    {835u, "SET ASSIGNMENT"},
    {845u, "CREATE PROCEDURE"},
    {846u, "ALTER PROCEDURE"},
    {851u, "DCL TMP TABLE WIHOUT AS"},
    {853u, "DCL TMP TABLE WITH AS"},
    {854u, "SAVEPOINT"},
    {855u, "RELEASE"},
    {859u, "CREATE JAR"},
    {860u, "DROP JAR"},
    {861u, "SET CURR APPL EN SCHEME"},
    {867u, "REFRESH TABLE"},
    {869u, "CREATE SEQUENCE"},
    {870u, "ALTER SEQUENCE"},
    {871u, "DROP SEQUENCE"},
    {875u, "GET DIAGNOSTICS"},
    {893u, "MERGE"},
    {900u, "CREATE TRUSTED CONTEXT"},
    {901u, "ALTER TRUSTED CONTEXT"},
    {902u, "DROP TRUSTED CONTEXT"},
    {909u, "CREATE ROLE"},
    {910u, "DROP ROLE"},
    {911u, "ALTER JAR"},
    {917u, "EXCHANGE"},
    {922u, "ALTER TRIGGER"},
    {927u, "CREATE MASK, PERMISSION"},
    {929u, "ALTER  MASK, PERMISSION"},
    {930u, "DROP   MASK, PERMISSION"},
    {931u, "CREATE SESSION VARIABLE"},
    {932u, "DROP   SESSION VARIABLE"},
    {943u, "TRANSFER OWNERSHIP"},
    {1035u, "PREPARE"},
    {1040u, "DESCRIBE"},
    {1045u, "CLOSE"},
    {1050u, "OPEN"},
    {1150u, "COMMIT"},
    {1155u, "ROLLBACK"},
    {static_cast<uint32_t>(-2), "IBM MODULE"},
    {static_cast<uint32_t>(-1), "UNKNOWN"},
    {0u, nullptr},
};

// Set only once the array behind it is filled, so a reader sees either null or the complete table.
std::atomic<RegistrationArray*> globalArray{nullptr};

}  // namespace

// The mask is fixed here because load folds it into every stored key. find does not add it: its
// caller passes the key with the mask already in.
RegistrationArray::RegistrationArray(uint32_t mask)
    : pool_(static_cast<apr_pool_t*>(nullptr), "RegisgrationArraymemoryPool"), mask_(mask) {}

// The entries belong to the array, their texts do not. The texts are the pointers from the loaded
// rows, so those must outlive the array.
RegistrationArray::~RegistrationArray() {
    for (Entry* entry : entries_) delete entry;
}

// Nothing is sorted here. A second load must therefore continue with higher keys than the first
// one ended with, or find misses entries.
void RegistrationArray::load(const Row* table) {
    if (table == nullptr) return;
    // With the mask 0xC4000000, code 3 gets the key 0xC4000003. Code -2 is 0xFFFFFFFE and already
    // has the mask's bits, so it stays unchanged and sorts after all the positive codes. Code 0
    // ends the table and can't be an entry itself.
    for (const Row* row = table; row->code != 0; ++row) entries_.push_back(new Entry{row->code | mask_, 0, row->text});
}

// The key, if present, lies in the half-open range from low up to but not including high. With the
// keys 3, 4, 5, 6, a search for 4 looks at index 2 (key 5), sets high to 2, then finds index 1. A
// search for 7 moves low to 3, then to 4, where the range is empty and the answer is null.
const RegistrationArray::Entry* RegistrationArray::find(uint32_t key) const {
    size_t low = 0;
    size_t high = entries_.size();
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        const uint32_t found = entries_[middle]->key;
        if (found == key) return entries_[middle];
        if (found < key) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return nullptr;
}

void RegistrationArray::createGlobal() {
    // Spares building a table that would be thrown away; the exchange below is what decides
    // between concurrent callers.
    if (globalArray.load() != nullptr) return;
    auto* array = new RegistrationArray(STATEMENT_TYPE_BASE);
    array->load(STATEMENT_TYPES);
    RegistrationArray* expected = nullptr;
    // Two callers may both have seen null and built an array. One exchange succeeds, and the loser
    // deletes its own copy, which nobody else has seen.
    if (!globalArray.compare_exchange_strong(expected, array)) delete array;
}

// The pointer is swapped for null before the delete, so a repeated call deletes null, which does
// nothing, and later lookups answer false.
void RegistrationArray::destroyGlobal() { delete globalArray.exchange(nullptr); }

RegistrationArray* RegistrationArray::getGlobal() { return globalArray.load(); }

bool RegistrationArray::lookupStatementType(int32_t code, std::string& name) {
    // Cleared up front so that no path answering false leaves an earlier name behind.
    name.clear();
    const RegistrationArray* array = globalArray.load();
    if (array == nullptr) return false;
    // Code 231 (0xE7) becomes the key 0xC40000E7 and yields SELECT. A code that already carries
    // the base gives the same key, as the OR changes nothing. Code -1 is an entry of its own, so
    // it answers true with the text UNKNOWN.
    const Entry* entry = array->find(static_cast<uint32_t>(code) | STATEMENT_TYPE_BASE);
    if (entry == nullptr || entry->text == nullptr) return false;
    name = entry->text;
    return true;
}

}  // namespace zagent::model
