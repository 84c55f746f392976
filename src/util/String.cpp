/*
 * Keeps text in counted representations that copies share until one is about to change.
 * ensureCapacity is the gate for writing: it leaves a String with a buffer of its own or, when no
 * room is asked for, possibly with the static empty representation, which must not be written.
 * attach borrows the caller's memory, and a later change copies it first. Text ends in a zero that
 * its length leaves out, so lengths stay below INT32_MAX. Searches read the buffer in place, while
 * split, replaceAll and vformat build new Strings before they replace anything.
 */
#include "util/String.h"

#include <apr_atomic.h>
#include <apr_lib.h>
#include <apr_strings.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

#include "util/Exceptions.h"

#if defined(__SANITIZE_THREAD__)
// GCC announces the sanitizer by this macro. The other branch asks through __has_feature, nested
// so that a preprocessor without it need not parse the call.
#define QV_STRING_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_STRING_TSAN 1
#endif
#endif

namespace util {

namespace {

// The terminator behind the empty representation and behind borrowed ones after clear. It is
// shared by them all, so no code may write to it.
char emptyText[1] = {0};

// Reference counts go through the portable runtime's atomics. Its library is not instrumented
// for the thread sanitizer, so a sanitized build uses the equivalent compiler atomics, which the
// sanitizer understands.
#ifdef QV_STRING_TSAN
apr_uint32_t atomicRead(volatile apr_uint32_t* value) { return __atomic_load_n(value, __ATOMIC_ACQUIRE); }
// Relaxed is enough here, since whoever adds a reference already reaches the representation
// through an existing one. The decrement is stronger, so that the last owner frees the memory
// after the other owners are done with it.
void atomicIncrement(volatile apr_uint32_t* value) { __atomic_add_fetch(value, 1, __ATOMIC_RELAXED); }
// True when the count reached 0.
bool atomicDecrement(volatile apr_uint32_t* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_ACQ_REL) == 0; }
#else
apr_uint32_t atomicRead(volatile apr_uint32_t* value) { return apr_atomic_read32(value); }
void atomicIncrement(volatile apr_uint32_t* value) { apr_atomic_inc32(value); }
// apr_atomic_dec32 returns 0 just when the count drops to 0, so of several threads that release
// together one alone sees true and frees.
bool atomicDecrement(volatile apr_uint32_t* value) { return apr_atomic_dec32(value) == 0; }
#endif

// INT32_MAX itself is refused too, because the buffer needs one byte more than the length and its
// capacity is an int32_t.
int32_t checkedLength(size_t length) {
    if (length >= static_cast<size_t>(INT32_MAX)) throw std::bad_alloc();
    return static_cast<int32_t>(length);
}

// Tells whether p lies in [begin, begin + size); a size of 0 contains nothing. std::less orders
// unrelated pointers as well, which the built-in < does not promise.
bool pointsInto(const char* p, const char* begin, int32_t size) {
    std::less_equal<const char*> le;
    std::less<const char*> lt;
    return le(begin, p) && lt(p, begin + size);
}

// std::tolower is undefined for negative values other than EOF, hence the cast for bytes from 128
// up.
int lowerByte(char c) { return std::tolower(static_cast<unsigned char>(c)); }

}  // namespace

// Its count stays 0: copying and releasing recognise it by address and leave it alone, so it is
// never freed and needs no atomic traffic.
String::Rep String::emptyRep_ = {emptyText, 0, 0, 0, 0};

// --- representation -------------------------------------------------------------------------

String::Rep* String::newRep(int32_t capacity) {
    char* buffer = new char[static_cast<size_t>(capacity)];
    Rep* rep;
    // The buffer has no owner yet, so it must be freed here when the second allocation fails.
    try {
        rep = new Rep;
    } catch (...) {
        delete[] buffer;
        throw;
    }
    rep->buffer = buffer;
    rep->capacity = capacity;
    rep->length = 0;
    rep->referenceCount = 1;
    rep->borrowed = 0;
    buffer[0] = 0;
    return rep;
}

void String::release(Rep* rep) {
    if (rep == &emptyRep_) return;
    if (atomicDecrement(&rep->referenceCount)) {
        // Borrowed characters belong to the caller of attach; only the representation around them
        // is ours.
        if (!rep->borrowed) delete[] rep->buffer;
        delete rep;
    }
}

// Not the opposite of isPrivate: an unshared borrowed text and the empty representation answer
// false to both.
bool String::isShared() const { return rep_ != &emptyRep_ && atomicRead(&rep_->referenceCount) > 1; }

// True when the buffer may be written in place. Each writer depends on it, since a write to a
// shared or borrowed buffer would show up in other Strings or in the caller's memory.
bool String::isPrivate() const {
    return rep_ != &emptyRep_ && !rep_->borrowed && atomicRead(&rep_->referenceCount) <= 1;
}

uint32_t String::getReferenceCount() const { return atomicRead(&rep_->referenceCount); }

// The subtraction cannot overflow for lengths of 0 or more, while a + b could. With a =
// 2147483640, b = 6 passes and 7 throws, which keeps one byte for the terminator.
int32_t String::checkedSum(int32_t a, int32_t b) {
    if (b > INT32_MAX - 1 - a) throw std::bad_alloc();
    return a + b;
}

