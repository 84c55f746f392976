/*
 * Works out where agent class files belong and puts them there. classDirectory derives the target
 * from the library's location, directoryPermissions picks the mode for new directories, and
 * writeClassFile checks the name, compares any existing file and replaces it only on a difference.
 * The name check comes before any path is built, because the name becomes part of the file path.
 */
#include "technology/java/jvmti/BootstrapClassFiles.h"

#include <cstring>
#include <string>

#include "util/Bin.h"
#include "util/FileUtil.h"
#include "util/Log.h"
#include "util/Path.h"

namespace technology::java::jvmti {

namespace {

constexpr const char* DOWNLOADS = "/agent/downloads/";

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// True when path names a regular file holding exactly bytes.
bool holds(const util::String& path, const uint8_t* bytes, uint32_t length, apr_pool_t* pool) {
    apr_off_t size = 0;
    // The size comparison spares reading a file that cannot match.
    if (util::examineFile(path, pool, &size) != APR_REG || size != static_cast<apr_off_t>(length)) return false;
    try {
        const util::Bin content = util::readFileToBin(path);
        return content.getLength() == length && (length == 0 || std::memcmp(content.getData(), bytes, length) == 0);
    } catch (const std::exception&) {
        // A file that cannot be read counts as different, so the caller goes on to replace it.
        return false;
    }
}

}  // namespace

bool BootstrapClassFiles::isSafeClassName(const char* name, size_t length) {
    if (name == nullptr || length == 0) return false;
    // Starting as true refuses a leading '/', just as the second '/' of "a//b" is refused; a
    // trailing '/' leaves the flag set and fails at the final return. Dots are outside the
    // accepted characters, so ".." fails as well.
    bool segmentStart = true;
    for (size_t i = 0; i < length; ++i) {
        const char c = name[i];
        if (c == '/') {
            if (segmentStart) return false;
            segmentStart = true;
        } else if (isNameCharacter(c)) {
            segmentStart = false;
        } else {
            return false;
        }
    }
    return !segmentStart;
}

util::String BootstrapClassFiles::classDirectory(const util::String& agentPath) {
    const std::string path = agentPath.c_str();
    if (path.find(DOWNLOADS) == std::string::npos) return util::String();
    // The match above guarantees a '/', so rfind finds one. "/opt/agent/downloads/lib" becomes
    // "/opt/agent/downloads/classes/".
    const size_t slash = path.rfind('/');
    std::string parent = path.substr(0, slash);
    if (parent.empty() || (parent.size() == 2 && parent[1] == ':')) parent += '/';
    if (parent.back() != '/') parent += '/';
    return util::String((parent + "classes/").c_str());
}

apr_fileperms_t BootstrapClassFiles::directoryPermissions(const util::String& path, apr_pool_t* pool) {
    // APR keeps each permission triple in a hexadecimal digit, hence 0x0777; without the two write
    // bits it becomes 0x0755.
    apr_fileperms_t permissions = 0x0777;
    util::String current = path;
    while (!current.isEmpty()) {
        apr_fileperms_t found = 0;
        if (util::Path::getPermissions(current, &found, pool)) {
            permissions = found;
            break;
        }
        const util::String parent = util::Path::getParent(current);
        // A parent that is no shorter than its path means the walk can climb no further; without
        // this check it could loop forever.
        if (parent.length() >= current.length()) break;
        current = parent;
    }
    return permissions & ~static_cast<apr_fileperms_t>(APR_FPROT_GWRITE | APR_FPROT_WWRITE);
}

bool BootstrapClassFiles::writeClassFile(const util::String& directory, const char* name, size_t nameLength,
                                         const uint8_t* bytes, uint32_t length, apr_fileperms_t permissions,
                                         apr_pool_t* pool, util::Log* log) {
    if (!isSafeClassName(name, nameLength)) {
        std::string shown(name != nullptr ? name : "", name != nullptr ? nameLength : 0);
        for (char& c : shown) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
        }
        util::Log::logAt(log, util::Log::WARNING, "Refusing agent class name '%s': not a safe file name",
                         shown.c_str());
        return false;
    }
    std::string file = directory.c_str();
    if (!file.empty() && file.back() != '/') file += '/';
    // Appended by length, since the name is passed with its size and is not assumed to end in NUL.
    file.append(name, nameLength);
    file += ".class";
    const util::String path(file.c_str());
    if (holds(path, bytes, length, pool)) return true;
    util::Path::makeDirectories(util::Path::getParent(path), permissions, pool);
    util::writeFileAtomically(path, bytes, length, pool);
    return true;
}

}  // namespace technology::java::jvmti
