/*
 * Holds a byte range that is either borrowed from the caller or copied into a buffer of its own;
 * owned_ tells the destructor whether to free it.
 */
#include "agent/LinkId.h"

#include <cstring>

namespace agent {

LinkId::LinkId(const void* data, int32_t length, bool isTag, bool copy)
    : data_(length > 0 ? data : nullptr), length_(data != nullptr && length > 0 ? length : 0), isTag_(isTag) {
    if (copy && length_ > 0) {
        char* own = new char[static_cast<size_t>(length_)];
        std::memcpy(own, data, static_cast<size_t>(length_));
        data_ = own;
        owned_ = true;
    }
}

LinkId::~LinkId() {
    if (owned_) delete[] static_cast<const char*>(data_);
}

}  // namespace agent
