// The class files of the agent classes for the bootstrap class loader's search path: the
// directory beside the downloaded agent library, and the files in it, named after the class
// names the collector supplies.
//
// Names are accepted only as segments of [A-Za-z0-9_$] separated by single '/' (no "..", no
// absolute path, no NUL byte), so that no file is written outside the directory. A file whose
// content differs from the class bytes is replaced atomically. The directory never becomes
// writable by group or others, whatever its nearest existing ancestor allows.
//
// Called on the loading thread only.
#pragma once

#include <apr_file_info.h>
#include <apr_pools.h>

#include <cstddef>
#include <cstdint>

#include "util/String.h"

namespace util {
class Log;
}

namespace technology::java::jvmti {

class BootstrapClassFiles {
public:
    // Whether length bytes of name form a class name that is safe as a relative file name.
    static bool isSafeClassName(const char* name, size_t length);

    // The class directory for the normalised agent-library directory: its parent (a root keeps
    // its '/') and "/classes/"; empty when the directory does not contain "/agent/downloads/".
    static util::String classDirectory(const util::String& agentPath);

    // The permission bits of the nearest existing ancestor of path (0777 when none exists),
    // without write for group and others.
    static apr_fileperms_t directoryPermissions(const util::String& path, apr_pool_t* pool);

    // Writes directory + name + ".class" (creating its parents with permissions) unless it holds
    // exactly bytes already. A refused name logs "Refusing agent class name '%s': not a safe file
    // name" (warning, the name's non-printable bytes as '?') and gives false; a failed write
    // throws AprException.
    static bool writeClassFile(const util::String& directory, const char* name, size_t nameLength,
                               const uint8_t* bytes, uint32_t length, apr_fileperms_t permissions, apr_pool_t* pool,
                               util::Log* log);
};

}  // namespace technology::java::jvmti
