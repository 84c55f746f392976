// Runs a program as a child process with extra environment variables and collects its output.
// For tests of deliverables that a real process loads (the bootstrap library in a C program or a
// JVM).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ChildResult {
    int exitStatus = -1;  // the exit code; 128 + signal when killed; -1 when it could not run
    std::string output;   // standard output and standard error, interleaved
};

// Runs arguments[0] (a path) with the rest as its arguments and the process environment plus
// environment (name, value; a value replaces an inherited one), in directory when not empty.
// A child still running after timeoutSeconds is killed.
ChildResult runChild(const std::vector<std::string>& arguments,
                     const std::vector<std::pair<std::string, std::string>>& environment,
                     const std::string& directory = std::string(), int timeoutSeconds = 120);

}  // namespace testsupport
