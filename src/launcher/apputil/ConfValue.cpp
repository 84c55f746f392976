/*
 * Holds one setting as key, value and section, and writes it out as text. The section decides the
 * prefix and separator, so a change of section changes the written form as well. The parsers fill
 * an entry through setOption and setValue, store a copy and reset it for the next one.
 */
#include "launcher/apputil/ConfValue.h"

namespace apputil {

ConfValue::ConfValue(const char* key, const char* value, int32_t section, const char* auxiliary,
                     char prefix, char separator)
    : key_(key), value_(value), section_(section), auxiliary_(auxiliary) {
    key_.trim();
    // Giving either character makes both count as given, so prefix 0 with '=' means a plain
    // key=value.
    if (prefix == 0 && separator == 0) {
        updateFormat();
    } else {
        setFormat(prefix, separator);
    }
}

// text_ is left out because toString builds it anew.
ConfValue::ConfValue(const ConfValue& other)
    : key_(other.key_),
      value_(other.value_),
      section_(other.section_),
      auxiliary_(other.auxiliary_),
      prefix_(other.prefix_),
      separator_(other.separator_) {}

ConfValue& ConfValue::operator=(const ConfValue& other) {
    if (this != &other) {
        key_ = other.key_;
        value_ = other.value_;
        section_ = other.section_;
        auxiliary_ = other.auxiliary_;
        prefix_ = other.prefix_;
        separator_ = other.separator_;
        text_.clear();
    }
    return *this;
}

ConfValue::~ConfValue() = default;

void ConfValue::set(const char* key, const char* value, int32_t section) {
    setKey(key);
    setValue(value);
    setSection(section);
}

// Drops the leading dash and splits at the first '=': "-a=b=c" gives key a and value "b=c". "-a="
// returns true with an empty value, while "-a" returns false, telling the caller that a value may
// follow.
bool ConfValue::setOption(const util::String& text, int32_t section) {
    const int32_t equals = text.indexOf('=');
    if (equals < 0) {
        set(text.substring(1).c_str(), nullptr, section);
        return false;
    }
    set(text.substring(1, equals).c_str(), text.substring(equals + 1).c_str(), section);
    return true;
}

// Replaces a prefix and separator passed to the constructor.
void ConfValue::setSection(int32_t section) {
    section_ = section;
    updateFormat();
}

void ConfValue::reset(int32_t section) {
    key_.clear();
    value_.clear();
    auxiliary_.clear();
    setSection(section);
}

void ConfValue::setKey(const char* key) {
    key_ = util::String(key);
    key_.trim();
}

void ConfValue::setValue(const char* value) { value_ = util::String(value); }

void ConfValue::trimValue() { value_.trim(); }

void ConfValue::updateFormat() { setFormat(sectionPrefix(section_), sectionSeparator(section_)); }

void ConfValue::setFormat(char prefix, char separator) {
    prefix_ = prefix;
    separator_ = separator;
}

// The returned reference is to text_ and changes with the next call. Key k with value v reads
// "k=v" in section 1, "-k=v" in section 2 and "-k: v" in section 5; an empty value leaves out the
// separator too.
const util::String& ConfValue::toString() {
    text_.clear();
    if (prefix_ != 0) text_.append(prefix_);
    text_.append(key_);
    if (!value_.isEmpty()) {
        if (separator_ != 0) {
            text_.append(separator_);
        } else {
            text_.append(": ");
        }
        text_.append(value_);
    }
    return text_;
}

const char* ConfValue::sectionTitle(int32_t section) {
    switch (section) {
        case 0: return "  Internal Settings:";
        case 1: return "  Application Arguments:";
        case 2: return "  Java VM Arguments:";
        case 3: return "  Java Application Arguments:";
        default: return nullptr;
    }
}

char ConfValue::sectionPrefix(int32_t section) {
    return section < 0 || section == 2 || section == 3 || section >= 5 ? '-' : 0;
}

// 0 makes toString write ": " instead.
char ConfValue::sectionSeparator(int32_t section) {
    return section < 0 || section >= 5 ? 0 : '=';
}

}  // namespace apputil
