#include "platform/ProcessSelf.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace platform {

namespace {

std::atomic<const ProcessSelfSource*> installedSelfSource{nullptr};

}  // namespace

bool parseArguments(std::istream& in, std::vector<std::string>& arguments) {
    std::vector<std::string> result;
    std::string argument;
    while (std::getline(in, argument, '\0')) result.push_back(argument);
    if (result.empty()) return false;
    arguments.swap(result);
    return true;
}

ProcessSelfSource::ProcessSelfSource(std::string root) : root_(std::move(root)) {
    if (root_.empty() || root_.back() != '/') root_ += '/';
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
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer)) return false;
    path.assign(buffer, static_cast<size_t>(n));
    return true;
}

const ProcessSelfSource& ProcessSelfSource::system() {
    static const ProcessSelfSource instance("/");
    return instance;
}

const ProcessSelfSource& ProcessSelfSource::current() {
    const ProcessSelfSource* source = installedSelfSource.load(std::memory_order_acquire);
    return source != nullptr ? *source : system();
}

void ProcessSelfSource::setCurrent(const ProcessSelfSource* source) {
    installedSelfSource.store(source, std::memory_order_release);
}

}  // namespace platform