void String::setEmpty() {
    Rep* old = rep_;
    rep_ = &emptyRep_;
    release(old);
}

// Overwrites rep_ without releasing it, so it may run only while rep_ is the empty representation,
// as in the two constructors below. Null bytes or a length of 0 or less leave the String empty.
void String::assign(const char* bytes, int32_t length) {
    if (bytes == nullptr || length <= 0) {
        rep_ = &emptyRep_;
        return;
    }
    if (length >= INT32_MAX) throw std::bad_alloc();
    rep_ = newRep(length + 1);
    // Copies by length, not up to a zero, so zero characters inside the bytes are kept.
    std::memcpy(rep_->buffer, bytes, static_cast<size_t>(length));
    rep_->buffer[length] = 0;
    rep_->length = length;
}

// --- construction ---------------------------------------------------------------------------

String::String() : rep_(&emptyRep_) {}

String::String(const char* text) : rep_(&emptyRep_) {
    if (text != nullptr) assign(text, checkedLength(std::strlen(text)));
}

String::String(const char* bytes, int32_t length) : rep_(&emptyRep_) { assign(bytes, length); }

// Shares the representation; the characters are copied only when one of the two Strings is
// modified.
String::String(const String& other) : rep_(other.rep_) {
    if (rep_ != &emptyRep_) atomicIncrement(&rep_->referenceCount);
}

// The reference changes hands, so the count stays as it is and the source is left empty but
// usable.
String::String(String&& other) noexcept : rep_(other.rep_) { other.rep_ = &emptyRep_; }

String& String::operator=(const String& other) {
    // Strings that already share a representation are done, without a count up and down again.
    if (this == &other || rep_ == other.rep_) return *this;
    if (other.rep_ != &emptyRep_) atomicIncrement(&other.rep_->referenceCount);
    Rep* old = rep_;
    rep_ = other.rep_;
    release(old);
    return *this;
}

String& String::operator=(String&& other) noexcept {
    if (this != &other) {
        Rep* old = rep_;
        rep_ = other.rep_;
        other.rep_ = &emptyRep_;
        release(old);
    }
    return *this;
}

String::~String() { release(rep_); }

// Gives a representation of its own even when this one is shared or borrowed, which a plain copy
// would not.
String String::deepCopy() const { return String(rep_->buffer, rep_->length); }

// Takes over the pointer, not the characters: text must stay alive and unchanged as long as this
// String or a copy of it uses the representation. Null or empty text makes the String empty.
void String::attach(const char* text) {
    if (text == nullptr || *text == 0) {
        setEmpty();
        return;
    }
    // A pointer into borrowed memory may be borrowed again, since releasing the old representation
    // does not free that memory.
    if (pointsInto(text, rep_->buffer, rep_->capacity) && !rep_->borrowed) {
        // Our own characters would go away with the representation: keep a copy instead.
        *this = String(text);
        return;
    }
    int32_t length = checkedLength(std::strlen(text));
    Rep* rep = new Rep;
    rep->buffer = const_cast<char*>(text);  // never written: borrowed
    rep->capacity = length + 1;
    rep->length = length;
    rep->referenceCount = 1;
    rep->borrowed = 1;
    // The new representation is complete before the old one goes, so a failed allocation leaves
    // the String as it was.
    Rep* old = rep_;
    rep_ = rep;
    release(old);
}

String operator+(const String& left, const String& right) {
    // Shares left at first; append then moves result to a buffer of its own, so left is not
    // changed. With an empty right the sharing remains.
    String result(left);
    result.append(right);
    return result;
}

// --- modification ---------------------------------------------------------------------------

void String::ensureCapacity(int32_t n) {
    // A private buffer keeps its text and never shrinks. The strict comparison reserves the
    // terminator: capacity 10 serves n = 9, but not 10.
    if (isPrivate()) {
        if (n < rep_->capacity) return;
        if (n >= INT32_MAX) throw std::bad_alloc();
        char* buffer = new char[static_cast<size_t>(n) + 1];
        // The extra byte carries the terminator along. The copy precedes the delete, and a failed
        // allocation above leaves the old buffer in use.
        std::memcpy(buffer, rep_->buffer, static_cast<size_t>(rep_->length) + 1);
        delete[] rep_->buffer;
        rep_->buffer = buffer;
        rep_->capacity = n + 1;
        return;
    }
    // Shared, borrowed or static: a new representation of exactly n characters takes at most the
    // first n of the old text, so n = 3 on a shared "abcdef" keeps "abc". Callers that want the
    // whole text must ask for at least its length.
    Rep* old = rep_;
    // The result is the static representation, so after a request for 0 a caller must check for it
    // before writing, as setLength does.
    if (n <= 0) {
        rep_ = &emptyRep_;
        release(old);
        return;
    }
    if (n >= INT32_MAX) throw std::bad_alloc();
    Rep* rep = newRep(n + 1);
    int32_t length = old->length < n ? old->length : n;
    std::memcpy(rep->buffer, old->buffer, static_cast<size_t>(length));
    rep->buffer[length] = 0;
    rep->length = length;
    rep_ = rep;
    release(old);
}

