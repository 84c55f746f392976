// The parsed command line of a launcher: -key=value, -key value, a value-less -key, and
// "-vmargs" before the arguments of a program the launcher starts. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "launcher/apputil/ConfValue.h"
#include "launcher/apputil/ConfValueList.h"
#include "launcher/apputil/Parameter.h"
#include "util/String.h"

namespace apputil {

class CommandLine {
public:
    CommandLine();
    virtual ~CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // Takes ownership.
    void addParameter(Parameter* parameter);
    // Parses the arguments after the program path. False when an argument was refused (strict
    // mode only); the message of the last refused or overwritten argument is getErrorText.
    bool parse(int argc, const char* const* argv);
    // Adds one parsed value: a repeated key overwrites (strict: is refused) unless it is
    // repeatable or empty; an undeclared key is refused in strict mode and stored in section 5
    // otherwise.
    bool addValue(const ConfValue& value);

    ConfValue* find(const char* key) const;
    const ConfValue& get(const char* key) const;
    bool has(const char* key) const { return find(key) != nullptr; }
    ConfValue* first();
    ConfValue* next();

    Parameter* findParameter(const char* name) const;
    bool isUndocumented(const char* name) const;
    // Visible options, then the hidden ones when asked for.
    const util::String& usage(bool showHidden);
    const util::String& getErrorText() const { return errorText_; }
    void setStrict(bool strict) { strict_ = strict; }
    bool isStrict() const { return strict_; }

    static bool isRepeatableKey(const util::String& key);
    // "debug*" matches keys starting with debug; "loglevel:x" matches loglevel; else equality.
    static bool matches(const util::String& key, const util::String& name);

private:
    bool isDeclared(const util::String& key) const;

    ConfValue working_;
    std::vector<std::unique_ptr<Parameter>> parameters_;
    ConfValueList values_;
    util::String usage_;
    util::String errorText_;
    bool strict_ = false;
};

// Leading decimal digits, times 2^10, 2^20 or 2^30 for a following k, m or g (either case);
// 0 for a null or empty text.
int64_t parseMemorySize(const char* text);

}  // namespace apputil
