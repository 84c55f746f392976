// One configuration entry: key, value and section of a launcher's ini file or command line.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace apputil {

// Sections: below 0 and 5 and above are written -key: value; 0, 1 and 4 key=value; 2 and 3
// -key=value. A value-less entry is written without separator.
class ConfValue {
public:
    static constexpr int32_t INTERNAL = 0;
    static constexpr int32_t APPLICATION = 1;  // start section of a file or command line
    static constexpr int32_t VM_ARGUMENTS = 2;  // after "-vmargs"
    static constexpr int32_t JAVA_APPLICATION = 3;
    static constexpr int32_t AFTER_EOF = 5;     // after "-Deof" in a file; undeclared options

    // Null texts give empty strings; the key is trimmed; prefix and separator come from the
    // section when both are 0.
    ConfValue(const char* key = nullptr, const char* value = nullptr, int32_t section = 0,
              const char* auxiliary = nullptr, char prefix = 0, char separator = 0);
    ConfValue(const ConfValue& other);
    ConfValue& operator=(const ConfValue& other);
    virtual ~ConfValue();

    void set(const char* key, const char* value, int32_t section);
    // An option text "-key" (no value: false) or "-key=value" (true) as this entry of section.
    bool setOption(const util::String& text, int32_t section);
    void setSection(int32_t section);
    // Key, value and auxiliary text emptied, section set.
    void reset(int32_t section);
    void setKey(const char* key);
    void setValue(const char* value);
    void trimValue();
    void updateFormat();
    void setFormat(char prefix, char separator);

    int32_t getSection() const { return section_; }
    bool hasKey() const { return !key_.isEmpty(); }
    const util::String& getKey() const { return key_; }
    const util::String& getValue() const { return value_; }
    const util::String& getAuxiliary() const { return auxiliary_; }
    char getPrefix() const { return prefix_; }
    char getSeparator() const { return separator_; }
    const util::String& toString();

    // The title of a section in logged settings, null for sections without one.
    static const char* sectionTitle(int32_t section);
    static char sectionPrefix(int32_t section);
    static char sectionSeparator(int32_t section);

private:
    util::String key_;
    util::String value_;
    int32_t section_ = 0;
    util::String auxiliary_;
    char prefix_ = 0;
    char separator_ = '=';
    util::String text_;
};

}  // namespace apputil