void String::ensureAppendCapacity(int32_t n) {
    // Appends grow a private buffer geometrically, so that text built piece by piece costs
    // linear time; the first growth of a shared or empty one is exact.
    if (isPrivate() && n >= rep_->capacity) {
        // Computed in 64 bits because doubling can leave the 32-bit range. With capacity 10, n =
        // 10 asks for 20 and n = 50 for 50, and ensureCapacity adds the terminator's byte.
        const int64_t doubled = static_cast<int64_t>(rep_->capacity) * 2;
        const int64_t limit = static_cast<int64_t>(INT32_MAX) - 1;
        const int64_t target = n > doubled ? n : (doubled < limit ? doubled : limit);
        ensureCapacity(static_cast<int32_t>(target > n ? target : n));
        return;
    }
    ensureCapacity(n);
}

// Detaches from other owners before handing out a writable pointer. The pointer holds until the
// next change of this String, and for an empty String it may be the shared terminator, so write no
// more than the current length.
char* String::getBuffer() {
    ensureCapacity(rep_->length);
    return rep_->buffer;
}

void String::setLength(int32_t n) {
    if (n < 0) throw OutOfRangeException("Out of range");
    // Shortening a private String keeps its buffer. Growing one adds characters that are not
    // initialised, which the caller has to fill in.
    ensureCapacity(n);
    // Reached with n = 0 on a shared, borrowed or static representation; writing the terminator
    // would touch the static one.
    if (rep_ == &emptyRep_) return;
    rep_->length = n;
    rep_->buffer[n] = 0;
}

void String::clear() {
    // Already empty: nothing to give up or to terminate again.
    if (rep_ == &emptyRep_ || (rep_->length == 0 && !rep_->borrowed)) return;
    // A sole borrower keeps its representation and merely points it at the static terminator,
    // which saves freeing and allocating one. The borrowed mark has to stay: it prevents a delete
    // of emptyText and makes the next write allocate.
    if (rep_->borrowed && !isShared()) {
        rep_->buffer = emptyText;
        rep_->length = 0;
        rep_->capacity = 0;
        return;
    }
    // A private buffer survives for reuse, while a shared one is left to its other owners.
    setLength(0);
}

void String::fill(char c, int32_t count) {
    if (count < 0) throw OutOfRangeException("Out of range");
    // Handled apart because ensureCapacity(0) may end at the static representation, which the
    // memset path would write to.
    if (count == 0) {
        setLength(0);
        return;
    }
    ensureCapacity(count);
    std::memset(rep_->buffer, c, static_cast<size_t>(count));
    rep_->length = count;
    rep_->buffer[count] = 0;
}

void String::appendRaw(const char* bytes, int32_t length) {
    if (length <= 0) return;
    // Appending our own characters: the extra reference keeps them alive while the
    // representation is replaced.
    String keep;
    // The second reference makes isPrivate false, so the growth below copies into a new
    // representation instead of deleting the buffer that bytes points into.
    if (pointsInto(bytes, rep_->buffer, rep_->capacity)) keep = *this;
    int32_t oldLength = rep_->length;
    ensureAppendCapacity(checkedSum(oldLength, length));
    std::memcpy(rep_->buffer + oldLength, bytes, static_cast<size_t>(length));
    rep_->length = oldLength + length;
    rep_->buffer[rep_->length] = 0;
}

String& String::append(const String& other) {
    // Returning early keeps this String shared, as nothing changes.
    if (other.rep_->length == 0) return *this;
    String keep(other);  // other may be this String
    appendRaw(keep.rep_->buffer, keep.rep_->length);
    return *this;
}

String& String::append(const char* text) {
    if (text == nullptr || *text == 0) return *this;
    appendRaw(text, checkedLength(std::strlen(text)));
    return *this;
}

// A zero character is stored and counted too, but searches built on the C string functions stop at
// it.
String& String::append(char c) {
    int32_t oldLength = rep_->length;
    ensureAppendCapacity(checkedSum(oldLength, 1));
    rep_->buffer[oldLength] = c;
    rep_->buffer[oldLength + 1] = 0;
    rep_->length = oldLength + 1;
    return *this;
}

String& String::insert(int32_t position, const String& other) {
    // A position outside the text is ignored, not reported; position == length appends.
    if (position < 0 || position > rep_->length || other.rep_->length == 0) return *this;
    String keep(other);  // other may be this String
    int32_t oldLength = rep_->length;
    int32_t otherLength = keep.rep_->length;
    ensureCapacity(checkedSum(oldLength, otherLength));
    char* buffer = rep_->buffer;
    // Inserting "XY" at 1 into "abcd" moves "bcd" and the terminator up by 2, and the copy then
    // gives "aXYbcd". The two ranges can overlap, hence memmove.
    std::memmove(buffer + position + otherLength, buffer + position,
                 static_cast<size_t>(oldLength - position) + 1);
    std::memcpy(buffer + position, keep.rep_->buffer, static_cast<size_t>(otherLength));
    rep_->length = oldLength + otherLength;
    return *this;
}

