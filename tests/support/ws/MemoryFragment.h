// A server-side response fragment over one byte array, as a server module's fragment behaves:
// positions of injectRelativeFragment count from the start of the data, earlier insertions
// included; after an insertion at or before the read position reading continues behind the
// current chunk; the marker operations are refused with the severe line. For tests only.
#pragma once

#include <string>

#include "technology/webserver/filter/DataFragment.h"

namespace testsupport {

class MemoryFragment : public technology::ws::filter::DataFragmentWithLength {
public:
    MemoryFragment(std::string data, bool endOfStream, util::Log* log = nullptr);

    void insertAt(int64_t offset, const util::String& text) override;
    void injectRelativeFragment(int64_t position, const util::ByteString& bytes) override;
    void setMarker(int64_t offset, const util::String& text) override;
    void setSlidingMarker(int64_t count) override;
    void clearSlidingMarker() override {}
    void forgetMarkers() override {}
    bool hasPendingInsertions() override { return false; }
    void injectAtAllMarkers() override;
    void truncate(int64_t position) override;
    bool read(uint8_t* buffer, int64_t& length) override;
    bool replace(const util::ByteString& bytes) override;
    bool containsEndOfStream() override { return endOfStream_; }
    int64_t getLength() override { return static_cast<int64_t>(data_.size()); }

    const std::string& data() const { return data_; }

private:
    void insertBytes(int64_t position, const std::string& bytes);

    std::string data_;
    bool endOfStream_;
    util::Log* log_;
    int64_t readPos_ = 0;
    int64_t chunkStart_ = 0;
};

std::string toStd(const util::ByteString& bytes);

}  // namespace testsupport
