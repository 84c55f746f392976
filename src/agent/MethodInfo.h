// One method description that an agent::Agent registered with the collector: its interned texts
// and number, and the capture types of its arguments and return value once they were sent.
// Kept until the agent goes, so that a new instrumentation connection learns every method again.
#pragma once

#include <apr_hash.h>

#include <cstdint>

#include "util/ArrayList.h"
#include "util/HashMap.h"
#include "util/StringParam.h"

namespace agent {

// A captured value's type as the method events and request 29 carry it (one byte on the wire).
using CaptureType = int32_t;

class MethodInfo {
public:
    // The identity of a description: every text interned in the agent's string cache, the
    // argument array too (as bytes), so that equal descriptions have equal keys byte for byte.
    // Padding is zeroed by the constructor.
    struct Key {
        util::StringParam firstText;
        util::StringParam secondText;
        int32_t number;
        int32_t argumentCount;
        const util::StringParam* argumentTexts;
        util::StringParam externalCallText;
    };

    // The texts and the array are interned and must outlive the description.
    MethodInfo(const util::StringParam& firstText, const util::StringParam& secondText, int32_t number,
               int32_t argumentCount, const util::StringParam* argumentTexts,
               const util::StringParam& externalCallText);
    virtual ~MethodInfo();

    MethodInfo(const MethodInfo&) = delete;
    MethodInfo& operator=(const MethodInfo&) = delete;

    const Key& getKey() const { return key_; }
    const util::StringParam& getFirstText() const { return key_.firstText; }
    const util::StringParam& getSecondText() const { return key_.secondText; }
    int32_t getNumber() const { return key_.number; }
    int32_t getArgumentCount() const { return key_.argumentCount; }
    const util::StringParam* getArgumentTexts() const { return key_.argumentTexts; }
    const util::StringParam& getExternalCallText() const { return key_.externalCallText; }

    // Written under the instrumentation channel's socket mutex, and read there by the re-send.
    util::ArrayList<CaptureType>& getCaptureTypes() { return captureTypes_; }
    const util::ArrayList<CaptureType>& getCaptureTypes() const { return captureTypes_; }
    bool isArgumentsRegistered() const { return argumentsRegistered_; }
    void setArgumentsRegistered() { argumentsRegistered_ = true; }
    int32_t getReturnType() const { return returnType_; }
    bool isReturnTypeRegistered() const { return returnTypeRegistered_; }
    void setReturnType(int32_t type) {
        returnType_ = type;
        returnTypeRegistered_ = true;
    }

private:
    Key key_;
    util::ArrayList<CaptureType> captureTypes_;
    bool argumentsRegistered_ = false;
    int32_t returnType_ = 0;
    bool returnTypeRegistered_ = false;
};

}  // namespace agent

namespace util {

// The map of ids by method hashes and compares descriptions by their keys, not their addresses.
template <>
struct HashMapKey<agent::MethodInfo*> {
    static const void* bytes(agent::MethodInfo* const& info) { return &info->getKey(); }
    static apr_ssize_t length(agent::MethodInfo* const&) {
        return static_cast<apr_ssize_t>(sizeof(agent::MethodInfo::Key));
    }
    static bool usable(agent::MethodInfo* const& info) { return info != nullptr; }
};

}  // namespace util
