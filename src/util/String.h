// The system's string: a reference-counted, copy-on-write byte string.
//
// A String holds one pointer to a representation that copies share; copying is a pointer copy
// and one atomic increment, and the first modification of a shared representation makes a
// private copy. All empty Strings share one static representation that is never counted or
// freed. Bytes pass through unchanged (no notion of an encoding).
//
// Threads: copies of one String may be held and released by different threads. A single String
// object is not synchronised: it must not be modified while another thread uses it.
// Failures: bounds violations throw OutOfRangeException ("Out of range"); allocation failures
// throw std::bad_alloc and leave the String as it was.
#pragma once

#include <apr.h>

#include <cstdarg>
#include <cstdint>

#include "util/ArrayList.h"

namespace util {

class String {
public:
    String();
    // Null gives the empty String; otherwise a copy of the text up to its terminator.
    String(const char* text);  // NOLINT(google-explicit-constructor): used as a text literal
    // Null or length <= 0 gives the empty String; otherwise a copy of exactly length bytes.
    String(const char* bytes, int32_t length);
    String(const String& other);
    String(String&& other) noexcept;
    String& operator=(const String& other);
    String& operator=(String&& other) noexcept;
    ~String();

    int32_t length() const { return rep_->length; }
    // Never null; zero-terminated at length().
    const char* c_str() const { return rep_->buffer; }
    bool isEmpty() const { return rep_->length == 0; }
    // Buffer size in bytes including the terminator; 0 for the shared empty representation.
    int32_t getCapacity() const { return rep_->capacity; }
    // Strings sharing this one's representation (0 for the shared empty representation).
    uint32_t getReferenceCount() const;
    // True when the characters belong to an outside text (see attach).
    bool isBorrowed() const { return rep_->borrowed != 0; }

    // A String with its own representation holding the same bytes.
    String deepCopy() const;
    // Refers to the outside zero-terminated text without copying; the caller keeps the text
    // alive and unchanged while any String refers to it. Null or empty empties the String.
    void attach(const char* text);

    friend String operator+(const String& left, const String& right);

    // Modification. Each makes the representation private first, so copies never see it.

    // Makes room for n characters plus the terminator (exact growth); n <= 0 on a shared,
    // borrowed or empty representation switches to the shared empty one.
    void ensureCapacity(int32_t n);
    // Makes the representation private and returns its writable buffer (capacity getCapacity()).
    // On the empty String this is the constant empty text: call setLength or ensureCapacity first.
    char* getBuffer();
    // Cuts or extends to n bytes and terminates at n; throws OutOfRangeException for n < 0.
    void setLength(int32_t n);
    void clear();
    // count copies of c; throws OutOfRangeException for count < 0; 0 gives the empty String.
    void fill(char c, int32_t count);
    String& append(const String& other);
    String& append(const char* text);
    String& append(char c);
    String& operator+=(const String& other) { return append(other); }
    String& operator+=(const char* text) { return append(text); }
    String& operator+=(char c) { return append(c); }
    // Nothing when position is negative or beyond the length.
    String& insert(int32_t position, const String& other);
    String& replace(char oldChar, char newChar);
    // Replaces every match of search left to right; text inside an inserted replacement is not
    // searched again. An empty search String replaces nothing.
    String& replaceAll(const String& search, const String& replacement);
    String& toLowerCase();
    String& toUpperCase();
    String& trim();
    // Replaces the content with the formatted text (the portable runtime's conversions: use
    // APR_INT64_T_FMT / APR_UINT64_T_FMT for 64-bit values). Arguments may point into this
    // String's own text.
    String& format(const char* format, ...) __attribute__((__format__(__printf__, 2, 3)));
    String& vformat(const char* format, va_list args) __attribute__((__format__(__printf__, 2, 0)));
    // Appends each byte as "%02x" (hexadecimal) or "%02d" (unsigned decimal), separated by
    // separator (null adds nothing), none after the last.
    String& appendBytes(const void* bytes, int32_t count, bool hexadecimal, const char* separator);

    // Queries.

    // The byte at position as 0..255; throws OutOfRangeException outside [0, length).
    int charAt(int32_t position) const;
    int operator[](int32_t position) const { return charAt(position); }
    bool isValidIndex(int32_t position) const { return position >= 0 && position < rep_->length; }
    void checkIndex(int32_t position) const;

    // Natural order (white space skipped, digit runs by value) plus equal length.
    bool equals(const String& other) const;
    bool equals(const char* text) const;  // null gives false
    bool equalsIgnoreCase(const String& other) const;
    bool equalsIgnoreCase(const char* text) const;  // null gives false
    bool operator==(const String& other) const { return equals(other); }
    bool operator!=(const String& other) const { return !equals(other); }
    bool operator==(const char* text) const { return equals(text); }
    bool operator!=(const char* text) const { return !equals(text); }
    // Natural-order comparison: negative, 0 or positive.
    int compareTo(const String& other) const;
    int compareToIgnoreCase(const String& other) const;