String& String::replace(char oldChar, char newChar) {
    // Looking for a match first spares a shared String the copy that getBuffer would make. A zero
    // is refused because strchr would find the terminator.
    if (oldChar == 0 || oldChar == newChar || std::strchr(rep_->buffer, oldChar) == nullptr) {
        return *this;
    }
    for (char* p = getBuffer(); *p != 0; ++p) {
        if (*p == oldChar) *p = newChar;
    }
    return *this;
}

String& String::replaceAll(const String& search, const String& replacement) {
    // search and replacement may be this String, so both are held before it changes.
    String find(search);
    String with(replacement);
    if (find.isEmpty()) return *this;
    // Building left to right equals re-searching the modified text from after each inserted
    // replacement: what follows it is the unsearched rest of the original.
    String source(*this);
    String result;
    int32_t from = 0;
    int32_t match = source.indexOf(find, 0);
    // Without a match this String is not touched and stays shared.
    if (match < 0) return *this;
    while (match >= 0) {
        // For "aXbX" with X replaced by "YY", the rounds append "a", "YY", "b" and "YY". Inserted
        // text is not searched again, so replacing "a" by "aa" comes to an end.
        result.appendRaw(source.rep_->buffer + from, match - from);
        result.append(with);
        from = match + find.rep_->length;
        match = source.indexOf(find, from);
    }
    // The rest after the last match; nothing when the match ended the text, as indexOf then
    // returned -1 and the length here is 0.
    result.appendRaw(source.rep_->buffer + from, source.rep_->length - from);
    *this = std::move(result);
    return *this;
}

String& String::convertCase(int (*convert)(int)) {
    // Skips what convert leaves alone, so text already in the wanted case is neither copied nor
    // detached from other owners.
    const char* p = rep_->buffer;
    while (*p != 0 && convert(static_cast<unsigned char>(*p)) == static_cast<unsigned char>(*p)) ++p;
    if (*p == 0) return *this;
    // Starts over from the beginning because getBuffer may have moved the text to a new buffer.
    for (char* q = getBuffer(); *q != 0; ++q) *q = static_cast<char>(convert(static_cast<unsigned char>(*q)));
    return *this;
}

String& String::toLowerCase() {
    return convertCase([](int c) { return std::tolower(c); });
}

String& String::toUpperCase() {
    return convertCase([](int c) { return std::toupper(c); });
}

String& String::trim() {
    const char* buffer = rep_->buffer;
    int32_t length = rep_->length;
    int32_t i = 0;
    while (i < length && std::isspace(static_cast<unsigned char>(buffer[i]))) ++i;
    int32_t j = length - 1;
    while (j >= i && std::isspace(static_cast<unsigned char>(buffer[j]))) --j;
    // For two spaces, "ab" and one space, i stops at 2 and j at 3, which gives 2.
    int32_t newLength = j - i + 1;  // 0 when all white space
    if (newLength == length) return *this;
    // The new String is complete before the old representation is released, so buffer is still
    // valid while it is read.
    if (!isPrivate()) {
        *this = String(buffer + i, newLength);
        return *this;
    }
    std::memmove(rep_->buffer, buffer + i, static_cast<size_t>(newLength));
    rep_->length = newLength;
    rep_->buffer[newLength] = 0;
    return *this;
}

