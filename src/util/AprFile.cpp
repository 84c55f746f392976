#include "util/AprFile.h"

namespace util {

AprFile::~AprFile() { close(); }

apr_status_t AprFile::open(const char* path, apr_int32_t flags, apr_fileperms_t permissions, apr_pool_t* pool) {
    close();
    if (path == nullptr || pool == nullptr) return APR_EINVAL;
    apr_file_t* file = nullptr;
    apr_status_t status = apr_file_open(&file, path, flags, permissions, pool);
    if (status == APR_SUCCESS) file_ = file;
    return status;
}

apr_status_t AprFile::close() {
    if (file_ == nullptr) return APR_SUCCESS;
    apr_file_t* file = file_;
    file_ = nullptr;
    return apr_file_close(file);
}

}  // namespace util
