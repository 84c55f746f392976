// The storage directory of agent libraries, shared by all monitored processes of the machine:
//
//   <storage>/agent/downloads/<product>/<version>/<platform>/<file>   downloaded libraries, each
//                                                                     with "<file>.md5" beside it
//   <storage>/agent/conf                                              last-used and endpoints files
//   <storage>/log                                                     fall-back bootstrap log
//
// and the locally installed library "<install>/agent/lib64/<file>".
//
// A downloaded library is verified before it is kept: written to a temporary file, its MD5
// compared with the digest the collector sent, and only then renamed into place, with the verified
// digest beside it. A library below the download directory is used only while its file matches
// that digest and neither it nor its digest file can be written by an account other than its
// owner, and both belong to the running account or root. Each file is opened once and judged by
// what that descriptor reads (owner, mode, bytes), and a library is loaded from the descriptor it
// was judged by, so that a file renamed over it meanwhile is never used; below the download
// directory no link is followed. Directories created here are 2775 and files 0664, so accounts of
// the storage's group share it and nobody else can plant a library; a verified library and its
// digest are 0644, so that within the group one is replaced, never changed in place.
//
// Threads: one object serves one Bootstrap on its entry's thread. Several processes may use the
// directory at once: stores go through a temporary file named with the process id and a rename.
#pragma once

#include <apr_errno.h>
#include <apr_file_info.h>
#include <apr_pools.h>

#include <cstdint>

#include "util/AprPool.h"
#include "util/String.h"
#include "util/Version.h"

namespace agent {
class Configuration;
}
namespace platform {
class OpenedFile;
}
namespace util {
class Bin;
class Log;
}  // namespace util

namespace launcher::bootstrap {

// The platform of a library: operating system, architecture and bits codes of PlatformInfo.
struct Platform {
    int32_t os;
    int32_t architecture;
    int32_t bits;

    // This build's.
    static Platform current();
    // "%s-%s-%i", e.g. "linux-x86-64".
    util::String toString() const;
};

class AgentStorage {
public:
    // The hash-mismatch status (also for a library without a usable digest).
    static constexpr apr_status_t STATUS_HASH_MISMATCH = 70024;
    static constexpr apr_fileperms_t DIRECTORY_PERMISSIONS = 0x4775;  // 2775
    static constexpr apr_fileperms_t FILE_PERMISSIONS = 0x0664;
    static constexpr apr_fileperms_t VERIFIED_FILE_PERMISSIONS = 0x0644;
    static constexpr int32_t DIGEST_LENGTH = 16;

    // storageDirectory is the configuration's storage path, installDirectory the directory derived
    // from the hosting library's path. log is not owned (may be null); debug lines need debug.
    // Writes "Using %s as Agent storage".
    AgentStorage(agent::Configuration& configuration, apr_pool_t* parent, util::Log* log, bool debug);
    virtual ~AgentStorage();
    AgentStorage(const AgentStorage&) = delete;
    AgentStorage& operator=(const AgentStorage&) = delete;

    const util::String& getStorageDirectory() const { return storageDirectory_; }
    const util::String& getInstallDirectory() const { return installDirectory_; }

    util::String getVersionedLibraryPath(const util::Version& version, bool vantoril, const util::String& file,
                                         const Platform& platform) const;
    util::String getVersionedLibraryPath(const util::Version& version, bool vantoril,
                                         const util::String& file) const {
        return getVersionedLibraryPath(version, vantoril, file, Platform::current());
    }
    // "<platform>/<file>" relative to the current directory when readable, else
    // "<install>/agent/lib64/<file>" (storage when install is empty; "lib" for 32 bits) when
    // readable, else empty.
    util::String getLibraryPath(const util::String& file, const Platform& platform);
    // The newest library "<directory>/<version>/<platform>/<file>" whose version lies below limit
    // and that passes verifyStoredLibrary; empty when none.
    util::String scanLastestAgentVersion(const util::String& directory, const util::String& file,
                                         const Platform& platform, const util::Version& limit);
    // The newest stored library (the "veskor/native" folder, then "native" below 7.0.0.0), else
    // the locally installed one; empty when none.
    util::String findLatestLocalAgentBinary(const util::String& file, const Platform& platform);
    // The same with no stored library of limit or above.
    util::String findLatestLocalAgentBinary(const util::String& file, const Platform& platform,
                                            const util::Version& limit);
    util::String findLatestLocalAgentBinary(const util::String& file) {
        return findLatestLocalAgentBinary(file, Platform::current());
    }

