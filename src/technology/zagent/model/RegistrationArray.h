// A table of code-to-text entries built from constant tables (each ending with a row of code 0),
// searched by key. An entry's key is its code OR the array's mask.
//
// Threads: filled once, read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/AprPool.h"

namespace zagent::model {

class RegistrationArray {
public:
    struct Row {
        uint32_t code;
        const char* text;
    };
    struct Entry {
        uint32_t key;
        uint32_t field;
        const char* text;
    };

    explicit RegistrationArray(uint32_t mask = 0);
    ~RegistrationArray();

    RegistrationArray(const RegistrationArray&) = delete;
    RegistrationArray& operator=(const RegistrationArray&) = delete;

    // Appends one entry per row up to the row of code 0; rows are expected in ascending order.
    void load(const Row* table);
    // Binary search; null when no entry has the key.
    const Entry* find(uint32_t key) const;
    size_t size() const { return entries_.size(); }

    // The process-wide table of DB2 SQL statement types (base 0xC4000000): made once at agent
    // start (nothing when it exists), deleted at agent stop.
    static constexpr uint32_t STATEMENT_TYPE_BASE = 0xC4000000u;
    static void createGlobal();
    static void destroyGlobal();
    static RegistrationArray* getGlobal();
    // The registered name of a statement type; false and the empty text when it is unknown or
    // the table is not made.
    static bool lookupStatementType(int32_t code, std::string& name);
    uint32_t getMask() const { return mask_; }

private:
    util::AprPool pool_;
    std::vector<Entry*> entries_;
    uint32_t mask_;
};

}  // namespace zagent::model