String& String::format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Building the text can throw, and va_end has to run on that way out as well.
    try {
        vformat(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return *this;
}

String& String::vformat(const char* format, va_list args) {
    if (format == nullptr) {
        setEmpty();
        return *this;
    }
    // The text is formatted into a new representation, so arguments may point into this one.
    String out;
    // Room for 513 characters and the terminator, so shorter texts need a single pass.
    out.ensureCapacity(513);
    va_list copy;
    // A va_list is used up by a formatting call, so each pass gets a copy of its own and args
    // stays untouched.
    va_copy(copy, args);
    int length = apr_vsnprintf(out.rep_->buffer, static_cast<apr_size_t>(out.rep_->capacity), format, copy);
    va_end(copy);
    // A cut text reports capacity - 1, which a text that fits exactly does too; that case is just
    // formatted twice.
    if (length + 1 == out.rep_->capacity) {
        // Possibly cut: learn the full length and format again.
        va_copy(copy, args);
        // With no buffer and size 0 the call only counts. The extra character requested below
        // makes the second pass fit.
        int full = apr_vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (full >= INT32_MAX - 1) throw std::bad_alloc();
        out.ensureCapacity(full + 1);
        va_copy(copy, args);
        length = apr_vsnprintf(out.rep_->buffer, static_cast<apr_size_t>(out.rep_->capacity), format, copy);
        va_end(copy);
    }
    if (length < 0) length = 0;
    out.rep_->length = length;
    out.rep_->buffer[length] = 0;
    *this = std::move(out);
    return *this;
}

String& String::appendBytes(const void* bytes, int32_t count, bool hexadecimal, const char* separator) {
    if (bytes == nullptr || count <= 0) return *this;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    int32_t separatorLength = separator != nullptr ? checkedLength(std::strlen(separator)) : 0;
    // Formatted apart from this String, so bytes may point into it.
    String out;
    // A byte takes at most three digits, 255 in decimal, so this bounds the result and out does
    // not grow in the loop.
    int64_t room = static_cast<int64_t>(count) * (3 + separatorLength);
    if (room >= INT32_MAX) throw std::bad_alloc();
    out.ensureCapacity(static_cast<int32_t>(room));
    char digits[4];
    for (int32_t i = 0; i < count; ++i) {
        if (i > 0 && separatorLength > 0) out.appendRaw(separator, separatorLength);
        // The width is a minimum: bytes 1 and 255 joined by ":" become "01:255" in decimal and
        // "01:ff" in hexadecimal.
        int n = apr_snprintf(digits, sizeof(digits), hexadecimal ? "%02x" : "%02d", static_cast<unsigned>(p[i]));
        out.appendRaw(digits, n);
    }
    append(out);
    return *this;
}

// --- queries --------------------------------------------------------------------------------

void String::checkIndex(int32_t position) const {
    if (!isValidIndex(position)) throw OutOfRangeException("Out of range");
}

int String::charAt(int32_t position) const {
    checkIndex(position);
    // The cast makes the result 0 to 255, whether or not char is signed.
    return static_cast<unsigned char>(rep_->buffer[position]);
}

bool String::equals(const String& other) const {
    return rep_->length == other.rep_->length && apr_strnatcmp(rep_->buffer, other.rep_->buffer) == 0;
}

bool String::equals(const char* text) const {
    // Null equals no String, not even an empty one.
    if (text == nullptr) return false;
    return std::strlen(text) == static_cast<size_t>(rep_->length) && apr_strnatcmp(rep_->buffer, text) == 0;
}

bool String::equalsIgnoreCase(const String& other) const {
    return rep_->length == other.rep_->length && apr_strnatcasecmp(rep_->buffer, other.rep_->buffer) == 0;
}

bool String::equalsIgnoreCase(const char* text) const {
    if (text == nullptr) return false;
    return std::strlen(text) == static_cast<size_t>(rep_->length) && apr_strnatcasecmp(rep_->buffer, text) == 0;
}

// Natural order: runs of digits compare by value, so "file9" comes before "file10", where strcmp
// would put it after.
int String::compareTo(const String& other) const { return apr_strnatcmp(rep_->buffer, other.rep_->buffer); }

int String::compareToIgnoreCase(const String& other) const {
    return apr_strnatcasecmp(rep_->buffer, other.rep_->buffer);
}

bool String::startsWith(const String& prefix) const {
    // No length check is needed: a shorter text differs at its terminator. An empty prefix matches
    // any text.
    return std::strncmp(rep_->buffer, prefix.rep_->buffer, static_cast<size_t>(prefix.rep_->length)) == 0;
}

bool String::startsWith(const char* prefix) const {
    if (prefix == nullptr) return false;
    return std::strncmp(rep_->buffer, prefix, std::strlen(prefix)) == 0;
}

bool String::regionMatches(const String& other, int32_t offset) const {
    // Comparing the remaining length avoids an overflow and keeps memcmp inside the buffer. With 5
    // characters and offset 3, an other of length 2 can match and one of 3 cannot.
    if (offset < 0 || offset > rep_->length || rep_->length - offset < other.rep_->length) return false;
    return std::memcmp(rep_->buffer + offset, other.rep_->buffer, static_cast<size_t>(other.rep_->length)) == 0;
}

bool String::regionMatches(const char* other, int32_t offset) const {
    if (other == nullptr || offset < 0 || offset > rep_->length) return false;
    size_t otherLength = std::strlen(other);
    if (static_cast<size_t>(rep_->length - offset) < otherLength) return false;
    return std::memcmp(rep_->buffer + offset, other, otherLength) == 0;
}

bool String::regionMatches(const String& a, const String& b, int32_t n) {
    if (n < 0 || a.rep_->length < n || b.rep_->length < n) return false;
    return std::memcmp(a.rep_->buffer, b.rep_->buffer, static_cast<size_t>(n)) == 0;
}

bool String::endsWith(const String& other) const {
    // A longer other would put the start of the compared tail before the buffer.
    if (other.rep_->length > rep_->length) return false;
    return apr_strnatcmp(rep_->buffer + (rep_->length - other.rep_->length), other.rep_->buffer) == 0;
}

int32_t String::indexOf(char c) const {
    // strchr also finds the terminator, so looking for a zero character gives an index instead of
    // -1.
    const char* p = std::strchr(rep_->buffer, c);
    return p != nullptr ? static_cast<int32_t>(p - rep_->buffer) : -1;
}

int32_t String::indexOf(char c, int32_t from) const {
    if (from < 0 || from >= rep_->length) return -1;
    const char* p = std::strchr(rep_->buffer + from, c);
    return p != nullptr ? static_cast<int32_t>(p - rep_->buffer) : -1;
}

int32_t String::indexOf(const String& other, int32_t from) const {
    if (from < 0 || from >= rep_->length) return -1;
    // An empty other is found at from itself. The returned index counts from the start of the
    // text, not from from.
    const char* p = std::strstr(rep_->buffer + from, other.rep_->buffer);
    return p != nullptr ? static_cast<int32_t>(p - rep_->buffer) : -1;
}

int32_t String::indexOfIgnoreCase(const String& other, int32_t from) const {
    // Works on deep copies because toLowerCase changes its String in place. Case conversion goes
    // byte for byte, so an index into the copy also fits the original.
    String text(deepCopy());
    String search(other.deepCopy());
    return text.toLowerCase().indexOf(search.toLowerCase(), from);
}

int32_t String::lastIndexOf(char c) const {
    const char* p = std::strrchr(rep_->buffer, c);
    return p != nullptr ? static_cast<int32_t>(p - rep_->buffer) : -1;
}

int32_t String::lastIndexOf(char c, int32_t before) const {
    if (before < 0 || before >= rep_->length) return -1;
    // before is exclusive: in "a/b/c" with before = 3, the slash at 3 is passed over and 1 is
    // returned.
    for (int32_t i = before - 1; i >= 0; --i) {
        if (rep_->buffer[i] == c) return i;
    }
    return -1;
}

int32_t String::lastIndexOf(const String& other) const {
    // Starts at the last place where other fits. A longer other makes that negative and an empty
    // one makes it the length, and both give -1.
    return lastIndexOf(other, rep_->length - other.rep_->length);
}

int32_t String::lastIndexOf(const String& other, int32_t from) const {
    int32_t otherLength = other.rep_->length;
    if (from < 0 || from >= rep_->length || otherLength == 0) return -1;
    const char* buffer = rep_->buffer;
    const char* search = other.rep_->buffer;
    for (int32_t i = from; i >= 0; --i) {
        // The length test must precede memcmp, since from may lie so near the end that other no
        // longer fits there.
        if (buffer[i] == search[0] && rep_->length - i >= otherLength &&
            std::memcmp(buffer + i, search, static_cast<size_t>(otherLength)) == 0) {
            return i;
        }
    }
    return -1;
}

String String::substring(int32_t begin) const { return substring(begin, rep_->length); }

String String::substring(int32_t begin, int32_t end) const {
    if (begin < 0 || end < 0 || begin > rep_->length || end > rep_->length || end < begin) {
        throw OutOfRangeException("Out of range");
    }
    // The whole text is returned as a shared copy, without copying characters.
    if (begin == 0 && end == rep_->length) return *this;
    return String(rep_->buffer + begin, end - begin);
}

uint32_t String::hashCode() const {
    uint32_t h = 0;
    for (int32_t i = 0; i < rep_->length; ++i) {
        // Unsigned arithmetic wraps without harm, and widening through signed char gives the same
        // hash on every platform. "ab" yields 97 * 31 + 98 = 3105.
        h = h * 31 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(rep_->buffer[i])));
    }
    return h;
}

