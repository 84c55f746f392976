/*
 * Parses the launcher's arguments into a list of settings and checks them against the registered
 * parameters. parse builds one entry at a time in working_ and gives it to addValue, which
 * overwrites, stores or refuses it depending on strict mode. Parameters must therefore be added
 * before parsing. The registered parameters also supply the usage text, and a separate helper
 * converts memory sizes.
 */
#include "launcher/apputil/CommandLine.h"

namespace apputil {

CommandLine::CommandLine() = default;

CommandLine::~CommandLine() = default;

void CommandLine::addParameter(Parameter* parameter) {
    if (parameter != nullptr) parameters_.emplace_back(parameter);
}

bool CommandLine::parse(int argc, const char* const* argv) {
    int32_t section = ConfValue::APPLICATION;
    working_.reset(section);
    for (int i = 1; i < argc; ++i) {
        util::String argument(argv[i]);
        argument.trim();
        if (argument.equals("-vmargs")) {
            section = ConfValue::VM_ARGUMENTS;
            continue;
        }
        // An empty argument counts as a value, and the test also guards charAt. A separate value
        // cannot start with '-': "-offset -5" gives offset without a value and an option named 5,
        // while "-offset=-5" keeps them together.
        if (!argument.isEmpty() && argument.charAt(0) == '-') {
            if (working_.hasKey()) {
                if (!addValue(working_)) return false;
                working_.reset(section);
            }
            // False means that no '=' was found; the key then stays in working_ until the next
            // argument shows whether a value follows.
            if (!working_.setOption(argument, section)) continue;
            if (!addValue(working_)) return false;
            working_.reset(section);
            continue;
        }
        working_.setValue(argument.c_str());
        working_.setSection(section);
        if (!addValue(working_)) return false;
        working_.reset(section);
    }
    if (working_.hasKey()) {
        bool accepted = addValue(working_);
        working_.reset(section);
        return accepted;
    }
    return true;
}

bool CommandLine::addValue(const ConfValue& value) {
    const util::String& key = value.getKey();
    ConfValue* existing = find(key.c_str());
    if (existing != nullptr && !isRepeatableKey(key) && !key.isEmpty()) {
        if (strict_) {
            errorText_.format("Command line parameter specified twice: -%s", key.c_str());
            return false;
        }
        // The message is built before the overwrite, while the old value is still there. It is set
        // although the call succeeds, so a non-empty error text alone does not mean failure.
        errorText_.format("Command line parameter -%s specified twice, new value '%s' overwrites '%s'",
                          key.c_str(), value.getValue().c_str(), existing->getValue().c_str());
        existing->setValue(value.getValue().c_str());
        existing->setSection(value.getSection());
        return true;
    }
    if (isDeclared(key)) {
        values_.add(value);
        return true;
    }
    if (strict_) {
        if (key.isEmpty()) {
            errorText_.format("Orphan value without option key found: \"%s\"", value.getValue().c_str());
        } else {
            errorText_.format("Invalid command line parameter detected: -%s", key.c_str());
        }
        return false;
    }
    values_.add(value);
    // Changing the section also changes the format, so the entry then prints as "-key: value".
    values_.lastEntry().setSection(ConfValue::AFTER_EOF);
    return true;
}

ConfValue* CommandLine::find(const char* key) const { return values_.find(util::String(key)); }

// The fallback for a missing key is working_, which is blank after a successful parse.
const ConfValue& CommandLine::get(const char* key) const { return values_.get(util::String(key), working_); }

ConfValue* CommandLine::first() { return values_.firstEntry(); }

ConfValue* CommandLine::next() { return values_.nextEntry(); }

Parameter* CommandLine::findParameter(const char* name) const {
    util::String wanted(name);
    for (const auto& parameter : parameters_) {
        if (parameter->getName().equals(wanted)) return parameter.get();
    }
    return nullptr;
}

// Looks the name up exactly, without the wildcard rule of matches; an unknown name gives false.
bool CommandLine::isUndocumented(const char* name) const {
    Parameter* parameter = findParameter(name);
    return parameter != nullptr && parameter->getHelp().isEmpty();
}

// The text is rebuilt in usage_, so a reference from an earlier call shows the new content.
const util::String& CommandLine::usage(bool showHidden) {
    usage_ = "\nAvailable options:\n";
    for (const auto& parameter : parameters_) {
        if (!parameter->isHidden()) usage_.append(parameter->getUsage());
    }
    if (showHidden) {
        usage_.append("\nHidden options:\n");
        for (const auto& parameter : parameters_) {
            if (parameter->isHidden()) usage_.append(parameter->getUsage());
        }
    }
    return usage_;
}

bool CommandLine::isRepeatableKey(const util::String& key) {
    // Two of the names keep a dash because setOption drops just the first one: "--add-opens=x" has
    // the key "-add-opens".
    return key.equals("server") || key.equals("-add-opens") || key.equals("-add-modules");
}

// For "debug*" the star is at 5, so "debug" and "debugger" both match on five characters. The star
// or colon must not come first, so a lone "*" is no catch-all, and the length tests keep the
// comparison within both texts.
bool CommandLine::matches(const util::String& key, const util::String& name) {
    int32_t star = name.indexOf('*');
    if (star > 0 && key.length() >= star && util::String::regionMatches(key, name, star)) return true;
    int32_t colon = key.indexOf(':');
    if (colon > 0 && name.length() >= colon && util::String::regionMatches(key, name, colon)) return true;
    return key.equals(name);
}

bool CommandLine::isDeclared(const util::String& key) const {
    for (const auto& parameter : parameters_) {
        if (matches(key, parameter->getName())) return true;
    }
    return false;
}

int64_t parseMemorySize(const char* text) {
    if (text == nullptr || text[0] == '\0') return 0;
    int64_t number = 0;
    const char* p = text;
    while (*p >= '0' && *p <= '9') {
        // Stops before the multiplication could overflow. The remaining digits are then skipped so
        // that the suffix is still found; a number this large with a suffix gives INT64_MAX.
        if (number > (INT64_MAX - 9) / 10) break;
        number = number * 10 + (*p - '0');
        ++p;
    }
    while (*p >= '0' && *p <= '9') ++p;
    // Only the first character after the digits counts, so "512m" and "512mb" both give 536870912.
    // The limit is checked before shifting: 8589934591g still fits, 8589934592g gives INT64_MAX.
    switch (*p) {
        case 'g': case 'G': return number > (INT64_MAX >> 30) ? INT64_MAX : number << 30;
        case 'm': case 'M': return number > (INT64_MAX >> 20) ? INT64_MAX : number << 20;
        case 'k': case 'K': return number > (INT64_MAX >> 10) ? INT64_MAX : number << 10;
        default: return number;
    }
}

}  // namespace apputil
