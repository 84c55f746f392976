// One JavaScript agent payload from the collector: its key, the minified, debug and gzipped
// forms, and the integrity digest it arrived with.
//
// The digest is MD5 over the digest key, the minified text, the digest key, the debug text, the
// digest key, the gzipped data and the digest key once more. Both ends must use the same key; it is the setting
// "jsagentdigestsecret" of agent::Configuration, whose default is DEFAULT_DIGEST_KEY.
//
// Not synchronised; held by value in published lists.
#pragma once

#include <cstdint>

#include "util/Bin.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace agent {

namespace communication {
class AbstractByteBuffer;
}

class JsAgentFeature {
public:
    static constexpr uint32_t DIGEST_LENGTH = 16;
    // The built-in digest key (107 bytes).
    static const char* const DEFAULT_DIGEST_KEY;
    // Largest digest read accepts; a longer one is refused as corrupt.
    static constexpr int32_t MAX_DIGEST_LENGTH = 1024;
    // Largest gzipped form read accepts.
    static constexpr int32_t MAX_GZIPPED_LENGTH = 16 * 1024 * 1024;

    JsAgentFeature();
    explicit JsAgentFeature(const util::String& key);
    JsAgentFeature(const util::String& key, const util::String& minified, const util::String& debug,
                   const util::String& gzipped);

    util::String getKey() const { return key_; }
    util::String getMinified() const { return minified_; }
    util::String getDebug() const { return debug_; }
    util::String getGzipped() const { return gzipped_; }
    // The digest as received (empty before read).
    const util::Bin& getDigest() const { return digest_; }

    // A new 16-byte digest over digestKey and the three forms. An OpenSSL failure gives 16 zero
    // bytes, which never verify.
    util::Bin computeDigest(const util::String& digestKey) const;
    util::Bin computeDigest() const { return computeDigest(util::String(DEFAULT_DIGEST_KEY)); }
    // True when the held digest has 16 bytes and equals the computed one.
    bool verifyDigest(const util::String& digestKey) const;
    bool verifyDigest() const { return verifyDigest(util::String(DEFAULT_DIGEST_KEY)); }

    // Four fine lines at column 30: the key in double quotes, then the byte counts of the three
    // forms. Nothing without a log.
    void print(util::Log* log) const;

    // Key, minified and debug text as UTF-8 strings, int32 length and bytes of the gzipped
    // form, int32 16 and the freshly computed digest. Throws the buffer's overflow exception.
    void write(communication::AbstractByteBuffer& buffer, const util::String& digestKey) const;
    // The layout of write; the digest read is held, not checked. Every length is checked against
    // what remains and its bound first: a bad one throws the buffer's corruption exception
    // with the feature unchanged.
    void read(communication::AbstractByteBuffer& buffer);
    // read, then verifyDigest. True when the payload may be used. A payload whose digest does not
    // match is logged at warning level, emptied (key kept) and answered false; a corrupt
    // buffer is logged the same way and answered false.
    bool readVerified(communication::AbstractByteBuffer& buffer, const util::String& digestKey, util::Log* log);

private:
    util::Bin digest_;
    util::String minified_;
    util::String debug_;
    util::String gzipped_;
    util::String key_;
};

}  // namespace agent
