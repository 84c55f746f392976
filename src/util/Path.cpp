/*
 * Cleans, joins and splits paths as text, and makes directories and handles permissions through
 * APR. normalize is the base step: it merges runs of separators and folds dot components, and the
 * functions that split or join paths work on its result. makeDirectories and
 * getEffectivePermissions climb towards the root with getParent, which gives back a path that has
 * no parent, so each climb has to test for that as well as for the root.
 */
#include "util/Path.h"

#include <apr_file_io.h>
#include <apr_strings.h>

#include <cstring>

#include "util/AprException.h"
#include "util/AprPool.h"
#include "util/Exceptions.h"

namespace util {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The lengths are compared first, so memcmp never reads past the shorter text.
bool sameText(const String& a, const char* b) {
    return a.length() == static_cast<int32_t>(strlen(b)) && memcmp(a.c_str(), b, a.length()) == 0;
}

bool endsWithText(const String& text, const char* suffix) {
    int32_t n = static_cast<int32_t>(strlen(suffix));
    return text.length() >= n && memcmp(text.c_str() + text.length() - n, suffix, n) == 0;
}

// The ".." rule of resolveDots: h is the resolved part before a final "..".
String foldParent(const String& h) {
    // "/a/b" becomes "/a", and a lone "a" becomes ".". "/a" becomes empty, and normalize puts the
    // root slash back afterwards. An h of ".." yields "../..", because there is no known name to
    // remove.
    String b = h + "/..";
    int32_t slash = b.lastIndexOf('/');
    int32_t rootEnd = Path::hasDriveLetter(b.c_str()) ? 2 : 0;
    if (slash > rootEnd) {
        if (sameText(b, "./..") || sameText(b, "../..") || endsWithText(b, "/./..") ||
            endsWithText(b, "/../..")) {
            return b;  // a ".." that cannot be folded stays
        }
        int32_t last = h.lastIndexOf('/');
        return last < 0 ? String(".") : h.substring(0, last);
    }
    return b.substring(0, slash + 1);  // ".." above the root is dropped
}

}  // namespace

bool Path::hasDriveLetter(const char* text) {
    return text != nullptr && isLetter(text[0]) && text[1] == ':';
}

bool Path::isRoot(const char* text) {
    if (text == nullptr) return false;
    if (text[0] == '/' && text[1] == '\0') return true;
    return hasDriveLetter(text) && text[2] == '/' && text[3] == '\0';
}

// A letter and a colon are enough, so "C:" and "C:x" count as absolute although isRoot accepts
// only "C:/".
bool Path::isAbsolute(const String& path) {
    return path.length() >= 1 && (path.c_str()[0] == '/' || hasDriveLetter(path.c_str()));
}

int32_t Path::rootLength(const char* text) { return hasDriveLetter(text) ? 3 : 1; }

String Path::normalize(const String& path) {
    const char* in = path.c_str();
    int32_t n = path.length();
    String out;
    out.ensureCapacity(n + 1);
    bool lastWasSeparator = false;
    for (int32_t i = 0; i < n; ++i) {
        if (isSeparator(in[i])) {
            if (!lastWasSeparator) out.append('/');
            lastWasSeparator = true;
        } else {
            out.append(in[i]);
            lastWasSeparator = false;
        }
    }
    // A trailing separator is dropped, so "a//b/" ends as "a/b", but "/" and "C:/" keep theirs
    // because it is part of the root.
    if (lastWasSeparator && !isRoot(out)) out.setLength(out.length() - 1);
    String result = resolveDots(out);
    // Folding can eat the root's slash: "/a/.." comes back empty and "C:/a/.." as "C:". The slash
    // is added again, giving "/" and "C:/".
    if (isAbsolute(path) && result.length() < rootLength(result.c_str())) result.append('/');
    return result;
}

// Iterative form of the recursion on the last component: the first component is kept as it
// stands, and each later one is applied to the resolved part before it.
String Path::resolveDots(const String& path) {
    if (isRoot(path) || path.indexOf('/') < 0) return path;
    const char* text = path.c_str();
    int32_t n = path.length();
    int32_t start = path.indexOf('/');
    String result(text, start);
    while (start < n) {
        int32_t end = start + 1;
        while (end < n && text[end] != '/') ++end;
        String component(text + start + 1, end - start - 1);
        if (sameText(component, ".")) {
            // dropped
        } else if (sameText(component, "..")) {
            result = foldParent(result);
        } else {
            result.append('/');
            result.append(component);
        }
        start = end;
    }
    return result;
}

// base is used as given, so the result is absolute only if base is. "../x" on "/a/b" becomes
// "/a/b/../x" and then "/a/x".
String Path::makeAbsolute(const String& path, const String& base) {
    String normalized = normalize(path);
    if (isAbsolute(normalized)) return normalized;
    return normalize(base + "/" + normalized);
}

