// A list of wildcard patterns kept together with the comma-separated text it was read from (the
// broker agent's node filter is one). Patterns match a whole name, ignoring case: "*" any run of
// characters, "?" one character.
#pragma once

#include "util/ArrayList.h"
#include "util/String.h"

namespace util {

class PatternList {
public:
    PatternList() : patterns_(16) {}
    explicit PatternList(const char* text) : patterns_(16) { set(String(text)); }
    explicit PatternList(const String& text) : patterns_(16) { set(text); }
    PatternList(const PatternList& other) = default;
    PatternList& operator=(const PatternList& other) = default;

    // Keeps text and replaces the patterns by its non-empty, trimmed pieces between commas.
    void set(const String& text);
    bool matches(const String& name) const { return !findMatch(name).isEmpty(); }
    // The first pattern that matches name, or an empty text.
    String findMatch(const String& name) const;
    // The source text when asText, else "[ " + the patterns joined by ", " + " ]".
    String toString(bool asText) const;

    const String& getText() const { return text_; }
    const ArrayList<String>& getPatterns() const { return patterns_; }

private:
    String text_;
    ArrayList<String> patterns_;
};

}  // namespace util