namespace {

bool sameByte(char a, char b, bool ignoreCase) { return ignoreCase ? lowerByte(a) == lowerByte(b) : a == b; }

// text holds length bytes before its terminator; the pattern is zero-terminated.
bool matchWildcard(const char* text, size_t length, const char* pattern, bool ignoreCase) {
    if (std::strchr(pattern, '*') == nullptr && std::strspn(pattern, "?") == std::strlen(pattern)) {
        return std::strlen(pattern) == length;
    }
    const char* s = text;
    const char* p = pattern;
    // Up to the first "*" each byte has to match in place, so a difference here is final.
    while (*s != 0 && *p != '*') {
        if (!sameByte(*p, *s, ignoreCase) && *p != '?') return false;
        ++s;
        ++p;
    }
    const char* restartPattern = nullptr;
    const char* restartText = nullptr;
    while (*s != 0) {
        if (*p == '*') {
            // A star at the end takes whatever is left.
            if (*++p == 0) return true;
            // Remembers where to resume if the part after the star fails. For "aXbab" against
            // "a*ab", the tries at X and b fail, each failure letting the star take one byte more,
            // and the third try matches "ab".
            restartPattern = p;
            restartText = s + 1;
        } else if (*p != 0 && (sameByte(*p, *s, ignoreCase) || *p == '?')) {
            ++p;
            ++s;
        } else {
            // A restart point exists: the first loop stopped at a "*" unless the text ended.
            p = restartPattern;
            s = restartText++;
        }
    }
    while (*p == '*') ++p;
    // The text is used up, so the pattern matches if nothing but stars was left of it.
    return *p == 0;
}

bool matchWildcardOuter(const char* text, size_t length, const char* pattern, bool ignoreCase, bool contains) {
    if (!contains) return matchWildcard(text, length, pattern, ignoreCase);
    // A pattern wrapped in stars may match anywhere: "b?" becomes "*b?*".
    String wrapped("*");
    wrapped.append(pattern).append('*');
    return matchWildcard(text, length, wrapped.c_str(), ignoreCase);
}

}  // namespace

bool String::matchesWildcard(const String& pattern, bool ignoreCase, bool contains) const {
    return matchWildcardOuter(rep_->buffer, static_cast<size_t>(rep_->length), pattern.c_str(), ignoreCase,
                              contains);
}

