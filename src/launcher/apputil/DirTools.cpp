/*
 * File system helpers on top of APR: create, test, delete and copy paths, and read or set the
 * working directory. copyTree checks its two paths, then copyPath walks the source recursively and
 * hands files to copyFile, with one CopyContext carrying the parent pool and the counters through
 * the recursion. Functions that create, delete or copy refuse paths with a ".." part. Results
 * differ in kind: removeTree gives true on failure, the other bool functions that act or fetch
 * give true on success.
 */
#include "launcher/apputil/DirTools.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "util/AprFile.h"
#include "util/AprPool.h"

namespace apputil {

namespace {

// 0755, before the process umask is applied.
constexpr apr_fileperms_t DIRECTORY_PERMISSIONS = APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_UEXECUTE |
                                                  APR_FPROT_GREAD | APR_FPROT_GEXECUTE | APR_FPROT_WREAD |
                                                  APR_FPROT_WEXECUTE;
// 0644; copyFile adds the execute bits of the source, so a 0755 file stays 0755 and a 0600 file
// becomes 0644.
constexpr apr_fileperms_t FILE_PERMISSIONS = APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_GREAD | APR_FPROT_WREAD;

// The absolute, resolved form of path: the deepest existing ancestor resolved through its
// links, then the rest as written.
util::String resolvedPath(const util::String& path) {
    util::String rest;
    util::String head = path;
    // Each pass moves the last name from head to rest. If only "/data" exists, "/data/new/sub"
    // goes through rest "sub" and "new/sub" until "/data" resolves, and the two are joined again.
    for (;;) {
        char* real = ::realpath(head.c_str(), nullptr);
        if (real != nullptr) {
            util::String result(real);
            std::free(real);
            if (!rest.isEmpty()) result = result + "/" + rest;
            return result;
        }
        int32_t slash = head.lastIndexOf('/');
        util::String last = head.substring(slash + 1);
        // Empty and "." parts are dropped, so doubled or trailing slashes do not matter. A ".."
        // would be kept as written, which is why copyTree tests for it before calling.
        if (!last.isEmpty() && !last.equals(".")) rest = rest.isEmpty() ? last : last + "/" + rest;
        if (slash < 0) head = ".";
        else if (slash == 0) head = "/";
        else head = head.substring(0, slash);
    }
}

// Both paths must already be resolved. The slash added to root keeps "/data/app2" from counting as
// inside "/data/app".
bool isInside(const util::String& path, const util::String& root) {
    if (path.equals(root)) return true;
    util::String prefix = root.endsWith("/") ? root : root + "/";
    return path.startsWith(prefix);
}

}  // namespace

// The pool stays null if it cannot be made; copyTree tests for that before it starts.
DirTools::CopyContext::CopyContext() { util::createPool(&pool, nullptr, nullptr, nullptr); }

DirTools::CopyContext::~CopyContext() {
    if (pool != nullptr) apr_pool_destroy(pool);
}

// Looks at whole path parts between either kind of slash: "a/../b" and "a/.." match, "a..b" and
// "..." do not. The terminator closes a part like a slash does, so a trailing ".." is found.
bool DirTools::hasParentReference(const char* path) {
    if (path == nullptr) return false;
    const char* start = path;
    for (const char* p = path;; ++p) {
        if (*p == '/' || *p == '\\' || *p == '\0') {
            if (p - start == 2 && start[0] == '.' && start[1] == '.') return true;
            if (*p == '\0') return false;
            start = p + 1;
        }
    }
}

// An empty path needs no directory and counts as success, as does a directory that already exists.
apr_status_t DirTools::mkdir(const char* path) {
    if (path == nullptr || path[0] == '\0') return APR_SUCCESS;
    if (hasParentReference(path)) return APR_EINVAL;
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "DirTools_pool");
    return apr_dir_make_recursive(path, DIRECTORY_PERMISSIONS, pool);
}

// Links are followed, so a link whose target is gone does not exist here.
bool DirTools::exists(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "DirTools_pool");
    apr_finfo_t info;
    return apr_stat(&info, path, APR_FINFO_TYPE, pool) == APR_SUCCESS;
}

