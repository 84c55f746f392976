// The running process's own arguments and executable, read from proc/self below a root directory
// so that tests can point it at another tree (for instance one whose proc/self links to
// /proc/<pid> of a child).
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "platform/RootedReader.h"

namespace platform {

// The zero-terminated arguments of a cmdline stream (a missing last terminator is tolerated).
// False, and arguments untouched, when the stream holds none.
bool parseArguments(std::istream& in, std::vector<std::string>& arguments);

// Thread-safe: the operations only read.
class ProcessSelfSource : public RootedReader<ProcessSelfSource> {
public:
    // root is prefixed to "proc/self/..." ("/" for the running system).
    explicit ProcessSelfSource(std::string root = "/") : RootedReader(std::move(root)) {}
    virtual ~ProcessSelfSource() = default;

    // proc/self/cmdline; false when it cannot be read or holds no argument.
    virtual bool readArguments(std::vector<std::string>& arguments) const;
    // The target of proc/self/exe; false when the link cannot be read.
    virtual bool readExecutablePath(std::string& path) const;

    // The instance the rest of the tree reads (the system's unless a test installed another).
    static const ProcessSelfSource& current();
    // Test seam: installs source (not owned; it must outlive its use); null restores the system's.
    static void setCurrent(const ProcessSelfSource* source);
};

}  // namespace platform
