// One declared command-line option of a launcher and its usage text.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace apputil {

class Parameter {
public:
    static constexpr int32_t HELP_COLUMN = 18;

    // name without "-", the help text, then syntax pieces ended by a null pointer, as
    // Parameter("service", "Service action", " [install", "uninstall]", nullptr).
    Parameter(const char* name, const char* help, ...) __attribute__((sentinel));
    virtual ~Parameter();
    Parameter(const Parameter&) = delete;
    Parameter& operator=(const Parameter&) = delete;

    virtual void hook() {}
    virtual const util::String& getName() const { return name_; }
    // "   -<name><piece> | <piece>...", padded to column 18 (or continued on a new line there),
    // then the help text with continuation lines indented to column 18, then a line break.
    const util::String& getUsage() const { return usage_; }
    const util::String& getHelp() const { return help_; }
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }

private:
    util::String name_;
    util::String help_;
    util::String usage_;
    bool hidden_ = false;
};

}  // namespace apputil
