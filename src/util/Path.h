// File paths in one canonical form: forward slashes, no repeated or trailing separators, "." and
// ".." folded. Names keep their case on this platform.
#pragma once

#include <apr_errno.h>
#include <apr_file_info.h>
#include <apr_pools.h>

#include "util/String.h"

namespace util {

class Path {
public:
    // Called for every directory makeDirectories creates; answers a status.
    typedef apr_status_t (*DirectoryCallback)(const String& path, apr_fileperms_t permissions);

    // Permissions of what the agents create: 0755 for directories, 0644 for files.
    static constexpr apr_fileperms_t DIRECTORY_PERMISSIONS = 0x0755;
    static constexpr apr_fileperms_t FILE_PERMISSIONS = 0x0644;

    static bool isSeparator(char c) { return c == '/' || c == '\\'; }
    // First character a letter and second ":".
    static bool hasDriveLetter(const char* text);
    // Exactly "/" or a letter, ":" and "/".
    static bool isRoot(const char* text);
    static bool isRoot(const String& text) { return isRoot(text.c_str()); }
    static bool isAbsolute(const String& path);

    static String normalize(const String& path);
    static String resolveDots(const String& path);
    // The normalised path if absolute, else normalize(base + "/" + path).
    static String makeAbsolute(const String& path, const String& base);
    // Throws AprException when the current directory cannot be read.
    static String getCurrentDirectory();
    // Throws IllegalStateException when potentialRoot is not absolute.
    static String relativize(const String& path, const String& potentialRoot);
    static String getFileName(const String& path);
    static String getParent(const String& path);
    static bool exists(const String& path, apr_pool_t* pool);

    // Creates path and every missing parent with the permissions (applied exactly, not masked).
    // Calls callback for each directory it creates; with useCallbackResult its result is
    // returned for the directory itself. 0 when the directory exists already; else a status:
    // 17 for an empty path, 2 when the chain reaches a missing root, 22 when the parent does not
    // shorten the path, or the runtime's status.
    static apr_status_t makeDirectories(const String& path, apr_fileperms_t permissions,
                                        apr_pool_t* pool, DirectoryCallback callback = nullptr,
                                        bool useCallbackResult = false);

    // Lets every local user read and enter the path (adds read and, for directories, execute for
    // group and others); never grants write. 0 on success, 20014 on any failure.
    static apr_status_t grantEveryoneAccess(const String& path);

    // The protection bits through apr_stat; false for an empty path or a failed stat.
    static bool getPermissions(const String& path, apr_fileperms_t* result, apr_pool_t* pool);
    static bool getPermissions(const String& path, apr_fileperms_t* result);
    // DIRECTORY_PERMISSIONS when directory is set, else FILE_PERMISSIONS.
    static apr_fileperms_t getDirectoryPermissions(const String& path, apr_pool_t* pool,
                                                   bool directory);
    static apr_fileperms_t getDirectoryPermissions(const String& path, bool directory);
    // The bits of the first of path (made absolute) and its parents that exists;
    // DIRECTORY_PERMISSIONS when none does.
    static apr_fileperms_t getEffectivePermissions(const String& path, apr_pool_t* pool);
    static apr_fileperms_t getEffectivePermissions(const String& path);

private:
    static int32_t rootLength(const char* text);
    static bool isMissingPathStatus(apr_status_t status);
    static bool isExistsStatus(apr_status_t status);
};

}  // namespace util
