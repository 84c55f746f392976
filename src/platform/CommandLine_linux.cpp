#include "platform/CommandLine.h"

#include <atomic>
#include <fstream>

namespace platform {

namespace {

std::atomic<const CommandLineSource*> installedCommandLineSource{nullptr};

}  // namespace

bool parseCommandLine(std::istream& in, std::string& result) {
    std::string joined;
    std::string argument;
    bool any = false;
    while (std::getline(in, argument, '\0')) {
        if (any) joined += ' ';
        joined += argument;
        any = true;
    }
    if (!any) return false;
    result.swap(joined);
    return true;
}

CommandLineSource::CommandLineSource(std::string root) : root_(std::move(root)) {
    if (root_.empty() || root_.back() != '/') root_ += '/';
}

bool CommandLineSource::read(std::string& result) const {
    std::ifstream stream(root_ + "proc/self/cmdline", std::ios::in | std::ios::binary);
    if (!stream.is_open()) return false;
    return parseCommandLine(stream, result);
}

const CommandLineSource& CommandLineSource::system() {
    static const CommandLineSource instance("/");
    return instance;
}

const CommandLineSource& CommandLineSource::current() {
    const CommandLineSource* source = installedCommandLineSource.load(std::memory_order_acquire);
    return source != nullptr ? *source : system();
}

void CommandLineSource::setCurrent(const CommandLineSource* source) {
    installedCommandLineSource.store(source, std::memory_order_release);
}

}  // namespace platform