    // 0 when the file opens for reading, else the status.
    apr_status_t isReadable(const util::String& path);
    // isReadable, then with a hash checkHash and, below the download directory, checkProtection.
    apr_status_t checkAgentBinary(const util::String& path, const util::Bin* hash);
    // Why another account could change a file of owner with permission bits mode, for the account
    // running: WRITABLE by group or others, else FOREIGN when it belongs to neither the running
    // account nor root.
    enum class Protection { SOUND, WRITABLE, FOREIGN };
    static Protection judgeProtection(unsigned owner, unsigned mode, unsigned running);
    // STATUS_HASH_MISMATCH, with a warning, when the library or its digest file can be written by
    // group or others, or belongs to an account other than the running one or root; else 0.
    apr_status_t checkProtection(const util::String& path);
    // 0 when the file's MD5 equals hash; STATUS_HASH_MISMATCH or the read status otherwise.
    apr_status_t checkHash(const util::String& path, const util::Bin& hash);
    // A library below the download directory must pass checkProtection and match the digest
    // stored beside it (STATUS_HASH_MISMATCH when it does not or there is none); any other path
    // only be readable.
    apr_status_t verifyStoredLibrary(const util::String& path);
    // The same, judged by the descriptors of library (opened here, never through a link below
    // the download directory) and of the digest file; library stays open on success, for the
    // load.
    apr_status_t openStoredLibrary(const util::String& path, platform::OpenedFile& library);
    // True when path lies below the download directory.
    bool isDownloadPath(const util::String& path) const;
    // "<path>.md5": the verified digest as 32 hexadecimal digits.
    static util::String getDigestPath(const util::String& path) { return path + ".md5"; }

    // Creates the missing directories above path (2775).
    apr_status_t createParentDirectories(const util::String& path);
    // Writes block to "<path>.<pid>" (0664); with a hash, a block whose MD5 differs deletes it and
    // gives STATUS_HASH_MISMATCH. Then replaces path by it and, with a hash, stores the digest
    // beside it, both made 0644. A path held open elsewhere so that removing it fails keeps the old file; the
    // temporary one is deleted and the removal's status returned.
    apr_status_t storeLibrary(const util::String& path, const util::Bin& block, const util::Bin* hash);
    // createParentDirectories, then storeLibrary verified against hash. Without a 16-byte hash
    // nothing is stored and the result is STATUS_HASH_MISMATCH.
    apr_status_t storeAndCheck(const util::String& path, const util::Bin* hash, const util::Bin& block);
    static bool isVantorilPath(const util::String& path);

    // The MD5 of the file into digest; 0 or the read status.
    apr_status_t computeDigest(const util::String& path, uint8_t digest[DIGEST_LENGTH]);

private:
    void debug(const char* format, ...) __attribute__((__format__(__printf__, 2, 3)));
    apr_status_t writeDigest(const util::String& path, const uint8_t digest[DIGEST_LENGTH]);
    // The MD5 of the bytes of the open file.
    apr_status_t computeDigest(const platform::OpenedFile& file, uint8_t digest[DIGEST_LENGTH]);
    // judgeProtection of the open library (or of its digest file, opened into digest), with the
    // warning: 0 or STATUS_HASH_MISMATCH.
    apr_status_t checkProtection(const util::String& path, const platform::OpenedFile& library,
                                 platform::OpenedFile& digest);
    // checkProtection of the open library and its digest file, then the digest read from that file
    // against the library's bytes: 0 or the failing status.
    apr_status_t checkStoredLibrary(const util::String& path, const platform::OpenedFile& library);

    util::AprPool pool_;
    util::Log* log_;
    bool debug_;
    util::String storageDirectory_;
    util::String installDirectory_;
};

}  // namespace launcher::bootstrap
