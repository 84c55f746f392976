// The MD5 message digest of RFC 1321, computed by APR-util. (OpenSSL's digest interface would
// load and initialise its provider tables, about 2 MiB of a monitored process's resident memory,
// in every agent that never opens a TLS connection.)
#pragma once

#include <apr_md5.h>

#include <cstdint>

namespace util {

class MD5 {
public:
    static constexpr int DIGEST_LENGTH = APR_MD5_DIGESTSIZE;

    // One digest in progress; not shared between threads.
    class Context {
    public:
        Context() = default;
        Context(const Context&) = delete;
        Context& operator=(const Context&) = delete;

    private:
        friend class MD5;
        apr_md5_ctx_t md5_{};
        bool ready_ = false;  // initialised and not ended
    };

    // Starts a new digest in context (also after an earlier one).
    static bool init(Context& context);
    // Adds n bytes; nothing for n <= 0 or null bytes. False when the context is not ready.
    static bool update(Context& context, const void* bytes, int64_t n);
    // Writes the 16-byte digest and ends the digest; init starts the next. False, with the
    // digest zeroed, when the context was not ready.
    static bool final(Context& context, uint8_t digest[DIGEST_LENGTH]);
};

}  // namespace util
