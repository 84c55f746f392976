// The engine's hash tables as the test engine builds them: elements in insertion order, string
// keys laid out by the engine version (inline in the element for 5.3, behind a pointer later),
// data pointing at what the caller keeps (a function record, a class entry pointer, a value
// pointer). Header-only: the engine libraries and the unit tests both use it.
#pragma once

#include <cctype>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/Zend5.h"

namespace testsupport::zend {

namespace z = platform::host::zend;

class EngineHashTable {
public:
    explicit EngineHashTable(const z::EngineLayout& layout, z::HashTable* table = nullptr)
        : layout_(&layout), table_(table != nullptr ? table : &own_) {}
    EngineHashTable(const EngineHashTable&) = delete;
    EngineHashTable& operator=(const EngineHashTable&) = delete;

    // data is the element's data; the caller keeps it alive.
    void add(const std::string& key, void* data) {
        keys_.push_back(key);
        const std::string& kept = keys_.back();
        storage_.emplace_back(new char[sizeof(z::Bucket) + kept.size() + 1 + sizeof(void*)]());
        auto* bucket = reinterpret_cast<z::Bucket*>(storage_.back().get());
        bucket->data = data;
        bucket->keyLength = static_cast<unsigned int>(kept.size() + 1);
        char* at = storage_.back().get() + z::BUCKET_KEY_OFFSET;
        if (layout_->bucketKeyInline) {
            std::memcpy(at, kept.c_str(), kept.size() + 1);
        } else {
            const char* pointer = kept.c_str();
            std::memcpy(at, &pointer, sizeof pointer);
        }
        if (table_->listTail != nullptr) {
            table_->listTail->listNext = bucket;
        } else {
            table_->listHead = bucket;
        }
        bucket->listLast = table_->listTail;
        table_->listTail = bucket;
        ++table_->elementCount;
    }
    // A value table's element: its data points at the value's pointer (kept in the element).
    void addValue(const std::string& key, z::zval* value) {
        add(key, nullptr);
        z::Bucket* bucket = table_->listTail;
        bucket->dataPointer = value;
        bucket->data = &bucket->dataPointer;
    }
    z::HashTable* table() { return table_; }

private:
    const z::EngineLayout* layout_;
    z::HashTable own_{};
    z::HashTable* table_;
    std::deque<std::string> keys_;
    std::vector<std::unique_ptr<char[]>> storage_;
};

// An internal class with its methods: the class table's element data points at classPointer.
struct EngineClass {
    EngineClass(const z::EngineLayout& layout, const std::string& className)
        : name(className), methodTable(layout, &entry.functionTable) {
        entry.type = z::ZEND_INTERNAL_CLASS;
        entry.name = name.c_str();
        entry.nameLength = static_cast<unsigned int>(name.size());
    }
    z::zend_internal_function& addMethod(const std::string& methodName, z::InternalHandler handler,
                                         uint32_t required = 0, uint32_t flags = z::ZEND_ACC_PUBLIC) {
        methodNames.push_back(methodName);
        methods.emplace_back();
        z::zend_internal_function& method = methods.back();
        method.type = z::ZEND_INTERNAL_FUNCTION;
        method.functionName = methodNames.back().c_str();
        method.scope = &entry;
        method.flags = flags;
        method.requiredArgumentCount = required;
        method.handler = handler;
        std::string key = methodName;
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        methodTable.add(key, &method);
        return method;
    }

    std::string name;
    z::zend_class_entry entry{};
    z::zend_class_entry* classPointer = &entry;
    std::deque<std::string> methodNames;
    std::deque<z::zend_internal_function> methods;
    EngineHashTable methodTable;
};

}  // namespace testsupport::zend
