// The settings store of a launcher: entries of its ini file and of merged command-line values,
// in insertion order. One thread at a time.
#pragma once

#include <apr_file_io.h>

#include <cstdint>

#include "launcher/apputil/ConfValue.h"
#include "launcher/apputil/ConfValueList.h"
#include "util/ArrayList.h"
#include "util/Log.h"
#include "util/String.h"

namespace apputil {

class AppConfig {
public:
    static constexpr int32_t MAX_LINE_SIZE = 100000;
    static constexpr int32_t READ_BLOCK_SIZE = 4096;

    // log may be null: nothing is logged then. Not owned.
    explicit AppConfig(util::Log* log);
    virtual ~AppConfig();
    AppConfig(const AppConfig&) = delete;
    AppConfig& operator=(const AppConfig&) = delete;

    // Reads the file: "-key=value", "-key" followed by a value line, plain value lines, "#"
    // comments, "-vmargs" (section 2 from there) and "-Deof" (section 5 after it). "ignore"
    // reads nothing. False, with getErrorText set, when the file cannot be opened or a line
    // reaches MAX_LINE_SIZE characters; entries read before stay.
    bool readFromFile(const char* path, bool trimValues);
    // Stores by the override rule: a key stored before takes the new fields in its place
    // (logged at fine when the value changes), unless it is a multi-value key. Always true.
    bool setValue(const ConfValue& entry, bool trimValues);
    void add(const ConfValue& entry);
    void clear();

    ConfValue* find(const char* key) const;
    // The stored entry, or an empty one.
    const ConfValue& get(const char* key) const;
    const util::String& getValue(const char* key) const { return get(key).getValue(); }
    bool contains(const char* key) const { return find(key) != nullptr; }

    // Iteration in order; null at the end.
    ConfValue* first();
    ConfValue* next();
    ConfValue* firstInSection(int32_t section);
    ConfValue* nextInSection(int32_t section);
    int32_t countSection(int32_t section) const;

    // Also true for "no:<key>" when key is a multi-value key.
    bool isMultiValueKey(const char* key) const;
    void addMultiValueKey(const char* key);

    void logSettings(util::Log* log, int32_t section);
    void logAll(util::Log* log);

    const util::String& getErrorText() const { return errorText_; }

private:
    using Node = ConfValueList::Node;
    // Next line into line; false at the end of the file. Throws OutOfRangeException for a line
    // that reaches MAX_LINE_SIZE.
    bool readLine(apr_file_t* file, util::String& line);

    util::ArrayList<util::String> multiValueKeys_;
    ConfValue empty_;
    ConfValueList entries_;
    util::Log* log_;
    util::String errorText_;
    util::String pending_;
    bool refill_ = true;
};

}  // namespace apputil
