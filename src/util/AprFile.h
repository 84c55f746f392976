// A runtime file handle, closed on destruction. Used by one thread at a time.
#pragma once

#include <apr_file_io.h>
#include <apr_pools.h>

namespace util {

class AprFile {
public:
    AprFile() = default;
    virtual ~AprFile();

    // apr_file_open into the handle, allocated from pool; a handle already held is closed
    // first. Returns the runtime status; on failure no handle is held.
    apr_status_t open(const char* path, apr_int32_t flags, apr_fileperms_t permissions, apr_pool_t* pool);
    // Closes the handle if one is held; returns the runtime status (0 when none was held).
    apr_status_t close();
    bool isOpen() const { return file_ != nullptr; }
    apr_file_t* getFile() const { return file_; }

    AprFile(const AprFile&) = delete;
    AprFile& operator=(const AprFile&) = delete;

private:
    apr_file_t* file_ = nullptr;
};

}  // namespace util
