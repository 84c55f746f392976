// A growable array of bytes with value semantics: every copy owns its buffer, zero bytes are
// ordinary bytes. Search, cut and splice for response filters that look for markers in data and
// insert text into it.
#pragma once

#include <cstdint>

namespace util {

class String;

// Growth: a buffer allocated for n bytes holds n + n / 2. compact (after assign, clear, truncate
// and remove) moves the contents into a buffer of size + size / 2 bytes when the capacity is at
// least 33 and the size below half of it. Positions and lengths are signed 64-bit; -1 means
// "not found". Positions outside 0..size are taken as the nearest bound (never read or written
// outside the buffer). Allocation failure throws std::bad_alloc. Not synchronised.
class ByteString {
public:
    static constexpr int64_t NOT_FOUND = -1;

    ByteString() = default;
    ByteString(const void* bytes, int64_t length);
    explicit ByteString(const String& text);
    ByteString(const ByteString& other);
    ByteString(ByteString&& other) noexcept { swap(other); }
    ByteString& operator=(const ByteString& other) {
        assign(other);
        return *this;
    }
    ByteString& operator=(ByteString&& other) noexcept {
        swap(other);
        return *this;
    }
    ~ByteString();

    int64_t size() const { return size_; }
    int64_t capacity() const { return capacity_; }
    bool isEmpty() const { return size_ == 0; }
    // Null when no buffer is allocated.
    const uint8_t* data() const { return data_; }

    void assign(const void* bytes, int64_t length);
    // other's bytes, then compact.
    void assign(const ByteString& other);
    void clear();
    // Nothing when length > size.
    void truncate(int64_t length);
    // The bytes from start up to end (exclusive).
    void remove(int64_t start, int64_t end);
    // other's bytes before position.
    void insert(int64_t position, const ByteString& other);
    void append(const ByteString& other) { insert(size_, other); }
    void swap(ByteString& other) noexcept;
    void compact();

    bool equals(const ByteString& other) const;
    bool notEquals(const ByteString& other) const { return !equals(other); }
    bool operator==(const ByteString& other) const { return equals(other); }
    bool operator!=(const ByteString& other) const { return !equals(other); }

    // An empty text always matches.
    bool startsWith(const ByteString& text) const;
    bool startsWith(const char* text) const;
    // The first position >= from holding the byte or the text; an empty text is found at from
    // (when from < size).
    int64_t indexOf(uint8_t byte, int64_t from = 0) const;
    int64_t indexOf(const ByteString& text, int64_t from = 0) const;
    int64_t indexOf(const char* text, int64_t from = 0) const;
    // As indexOf with both sides lowered by the C library (ASCII letters).
    int64_t indexOfIgnoreCase(const ByteString& text, int64_t from = 0) const;
    int64_t indexOfIgnoreCase(const char* text, int64_t from = 0) const;

    // The bytes from from to the end; empty when from > size.
    ByteString mid(int64_t from) const;
    // The bytes from from up to to (exclusive); empty when from > size or to < from.
    ByteString mid(int64_t from, int64_t to) const;
    // The first length bytes (all of them when length > size).
    ByteString left(int64_t length) const;

    friend ByteString operator+(const ByteString& a, const ByteString& b);

private:
    static int64_t grown(int64_t n) { return n + n / 2; }
    static ByteString lowered(const ByteString& source);
    int64_t clamp(int64_t position) const;
    int64_t find(const uint8_t* text, int64_t length, int64_t from) const;
    void replaceBuffer(int64_t capacity);

    int64_t size_ = 0;
    int64_t capacity_ = 0;
    uint8_t* data_ = nullptr;  // owned; null when capacity is 0
};

}  // namespace util
