/*
 * Flattens the process's argument file into one line of text, and leaves to InstalledSource which
 * source object callers get.
 */
#include "platform/CommandLine.h"

#include <fstream>

#include "platform/InstalledSource.h"

namespace platform {

bool parseCommandLine(std::istream& in, std::string& result) {
    std::string joined;
    std::string argument;
    bool any = false;
    // "a\0b\0" gives "a b". An empty argument still gets its separator, so "a\0\0b\0" gives two
    // blanks between a and b, and argument boundaries cannot be recovered from the result.
    while (std::getline(in, argument, '\0')) {
        if (any) joined += ' ';
        joined += argument;
        any = true;
    }
    if (!any) return false;
    result.swap(joined);
    return true;
}

bool CommandLineSource::read(std::string& result) const {
    std::ifstream stream(root_ + "proc/self/cmdline", std::ios::in | std::ios::binary);
    if (!stream.is_open()) return false;
    return parseCommandLine(stream, result);
}

const CommandLineSource& CommandLineSource::current() { return InstalledSource<CommandLineSource>::current(); }

void CommandLineSource::setCurrent(const CommandLineSource* source) {
    InstalledSource<CommandLineSource>::install(source);
}

}  // namespace platform
