#include "util/MD5.h"

#include <openssl/evp.h>

#include <cstring>

namespace util {

MD5::Context::~Context() {
    EVP_MD_CTX_free(evp_);
}

bool MD5::init(Context& context) {
    context.ready_ = false;
    if (context.evp_ == nullptr) {
        context.evp_ = EVP_MD_CTX_new();
        if (context.evp_ == nullptr) return false;
    }
    context.ready_ = EVP_DigestInit_ex(context.evp_, EVP_md5(), nullptr) == 1;
    return context.ready_;
}

bool MD5::update(Context& context, const void* bytes, int64_t n) {
    if (!context.ready_) return false;
    if (n <= 0 || bytes == nullptr) return true;
    if (EVP_DigestUpdate(context.evp_, bytes, static_cast<size_t>(n)) != 1) context.ready_ = false;
    return context.ready_;
}

bool MD5::final(Context& context, uint8_t digest[DIGEST_LENGTH]) {
    unsigned int length = 0;
    const bool ok = context.ready_ && EVP_DigestFinal_ex(context.evp_, digest, &length) == 1 &&
                    length == DIGEST_LENGTH;
    context.ready_ = false;
    if (!ok) std::memset(digest, 0, DIGEST_LENGTH);
    return ok;
}

}  // namespace util