// True means something was not removed; null, empty, missing and ".." paths count as failures too.
bool DirTools::removeTree(const char* path) {
    if (path == nullptr || path[0] == '\0' || hasParentReference(path)) return true;
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "DirTools_pool");
    apr_finfo_t info;
    // APR_FINFO_LINK reports a link as itself, so the link is removed and the directory it points
    // to is left alone.
    if (apr_stat(&info, path, APR_FINFO_TYPE | APR_FINFO_LINK, pool) != APR_SUCCESS) return true;
    if (info.filetype != APR_DIR) return apr_file_remove(path, pool) != APR_SUCCESS;
    bool failed = false;
    apr_dir_t* dir = nullptr;
    if (apr_dir_open(&dir, path, pool) != APR_SUCCESS) return true;
    apr_finfo_t entry;
    while (apr_dir_read(&entry, APR_FINFO_NAME, dir) == APR_SUCCESS) {
        if (std::strcmp(entry.name, ".") == 0 || std::strcmp(entry.name, "..") == 0) continue;
        util::String child = util::String(path) + "/" + entry.name;
        // The call stands before the "or" so that it runs even after an earlier failure and the
        // remaining entries are still removed.
        failed = removeTree(child.c_str()) || failed;
    }
    apr_dir_close(dir);
    return apr_dir_remove(path, pool) != APR_SUCCESS || failed;
}

apr_status_t DirTools::copyTree(const char* source, const char* target, util::Log* log) {
    util::String from(source);
    util::String to(target);
    if (util::Log::isLoggable(log, util::Log::FINEST)) {
        log->log(util::Log::FINEST, "  Copy from: \"%s\"", from.c_str());
        log->log(util::Log::FINEST, "  Copy to:   \"%s\"", to.c_str());
    }
    // A target equal to or below the source is refused, as the walk would meet its own output:
    // "/data" to "/data/backup". Both sides are resolved first because a link could hide this. The
    // ".." tests have to precede resolvedPath.
    if (from.isEmpty() || to.isEmpty() || hasParentReference(source) || hasParentReference(target) ||
        isInside(resolvedPath(to), resolvedPath(from))) {
        return APR_EINVAL;
    }
    CopyContext context;
    if (context.pool == nullptr) return GENERAL_FAILURE;
    apr_status_t status = copyPath(from, to, 0, context);
    if (util::Log::isLoggable(log, util::Log::FINEST)) {
        log->log(util::Log::FINEST, "  Copied: %d directories, %d files", context.directories, context.files);
    }
    return status;
}

// Copies one entry and, for a directory, what is below it. The entry pool is a child of the
// context's pool and lives for this call only. The first status other than success ends the loops
// at all levels; what was copied until then stays.
apr_status_t DirTools::copyPath(const util::String& source, const util::String& target,
                                int32_t depth, CopyContext& context) {
    util::AprPool pool(context.pool, "CopyContext_entry_pool");
    apr_finfo_t info;
    apr_status_t linkStatus = apr_stat(&info, source.c_str(), APR_FINFO_TYPE | APR_FINFO_LINK, pool);
    if (linkStatus == APR_SUCCESS && info.filetype == APR_LNK) {
        // A linked directory is not descended into (it may lead out of the tree or round in
        // a loop); a linked file is copied.
        if (apr_stat(&info, source.c_str(), APR_FINFO_TYPE, pool) == APR_SUCCESS && info.filetype == APR_DIR) {
            return APR_SUCCESS;
        }
        return copyFile(source, target, &context, pool);
    }
    apr_dir_t* dir = nullptr;
    // Anything but a directory gets APR_ENOTDIR without an attempt to open it, which leads to
    // copyFile below.
    apr_status_t opened = linkStatus == APR_SUCCESS && info.filetype == APR_DIR
                              ? apr_dir_open(&dir, source.c_str(), pool)
                              : APR_ENOTDIR;
    if (opened != APR_SUCCESS) {
        if (opened == APR_FROM_OS_ERROR(24)) return opened;
        return copyFile(source, target, &context, pool);
    }
    // The target directory has to exist before the entries are copied into it.
    if (apr_dir_make_recursive(target.c_str(), DIRECTORY_PERMISSIONS, pool) != APR_SUCCESS) {
        apr_dir_close(dir);
        return NOT_A_DIRECTORY;
    }
    ++context.directories;
    if (depth > context.depth) context.depth = depth;
    apr_status_t status = APR_SUCCESS;
    apr_finfo_t entry;
    while (status == APR_SUCCESS && apr_dir_read(&entry, APR_FINFO_NAME, dir) == APR_SUCCESS) {
        // Skips "." and ".." and with them every name starting with a dot, so ".settings" is not
        // copied.
        if (entry.name == nullptr || entry.name[0] == '.') continue;
        status = copyPath(source + "/" + entry.name, target + "/" + entry.name, depth + 1, context);
    }
    apr_dir_close(dir);
    return status;
}

