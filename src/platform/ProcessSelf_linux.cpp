/*
 * Reads the command line and the executable link below root_, and fills the caller's output only
 * once a usable result is in hand. The static methods forward to InstalledSource, which keeps the
 * instance in use.
 */
#include "platform/ProcessSelf.h"

#include <limits.h>
#include <unistd.h>

#include <fstream>

#include "platform/InstalledSource.h"

namespace platform {

bool parseArguments(std::istream& in, std::vector<std::string>& arguments) {
    std::vector<std::string> result;
    std::string argument;
    while (std::getline(in, argument, '\0')) result.push_back(argument);
    // An empty argument counts: a lone terminator gives one empty string, so only a stream without
    // bytes fails here.
    if (result.empty()) return false;
    arguments.swap(result);
    return true;
}

bool ProcessSelfSource::readArguments(std::vector<std::string>& arguments) const {
    std::ifstream stream(root_ + "proc/self/cmdline", std::ios::in | std::ios::binary);
    if (!stream.is_open()) return false;
    return parseArguments(stream, arguments);
}

bool ProcessSelfSource::readExecutablePath(std::string& path) const {
    std::string link = root_ + "proc/self/exe";
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer));
    // readlink cuts silently, so a count that fills the buffer may be a shortened path and is
    // refused.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer)) return false;
    path.assign(buffer, static_cast<size_t>(n));
    return true;
}

const ProcessSelfSource& ProcessSelfSource::current() { return InstalledSource<ProcessSelfSource>::current(); }

void ProcessSelfSource::setCurrent(const ProcessSelfSource* source) {
    InstalledSource<ProcessSelfSource>::install(source);
}

}  // namespace platform
