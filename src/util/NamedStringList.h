// A text and the list of its entries: the text split at ",", each piece trimmed, empty pieces
// dropped. Copyable; nothing here is synchronised (owners guard it).
#pragma once

#include "util/ArrayList.h"
#include "util/String.h"

namespace util {

class NamedStringList {
public:
    NamedStringList() = default;
    explicit NamedStringList(const String& text);

    const String& getText() const { return text_; }
    const ArrayList<String>& getEntries() const { return entries_; }
    bool isEmpty() const { return entries_.size() == 0; }

    // True when an entry, as a pattern ("*" any run, "?" one character), matches the whole text
    // ignoring case.
    bool matches(const String& text) const;

    // "[ " + the entries joined by ", " + " ]"; with quoted each entry in double quotes.
    static String formatStringList(const ArrayList<String>& list, bool quoted);

private:
    String text_;
    ArrayList<String> entries_;
};

}  // namespace util
