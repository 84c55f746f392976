/*
 * Reads whole files into memory and replaces files in one step. Reading examines the path first,
 * sizes the buffer from that answer and then fills it. Writing goes to a temporary file that takes
 * the target's name only once its content is synced and closed.
 */
#include "util/FileUtil.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_strings.h>

#include "util/AprException.h"
#include "util/AprPool.h"
#include "util/Memory.h"
#include "util/Path.h"

namespace util {

namespace {

// The largest int32_t, the type readFileToString casts the length to.
const apr_off_t MAX_READ_SIZE = 2147483647;

// Opens path for reading and answers its size; the file is closed with the pool.
apr_file_t* openForReading(const String& path, apr_pool_t* pool, apr_off_t* size) {
    apr_finfo_t info;
    AprException::check(apr_stat(&info, path.c_str(), APR_FINFO_SIZE, pool));
    if (info.size > MAX_READ_SIZE) throw BadAllocation();
    apr_file_t* file = nullptr;
    AprException::check(
        apr_file_open(&file, path.c_str(), APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pool));
    *size = info.size;
    return file;
}

}  // namespace

apr_filetype_e examineFile(const String& path, apr_pool_t* pool, apr_off_t* size) {
    apr_finfo_t info;
    const apr_status_t status = apr_stat(&info, path.c_str(), APR_FINFO_TYPE | APR_FINFO_SIZE, pool);
    // APR_INCOMPLETE means that some requested fields are missing; info.valid then tells which
    // ones can be used.
    if (status != APR_SUCCESS && status != APR_INCOMPLETE) return APR_NOFILE;
    if ((info.valid & APR_FINFO_TYPE) == 0) return APR_UNKFILE;
    if (size != nullptr) *size = (info.valid & APR_FINFO_SIZE) != 0 ? info.size : 0;
    return info.filetype;
}

Bin readFileToBin(const String& path) {
    AprPool pool(static_cast<apr_pool_t*>(nullptr), "readFileToBin");
    apr_off_t size = 0;
    apr_file_t* file = openForReading(path, pool, &size);
    Bin content;
    if (size > 0) {
        content.setLength(static_cast<uint32_t>(size));
        apr_size_t read = 0;
        // The size comes from the earlier apr_stat: a file that has shrunk since ends this read
        // with APR_EOF, one that has grown is read only up to the old size.
        AprException::check(
            apr_file_read_full(file, content.getData(), static_cast<apr_size_t>(size), &read));
    }
    return content;
}

String readFileToString(const String& path) {
    const Bin content = readFileToBin(path);
    return String(reinterpret_cast<const char*>(content.getData()), static_cast<int32_t>(content.getLength()));
}

void renameFile(const String& from, const String& to, apr_pool_t* pool) {
    AprException::check(apr_file_rename(from.c_str(), to.c_str(), pool));
}

apr_size_t writeFileAtomically(const String& path, const void* bytes, apr_size_t length,
                               apr_pool_t* pool) {
    AprPool scratch(pool, "writeFileAtomically");
    // Beside path, because a rename replaces its target in one step only within a file system.
    // apr_file_mktemp overwrites the X characters, so temporaryName is the real name afterwards.
    char* temporaryName = apr_pstrcat(scratch, path.c_str(), "XXXXXX", nullptr);
    apr_file_t* file = nullptr;
    // With flags of 0 the runtime would add APR_FOPEN_DELONCLOSE, and the file would vanish at the
    // close before the rename.
    AprException::check(apr_file_mktemp(
        &file, temporaryName, APR_FOPEN_CREATE | APR_FOPEN_WRITE | APR_FOPEN_EXCL, scratch));

    apr_status_t status = APR_SUCCESS;
    if (length > 0) status = apr_file_write_full(file, bytes, length, nullptr);
    if (status == APR_SUCCESS) status = apr_file_sync(file);
    // Closed even after a failed write or sync; the close status counts only when nothing failed
    // before, so the first failure is the one thrown.
    apr_status_t closeStatus = apr_file_close(file);
    if (status == APR_SUCCESS) status = closeStatus;
    // Temporary files are created for their owner alone on POSIX systems; without this step path
    // would take over that mode.
    if (status == APR_SUCCESS) status = apr_file_perms_set(temporaryName, Path::FILE_PERMISSIONS);
    // Windows, for one, does not implement apr_file_perms_set; that must not stop the rename.
    if (status == APR_ENOTIMPL) status = APR_SUCCESS;
    if (status == APR_SUCCESS) status = apr_file_rename(temporaryName, path.c_str(), scratch);
    if (status != APR_SUCCESS) {
        apr_file_remove(temporaryName, scratch);
        throw AprException(status);
    }
    return length;
}

}  // namespace util