String Path::getCurrentDirectory() {
    AprPool pool(static_cast<apr_pool_t*>(nullptr), "Path_getCurrentDirectory");
    char* directory = nullptr;
    AprException::check(apr_filepath_get(&directory, APR_FILEPATH_NATIVE, pool));
    // directory is allocated from the pool, so the result has to be built before the pool goes out
    // of scope.
    return normalize(String(directory));
}

String Path::relativize(const String& path, const String& potentialRoot) {
    String root = normalize(potentialRoot);
    if (!isAbsolute(root)) {
        throw IllegalStateException("Path::relativize(): potential_root must be absolute");
    }
    String normalized = normalize(path);
    if (isAbsolute(normalized)) {
        // The closing slash keeps "/a/bc" from matching the root "/a/b". It also means that a path
        // equal to the root does not match and is returned whole.
        if (!endsWithText(root, "/")) root.append('/');
        if (normalized.startsWith(root)) return normalized.substring(root.length());
    }
    return normalized;
}

String Path::getFileName(const String& path) {
    String normalized = normalize(path);
    if (normalized.length() > rootLength(normalized.c_str())) {
        int32_t slash = normalized.lastIndexOf('/');
        return slash < 0 ? normalized : normalized.substring(slash + 1);
    }
    return normalized;
}

// "/a/b" gives "/a", while "/a" gives "/" and "C:/a" gives "C:/", slash included. A root or a
// single relative name gives itself, which callers that loop must check for.
String Path::getParent(const String& path) {
    String normalized = normalize(path);
    int32_t slash = normalized.lastIndexOf('/');
    if (slash < 0) return normalized;
    int32_t rootEnd = hasDriveLetter(normalized.c_str()) ? 2 : 0;
    if (slash > rootEnd) return normalized.substring(0, slash);
    return normalized.substring(0, slash + 1);
}

// Tests by opening, so true means the entry could be opened, not merely that it is there. The
// directory attempt serves platforms where a directory cannot be opened as a file.
bool Path::exists(const String& path, apr_pool_t* pool) {
    AprPool scratch(pool, "Path_exists");
    apr_file_t* file = nullptr;
    if (apr_file_open(&file, path.c_str(), APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, scratch) ==
        APR_SUCCESS) {
        apr_file_close(file);
        return true;
    }
    apr_dir_t* dir = nullptr;
    if (apr_dir_open(&dir, path.c_str(), scratch) == APR_SUCCESS) {
        apr_dir_close(dir);
        return true;
    }
    return false;
}

// A match makes makeDirectories create the parent and try again. The plain numbers are accepted on
// every platform, beside what the APR macro recognises.
bool Path::isMissingPathStatus(apr_status_t status) {
    return APR_STATUS_IS_ENOENT(status) || status == 2 || status == 720002 || status == 720003 ||
           status == 720018 || status == 720110;
}

bool Path::isExistsStatus(apr_status_t status) {
    return APR_STATUS_IS_EEXIST(status) || status == 17 || status == 720080 || status == 720183;
}

namespace {

// An existing entry counts only when it is a directory; anything else answers ENOTDIR.
apr_status_t existingDirectoryStatus(const String& path, apr_pool_t* pool) {
    apr_finfo_t info;
    // APR_INCOMPLETE still delivers some fields, so the valid mask decides whether the type can be
    // used. If the type cannot be learned, the entry is accepted as success.
    apr_status_t status = apr_stat(&info, path.c_str(), APR_FINFO_TYPE, pool);
    if ((status == APR_SUCCESS || status == APR_INCOMPLETE) && (info.valid & APR_FINFO_TYPE) &&
        info.filetype != APR_DIR) {
        return APR_ENOTDIR;
    }
    return APR_SUCCESS;
}

// Runs only for a directory that was just made. The callback comes after the permissions are set,
// and its result counts only with useCallbackResult; a failure then stops makeDirectories, but the
// directory stays.
apr_status_t created(const String& path, apr_fileperms_t permissions,
                     Path::DirectoryCallback callback, bool useCallbackResult) {
    apr_file_perms_set(path.c_str(), permissions);  // exact bits, not masked by the umask
    if (callback != nullptr) {
        apr_status_t result = callback(path, permissions);
        if (useCallbackResult) return result;
    }
    return APR_SUCCESS;
}

}  // namespace

