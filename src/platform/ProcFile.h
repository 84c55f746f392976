// Whole reads of small procfs files, and the read-then-parse step that every reader of such a
// file shares. Parsers take a stream, so that tests feed them fixture text.
#pragma once

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <istream>
#include <sstream>
#include <string>

namespace platform {

// Results of the reads below: 0 on success, the errno value when the file could not be opened
// or read, READ_MALFORMED when it held no usable value.
constexpr int READ_MALFORMED = -1;

// Longest status, io, meminfo or uptime content looked at.
constexpr std::size_t MAX_PROC_FILE_BYTES = 65536;

// At most maxBytes of the file at path into content; 0, or the errno value with content
// untouched. The file is opened close-on-exec; interrupted calls are repeated.
int readProcFile(const std::string& path, std::size_t maxBytes, std::string& content);

// readProcFile, then parse over what it read: 0, the read's errno value, or READ_MALFORMED when
// parse refuses the content.
template <typename T>
int parseProcFile(const std::string& path, std::size_t maxBytes, bool (*parse)(std::istream&, T&), T& result) {
    std::string content;
    const int status = readProcFile(path, maxBytes, content);
    if (status != 0) return status;
    std::istringstream in(content);
    return parse(in, result) ? 0 : READ_MALFORMED;
}

// root as the directory that readers join their relative paths to: with a trailing '/' ("" gives
// "/").
std::string rootDirectory(std::string root);

// The whole file at path through a stream, then parse over it: 0, the opening's errno value
// (ENOENT when none is set), or malformed when parse refuses the content.
template <typename T>
int parseFile(const std::string& path, bool (*parse)(std::istream&, T&), T& result, int malformed = READ_MALFORMED) {
    std::ifstream stream;
    errno = 0;
    stream.open(path);
    if (!stream.is_open()) return errno != 0 ? errno : ENOENT;
    return parse(stream, result) ? 0 : malformed;
}

}  // namespace platform
