// Running the dump reader tool on a dump file, and running code in a child process that is
// expected to die. For tests only.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

// Runs tools/dumpreader/qvdump.py on path; its standard output and error go to output. Returns
// the tool's exit status, or -1 when it could not be run.
int runDumpReader(const std::string& path, std::string& output);

// Forks; the child runs body and then _exit(0)s (an exception makes it _exit(99)); the child
// never returns into the test framework. Returns the child's wait status (-1 when fork failed)
// and stores its process id in childPid when that is not null.
int runInChild(const std::function<void()>& body, int* childPid = nullptr);

// The names of the directory's entries, sorted.
std::string listDirectory(const std::string& path);

}  // namespace testsupport
