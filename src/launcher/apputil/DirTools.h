// Directory and file functions of the launchers. Paths that hold a ".." component are refused,
// so a tree operation never reaches outside the tree it is given; symbolic links are neither
// followed when deleting nor descended into when copying.
#pragma once

#include <apr_errno.h>
#include <apr_pools.h>

#include <cstddef>
#include <cstdint>

#include "util/Log.h"
#include "util/String.h"

namespace apputil {

class DirTools {
public:
    static constexpr apr_size_t COPY_BLOCK_SIZE = 65536;
    static constexpr apr_status_t NOT_A_DIRECTORY = 20008;
    static constexpr apr_status_t GENERAL_FAILURE = 20014;

    // State of one copyTree call.
    struct CopyContext {
        CopyContext();
        ~CopyContext();
        apr_pool_t* pool = nullptr;  // "CopyContext_pool"
        int32_t directories = 0;
        int32_t files = 0;
        int32_t depth = 0;
    };

    // Creates the directory and its missing parents (0755); 0 for a null or empty path.
    static apr_status_t mkdir(const char* path);
    static bool exists(const char* path);
    // Deletes a file, or a directory with everything in it. True when any deletion failed (a
    // missing or refused path counts as a failure).
    static bool removeTree(const char* path);
    // Copies a file or a directory tree, skipping entries whose names begin with "."; a missing
    // source copies nothing and answers 0. A target inside the source is refused (APR_EINVAL).
    static apr_status_t copyTree(const char* source, const char* target, util::Log* log);
    // Creates the target's directory, then copies the file.
    static apr_status_t copyFileTo(const char* source, const char* target);
    // $HOME, the user profile of this platform; false when missing or it does not fit.
    static bool getUserProfile(char* buffer, size_t size);
    static util::String getCurrentDirectory();
    static bool getCurrentDirectory(char* buffer, size_t size);
    static bool setCurrentDirectory(const char* path);
    // "lib<name>.so".
    static util::String libraryFileName(const char* name);
    static const char* separator() { return "/"; }

    // True when a component of path is "..".
    static bool hasParentReference(const char* path);

private:
    static apr_status_t copyPath(const util::String& source, const util::String& target,
                                 int32_t depth, CopyContext& context);
    static apr_status_t copyFile(const util::String& source, const util::String& target,
                                 CopyContext* context, apr_pool_t* pool);
};

}  // namespace apputil
