/*
 * Keeps agent libraries on disk and decides which stored one may be used. Storing goes from
 * storeAndCheck through createParentDirectories to storeLibrary, which writes a temporary file,
 * checks its MD5, writes the digest file and then moves the library to its final name. Looking one
 * up goes from findLatestLocalAgentBinary through a directory scan, where verifyStoredLibrary
 * judges the candidates, to the installed library as the last choice. The checks work on an opened
 * file, so owner, mode and bytes come from the same descriptor. Results are APR status codes, with
 * STATUS_HASH_MISMATCH standing for every refusal over protection or digest.
 */
#include "launcher/bootstrap/AgentStorage.h"

#include <apr_file_io.h>
#include <apr_strings.h>

#include <cstdarg>
#include <cstring>

#include "agent/Configuration.h"
#include "platform/FileHandle.h"
#include "platform/LauncherSystem.h"
#include "platform/Thread.h"
#include "util/Apr.h"
#include "util/AprException.h"
#include "util/AprFile.h"
#include "util/Bin.h"
#include "util/FileUtil.h"
#include "util/Log.h"
#include "util/MD5.h"
#include "util/Path.h"
#include "util/PlatformInfo.h"

namespace launcher::bootstrap {

namespace {

// Bounds the memory computeDigest needs: a library is hashed piece by piece, not loaded whole.
constexpr apr_size_t HASH_BLOCK = 65536;
// One read of this size must come back short for the text to count as a digest; see
// checkStoredLibrary.
constexpr size_t DIGEST_TEXT_LIMIT = 256;

// The runtime's statuses for a missing file or directory.
bool isNotFound(apr_status_t status) {
    // storeLibrary takes these as "nothing to replace", and the directory scan does not log them
    // as errors.
    return status == 2 || status == 720002 || status == 720003 || status == 720018 || status == 720110 ||
           APR_STATUS_IS_ENOENT(status);
}

// text needs room for 2 * n + 1 characters, the last for the closing zero. The high four bits come
// first: the byte 0xa7 gives 10 and 7, so "a7". The letters are lower case, and writing and
// checking a digest file both go through here, so the two texts agree.
void toHex(const uint8_t* bytes, int32_t n, char* text) {
    static const char digits[] = "0123456789abcdef";
    for (int32_t i = 0; i < n; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    text[2 * n] = 0;
}

}  // namespace

Platform Platform::current() { return {util::getPlatformType(), util::getArchitectureType(), util::getPointerBits()}; }

util::String Platform::toString() const { return util::formatPlatform(os, architecture, bits); }

AgentStorage::AgentStorage(agent::Configuration& configuration, apr_pool_t* parent, util::Log* log, bool debug)
    : pool_(parent, "AgentStorage_pool"), log_(log), debug_(debug) {
    storageDirectory_ = util::Path::normalize(configuration.getStoragePath(pool_.getPool()));
    try {
        // isDownloadPath makes its argument absolute and compares it with a prefix built from this
        // directory, so both sides should have the same form.
        storageDirectory_ = util::Path::makeAbsolute(storageDirectory_, util::Path::getCurrentDirectory());
    } catch (const std::exception&) {
        // A relative storage path stays as it is.
    }
    installDirectory_ = configuration.getStorageFromAgentPath(pool_.getPool());
    if (util::Log::isLoggable(log_, util::Log::INFO)) {
        log_->log(util::Log::INFO, "Using %s as Agent storage", storageDirectory_.c_str());
    }
}

AgentStorage::~AgentStorage() {}

void AgentStorage::debug(const char* format, ...) {
    // The log may be null, so isLoggable is asked before log_ is followed.
    if (!debug_ || !util::Log::isLoggable(log_, util::Log::DEBUG)) return;
    va_list args;
    va_start(args, format);
    log_->vlog(util::Log::DEBUG, format, args);
    va_end(args);
}

util::String AgentStorage::getVersionedLibraryPath(const util::Version& version, bool vantoril,
                                                   const util::String& file, const Platform& platform) const {
    // The vantoril flag wins over the version. Otherwise major version 6 gives "native" and 7
    // gives "veskor/native"; findLatestLocalAgentBinary relies on the same split, and
    // isVantorilPath on the first folder name, so they must change together.
    const char* product = vantoril ? "vantoril/agent" : version.getMajor() < 7 ? "native" : "veskor/native";
    util::String path;
    path.format("%s/%s/%s/%s/%s/%s", storageDirectory_.c_str(), agent::Configuration::getDownloadDirectoryName(),
                product, version.toString().c_str(), platform.toString().c_str(), file.c_str());
    return path;
}

util::String AgentStorage::getLibraryPath(const util::String& file, const Platform& platform) {
    util::String local;
    local.format("%s/%s", platform.toString().c_str(), file.c_str());
    if (isReadable(local) == APR_SUCCESS) return local;
    util::String installed;
    installed.format("%s/agent/lib%s/%s",
                     (installDirectory_.isEmpty() ? storageDirectory_ : installDirectory_).c_str(),
                     platform.bits == 64 ? "64" : "", file.c_str());
    if (isReadable(installed) == APR_SUCCESS) return installed;
    return util::String();
}

// Reads the directory once and keeps the best candidate so far, so the order in which entries
// arrive does not matter. A directory that cannot be opened, as before the first download, is only
// a debug line and gives an empty path.
util::String AgentStorage::scanLastestAgentVersion(const util::String& directory, const util::String& file,
                                                   const Platform& platform, const util::Version& limit) {
    debug("scanning directory %s for latest agent version", directory.c_str());
    util::AprPool pool(pool_.getPool(), "AgentStorage_scan");
    apr_dir_t* handle = nullptr;
    apr_status_t status = apr_dir_open(&handle, directory.c_str(), pool.getPool());
    if (status != APR_SUCCESS) {
        debug("scanning directory %s for latest agent version failed: %s", directory.c_str(),
              util::getAprErrorText(status).c_str());
        return util::String();
    }
    util::Version best = util::Version::fromParts(0, 0, 0, 0);
    util::String bestPath;
    const util::String platformText = platform.toString();
    apr_finfo_t entry;
    // APR_INCOMPLETE still delivers an entry, with some requested fields possibly not filled in,
    // so the loop goes on and the next line checks the type and the name.
    while ((status = apr_dir_read(&entry, APR_FINFO_NAME | APR_FINFO_TYPE, handle)) == APR_SUCCESS ||
           status == APR_INCOMPLETE) {
        if (entry.filetype != APR_DIR || entry.name == nullptr) continue;
        if (!util::Version::isVersionString(entry.name, 4)) continue;
        util::Version version(entry.name);
        util::String candidate;
        candidate.format("%s/%s/%s/%s", directory.c_str(), entry.name, platformText.c_str(), file.c_str());
        // The version tests come first because verifying reads and hashes the whole library. If
        // 7.2 has been accepted, a later 7.1 is dropped without being opened. A newer library that
        // fails verification leaves best unchanged, so an older good one can still win.
        if (version.compareTo(best) > 0 && version.compareTo(limit) < 0 &&
            verifyStoredLibrary(candidate) == APR_SUCCESS) {
            best = version;
            bestPath = candidate;
        }
    }
    // APR reports the end of a directory as a "not found" status, so that is the normal way out of
    // the loop. Another status is logged, but the best library found up to then is still returned.
    if (!APR_STATUS_IS_ENOENT(status) && !isNotFound(status) && util::Log::isLoggable(log_, util::Log::SEVERE)) {
        log_->log(util::Log::SEVERE, "scanLastestAgentVersion(%s): %s", directory.c_str(),
                  util::getAprErrorText(status).c_str());
    }
    apr_dir_close(handle);
    debug("latest agent version in %s is %s", directory.c_str(), bestPath.c_str());
    return bestPath;
}

util::String AgentStorage::findLatestLocalAgentBinary(const util::String& file, const Platform& platform) {
    // The largest value in each part serves as "no limit", since the scan takes versions strictly
    // below it.
    return findLatestLocalAgentBinary(file, platform,
                                      util::Version::fromParts(2147483647, 2147483647, 2147483647, 2147483647));
}

util::String AgentStorage::findLatestLocalAgentBinary(const util::String& file, const Platform& platform,
                                                      const util::Version& limit) {
    // The folders are tried in order and their versions are not compared with each other: a
    // library found in "veskor/native" ends the search.
    util::String downloads = storageDirectory_ + "/" + agent::Configuration::getDownloadDirectoryName();
    util::String path = scanLastestAgentVersion(downloads + "/veskor/native", file, platform, limit);
    if (path.isEmpty()) {
        const util::Version classic = util::Version::fromParts(7, 0, 0, 0);
        path = scanLastestAgentVersion(downloads + "/native", file, platform,
                                       limit.compareTo(classic) < 0 ? limit : classic);
    }
    // These paths carry no version, so limit has no effect on this last choice.
    if (path.isEmpty()) path = getLibraryPath(file, platform);
    return path;
}

// Really opens the file instead of looking at its mode, so the answer is the system's own for this
// process. The pool lives for one call, so repeated checks do not pile up memory in pool_.
apr_status_t AgentStorage::isReadable(const util::String& path) {
    util::AprPool pool(pool_.getPool(), "AgentStorage_read");
    util::AprFile file;
    return file.open(path.c_str(), APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pool.getPool());
}

apr_status_t AgentStorage::checkAgentBinary(const util::String& path, const util::Bin* hash) {
    apr_status_t status = isReadable(path);
    // Without a hash, being readable is enough. Each later check runs only if the one before it
    // succeeded, so the returned status is that of the first failure.
    if (status == APR_SUCCESS && hash != nullptr) status = checkHash(path, *hash);
    // A download that other accounts could have changed is fetched again.
    if (status == APR_SUCCESS && hash != nullptr && isDownloadPath(path)) status = checkProtection(path);
    return status;
}

// mode holds the usual octal permission bits, and 022 picks the write bits of group and others.
// 0644 & 022 is 0 and passes; 0664 & 022 is 020 and gives WRITABLE. That test comes first, so a
// writable file of a foreign owner is reported as WRITABLE.
AgentStorage::Protection AgentStorage::judgeProtection(unsigned owner, unsigned mode, unsigned running) {
    if ((mode & 022) != 0) return Protection::WRITABLE;
    // Its owner may change it at any time: only the running account's and root's files are taken.
    if (owner != 0 && owner != running) return Protection::FOREIGN;
    return Protection::SOUND;
}

namespace {

// The file type is fetched but not judged here; openStoredLibrary turns away what is not a regular
// file.
AgentStorage::Protection judgeOpened(const platform::OpenedFile& file) {
    unsigned owner = 0;
    unsigned mode = 0;
    bool regular = false;
    // A file that cannot be looked at is judged by the reads that follow.
    if (file.status(owner, mode, regular) != 0) return AgentStorage::Protection::SOUND;
    return AgentStorage::judgeProtection(owner, mode, platform::launcher::runningUserId());
}

}  // namespace

// On success digest is left open for the caller, so checkStoredLibrary reads the digest from the
// very file that was judged. It stays closed when there is no digest file, or when the library
// itself was already refused.
apr_status_t AgentStorage::checkProtection(const util::String& path, const platform::OpenedFile& library,
                                           platform::OpenedFile& digest) {
    Protection fault = judgeOpened(library);
    // Names the file at fault for the warning; it changes once the digest file is the one being
    // judged.
    const char* file = "library";
    // A missing digest file is refused where it is read.
    if (fault == Protection::SOUND && digest.open(getDigestPath(path).c_str(), true) == 0) {
        fault = judgeOpened(digest);
        file = "digest file";
    }
    if (fault == Protection::SOUND) return APR_SUCCESS;
    if (util::Log::isLoggable(log_, util::Log::WARNING)) {
        if (fault == Protection::FOREIGN) {
            log_->log(util::Log::WARNING,
                      "Stored agent binary %s belongs to another account (%s not owned by this account or root) - "
                      "not using it",
                      path.c_str(), file);
        } else {
            log_->log(util::Log::WARNING,
                      "Stored agent binary %s can be changed by other accounts (%s writable) - not using it",
                      path.c_str(), file);
        }
    }
    return STATUS_HASH_MISMATCH;
}

// Judges protection alone: a missing digest file passes here, because nothing reads the digest
// afterwards.
apr_status_t AgentStorage::checkProtection(const util::String& path) {
    platform::OpenedFile library;
    const int error = library.open(path.c_str(), true);
    if (error != 0) return APR_FROM_OS_ERROR(error);
    platform::OpenedFile digest;
    return checkProtection(path, library, digest);
}

apr_status_t AgentStorage::computeDigest(const util::String& path, uint8_t digest[DIGEST_LENGTH]) {
    platform::OpenedFile file;
    const int error = file.open(path.c_str(), false);
    if (error != 0) return APR_FROM_OS_ERROR(error);
    return computeDigest(file, digest);
}

apr_status_t AgentStorage::computeDigest(const platform::OpenedFile& file, uint8_t digest[DIGEST_LENGTH]) {
    util::MD5::Context context;
    if (!util::MD5::init(context)) return APR_EGENERAL;
    util::Bin block(static_cast<uint32_t>(HASH_BLOCK), 0);
    for (uint64_t offset = 0;;) {
        // Reading at an explicit offset makes short reads harmless, since the offset grows by what
        // was really read. With full reads, 150000 bytes come as 65536, 65536 and 18928, and the
        // next read returns 0 and ends the loop.
        const int64_t n = platform::readFileAt(file.descriptor(), block.getData(), HASH_BLOCK, offset);
        // A negative count is the system's error number with its sign turned.
        if (n < 0) return APR_FROM_OS_ERROR(static_cast<int>(-n));
        if (n == 0) break;
        util::MD5::update(context, block.getData(), n);
        offset += static_cast<uint64_t>(n);
    }
    if (!util::MD5::final(context, digest)) return APR_EGENERAL;
    return APR_SUCCESS;
}

apr_status_t AgentStorage::checkHash(const util::String& path, const util::Bin& hash) {
    uint8_t digest[DIGEST_LENGTH];
    apr_status_t status = computeDigest(path, digest);
    if (status != APR_SUCCESS) {
        if (util::Log::isLoggable(log_, util::Log::WARNING)) {
            log_->log(util::Log::WARNING, "checkHash(): unable to hash downloaded Agent: %s",
                      util::getAprErrorText(status).c_str());
        }
        return status;
    }
    // The length is tested first because memcmp would read past the end of a shorter hash.
    if (hash.getLength() != DIGEST_LENGTH || std::memcmp(hash.getData(), digest, DIGEST_LENGTH) != 0) {
        if (util::Log::isLoggable(log_, util::Log::WARNING)) {
            log_->log(util::Log::WARNING, "checkHash(): downloaded Agent has different hash");
        }
        return STATUS_HASH_MISMATCH;
    }
    return APR_SUCCESS;
}

bool AgentStorage::isDownloadPath(const util::String& path) const {
    // The closing slash makes this a test for the directory itself: a sibling whose name merely
    // begins with the same letters does not match.
    util::String downloads = storageDirectory_ + "/" + agent::Configuration::getDownloadDirectoryName() + "/";
    try {
        util::String absolute = util::Path::makeAbsolute(path, util::Path::getCurrentDirectory());
        return absolute.startsWith(downloads.c_str());
    } catch (const std::exception&) {
        return true;  // unknown: verified like a download
    }
}

apr_status_t AgentStorage::verifyStoredLibrary(const util::String& path) {
    platform::OpenedFile library;
    return openStoredLibrary(path, library);
}

apr_status_t AgentStorage::openStoredLibrary(const util::String& path, platform::OpenedFile& library) {
    const bool download = isDownloadPath(path);
    const int error = library.open(path.c_str(), download);
    if (error != 0) return APR_FROM_OS_ERROR(error);
    unsigned owner = 0;
    unsigned mode = 0;
    // If the status cannot be read, the file is not refused here; the steps that follow decide.
    bool regular = true;
    if (library.status(owner, mode, regular) == 0 && !regular) {
        debug("%s is not a regular file", path.c_str());
        library.close();
        return APR_EINVAL;
    }
    // The digest rule covers downloads; another path has passed once it is open and not known to
    // be something other than a regular file.
    if (!download) return APR_SUCCESS;
    const apr_status_t status = checkStoredLibrary(path, library);
    // Closing on failure keeps the rule that library is open after this call only if it was
    // accepted.
    if (status != APR_SUCCESS) library.close();
    return status;
}

apr_status_t AgentStorage::checkStoredLibrary(const util::String& path, const platform::OpenedFile& library) {
    platform::OpenedFile digestFile;
    apr_status_t status = checkProtection(path, library, digestFile);
    if (status != APR_SUCCESS) return status;
    // The digest file holds 32 digits and perhaps a line end; what is longer is no digest.
    char stored[DIGEST_TEXT_LIMIT];
    // A missing digest file becomes -1 and is refused together with a failed read. A read that
    // fills all 256 bytes is refused too, as there may be more; 32 digits and a line end give 33
    // and go on.
    const int64_t length =
        digestFile.isOpen() ? platform::readFileAt(digestFile.descriptor(), stored, sizeof(stored), 0) : -1;
    if (length < 0 || length >= static_cast<int64_t>(sizeof(stored))) {
        debug("no verified digest beside %s", path.c_str());
        return STATUS_HASH_MISMATCH;
    }
    uint8_t digest[DIGEST_LENGTH];
    // Hashing the whole library comes after the digest text has been read, so a library without
    // one is refused cheaply.
    status = computeDigest(library, digest);
    if (status != APR_SUCCESS) return status;
    // The bytes read have no closing zero, so the length must be passed along; trim then drops the
    // line end.
    util::String text(stored, static_cast<int32_t>(length));
    text.trim();
    char expected[2 * DIGEST_LENGTH + 1];
    toHex(digest, DIGEST_LENGTH, expected);
    if (!text.equals(expected)) {
        if (util::Log::isLoggable(log_, util::Log::WARNING)) {
            log_->log(util::Log::WARNING, "Stored agent binary %s does not match its verified digest - not using it",
                      path.c_str());
        }
        return STATUS_HASH_MISMATCH;
    }
    return APR_SUCCESS;
}

apr_status_t AgentStorage::createParentDirectories(const util::String& path) {
    util::String parent = util::Path::getParent(util::Path::normalize(path));
    // The set-group-id bit in these permissions lets new entries inherit the directory's group,
    // which is what lets several accounts share the storage.
    apr_status_t status = util::Path::makeDirectories(parent, DIRECTORY_PERMISSIONS, pool_.getPool());
    if (status == APR_SUCCESS) debug("Creating path %s succeeded", parent.c_str());
    return status;
}

// Exceptions are turned into statuses here, because storeLibrary must still delete its temporary
// file after a failure.
apr_status_t AgentStorage::writeDigest(const util::String& path, const uint8_t digest[DIGEST_LENGTH]) {
    char text[2 * DIGEST_LENGTH + 1];
    toHex(digest, DIGEST_LENGTH, text);
    try {
        util::String digestPath = getDigestPath(path);
        // The length is 32, without the closing zero that toHex adds.
        util::writeFileAtomically(digestPath, text, 2 * DIGEST_LENGTH, pool_.getPool());
        // Group write permission left on the digest file would make judgeProtection refuse the
        // library later.
        apr_status_t status = apr_file_perms_set(digestPath.c_str(), VERIFIED_FILE_PERMISSIONS);
        if (status != APR_SUCCESS) return status;
    } catch (const util::AprException& e) {
        return e.getStatus();
    } catch (const std::exception&) {
        return APR_EGENERAL;
    }
    return APR_SUCCESS;
}

apr_status_t AgentStorage::storeLibrary(const util::String& path, const util::Bin& block, const util::Bin* hash) {
    util::AprPool pool(pool_.getPool(), "AgentStorage_store");
    util::String temporary;
    // The process id keeps processes storing the same library from writing into each other's file.
    // The name lies in the target's own directory, so the final rename stays within one file
    // system.
    temporary.format("%s.%d", path.c_str(), static_cast<int>(platform::currentProcessId()));
    {
        // The inner scope ends the use of the file before it is read back for the hash and
        // renamed.
        util::AprFile file;
        apr_status_t status =
            file.open(temporary.c_str(), APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE | APR_FOPEN_BINARY,
                      FILE_PERMISSIONS, pool.getPool());
        if (status != APR_SUCCESS) return status;
        apr_size_t written = 0;
        status = apr_file_write_full(file.getFile(), block.getData(), block.getLength(), &written);
        // The status of close counts as well, since a write error may show up only there.
        if (status == APR_SUCCESS) status = file.close();
        if (status != APR_SUCCESS) {
            file.close();
            apr_file_remove(temporary.c_str(), pool.getPool());
            return status;
        }
    }
    // The umask may have narrowed the mode of the new file.
    apr_file_perms_set(temporary.c_str(), FILE_PERMISSIONS);
    // The check reads the file back from disk, so it catches a bad write as well as a bad
    // download. Its success also proves that hash has 16 bytes, which writeDigest relies on. The
    // narrower mode is needed because FILE_PERMISSIONS would be judged WRITABLE on the next use.
    if (hash != nullptr) {
        apr_status_t status = checkHash(temporary, *hash);
        // Verified code is changed only by replacing it.
        if (status == APR_SUCCESS) status = apr_file_perms_set(temporary.c_str(), VERIFIED_FILE_PERMISSIONS);
        // The digest is in place before the library: another process that finds the library
        // (a second virtual machine starting at the same time) also finds its digest.
        if (status == APR_SUCCESS) status = writeDigest(path, hash->getData());
        if (status != APR_SUCCESS) {
            apr_file_remove(temporary.c_str(), pool.getPool());
            return status;
        }
    }
    apr_status_t status = apr_file_remove(path.c_str(), pool.getPool());
    // On the first store of a version there is nothing to remove, and that is no error.
    if (status != APR_SUCCESS && !isNotFound(status)) {
        apr_file_remove(temporary.c_str(), pool.getPool());
        return status;
    }
    status = apr_file_rename(temporary.c_str(), path.c_str(), pool.getPool());
    // Leaves no temporary file behind; the caller gets the status of the rename, not of this
    // removal.
    if (status != APR_SUCCESS) apr_file_remove(temporary.c_str(), pool.getPool());
    return status;
}

apr_status_t AgentStorage::storeAndCheck(const util::String& path, const util::Bin* hash, const util::Bin& block) {
    // Tested before anything is created, so a refused library leaves no empty directories behind.
    if (hash == nullptr || hash->getLength() != DIGEST_LENGTH) {
        if (util::Log::isLoggable(log_, util::Log::WARNING)) {
            log_->log(util::Log::WARNING, "Agent binary without a valid hash is not stored: %s", path.c_str());
        }
        return STATUS_HASH_MISMATCH;
    }
    apr_status_t status = createParentDirectories(path);
    if (status != APR_SUCCESS) return status;
    return storeLibrary(path, block, hash);
}

// Matches the folder that getVersionedLibraryPath uses for its vantoril flag. The slashes on both
// sides demand whole folder names, so "/vantoril/agent2/" does not match.
bool AgentStorage::isVantorilPath(const util::String& path) { return path.indexOf(util::String("/vantoril/agent/")) >= 0; }

}  // namespace launcher::bootstrap
