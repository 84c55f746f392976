// Whole-file reading and atomic writing.
#pragma once

#include <apr_file_info.h>
#include <apr_pools.h>

#include "util/Bin.h"
#include "util/String.h"

namespace util {

// The whole file. Throws AprException for a runtime failure and std::bad_alloc for a file over
// 2147483647 bytes.
Bin readFileToBin(const String& path);
// The bytes of readFileToBin as a String; throws as it does.
String readFileToString(const String& path);

// What path names (links followed) and, for a regular file, its size; APR_NOFILE when it cannot
// be examined.
apr_filetype_e examineFile(const String& path, apr_pool_t* pool, apr_off_t* size);
// A FIFO, a device or a socket where a file is read would block the open or the read, or never
// end: readers refuse these kinds (and unknown ones) before they open the path.
inline bool isUnreadableFileType(apr_filetype_e type) {
    return type == APR_PIPE || type == APR_CHR || type == APR_BLK || type == APR_SOCK || type == APR_UNKFILE;
}

// apr_file_rename; throws AprException on failure.
void renameFile(const String& from, const String& to, apr_pool_t* pool);

// Writes the bytes to a new temporary file beside path (0644, synced) and renames it over path,
// so a reader of path sees either the old or the complete new content. On failure the temporary
// file is removed, path is untouched and AprException is thrown. Returns length.
apr_size_t writeFileAtomically(const String& path, const void* bytes, apr_size_t length,
                               apr_pool_t* pool);

}  // namespace util
