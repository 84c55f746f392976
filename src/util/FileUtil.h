// Whole-file reading and atomic writing.
#pragma once

#include <apr_pools.h>

#include "util/Bin.h"
#include "util/String.h"

namespace util {

// The whole file. Throws AprException for a runtime failure and std::bad_alloc for a file over
// 2147483647 bytes.
String readFileToString(const String& path);
Bin readFileToBin(const String& path);

// apr_file_rename; throws AprException on failure.
void renameFile(const String& from, const String& to, apr_pool_t* pool);

// Writes the bytes to a new temporary file beside path (0644, synced) and renames it over path,
// so a reader of path sees either the old or the complete new content. On failure the temporary
// file is removed, path is untouched and AprException is thrown. Returns length.
apr_size_t writeFileAtomically(const String& path, const void* bytes, apr_size_t length,
                               apr_pool_t* pool);

}  // namespace util
