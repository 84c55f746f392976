/*
 * Keeps the description of one loaded class and owns its byte code, which can be replaced or freed
 * apart from the texts.
 */
#include "technology/shared/ClassInfo.h"

#include <cstring>

#include "util/Bin.h"

namespace technology::shared {

ClassInfo::ClassInfo(const char* name, const uint8_t* digest, int32_t length, const char* sourceName,
                     const util::ArrayList<util::String>& interfaces, int32_t modifiers)
    : name_(name != nullptr ? name : ""),
      length_(length),
      sourceName_(sourceName != nullptr ? sourceName : ""),
      interfaces_(interfaces),
      modifiers_(modifiers) {
    if (digest != nullptr) std::memcpy(digest_, digest, DIGEST_SIZE);
}

ClassInfo::~ClassInfo() { delete bytecode_; }

void ClassInfo::setBytecode(util::Bin* bytecode) {
    // Setting the same pointer again must not delete it, or the object would keep a dangling
    // pointer.
    if (bytecode == bytecode_) return;
    delete bytecode_;
    bytecode_ = bytecode;
}

void ClassInfo::release() {
    delete bytecode_;
    // Nulled so that the destructor or a second release deletes nothing twice.
    bytecode_ = nullptr;
}

}  // namespace technology::shared