    // Exact byte prefix test; a null text gives false.
    bool startsWith(const String& prefix) const;
    bool startsWith(const char* prefix) const;
    // True if other occurs exactly at offset.
    bool regionMatches(const String& other, int32_t offset) const;
    bool regionMatches(const char* other, int32_t offset) const;
    // True if the first n bytes of a and b are equal (n < 0 or either shorter than n: false).
    static bool regionMatches(const String& a, const String& b, int32_t n);
    // Natural-order comparison of the last other.length() bytes with other.
    bool endsWith(const String& other) const;

    // Positions are byte offsets; -1 when absent. Searches stop at the first zero byte.
    int32_t indexOf(char c) const;
    int32_t indexOf(char c, int32_t from) const;
    int32_t indexOf(const String& other, int32_t from = 0) const;
    int32_t indexOfIgnoreCase(const String& other, int32_t from = 0) const;
    int32_t lastIndexOf(char c) const;
    // The last position strictly below before.
    int32_t lastIndexOf(char c, int32_t before) const;
    // Starts at length() - other.length().
    int32_t lastIndexOf(const String& other) const;
    int32_t lastIndexOf(const String& other, int32_t from) const;

    // [begin, end); throws OutOfRangeException unless 0 <= begin <= end <= length.
    String substring(int32_t begin) const;
    String substring(int32_t begin, int32_t end) const;

    // h = h * 31 + c over every character taken as a signed byte, from 0.
    uint32_t hashCode() const;

    // "*" matches any run (also none), "?" one character; the whole String must match, or any
    // part of it when contains is set.
    bool matchesWildcard(const String& pattern, bool ignoreCase, bool contains) const;
    // The same for a zero-terminated text (null text or pattern: false).
    static bool matchesWildcard(const char* text, const char* pattern, bool ignoreCase,
                                bool contains);

    // Clears list, then adds the pieces between separators in order (trimmed if asked); empty
    // pieces are kept, an empty String gives one empty piece.
    void split(char separator, bool trim, ArrayList<String>& list) const;
    // Any of the separator characters separates; null or empty separators add the whole String.
    void split(const char* separators, bool trim, ArrayList<String>& list) const;
    static String join(const ArrayList<String>& list, char separator, bool skipEmpty);

    // Number parsing: true when one value was converted (leading white space and trailing text
    // accepted); a null text gives false and leaves result unchanged.
    static bool parseInt(const char* text, int32_t& result);
    static bool parseLong(const char* text, int64_t& result);
    static bool parseHex(const char* text, uint32_t& result);
    static bool parseOctal(const char* text, uint32_t& result);
    // "true" or "false" in any case; anything else gives false.
    static bool parseBoolean(const char* text, bool& result);

    // True when a byte below 32 occurs in text (bytes of 0x80 and above are not control
    // characters); a null text gives false.
    static bool containsControlCharacters(const char* text);

    // Formats into buffer (size bytes including the terminator) and returns the length written
    // (at most size - 1); with a null buffer or size 0 nothing is written and the full length of
    // the formatted text is returned.
    static int32_t vformatInto(char* buffer, apr_size_t size, const char* format, va_list args)
        __attribute__((__format__(__printf__, 3, 0)));

    static String valueOf(int32_t value);
    static String valueOf(int64_t value);
    static String valueOf(uint64_t value);

private:
    struct Rep {
        char* buffer;
        int32_t capacity;
        int32_t length;
        volatile apr_uint32_t referenceCount;
        uint8_t borrowed;
    };

    static Rep emptyRep_;

    bool isShared() const;
    bool isPrivate() const;
    static void release(Rep* rep);
    static Rep* newRep(int32_t capacity);
    void assign(const char* bytes, int32_t length);
    void appendRaw(const char* bytes, int32_t length);
    // ensureCapacity for an append of up to n characters: a private buffer at least doubles.
    void ensureAppendCapacity(int32_t n);
    void setEmpty();
    // Every character through convert (std::tolower or std::toupper); the buffer is taken only
    // when one changes.
    String& convertCase(int (*convert)(int));
    static int32_t checkedSum(int32_t a, int32_t b);

    Rep* rep_;
};

// The mainframe character set, both ways. The two tables are not inverses of each other.
// The Latin-1 byte for one EBCDIC byte.
unsigned char ebcdicToAscii(unsigned char c);
// Converts length bytes in place; true if no converted byte has its high bit set.
bool convertEbcdicToAscii(char* buffer, int32_t length);
// The EBCDIC byte for one ASCII byte (code page 500, but "]" 0x4E and "|" 0x6A); a byte above 127
// has none and becomes 0x3F, the substitute character.
unsigned char asciiToEbcdic(unsigned char c);

}  // namespace util