bool String::matchesWildcard(const char* text, const char* pattern, bool ignoreCase, bool contains) {
    if (text == nullptr || pattern == nullptr) return false;
    return matchWildcardOuter(text, std::strlen(text), pattern, ignoreCase, contains);
}

void String::split(char separator, bool trim, ArrayList<String>& list) const {
    String self(*this);  // this String may be an element of list
    list.clear();
    const char* buffer = self.rep_->buffer;
    int32_t length = self.rep_->length;
    int32_t start = 0;
    for (;;) {
        // Searches by length, so zero characters do not end the text. After a separator in last
        // place the length is 0 and nothing is found, which adds a final empty piece: "a,,b,"
        // gives "a", "", "b" and "".
        const void* found = std::memchr(buffer + start, separator, static_cast<size_t>(length - start));
        int32_t end = found != nullptr ? static_cast<int32_t>(static_cast<const char*>(found) - buffer) : length;
        String piece(buffer + start, end - start);
        if (trim) piece.trim();
        list.add(piece);
        if (found == nullptr) break;
        start = end + 1;
    }
}

void String::split(const char* separators, bool trim, ArrayList<String>& list) const {
    // Holds the text for the same reason as above: clearing list may destroy this String.
    String self(*this);
    if (separators == nullptr || *separators == 0) {
        list.clear();
        list.add(self);
        return;
    }
    char first = separators[0];
    // Several separators are reduced to one: with ",;" the text "a;b,c" is rewritten to "a,b,c"
    // and then split at the comma.
    if (separators[1] != 0) {
        const char* buffer = self.rep_->buffer;
        int32_t length = self.rep_->length;
        bool found = false;
        for (int32_t i = 0; i < length && !found; ++i) {
            // strchr would find the terminator for a zero character, hence the test for 0. The
            // first separator needs no rewriting and does not count.
            found = buffer[i] != first && buffer[i] != 0 && std::strchr(separators + 1, buffer[i]) != nullptr;
        }
        if (found) {
            // getBuffer gives self its own characters, so the String being split keeps its
            // separators.
            char* p = self.getBuffer();
            for (int32_t i = 0; i < length; ++i) {
                if (p[i] != 0 && std::strchr(separators + 1, p[i]) != nullptr) p[i] = first;
            }
        }
    }
    self.split(first, trim, list);
}

String String::join(const ArrayList<String>& list, char separator, bool skipEmpty) {
    // Adds up the length first, one separator per element, so that the second pass fills a buffer
    // that is large enough from the start.
    int64_t total = 0;
    for (uint64_t i = 0; i < list.size(); ++i) {
        const String& element = list.get(i);
        if (skipEmpty && element.isEmpty()) continue;
        total += element.length() + 1;
    }
    // An empty list, or one with all elements skipped. Going on would ask for a length of -1
    // below, which throws.
    if (total == 0) return String();
    if (total >= INT32_MAX) throw std::bad_alloc();
    String result;
    result.ensureCapacity(static_cast<int32_t>(total));
    for (uint64_t i = 0; i < list.size(); ++i) {
        const String& element = list.get(i);
        if (skipEmpty && element.isEmpty()) continue;
        result.append(element).append(separator);
    }
    // Drops the separator after the last element: "a" and "bc" are built as "a,bc," and cut to
    // "a,bc".
    result.setLength(result.length() - 1);
    return result;
}

// --- parsing and formatting -----------------------------------------------------------------

