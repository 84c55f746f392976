// An SQL statement of a traced transaction: i32 number; i32 0; the statement as a text with its
// tag; i32 n, the number of values, negated unless names are present; then per value its name
// (only with names) and the value, as UTF-8 texts.
//
// The statement is copied into the attachment's own buffer, as long as the statement and at most
// STATEMENT_CAPACITY bytes; a longer one is cut there (for UTF-8 at the start of the character
// that does not fit). A reused attachment keeps its buffer. Secrets never reach the attachment: a
// UTF-8 or ASCII statement is kept as util::maskSqlSecrets gives it, and a value as
// util::maskQuerySecrets gives it with the name at its place ("***" for a secret name), or "***"
// when the statement set before it binds it in a secret place (util::findSqlSecretPlaceholders:
// by its name, or by its position when it has no name or a number as its name, as positional
// binds are named from 1).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/Attachment.h"
#include "util/SecretMasking.h"
#include "util/String.h"
#include "util/StringParam.h"

namespace agent {

class SQLNodeAttachment : public Attachment {
public:
    static constexpr int32_t TYPE = 12;
    static constexpr int32_t STATEMENT_CAPACITY = 32768;

    SQLNodeAttachment();

    int32_t getType() const override { return TYPE; }
    // With names, fewer names than values throw util::OutOfRangeException (the event is
    // skipped); buffer exceptions propagate.
    void write(communication::WriteBuffer& buffer) override;
    // Number -1, statement empty, both lists emptied.
    void reset() override;

    void setNumber(int32_t number) { number_ = number; }
    // A null text or a negative length is the empty statement with the text's tag.
    void setStatement(const util::StringParam& text);
    const util::StringParam& getStatement() const { return statement_; }
    // Appends a name (first list) or a value (second list); a null text is empty.
    void addName(const char* text);
    void addValue(const char* text);

private:
    static void append(std::unique_ptr<std::vector<util::String>>& list, const char* text);
    // Whether the statement binds the value at this place (0-based) with this name in a secret place.
    bool isSecretPlace(size_t at, const char* name) const;

    SQLNodeAttachment(const SQLNodeAttachment&) = delete;
    SQLNodeAttachment& operator=(const SQLNodeAttachment&) = delete;

    std::string buffer_;
    util::StringParam statement_;
    int32_t number_ = -1;
    std::unique_ptr<std::vector<util::String>> names_;
    std::unique_ptr<std::vector<util::String>> values_;
    util::SqlSecretPlaceholders secretPlaces_;
};

}  // namespace agent
