// Entries in insertion order with a lookup by key and a first/next cursor: the storage of the
// settings store and of the parsed command line. One thread at a time.
#pragma once

#include "launcher/apputil/ConfValue.h"
#include "util/TypedLinkedList.h"

namespace apputil {

class ConfValueList : public util::TypedLinkedList<ConfValue> {
public:
    // The first entry with the key (util::String::equals), or null.
    ConfValue* find(const util::String& key) const {
        for (Node* node = first(); isElement(node); node = node->next) {
            if (node->element.getKey().equals(key)) return &node->element;
        }
        return nullptr;
    }
    // The entry with the key, or fallback.
    const ConfValue& get(const util::String& key, const ConfValue& fallback) const {
        const ConfValue* entry = find(key);
        return entry != nullptr ? *entry : fallback;
    }
    // Iteration in order; null at the end. Adding or clearing restarts nothing: call first again.
    ConfValue* firstEntry() {
        cursor_ = first();
        return isElement(cursor_) ? &cursor_->element : nullptr;
    }
    ConfValue* nextEntry() {
        if (!isElement(cursor_)) return nullptr;
        cursor_ = cursor_->next;
        return isElement(cursor_) ? &cursor_->element : nullptr;
    }
    ConfValue& lastEntry() { return last()->element; }
    void clearEntries() {
        clear();
        cursor_ = nullptr;
    }
    // Entry nodes have a successor (at least the tail sentinel); the tail has none.
    static bool isElement(const Node* node) { return node != nullptr && node->next != nullptr; }

private:
    Node* cursor_ = nullptr;
};

}  // namespace apputil
