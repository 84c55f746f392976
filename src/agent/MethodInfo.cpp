/*
 * Builds the fixed key of a method description, which the id map hashes and compares as raw bytes.
 */
#include "agent/MethodInfo.h"

#include <cstring>

namespace agent {

MethodInfo::MethodInfo(const util::StringParam& firstText, const util::StringParam& secondText, int32_t number,
                       int32_t argumentCount, const util::StringParam* argumentTexts,
                       const util::StringParam& externalCallText)
    : captureTypes_(1) {
    // Zeroing first and then copying member by member keeps the padding at zero; copying whole
    // StringParam structs could bring in stray padding and make equal keys differ.
    std::memset(&key_, 0, sizeof(key_));
    key_.firstText.text = firstText.text;
    key_.firstText.length = firstText.length;
    key_.firstText.ccsid = firstText.ccsid;
    key_.secondText.text = secondText.text;
    key_.secondText.length = secondText.length;
    key_.secondText.ccsid = secondText.ccsid;
    key_.number = number;
    key_.argumentCount = argumentCount;
    key_.argumentTexts = argumentTexts;
    key_.externalCallText.text = externalCallText.text;
    key_.externalCallText.length = externalCallText.length;
    key_.externalCallText.ccsid = externalCallText.ccsid;
}

MethodInfo::~MethodInfo() = default;

}  // namespace agent
