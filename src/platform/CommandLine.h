// The command line of the running process, read from proc/self/cmdline below a root directory so
// that tests can point it at fixture files.
#pragma once

#include <istream>
#include <string>

#include "platform/RootedReader.h"

namespace platform {

// Joins the zero-terminated arguments of a cmdline stream with single blanks (a missing last
// terminator is tolerated). False, and result untouched, when the stream holds no argument.
bool parseCommandLine(std::istream& in, std::string& result);

// Thread-safe: the operations only read.
class CommandLineSource : public RootedReader<CommandLineSource> {
public:
    // root is prefixed to "proc/self/cmdline" ("/" for the running system).
    explicit CommandLineSource(std::string root = "/") : RootedReader(std::move(root)) {}
    virtual ~CommandLineSource() = default;

    // False when the file cannot be read or holds no argument.
    virtual bool read(std::string& result) const;

    // The instance the rest of the tree reads (the system's unless a test installed another).
    static const CommandLineSource& current();
    // Test seam: installs source (not owned; it must outlive its use); null restores the system's.
    static void setCurrent(const CommandLineSource* source);
};

}  // namespace platform
