// One send's response entity as the response filters see it: the server's data chunks (memory
// buffers and byte ranges of open files) read chunk by chunk, with insertions, cuts and
// replacements written back into the server's chunk list. Inserted bytes live in request memory
// of the server; a file range is never copied: an insertion splits it around a new memory chunk.
//
// The chunk count and array are read from the raw response at every step, since insertions
// change them. Threads: the server thread of the send.
#pragma once

#include <cstdint>

#include "platform/host/Iis.h"
#include "technology/webserver/filter/DataFragment.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace technology::iis {

class CustomAllocator;

class IIS7DataFragment : public ws::filter::DataFragmentWithLength {
public:
    static constexpr uint64_t MAX_CHUNK_BYTES = 0xFFFFFFFFULL;
    static constexpr int64_t SCRATCH_BYTES = 1024;

    // allocator (may be null) takes the memory of insertions into memory chunks. Selects chunk 0.
    IIS7DataFragment(platform::host::iis::HttpContext* context, bool moreData, util::Log* log,
                     CustomAllocator* allocator = nullptr);
    ~IIS7DataFragment() override;

    void insertAt(int64_t offset, const util::String& text) override;
    void injectRelativeFragment(int64_t position, const util::ByteString& bytes) override;
    void setMarker(int64_t offset, const util::String& text) override;
    void setSlidingMarker(int64_t count) override;
    void clearSlidingMarker() override {}
    void forgetMarkers() override {}
    bool hasPendingInsertions() override { return false; }
    void injectAtAllMarkers() override;
    void truncate(int64_t position) override;
    void clear() override;
    bool read(uint8_t* buffer, int64_t& length) override;
    bool replace(const util::ByteString& bytes) override;
    bool containsEndOfStream() override { return !moreData_; }
    int64_t getLength() override;

    // The bytes a chunk contributes (a file range cut at the end of its file). Throws
    // std::exception for a chunk type other than memory and file handle.
    uint64_t chunkLength(const platform::host::iis::DataChunk& chunk);
    // "chunk/memory('...')+chunk/fileHandle(file:'...',ofs:..,len:..)+..." for the traffic log.
    util::String describeChunks();
    // The current chunk's index (tests).
    int32_t getChunkIndex() const { return chunkIndex_; }

private:
    uint16_t chunkCount() const;
    platform::host::iis::DataChunk* chunkAt(int32_t index) const;
    void selectChunk(int32_t index);
    int64_t readFileChunk(const platform::host::iis::DataChunk& chunk, uint8_t* buffer, int64_t length);
    void insertIntoChunk(int32_t index, int64_t offset, const uint8_t* bytes, int64_t count);
    void insertIntoMemoryChunk(int32_t index, int64_t offset, const uint8_t* bytes, int64_t count);
    void insertIntoFileChunk(int32_t index, int64_t offset, const uint8_t* bytes, int64_t count);
    bool writeChunk(platform::host::iis::DataChunk chunk, int32_t position);
    void* requestMemory(uint64_t size);

    platform::host::iis::HttpContext* context_;
    platform::host::iis::HttpResponse* response_;
    platform::host::iis::RawResponse* raw_;
    bool moreData_;
    util::Log* log_;
    int64_t position_ = 0;
    int64_t readStart_ = 0;
    int32_t chunkIndex_ = 0;
    int fileHandle_ = -1;
    uint64_t fileSize_ = 0;
    uint64_t fileOffset_ = 0;
    CustomAllocator* allocator_;
};

}  // namespace technology::iis
