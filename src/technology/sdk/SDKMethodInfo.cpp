/*
 * Builds a method record's identity, whose raw bytes serve as its hash map key and stay unchanged
 * after construction.
 */
#include "technology/sdk/SDKMethodInfo.h"

#include <cstring>

namespace technology::sdk {

SDKMethodInfo::SDKMethodInfo(const char* methodName, int32_t nameLength, uint16_t nameCharset,
                             const char* sourceFile, int32_t sourceLength, uint16_t sourceCharset, int32_t line,
                             const char* apiName, int32_t apiLength, uint16_t apiCharset) {
    // The key is hashed and compared byte for byte: its padding must be zero.
    std::memset(&key_, 0, sizeof(key_));
    // Only the pointer is stored and compared, so the same name at two addresses would make two
    // different keys. The source file and api name follow the same rule.
    key_.methodName = methodName;
    key_.nameLength = nameLength;
    key_.nameCharset = nameCharset;
    key_.sourceFile = sourceFile;
    key_.sourceLength = sourceLength;
    key_.sourceCharset = sourceCharset;
    key_.line = line;
    key_.apiName = apiName;
    key_.apiLength = apiLength;
    key_.apiCharset = apiCharset;
}

SDKMethodInfo::~SDKMethodInfo() = default;

}  // namespace technology::sdk
