/*
 * Carries one JavaScript agent payload, a key with three script texts, through a byte buffer and
 * protects the texts with an MD5 digest mixed with a digest key. write sends the fields followed
 * by a freshly computed digest; read takes them back in the same order and keeps the received
 * digest for verifyDigest to compare. readVerified joins the two steps and drops texts that do not
 * match, whereas read alone leaves them unchecked. Both ends need the same digest key.
 */
#include "agent/JsAgentFeature.h"

#include <cstring>

#include "agent/communication/AbstractByteBuffer.h"
#include "agent/communication/Buffer.h"
#include "util/Log.h"
#include "util/MD5.h"

namespace agent {

const char* const JsAgentFeature::DEFAULT_DIGEST_KEY =
    "UvWu9kY.tA84brpq7NYU.EBe-4tD.So1GoFb4DI.qucPaYkBf53SrBF_wxMOhSiGJkM_ik1U5.RBOtMEhhId-ZYjk_X.-pNvs_PKjpH0AbP";

namespace {

// An int32 length from the buffer, checked against what remains and bound; throws the buffer's
// corruption exception before anything is consumed past the length itself.
int32_t readLength(communication::AbstractByteBuffer& buffer, int32_t bound) {
    // remaining() is asked after the length has been taken, so it counts only what follows: with
    // 10 bytes left, a length of 10 passes and 11 throws. Checking here keeps a corrupt length
    // from sizing an allocation in read.
    const int32_t n = buffer.getInt();
    if (n < 0 || n > bound || static_cast<uint32_t>(n) > buffer.remaining()) {
        throw communication::Buffer::BufferUnderflowException("JavaScript agent payload: bad length",
                                                              buffer.position(), buffer.limit());
    }
    return n;
}

// The texts go out zero-terminated; one holding a zero byte could not be written back whole.
void refuseZeroBytes(const util::String& text, communication::AbstractByteBuffer& buffer) {
    if (std::memchr(text.c_str(), 0, static_cast<size_t>(text.length())) != nullptr) {
        throw communication::Buffer::BufferUnderflowException("JavaScript agent payload: zero byte in a text",
                                                              buffer.position(), buffer.limit());
    }
}

}  // namespace

JsAgentFeature::JsAgentFeature() = default;

JsAgentFeature::JsAgentFeature(const util::String& key) : key_(key) {}

JsAgentFeature::JsAgentFeature(const util::String& key, const util::String& minified, const util::String& debug,
                               const util::String& gzipped)
    : minified_(minified), debug_(debug), gzipped_(gzipped), key_(key) {}

util::Bin JsAgentFeature::computeDigest(const util::String& digestKey) const {
    uint8_t digest[util::MD5::DIGEST_LENGTH] = {};
    util::MD5::Context context;
    bool ok = util::MD5::init(context);
    const util::String* parts[] = {&minified_, &debug_, &gzipped_};
    // The digest key goes before each text and once after the last, so it also marks the borders:
    // with key K, "ab", "c", "" hashes as KabKcKK, but "a", "bc", "" as KaKbcKK. Changing the
    // order changes every digest.
    for (const util::String* part : parts) {
        ok = ok && util::MD5::update(context, digestKey.c_str(), digestKey.length());
        ok = ok && util::MD5::update(context, part->c_str(), part->length());
    }
    ok = ok && util::MD5::update(context, digestKey.c_str(), digestKey.length());
    if (ok) util::MD5::final(context, digest);
    // A failed MD5 step is reported as an all-zero digest, which verifyDigest refuses.
    if (!ok) {
        for (uint8_t& byte : digest) byte = 0;
    }
    return util::Bin(digest, DIGEST_LENGTH);
}

bool JsAgentFeature::verifyDigest(const util::String& digestKey) const {
    // Also refuses an object whose digest is empty, as after readVerified has cleared it.
    if (digest_.getLength() != DIGEST_LENGTH) return false;
    util::Bin computed = computeDigest(digestKey);
    // Without this test, a sender and a receiver whose hashing both failed would agree on zeros.
    bool allZero = true;
    for (uint32_t i = 0; i < DIGEST_LENGTH; ++i) allZero = allZero && computed.getData()[i] == 0;
    return !allZero && computed.equals(digest_);
}

void JsAgentFeature::print(util::Log* log) const {
    if (!util::Log::isLoggable(log, util::Log::FINE)) return;
    log->logAligned(util::Log::FINE, util::Log::LABEL_COLUMN, "    JS Agent key", "\"%s\"", key_.c_str());
    log->logAligned(util::Log::FINE, util::Log::LABEL_COLUMN, "        minified", "%d bytes", static_cast<int>(minified_.length()));
    log->logAligned(util::Log::FINE, util::Log::LABEL_COLUMN, "        debug", "%d bytes", static_cast<int>(debug_.length()));
    log->logAligned(util::Log::FINE, util::Log::LABEL_COLUMN, "        gzipped", "%d bytes", static_cast<int>(gzipped_.length()));
}

void JsAgentFeature::write(communication::AbstractByteBuffer& buffer, const util::String& digestKey) const {
    buffer.putUTF8(key_.c_str(), -1);
    buffer.putUTF8(minified_.c_str(), -1);
    buffer.putUTF8(debug_.c_str(), -1);
    // Compressed data may contain zero bytes, so it travels as a length and raw bytes; an empty
    // one is just the length 0.
    buffer.putInt(gzipped_.length());
    if (gzipped_.length() > 0) {
        buffer.put(reinterpret_cast<const uint8_t*>(gzipped_.c_str()), static_cast<uint32_t>(gzipped_.length()));
    }
    // Computed anew from the current texts; a digest_ kept by an earlier read is not sent.
    util::Bin digest = computeDigest(digestKey);
    buffer.putInt(static_cast<int32_t>(digest.getLength()));
    buffer.put(digest.getData(), digest.getLength());
}

void JsAgentFeature::read(communication::AbstractByteBuffer& buffer) {
    // Everything is read into locals first, so an exception at any point leaves the object as it
    // was.
    util::String key = buffer.getUTF8();
    util::String minified = buffer.getUTF8();
    util::String debug = buffer.getUTF8();
    refuseZeroBytes(key, buffer);
    refuseZeroBytes(minified, buffer);
    refuseZeroBytes(debug, buffer);
    util::String gzipped;
    const int32_t n = readLength(buffer, MAX_GZIPPED_LENGTH);
    if (n > 0) {
        gzipped.setLength(n);
        buffer.get(reinterpret_cast<uint8_t*>(gzipped.getBuffer()), static_cast<uint32_t>(n));
    }
    util::Bin digest;
    const int32_t m = readLength(buffer, MAX_DIGEST_LENGTH);
    if (m > 0) {
        digest.setLength(static_cast<uint32_t>(m));
        buffer.get(digest.getData(), static_cast<uint32_t>(m));
    }
    key_ = key;
    minified_ = minified;
    debug_ = debug;
    gzipped_ = gzipped;
    digest_ = digest;
}

bool JsAgentFeature::readVerified(communication::AbstractByteBuffer& buffer, const util::String& digestKey,
                                  util::Log* log) {
    try {
        read(buffer);
    } catch (const communication::Buffer::BufferCorruptionException&) {
        if (util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING, "JavaScript agent payload is corrupt; refused");
        }
        return false;
    }
    // verifyDigest works on the members, so read must have stored them already. A mismatch
    // therefore has to clear them below, while a corrupt payload leaves the earlier contents in
    // place. key_ survives either way.
    if (verifyDigest(digestKey)) return true;
    if (util::Log::isLoggable(log, util::Log::WARNING)) {
        log->log(util::Log::WARNING, "JavaScript agent payload \"%s\" does not match its digest; refused", key_.c_str());
    }
    minified_.clear();
    debug_.clear();
    gzipped_.clear();
    digest_.clear();
    return false;
}

}  // namespace agent
