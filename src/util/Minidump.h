// A dump of the running process, written at once without a crash.
#pragma once

#include <cstddef>

namespace util {

// Writes a dump of the running process into directory as "<fresh id>.dmp" and puts its path,
// "%s/%s.dmp" of the directory and the id, cut to resultSize - 1 characters, into result. True
// when the dump was written whole; on failure the path is the one the dump would have had (no
// file stays behind). False, result untouched, for a null or empty directory or a null result or
// zero resultSize. Normal context only; any thread. Callers pass a buffer of
// MINIDUMP_PATH_BUFFER_SIZE bytes.
bool writeMinidump(const char* directory, char* result, size_t resultSize);

constexpr size_t MINIDUMP_PATH_BUFFER_SIZE = 8192;

}  // namespace util
