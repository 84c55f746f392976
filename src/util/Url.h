// An absolute URL split into scheme, authority, path, query and fragment, with single query
// parameters on demand; and the percent-encoding functions beside it.
#pragma once

#include <cstdint>
#include <memory>

#include "util/Map.h"
#include "util/String.h"

namespace util {

// The parser is small: it does not validate characters, does not split user information or
// port out of the authority and does not normalise paths. Parts are kept without their
// delimiters ("://", "?", "#"). Not synchronised. Nothing throws but allocation failure.
class Url {
public:
    // Every part empty, no parameters; toString gives "://".
    Url();
    Url(const Url& other);
    Url& operator=(const Url& other);
    ~Url();

    // True when text has a scheme and a non-empty authority. The fragment follows the first
    // "#"; the authority ends at the first "/" or "?" after "://"; the path (at least "/")
    // runs to the first "?", the query after it. A refused text keeps every part empty, and
    // toString still returns text unchanged.
    bool parse(const String& text);
    // The text as parsed, or rebuilt from the parts after a setter: scheme "://" authority
    // path, "?" query and "#" fragment when they are not empty.
    const String& toString();

    const String& getScheme() const { return scheme_; }
    const String& getAuthority() const { return authority_; }
    const String& getPath() const { return path_; }
    const String& getQuery() const { return query_; }
    const String& getFragment() const { return fragment_; }
    void setScheme(const String& scheme);
    void setAuthority(const String& authority);
    void setPath(const String& path);
    // Also forgets the parameters read from the old query.
    void setQuery(const String& query);
    void setFragment(const String& fragment);

    // True with the decoded value when the query holds a parameter of exactly this name (not
    // decoded; case matters). The query is split at "&" (pieces trimmed) and each piece at
    // "=": "name" has the empty value, pieces with more than one "=" are ignored, a later
    // piece of the same name wins. value is emptied first.
    bool getParameter(const String& name, String& value);

    // Form encoding: ASCII letters and digits and "*-._" stay, space becomes "+", every other
    // byte "%XX" (upper-case hexadecimal).
    static String percentEncode(const String& text);
    static void encodeChar(String& out, char c);
    // "+" becomes a space and "%" with two hexadecimal digits the byte they give; a "%"
    // without them stays; every other byte is copied.
    static String percentDecode(const String& text);
    // 0..15 for a hexadecimal digit of either case, -1 for anything else.
    static int hexDigitValue(char c);
    // Every byte below 33 or above 127 as "%XX"; text itself when there is none.
    static String escapeUnsafeBytes(const String& text);

private:
    using Parameters = Map<String, String>;

    void clearParts();

    bool modified_ = true;
    String text_;
    String scheme_;
    String authority_;
    String path_;
    String query_;
    String fragment_;
    std::unique_ptr<Parameters> parameters_;  // made on first getParameter
};

// length UTF-16 code units of text as UTF-8 (an unpaired surrogate as U+FFFD), every byte below
// 0x21 or above 0x7F escaped as "%XX" (Url::escapeUnsafeBytes). length <= 0 or a null text gives
// the empty String.
String fromWide(const char16_t* text, int32_t length);

// The name of an application pool as a wide server interface reports it: UTF-16 text up to its
// terminator (null: the empty String), converted by fromWide.
String wideTextToString(const char16_t* text);

}  // namespace util
