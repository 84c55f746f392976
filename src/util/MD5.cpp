/*
 * Carries a running APR digest from init through update to final; the ready flag records whether
 * each step worked, so after a failed one final reports false.
 */
#include "util/MD5.h"

#include <cstring>

namespace util {

bool MD5::init(Context& context) {
    context.ready_ = apr_md5_init(&context.md5_) == APR_SUCCESS;
    return context.ready_;
}

bool MD5::update(Context& context, const void* bytes, int64_t n) {
    if (!context.ready_) return false;
    if (n <= 0 || bytes == nullptr) return true;
    if (apr_md5_update(&context.md5_, bytes, static_cast<apr_size_t>(n)) != APR_SUCCESS) context.ready_ = false;
    return context.ready_;
}

bool MD5::final(Context& context, uint8_t digest[DIGEST_LENGTH]) {
    const bool ok = context.ready_ && apr_md5_final(digest, &context.md5_) == APR_SUCCESS;
    // Cleared after success too, so a second final gives false and zeros until init runs again.
    context.ready_ = false;
    if (!ok) std::memset(digest, 0, DIGEST_LENGTH);
    return ok;
}

}  // namespace util