// The number parsers read through 64 bits and refuse values their type cannot hold, instead of
// returning a silently wrapped number.
namespace {

// The number that format (one 64-bit conversion) reads at the start of text; false when there is
// none or it overflows 64 bits.
template <typename Value>
bool scan64(const char* text, const char* format, Value& value) {
    if (text == nullptr) return false;
    // sscanf does not reset errno, so an ERANGE left by an earlier call would reject a good
    // number.
    errno = 0;
    // Leading white space is skipped and reading stops at the first character that does not fit,
    // so "12abc" reads as 12.
    return std::sscanf(text, format, &value) == 1 && errno != ERANGE;
}

// The 64-bit number as a 32-bit unsigned one, false when it does not fit.
bool scanUnsigned32(const char* text, const char* format, uint32_t& result) {
    uint64_t value;
    // "-1" is accepted by the unsigned conversions as the largest 64-bit number and is refused
    // here by the range test.
    if (!scan64(text, format, value) || value > UINT32_MAX) return false;
    result = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

bool String::parseInt(const char* text, int32_t& result) {
    int64_t value;
    // "2147483648" fits 64 bits but not 32 and is refused; result is written only on success.
    if (!scan64(text, "%" SCNd64, value) || value < INT32_MIN || value > INT32_MAX) return false;
    result = static_cast<int32_t>(value);
    return true;
}

bool String::parseLong(const char* text, int64_t& result) {
    int64_t value;
    if (!scan64(text, "%" SCNd64, value)) return false;
    result = value;
    return true;
}

// The conversion takes an optional 0x, so "ff" and "0xff" both give 255.
bool String::parseHex(const char* text, uint32_t& result) { return scanUnsigned32(text, "%" SCNx64, result); }

bool String::parseOctal(const char* text, uint32_t& result) { return scanUnsigned32(text, "%" SCNo64, result); }

bool String::containsControlCharacters(const char* text) {
    if (text == nullptr) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        // Read as unsigned, so that bytes from 128 up do not count as negative; 127 is not
        // reported.
        if (*p < 32) return true;
    }
    return false;
}

bool String::parseBoolean(const char* text, bool& result) {
    if (text == nullptr) return false;
    size_t length = std::strlen(text);
    // The length check asks for the whole word, in either case; other text leaves result alone.
    if (length == 4 && apr_strnatcasecmp(text, "true") == 0) {
        result = true;
        return true;
    }
    if (length == 5 && apr_strnatcasecmp(text, "false") == 0) {
        result = false;
        return true;
    }
    return false;
}

int32_t String::vformatInto(char* buffer, apr_size_t size, const char* format, va_list args) {
    if (format == nullptr) {
        if (buffer != nullptr && size > 0) buffer[0] = 0;
        return 0;
    }
    // With no buffer nothing is written and the call only returns the length that the text would
    // have.
    if (buffer == nullptr) size = 0;
    va_list copy;
    va_copy(copy, args);
    int length = apr_vsnprintf(buffer, size, format, copy);
    va_end(copy);
    // A failed formatting counts as no characters, so callers never see a negative length.
    return length < 0 ? 0 : length;
}

String String::valueOf(int32_t value) { return String().format("%d", value); }

String String::valueOf(int64_t value) { return String().format("%" APR_INT64_T_FMT, value); }

String String::valueOf(uint64_t value) { return String().format("%" APR_UINT64_T_FMT, value); }

// --- EBCDIC ---------------------------------------------------------------------------------

namespace {

const unsigned char kEbcdicToLatin1[256] = {
    0x00, 0x01, 0x02, 0x03, 0x9C, 0x09, 0x86, 0x7F, 0x97, 0x8D, 0x8E, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,  // 0x
    0x10, 0x11, 0x12, 0x13, 0x9D, 0x0A, 0x08, 0x87, 0x18, 0x19, 0x92, 0x8F, 0x1C, 0x1D, 0x1E, 0x1F,  // 1x
    0x80, 0x81, 0x82, 0x83, 0x84, 0x0A, 0x17, 0x1B, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x05, 0x06, 0x07,  // 2x
    0x90, 0x91, 0x16, 0x93, 0x94, 0x95, 0x96, 0x04, 0x98, 0x99, 0x9A, 0x9B, 0x14, 0x15, 0x9E, 0x1A,  // 3x
    0x20, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0x5B, 0x21, 0x2E, 0x3C, 0x28, 0x2B, 0x21,  // 4x
    0x26, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0x21, 0x24, 0x2A, 0x29, 0x3B, 0x5E,  // 5x
    0x2D, 0x2F, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0x7C, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,  // 6x
    0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xC1, 0xC2, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,  // 7x
    0xC3, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9,  // 8x
    0xCA, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0x5D,  // 9x
    0xD1, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xD2, 0xD3, 0xD4, 0x5B, 0xD6, 0xD7,  // Ax
    0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0x5D, 0xE6, 0xE7,  // Bx
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED,  // Cx
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0xEE, 0xEF, 0xF0, 0xF1, 0xF2, 0xF3,  // Dx
    0x5C, 0x9F, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9,  // Ex
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,  // Fx
};

const unsigned char kAsciiToEbcdic[128] = {
    0x00, 0x01, 0x02, 0x03, 0x37, 0x2D, 0x2E, 0x2F, 0x16, 0x05, 0x25, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,  // 0x
    0x10, 0x11, 0x12, 0x13, 0x3C, 0x3D, 0x32, 0x26, 0x18, 0x19, 0x3F, 0x27, 0x1C, 0x1D, 0x1E, 0x1F,  // 1x
    0x40, 0x4F, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60, 0x4B, 0x61,  // 2x
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,  // 3x
    0x7C, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,  // 4x
    0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0x4A, 0xE0, 0x4E, 0x5F, 0x6D,  // 5x
    0x79, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,  // 6x
    0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xC0, 0x6A, 0xD0, 0xA1, 0x07,  // 7x
};

}  // namespace

// An unsigned char cannot leave the 256 entries, so no range check is needed.
unsigned char ebcdicToAscii(unsigned char c) { return kEbcdicToLatin1[c]; }

// The table covers 128 values; inputs beyond them all give 0x3F.
unsigned char asciiToEbcdic(unsigned char c) { return c < 128 ? kAsciiToEbcdic[c] : 0x3F; }

bool convertEbcdicToAscii(char* buffer, int32_t length) {
    if (buffer == nullptr) return true;
    bool ascii = true;
    for (int32_t i = 0; i < length; ++i) {
        // Without the cast a negative char would index before the table.
        unsigned char converted = kEbcdicToLatin1[static_cast<unsigned char>(buffer[i])];
        buffer[i] = static_cast<char>(converted);
        // One byte of 128 or more makes the result false, but the loop goes on so that the whole
        // buffer is converted. Null or a length of 0 returns true.
        if (converted & 0x80) ascii = false;
    }
    return ascii;
}

}  // namespace util
