// The link a path continues from or an outgoing call leaves by: a binary trace tag, or a custom
// tag of the application (any bytes).
#pragma once

#include <cstdint>

namespace agent {

class LinkId {
public:
    // With copy, the bytes are copied into a buffer the link owns; otherwise they are borrowed
    // and must outlive the link. A null pointer or a negative length is an empty link. Throws
    // std::bad_alloc.
    LinkId(const void* data, int32_t length, bool isTag, bool copy);
    virtual ~LinkId();

    LinkId(const LinkId&) = delete;
    LinkId& operator=(const LinkId&) = delete;

    virtual const void* getData() const { return data_; }
    virtual int32_t getLength() const { return length_; }
    // True when the bytes are a binary trace tag.
    virtual bool isTag() const { return isTag_; }

private:
    const void* data_;
    int32_t length_;
    bool isTag_;
    bool owned_ = false;
};

}  // namespace agent
