// The MD5 message digest of RFC 1321, computed by OpenSSL's EVP interface.
#pragma once

#include <openssl/types.h>

#include <cstdint>

namespace util {

class MD5 {
public:
    static constexpr int DIGEST_LENGTH = 16;

    // One digest in progress. Owns its OpenSSL context; not shared between threads.
    class Context {
    public:
        Context() = default;
        ~Context();
        Context(const Context&) = delete;
        Context& operator=(const Context&) = delete;

    private:
        friend class MD5;
        EVP_MD_CTX* evp_ = nullptr;
        bool ready_ = false;  // initialised and not failed
    };

    // Starts a new digest in context (also after an earlier one). False when OpenSSL fails.
    static bool init(Context& context);
    // Adds n bytes; nothing for n <= 0 or null bytes. False when the context is not ready.
    static bool update(Context& context, const void* bytes, int64_t n);
    // Writes the 16-byte digest and ends the digest; init starts the next. False, with the
    // digest zeroed, when the context was not ready or OpenSSL fails.
    static bool final(Context& context, uint8_t digest[DIGEST_LENGTH]);
};

}  // namespace util