// Tries the full path first and climbs only when a parent is missing. With just "/a" present,
// "/a/b/c" fails, "/a/b" is made, then "/a/b/c", so callbacks run from the top down. Directories
// that already exist keep their permissions and get no callback.
apr_status_t Path::makeDirectories(const String& path, apr_fileperms_t permissions,
                                   apr_pool_t* pool, DirectoryCallback callback,
                                   bool useCallbackResult) {
    if (path.isEmpty()) return 17;
    AprPool scratch(pool, "Path_makeDirectories");
    apr_status_t status = apr_dir_make(path.c_str(), permissions, scratch);
    if (status == APR_SUCCESS) return created(path, permissions, callback, useCallbackResult);
    if (isMissingPathStatus(status)) {
        String parent = getParent(path);
        if (isRoot(parent)) return 2;
        // A path that is its own parent would recurse without end. The normalized form is compared
        // as well, because "a/" has the parent "a", which differs as text.
        if (sameText(parent, path.c_str()) || sameText(parent, normalize(path).c_str())) return 22;
        apr_status_t parentStatus =
            makeDirectories(parent, permissions, scratch, callback, useCallbackResult);
        if (parentStatus != APR_SUCCESS) return parentStatus;
        status = apr_dir_make(path.c_str(), permissions, scratch);
        if (status == APR_SUCCESS) return created(path, permissions, callback, useCallbackResult);
        // Somebody else may have made the directory between the two attempts; that is as good as
        // making it here.
        if (isExistsStatus(status)) return existingDirectoryStatus(path, scratch);
        return status;
    }
    if (isExistsStatus(status)) return existingDirectoryStatus(path, scratch);
    return status;
}

// Only adds bits: a file with 0600 ends up with 0644, and a directory with 0700 gets 0755, since
// entering a directory needs the execute bit. Exceptions become the same status as other failures,
// so callers need only test for 0.
apr_status_t Path::grantEveryoneAccess(const String& path) {
    try {
        AprPool pool(static_cast<apr_pool_t*>(nullptr), "Path_grantEveryoneAccess");
        apr_finfo_t info;
        apr_status_t status = apr_stat(&info, path.c_str(), APR_FINFO_TYPE | APR_FINFO_PROT, pool);
        if (status != APR_SUCCESS && status != APR_INCOMPLETE) return 20014;
        if (!(info.valid & APR_FINFO_TYPE) || !(info.valid & APR_FINFO_PROT)) return 20014;
        apr_fileperms_t bits = info.protection | APR_FPROT_GREAD | APR_FPROT_WREAD;
        if (info.filetype == APR_DIR) bits |= APR_FPROT_GEXECUTE | APR_FPROT_WEXECUTE;
        return apr_file_perms_set(path.c_str(), bits) == APR_SUCCESS ? 0 : 20014;
    } catch (const std::exception&) {
        return 20014;
    }
}

// result is written only when true is returned.
bool Path::getPermissions(const String& path, apr_fileperms_t* result, apr_pool_t* pool) {
    if (path.isEmpty() || result == nullptr) return false;
    apr_finfo_t info;
    apr_status_t status = apr_stat(&info, path.c_str(), APR_FINFO_PROT, pool);
    if ((status != APR_SUCCESS && status != APR_INCOMPLETE) || !(info.valid & APR_FINFO_PROT)) {
        return false;
    }
    *result = info.protection;
    return true;
}

bool Path::getPermissions(const String& path, apr_fileperms_t* result) {
    AprPool pool(static_cast<apr_pool_t*>(nullptr), "Path_getPermissions");
    return getPermissions(path, result, pool);
}

// The answer depends on the kind of entry alone; path and pool are ignored, which is why the
// overload below can pass a null pool.
apr_fileperms_t Path::getDirectoryPermissions(const String&, apr_pool_t*, bool directory) {
    return directory ? DIRECTORY_PERMISSIONS : FILE_PERMISSIONS;
}

apr_fileperms_t Path::getDirectoryPermissions(const String& path, bool directory) {
    return getDirectoryPermissions(path, nullptr, directory);
}

// Answers the bits of the nearest entry, from path upwards, whose permissions can be read. If only
// "/data" exists, "/data/x/y" gets the bits of "/data". The root itself is never asked; reaching
// it gives DIRECTORY_PERMISSIONS.
apr_fileperms_t Path::getEffectivePermissions(const String& path, apr_pool_t* pool) {
    String current = path;
    try {
        current = makeAbsolute(path, getCurrentDirectory());
    } catch (const AprException&) {
        // Without a current directory the climb runs on the relative path and ends at its first
        // component, which is its own parent.
        current = normalize(path);
    }
    while (!current.isEmpty() && !isRoot(current)) {
        apr_fileperms_t bits = 0;
        if (getPermissions(current, &bits, pool)) return bits;
        String parent = getParent(current);
        if (sameText(parent, current.c_str())) break;
        current = parent;
    }
    return DIRECTORY_PERMISSIONS;
}

apr_fileperms_t Path::getEffectivePermissions(const String& path) {
    AprPool pool(static_cast<apr_pool_t*>(nullptr), "Path_getEffectivePermissions");
    return getEffectivePermissions(path, pool);
}

}  // namespace util
