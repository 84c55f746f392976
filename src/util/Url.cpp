/*
 * Splits an absolute URL into its parts by searching for delimiters, rebuilds the text once a part
 * has been changed, and converts percent-encoded and UTF-16 text. parse stores the text and its
 * parts together; a setter changes one part and marks the text stale, and toString joins the parts
 * again at the next call. getParameter decodes the query into a map at its first use, and that map
 * lives until the query is replaced or another text is parsed. The wide-text functions go through
 * UTF-8 and then Url::escapeUnsafeBytes, so they share the escaping used here.
 */
#include "util/Url.h"

#include <cctype>
#include <cstring>

#include "util/ArrayList.h"
#include "util/Utf8.h"

namespace util {

namespace {

constexpr int32_t NONE = -1;
const char HEX_DIGITS[] = "0123456789ABCDEF";

// The first position at or after from holding c, or NONE; the whole text counts, zero bytes
// included.
int32_t find(const String& text, char c, int32_t from) {
    // Also covers an empty text and a search that starts just past the end, as getParameter's
    // second search does for "a=".
    if (from < 0 || from >= text.length()) return NONE;
    const void* hit = std::memchr(text.c_str() + from, c, static_cast<size_t>(text.length() - from));
    return hit != nullptr ? static_cast<int32_t>(static_cast<const char*>(hit) - text.c_str()) : NONE;
}

// Position of the first "://" at or after from, or NONE. The bound i + 2 keeps all three compared
// bytes inside the text, so a text shorter than three bytes is never read.
int32_t findSeparator(const String& text, int32_t from) {
    for (int32_t i = from; i + 2 < text.length(); ++i) {
        if (text.c_str()[i] == ':' && text.c_str()[i + 1] == '/' && text.c_str()[i + 2] == '/') return i;
    }
    return NONE;
}

// The bytes from begin up to but not including end; callers keep begin <= end.
String part(const String& text, int32_t begin, int32_t end) {
    return String(text.c_str() + begin, end - begin);
}

// The high four bits give the first digit and the low four the second: 0xE9 becomes "%E9". c must
// be unsigned, since a negative value would index before HEX_DIGITS.
void appendEscaped(String& out, unsigned char c) {
    out.append('%');
    out.append(HEX_DIGITS[c >> 4]);
    out.append(HEX_DIGITS[c & 0xF]);
}

}  // namespace

Url::Url() = default;

// The parameter map has a single owner, so it is copied in depth; a map not yet made stays null
// and the copy makes its own on demand.
Url::Url(const Url& other)
    : modified_(other.modified_),
      text_(other.text_),
      scheme_(other.scheme_),
      authority_(other.authority_),
      path_(other.path_),
      query_(other.query_),
      fragment_(other.fragment_),
      parameters_(other.parameters_ ? std::make_unique<Parameters>(*other.parameters_) : nullptr) {}

Url& Url::operator=(const Url& other) {
    if (this != &other) {
        // The copy is made in full first, so an allocation failure while making it leaves this
        // object untouched. Its map can then be moved instead of copied again.
        Url copy(other);
        modified_ = copy.modified_;
        text_ = copy.text_;
        scheme_ = copy.scheme_;
        authority_ = copy.authority_;
        path_ = copy.path_;
        query_ = copy.query_;
        fragment_ = copy.fragment_;
        parameters_ = std::move(copy.parameters_);
    }
    return *this;
}

Url::~Url() = default;

void Url::clearParts() {
    scheme_.clear();
    authority_.clear();
    path_.clear();
    query_.clear();
    fragment_.clear();
    parameters_.reset();
}

bool Url::parse(const String& text) {
    text_ = text;
    modified_ = false;
    clearParts();

    // From here on end equals the length of head, so the searches below cannot find a delimiter
    // inside the fragment.
    int32_t end = text.length();
    const int32_t hash = find(text, '#', 0);
    if (hash != NONE) end = hash;
    const String head = hash != NONE ? part(text, 0, hash) : text;

    const int32_t separator = findSeparator(head, 0);
    // Position 0 means an empty scheme, as in "://host".
    if (separator == NONE || separator == 0) return false;
    const int32_t start = separator + 3;
    if (start >= end) return false;

    // The authority ends where the path or the query begins, whichever comes first.
    const int32_t slash = find(head, '/', start);
    const int32_t question = find(head, '?', start);
    int32_t authorityEnd = slash;
    if (authorityEnd == NONE || (question != NONE && question < authorityEnd)) authorityEnd = question;
    if (authorityEnd == start) return false;

    scheme_ = part(head, 0, separator);
    if (hash != NONE) fragment_ = part(text, hash + 1, text.length());
    if (authorityEnd == NONE) {
        authority_ = part(head, start, end);
        path_ = "/";
        return true;
    }
    authority_ = part(head, start, authorityEnd);
    // Without a "?" the path takes the rest of head. With one directly after the authority, begin
    // and end coincide and the empty path becomes "/" below.
    const int32_t pathEnd = question != NONE && question >= authorityEnd ? question : end;
    path_ = part(head, authorityEnd, pathEnd);
    if (path_.isEmpty()) path_ = "/";
    if (pathEnd < end) query_ = part(head, pathEnd + 1, end);
    return true;
}

const String& Url::toString() {
    if (modified_) {
        // Sized once for all its parts.
        String rebuilt;
        // The 3 is for "://" and each 1 for "?" and "#", reserved even when that part turns out to
        // be empty.
        rebuilt.ensureCapacity(scheme_.length() + 3 + authority_.length() + path_.length() + 1 + query_.length() + 1 +
                               fragment_.length());
        rebuilt.append(scheme_).append("://").append(authority_).append(path_);
        if (!query_.isEmpty()) rebuilt.append('?').append(query_);
        if (!fragment_.isEmpty()) rebuilt.append('#').append(fragment_);
        text_ = rebuilt;
        modified_ = false;
    }
    return text_;
}

void Url::setScheme(const String& scheme) {
    scheme_ = scheme;
    modified_ = true;
}

void Url::setAuthority(const String& authority) {
    authority_ = authority;
    modified_ = true;
}

void Url::setPath(const String& path) {
    path_ = path;
    modified_ = true;
}

void Url::setQuery(const String& query) {
    query_ = query;
    // getParameter fills the map only when it is null, so a map that was kept would go on
    // answering from the old query.
    parameters_.reset();
    modified_ = true;
}

void Url::setFragment(const String& fragment) {
    fragment_ = fragment;
    modified_ = true;
}

bool Url::getParameter(const String& name, String& value) {
    value.clear();
    if (query_.isEmpty()) return false;
    if (!parameters_) {
        // Built in a local and moved into the member when complete: if an allocation throws
        // midway, parameters_ stays null and the next call starts over instead of using half a
        // map.
        auto parameters = std::make_unique<Parameters>(4);
        int32_t begin = 0;
        // The bound includes the length itself, so "a=1&" yields a last, empty piece, stored under
        // the empty name.
        while (begin <= query_.length()) {
            int32_t end = find(query_, '&', begin);
            if (end == NONE) end = query_.length();
            // Splitting and trimming come before decoding, so escaped delimiters and spaces
            // survive in a value: "a=1%262" gives a the value "1&2".
            String piece = part(query_, begin, end);
            piece.trim();
            const int32_t equals = find(piece, '=', 0);
            if (equals == NONE) {
                parameters->put(percentDecode(piece), String());
            } else if (find(piece, '=', equals + 1) == NONE) {
                parameters->put(percentDecode(part(piece, 0, equals)),
                                percentDecode(part(piece, equals + 1, piece.length())));
            }
            begin = end + 1;
        }
        parameters_ = std::move(parameters);
    }
    const String* found = parameters_->get(name);
    if (found == nullptr) return false;
    value = *found;
    return true;
}

void Url::encodeChar(String& out, char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // The 0x80 test keeps the locale from letting isalnum accept bytes beyond ASCII, and the
    // unsigned byte keeps its argument in the range it is defined for.
    if ((byte < 0x80 && std::isalnum(byte)) || c == '*' || c == '-' || c == '.' || c == '_') {
        out.append(c);
    } else if (c == ' ') {
        out.append('+');
    } else {
        appendEscaped(out, byte);
    }
}

String Url::percentEncode(const String& text) {
    String out;
    // Three output bytes, "%XX", are the most that one input byte can become.
    out.ensureCapacity(text.length() * 3);
    for (int32_t i = 0; i < text.length(); ++i) encodeChar(out, text.c_str()[i]);
    return out;
}

int Url::hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

String Url::percentDecode(const String& text) {
    String out;
    out.ensureCapacity(text.length());
    const char* bytes = text.c_str();
    const int32_t length = text.length();
    for (int32_t i = 0; i < length; ++i) {
        const char c = bytes[i];
        if (c == '+') {
            // Reads at most two bytes ahead and only within the text, so a trailing "%4" is copied
            // as it stands. "%41" gives 16 * 4 + 1 = 65, the letter A.
            out.append(' ');
        } else if (c == '%' && i + 2 < length && hexDigitValue(bytes[i + 1]) >= 0 && hexDigitValue(bytes[i + 2]) >= 0) {
            out.append(static_cast<char>(16 * hexDigitValue(bytes[i + 1]) + hexDigitValue(bytes[i + 2])));
            i += 2;
        } else {
            out.append(c);
        }
    }
    return out;
}

String Url::escapeUnsafeBytes(const String& text) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.c_str());
    const int32_t length = text.length();
    // The first pass counts, so clean text is returned without a rebuild and the rest is sized
    // exactly: "a b" has one such byte and needs 3 + 2 = 5 for "a%20b". "%" itself is not escaped,
    // so escaping a result again changes nothing.
    int32_t unsafe = 0;
    for (int32_t i = 0; i < length; ++i) {
        if (bytes[i] < 33 || bytes[i] > 127) ++unsafe;
    }
    if (unsafe == 0) return text;
    String out;
    out.ensureCapacity(length + 2 * unsafe);
    for (int32_t i = 0; i < length; ++i) {
        if (bytes[i] < 33 || bytes[i] > 127) {
            appendEscaped(out, bytes[i]);
        } else {
            out.append(static_cast<char>(bytes[i]));
        }
    }
    return out;
}

}  // namespace util

namespace util {

namespace {

void appendUtf8(String& out, uint32_t c) {
    char bytes[4];
    const uint32_t length = encodeUtf8(c, bytes);
    for (uint32_t i = 0; i < length; ++i) out.append(bytes[i]);
}

}  // namespace

String fromWide(const char16_t* text, int32_t length) {
    if (text == nullptr || length <= 0) return String();
    String utf8;
    // Three bytes per unit are enough: a single unit takes at most three in UTF-8, and a surrogate
    // pair takes four for its two units.
    utf8.ensureCapacity(length * 3);
    for (int32_t i = 0; i < length; ++i) {
        uint32_t c = text[i];
        // A high surrogate followed by a low one is a single code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600. The extra step of i skips the low half, which would
        // otherwise be taken for an unpaired one.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        appendUtf8(utf8, c);
    }
    return Url::escapeUnsafeBytes(utf8);
}

String wideTextToString(const char16_t* text) {
    if (text == nullptr) return String();
    // The limit on the scan keeps length * 3 in fromWide within int32_t, and cuts off a longer
    // text.
    int32_t length = 0;
    while (text[length] != 0 && length < 0x7FFFFFFF / 4) ++length;
    return fromWide(text, length);
}

}  // namespace util
