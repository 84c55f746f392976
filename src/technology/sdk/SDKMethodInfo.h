// One method announced by a native application: its interned name, source file, line and api,
// and the capture types of its arguments and return value once the first events showed them.
#pragma once

#include <apr_hash.h>

#include <atomic>
#include <cstdint>

#include "util/ArrayList.h"
#include "util/HashMap.h"

namespace technology::sdk {

class SDKMethodInfo {
public:
    // Character set given for texts that carry none (and for the "unknown" source file).
    static constexpr uint16_t DEFAULT_CHARSET = 367;
    static constexpr const char* UNKNOWN_SOURCE = "unknown";
    static constexpr int32_t UNKNOWN_SOURCE_LENGTH = 7;

    // The identity of a method. Texts are interned, so equal texts have equal pointers and the
    // key compares byte for byte; padding is zeroed by the constructor.
    struct Key {
        const char* methodName;
        int32_t nameLength;
        uint16_t nameCharset;
        const char* sourceFile;
        int32_t sourceLength;
        uint16_t sourceCharset;
        int32_t line;
        const char* apiName;
        int32_t apiLength;
        uint16_t apiCharset;
    };

    // The texts must be interned (they are not copied and must outlive the record).
    SDKMethodInfo(const char* methodName, int32_t nameLength, uint16_t nameCharset, const char* sourceFile,
                  int32_t sourceLength, uint16_t sourceCharset, int32_t line, const char* apiName,
                  int32_t apiLength, uint16_t apiCharset);
    virtual ~SDKMethodInfo();

    SDKMethodInfo(const SDKMethodInfo&) = delete;
    SDKMethodInfo& operator=(const SDKMethodInfo&) = delete;

    const Key& getKey() const { return key_; }
    const char* getMethodName() const { return key_.methodName; }
    int32_t getNameLength() const { return key_.nameLength; }
    uint16_t getNameCharset() const { return key_.nameCharset; }
    const char* getSourceFile() const { return key_.sourceFile; }
    int32_t getSourceLength() const { return key_.sourceLength; }
    uint16_t getSourceCharset() const { return key_.sourceCharset; }
    int32_t getLine() const { return key_.line; }
    const char* getApiName() const { return key_.apiName; }
    int32_t getApiLength() const { return key_.apiLength; }
    uint16_t getApiCharset() const { return key_.apiCharset; }

    // The fields below are written under the agent's transformation lock. The two registered
    // flags are also read without it: a flag seen set (acquire) shows the list or type it
    // guards complete.

    // Argument capture types (bit 7 cleared), filled at the first entry event.
    util::ArrayList<int32_t>& getCaptureTypes() { return captureTypes_; }
    const util::ArrayList<int32_t>& getCaptureTypes() const { return captureTypes_; }
    bool isArgumentsRegistered() const { return argumentsRegistered_.load(std::memory_order_acquire) != 0; }
    void setArgumentsRegistered() { argumentsRegistered_.store(1, std::memory_order_release); }
    int32_t getReturnType() const { return returnType_; }
    void setReturnType(int32_t type) { returnType_ = type; }
    bool isReturnTypeRegistered() const { return returnTypeRegistered_.load(std::memory_order_acquire) != 0; }
    void setReturnTypeRegistered() { returnTypeRegistered_.store(1, std::memory_order_release); }

private:
    Key key_;
    util::ArrayList<int32_t> captureTypes_;
    std::atomic<uint8_t> argumentsRegistered_{0};
    int32_t returnType_ = 0;
    std::atomic<uint8_t> returnTypeRegistered_{0};
};

}  // namespace technology::sdk

namespace util {

// A method map keyed by records hashes and compares the records' keys, not their addresses.
template <>
struct HashMapKey<technology::sdk::SDKMethodInfo*> {
    static const void* bytes(technology::sdk::SDKMethodInfo* const& info) { return &info->getKey(); }
    static apr_ssize_t length(technology::sdk::SDKMethodInfo* const&) {
        return static_cast<apr_ssize_t>(sizeof(technology::sdk::SDKMethodInfo::Key));
    }
    static bool usable(technology::sdk::SDKMethodInfo* const& info) { return info != nullptr; }
};

}  // namespace util