// Overwrites an existing target, whose permissions then stay, since they apply only to a newly
// created file. A failure midway leaves a partial target behind.
apr_status_t DirTools::copyFile(const util::String& source, const util::String& target,
                                CopyContext* context, apr_pool_t* pool) {
    apr_finfo_t info;
    // A source that cannot be examined, such as a link without a target, is passed over as
    // success, so it does not end a tree copy.
    if (apr_stat(&info, source.c_str(), APR_FINFO_TYPE | APR_FINFO_PROT, pool) != APR_SUCCESS) return APR_SUCCESS;
    // The copy keeps the source's execute bits, never write access for others.
    apr_fileperms_t permissions = FILE_PERMISSIONS | (info.protection & (APR_FPROT_UEXECUTE | APR_FPROT_GEXECUTE | APR_FPROT_WEXECUTE));
    util::AprFile input;
    apr_status_t status = input.open(source.c_str(), APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT, pool);
    if (status != APR_SUCCESS) return status;
    util::AprFile output;
    status = output.open(target.c_str(), APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE | APR_FOPEN_BINARY,
                         permissions, pool);
    if (status != APR_SUCCESS) return status;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[COPY_BLOCK_SIZE]);
    if (!buffer) return GENERAL_FAILURE;
    for (;;) {
        // count is both the room offered and the bytes received, so it is reset for each read; a
        // read may deliver less than a full block.
        apr_size_t count = COPY_BLOCK_SIZE;
        status = apr_file_read(input.getFile(), buffer.get(), &count);
        if (status == APR_EOF) break;
        if (status != APR_SUCCESS) return status;
        apr_size_t written = 0;
        status = apr_file_write_full(output.getFile(), buffer.get(), count, &written);
        if (status != APR_SUCCESS || written != count) return status != APR_SUCCESS ? status : GENERAL_FAILURE;
    }
    // Closed explicitly because a write error may surface only here; the file is counted after
    // that.
    status = output.close();
    if (status != APR_SUCCESS) return status;
    if (context != nullptr) ++context->files;
    return APR_SUCCESS;
}

apr_status_t DirTools::copyFileTo(const char* source, const char* target) {
    if (source == nullptr || target == nullptr || hasParentReference(source) || hasParentReference(target)) {
        return APR_EINVAL;
    }
    util::String to(target);
    // Missing parent directories are made first: for "/a/b/c.txt" the slash is at 4 and "/a/b/" is
    // created. A bare name or a file directly under "/" needs none.
    int32_t slash = to.lastIndexOf('/');
    if (slash > 0) {
        apr_status_t status = mkdir(to.substring(0, slash + 1).c_str());
        if (status != APR_SUCCESS) return status;
    }
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "DirTools_pool");
    return copyFile(util::String(source), to, nullptr, pool);
}

// size includes the terminator: a home of 10 characters needs 11. On failure the buffer is left
// untouched.
bool DirTools::getUserProfile(char* buffer, size_t size) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || buffer == nullptr || size < 1) return false;
    size_t length = std::strlen(home);
    if (length + 1 > size) return false;
    std::memcpy(buffer, home, length + 1);
    return true;
}

// A path of 4096 or more characters does not fit and gives an empty text.
util::String DirTools::getCurrentDirectory() {
    char buffer[4096];
    return getCurrentDirectory(buffer, sizeof(buffer)) ? util::String(buffer) : util::String();
}

bool DirTools::getCurrentDirectory(char* buffer, size_t size) {
    if (buffer == nullptr || size < 1) return false;
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "DirTools_pool");
    char* path = nullptr;
    if (apr_filepath_get(&path, APR_FILEPATH_NATIVE, pool) != APR_SUCCESS || path == nullptr) return false;
    size_t length = std::strlen(path);
    if (length + 1 > size) return false;
    // The path lives in the local pool, so it is copied out before that pool goes.
    std::memcpy(buffer, path, length + 1);
    return true;
}

// The working directory belongs to the whole process, so this changes how relative paths resolve
// in all threads.
bool DirTools::setCurrentDirectory(const char* path) {
    if (path == nullptr) return false;
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "DirTools_pool");
    return apr_filepath_set(path, pool) == APR_SUCCESS;
}

// "foo" gives "libfoo.so", without a directory.
util::String DirTools::libraryFileName(const char* name) {
    return util::String("lib") + util::String(name) + ".so";
}

}  // namespace apputil
