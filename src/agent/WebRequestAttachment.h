// The base of the web-request attachments: two numbers, key/value pairs taken from the
// attachment's own pool (capacity 100, at most 128 kept) and a list of extra pairs. reset gives
// every pair of the attachment's lists back to the pool.
//
// Threads: one thread fills and writes an attachment.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/Attachment.h"
#include "util/Pair.h"
#include "util/Pool.h"
#include "util/String.h"

namespace agent {

class WebRequestAttachment : public Attachment {
public:
    using KeyValue = util::KeyValuePair<util::String, util::String>;
    using Pairs = std::vector<KeyValue*>;

    static constexpr uint32_t POOL_CAPACITY = 100;
    static constexpr uint32_t POOL_MAXIMUM = 128;

    ~WebRequestAttachment() override;

    // Gives the extra pairs back to the pool.
    void reset() override;
    // Appends an extra pair (null texts are empty).
    virtual void addPair(const char* key, const char* value);
    // The two numbers both kinds write (-1 after reset).
    void setNumbers(int32_t first, int32_t second) {
        first_ = first;
        second_ = second;
    }

    const util::Pool<KeyValue>& getPool() const { return pool_; }

protected:
    WebRequestAttachment() : pool_(POOL_CAPACITY, POOL_MAXIMUM) {}

    // A pooled pair holding key and value, appended to list.
    void addTo(Pairs& list, const char* key, const char* value);
    // Every pair of list back to the pool; list is emptied.
    void giveBack(Pairs& list);
    // i32 count, then per pair key, i32 1 and value; with utf8 both texts as UTF-8, else as
    // lenient says.
    static void putPairs(communication::WriteBuffer& buffer, const Pairs& list, bool lenient, bool withMarker);

    Pairs extra_;
    int32_t first_ = -1;
    int32_t second_ = -1;

private:
    util::Pool<KeyValue> pool_;
};

// An incoming web request (type 0): seven texts, a flag, two numbers, the request's pairs and the
// extra pairs.
class WebRequestEntryAttachment : public WebRequestAttachment {
public:
    static constexpr int32_t TYPE = 0;
    static constexpr uint32_t TEXTS = 7;

    explicit WebRequestEntryAttachment(bool lenient) : lenient_(lenient) {}
    ~WebRequestEntryAttachment() override;

    int32_t getType() const override { return TYPE; }
    // u8 1; UTF-8 T3; i32 0; T6; i32 0; T1; T2, or a null UTF-8 text when it is empty; T4; u8
    // flag; i32 first and second number; the request pairs (key, i32 1, value); i32 0; the extra
    // pairs as UTF-8 (key, value); T7. T5 is not written.
    void write(communication::WriteBuffer& buffer) override;
    // Texts empty, flag 1, both numbers -1, every pair back to the pool.
    void reset() override;

    // index 0 to 6 (T1 to T7); a null text is empty. Throws util::OutOfRangeException for
    // another index.
    void setText(uint32_t index, const char* text);
    void setFlag(bool flag) { flag_ = flag; }
    void addRequestPair(const char* key, const char* value) { addTo(requestPairs_, key, value); }

private:
    bool lenient_;
    util::String texts_[TEXTS];
    bool flag_ = true;
    Pairs requestPairs_;
};

// The response of a web request (type 1): a status, two numbers, two lists of pairs and the extra
// pairs.
class WebRequestExitAttachment : public WebRequestAttachment {
public:
    static constexpr int32_t TYPE = 1;

    explicit WebRequestExitAttachment(bool lenient) : lenient_(lenient) {}
    ~WebRequestExitAttachment() override;

    int32_t getType() const override { return TYPE; }
    // i32 status; i32 first and second number; the first list's pairs (key, i32 1, value); the
    // second list's pairs as UTF-8 (key, i32 1, value); two null UTF-8 texts; the extra pairs as
    // UTF-8 (key, value).
    void write(communication::WriteBuffer& buffer) override;
    // Status 0, both numbers -1, every pair back to the pool.
    void reset() override;

    void setStatus(int32_t status) { status_ = status; }
    void addFirstPair(const char* key, const char* value) { addTo(firstPairs_, key, value); }
    void addSecondPair(const char* key, const char* value) { addTo(secondPairs_, key, value); }

private:
    bool lenient_;
    int32_t status_ = 0;
    Pairs firstPairs_;
    Pairs secondPairs_;
};

}  // namespace agent
