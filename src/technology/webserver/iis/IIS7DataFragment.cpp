/*
 * Presents the body of one IIS response as a single run of bytes and edits it in the server's own
 * chunk list. read() walks forward through the chunks, with chunkIndex_, position_ and readStart_
 * holding the place and fileOffset_ the matching place in a file. insertAt() counts from the start
 * of the last read, injectRelativeFragment() and truncate() from the start of the fragment. Both
 * insertion calls meet in insertIntoChunk(), which rebuilds a memory chunk or splits a file range.
 * Afterwards the read state is shifted, so that reading goes on at the same byte.
 */
#include "technology/webserver/iis/IIS7DataFragment.h"

#include <apr.h>
#include <algorithm>

#include <cinttypes>
#include <cstring>
#include <exception>
#include <new>

#include "platform/FileHandle.h"
#include "technology/webserver/Request.h"
#include "technology/webserver/foundation/QuoteForLog.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/iis/CustomAllocator.h"
#include "technology/webserver/iis/IisExceptions.h"
#include "util/Log.h"

namespace technology::iis {

namespace iis = platform::host::iis;

namespace {

constexpr size_t PATH_CAPACITY = 260;

// An exception with a fixed text, as the server's unknown chunks give.
class ChunkException : public std::exception {
public:
    const char* what() const noexcept override { return "Unknown HTTP data chunk"; }
};

// Gives, for example, "pread failed: 5". readFileChunk() negates the result of a failed read
// first, so that the text shows a positive number.
util::String winApiMessage(const char* call, int error) {
    util::String message;
    message.format("%s failed: %d", call, error);
    return message;
}

// The part of a file range inside a file of the given size.
uint64_t rangeInFile(const iis::DataChunk& chunk, uint64_t fileSize) {
    // Tested before the unsigned subtraction, which would otherwise wrap to a huge rest for a
    // start past the end of the file.
    if (fileSize < chunk.startingOffset) return 0;
    const uint64_t rest = fileSize - chunk.startingOffset;
    // With a file of 100 bytes and a start of 80, a length of 50 gives 20, and so does a range to
    // EOF.
    return chunk.length == iis::HTTP_BYTE_RANGE_TO_EOF ? rest : std::min(chunk.length, rest);
}

}  // namespace

// The initializer of raw_ reads response_, so response_ has to stay declared before raw_ in the
// class.
IIS7DataFragment::IIS7DataFragment(iis::HttpContext* context, bool moreData, util::Log* log, CustomAllocator* allocator)
    : context_(context),
      response_(context->GetResponse()),
      raw_(response_ != nullptr ? response_->GetRawResponse() : nullptr),
      moreData_(moreData),
      log_(log),
      allocator_(allocator) {
    // Needs raw_ in place, since chunkCount() looks at it. Construction fails with an exception
    // when the first chunk has an unhandled type or its file size cannot be read.
    selectChunk(0);
}

IIS7DataFragment::~IIS7DataFragment() {}

// The count of 0 without a raw response keeps the loops over the chunks, and with them chunkAt(),
// away from a null raw_.
uint16_t IIS7DataFragment::chunkCount() const { return raw_ != nullptr ? raw_->entityChunkCount : 0; }

// Checks nothing: index must lie below chunkCount(). The pointer leads into the server's array, so
// fetch it again after writeChunk().
iis::DataChunk* IIS7DataFragment::chunkAt(int32_t index) const { return &raw_->entityChunks[index]; }

uint64_t IIS7DataFragment::chunkLength(const iis::DataChunk& chunk) {
    if (chunk.type == iis::DATA_CHUNK_FROM_MEMORY) return chunk.bufferLength;
    if (chunk.type != iis::DATA_CHUNK_FROM_FILE_HANDLE) throw ChunkException();
    uint64_t size = 0;
    const int error = platform::fileSizeOfDescriptor(chunk.fileHandle, size);
    if (error != 0) {
        util::Log::logAt(log_, util::Log::WARNING, "Injection: unable to determine file size (0x%08x)",
                         static_cast<unsigned>(error));
        // A file whose size cannot be read counts as empty here and the caller goes on, whereas
        // selectChunk() throws on the same failure.
        size = 0;
    }
    return rangeInFile(chunk, size);
}

// Covers the whole fragment whatever has been read already. File sizes are asked for anew on each
// call, so the sum follows a file that grows or shrinks.
int64_t IIS7DataFragment::getLength() {
    uint64_t sum = 0;
    for (int32_t i = 0; i < chunkCount(); ++i) sum += chunkLength(*chunkAt(i));
    return static_cast<int64_t>(sum);
}

// Resets the whole read state before the first check, so that neither an early return nor a throw
// leaves values of the previous chunk behind. An index at or past the count is allowed and means
// the end of the data: read() then returns false and insertAt() does nothing.
void IIS7DataFragment::selectChunk(int32_t index) {
    position_ = 0;
    readStart_ = 0;
    chunkIndex_ = index;
    fileHandle_ = -1;
    fileSize_ = 0;
    fileOffset_ = 0;
    if (index >= chunkCount()) return;
    const iis::DataChunk& chunk = *chunkAt(index);
    if (chunk.type == iis::DATA_CHUNK_FROM_MEMORY) return;
    if (chunk.type != iis::DATA_CHUNK_FROM_FILE_HANDLE) throw ChunkException();
    fileHandle_ = chunk.fileHandle;
    fileOffset_ = chunk.startingOffset;
    // The size is taken once per selection; readFileChunk() cuts the range against this stored
    // value.
    const int error = platform::fileSizeOfDescriptor(chunk.fileHandle, fileSize_);
    if (error != 0) throw WinAPIException(winApiMessage("fstat", error));
    if (chunk.length == iis::HTTP_BYTE_RANGE_TO_EOF) {
        // An oversized range is logged and kept, since rangeInFile() does the cutting on each
        // read. A start exactly at the file's end is just an empty range and gives no warning.
        if (chunk.startingOffset > fileSize_) {
            util::Log::logAt(
                log_, util::Log::WARNING,
                "Injection: HttpDataChunkFromFileHandle bigger than underlying file (start: %" APR_UINT64_T_FMT
                ", to EOF, file size: %" APR_INT64_T_FMT ")",
                chunk.startingOffset, static_cast<int64_t>(fileSize_));
        }
    } else if (chunk.startingOffset > fileSize_ || chunk.length > fileSize_ - chunk.startingOffset) {
        // The condition subtracts because start plus length could wrap. With a file of 100 bytes,
        // start 80 and length 50, 50 exceeds the remaining 20 and the warning is written.
        util::Log::logAt(log_, util::Log::WARNING,
                         "Injection: HttpDataChunkFromFileHandle bigger than underlying file (start: %" APR_UINT64_T_FMT
                         ", length: %" APR_UINT64_T_FMT ", file size: %" APR_INT64_T_FMT ")",
                         chunk.startingOffset, chunk.length, static_cast<int64_t>(fileSize_));
    }
}

// length brings in the room in buffer and takes out the bytes read. A call returns bytes of one
// chunk at most, so a short result does not mean the end; false with length 0 does, unless there
// was no room.
bool IIS7DataFragment::read(uint8_t* buffer, int64_t& length) {
    readStart_ = position_;
    // No room: nothing read, and no chunk passed over unread.
    if (length <= 0) {
        length = 0;
        return false;
    }
    while (chunkIndex_ < chunkCount()) {
        const iis::DataChunk& chunk = *chunkAt(chunkIndex_);
        if (chunk.type == iis::DATA_CHUNK_FROM_MEMORY) {
            if (position_ < static_cast<int64_t>(chunk.bufferLength)) {
                // With 10 bytes in the chunk, position_ 8 and room for 5, n is 2. The next call
                // finds position_ at 10 and moves on to the following chunk.
                const int64_t n = std::min<int64_t>(length, chunk.bufferLength - position_);
                std::memcpy(buffer, static_cast<const uint8_t*>(chunk.buffer) + position_, static_cast<size_t>(n));
                position_ += n;
                length = n;
                return true;
            }
        } else if (chunk.type == iis::DATA_CHUNK_FROM_FILE_HANDLE) {
            // A result of 0 means that the range is used up or the file gave no more bytes; in
            // both cases the loop tries the next chunk within the same call.
            const int64_t n = readFileChunk(chunk, buffer, length);
            if (n > 0) {
                length = n;
                return true;
            }
        } else {
            throw ChunkException();
        }
        // The step to the next chunk waits until the current one has nothing left. An insertAt()
        // straight after a read therefore still meets the chunk those bytes came from.
        selectChunk(chunkIndex_ + 1);
    }
    length = 0;
    return false;
}

// Reads at fileOffset_, an absolute file position that advances together with position_, which is
// relative to the chunk. That is why a split of the range has to correct position_ but can leave
// fileOffset_ alone.
int64_t IIS7DataFragment::readFileChunk(const iis::DataChunk& chunk, uint8_t* buffer, int64_t length) {
    if (length < 0) return 0;
    uint64_t range = rangeInFile(chunk, fileSize_);
    if (range > static_cast<uint64_t>(INT64_MAX)) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "Injection: int overflow in HttpDataChunkFromFileHandle length: %" APR_UINT64_T_FMT, range);
        // Positions are signed 64-bit values; without the cap the cast below would turn such a
        // range negative and it would read as finished.
        range = static_cast<uint64_t>(INT64_MAX);
    }
    const int64_t limit = static_cast<int64_t>(range);
    if (position_ >= limit) return 0;
    const int64_t wanted = std::min<int64_t>(length, static_cast<int64_t>(MAX_CHUNK_BYTES));
    int64_t count = 0;
    if (wanted >= SCRATCH_BYTES) {
        count = platform::readFileAt(fileHandle_, buffer, static_cast<size_t>(wanted), fileOffset_);
        if (count < 0) throw WinAPIException(winApiMessage("pread", static_cast<int>(-count)));
        // The file may go on behind the range. With 100 bytes of the range left and 4096 wanted,
        // 4096 bytes may land in buffer, but 100 are counted.
        count = std::min(count, limit - position_);
    } else {
        // A small request still reads a full scratch block, of which the wanted part is copied.
        // For a request of 10 bytes fileOffset_ advances by 10, so the next call reads the other
        // bytes again.
        uint8_t scratch[SCRATCH_BYTES];
        count = platform::readFileAt(fileHandle_, scratch, sizeof(scratch), fileOffset_);
        if (count < 0) throw WinAPIException(winApiMessage("pread", static_cast<int>(-count)));
        count = std::min({count, wanted, limit - position_});
        std::memcpy(buffer, scratch, static_cast<size_t>(count));
    }
    fileOffset_ += static_cast<uint64_t>(count);
    position_ += count;
    if (count == 0)
        QV_REQUEST_DEBUG(log_, ws::WebserverDebugFlags::DEBUG_INJECTION, "Injection: reading file yielded no bytes");
    return count;
}

// After a read that began at position 4, offset 2 means byte 6 of the current chunk. Once the read
// has run past the last chunk there is nothing to insert into, and the text is dropped.
void IIS7DataFragment::insertAt(int64_t offset, const util::String& text) {
    if (chunkIndex_ >= chunkCount()) return;
    insertIntoChunk(chunkIndex_, offset + readStart_, reinterpret_cast<const uint8_t*>(text.c_str()), text.length());
}

void IIS7DataFragment::injectRelativeFragment(int64_t position, const util::ByteString& bytes) {
    int64_t start = 0;
    for (int32_t i = 0; i < chunkCount(); ++i) {
        const int64_t length = static_cast<int64_t>(chunkLength(*chunkAt(i)));
        // A position on a border belongs to the end of the earlier chunk. With chunks of 10 and 20
        // bytes, position 10 appends to the first, 15 goes to offset 5 of the second, and 31
        // matches none.
        if (position <= start + length) {
            insertIntoChunk(i, position - start, bytes.data(), bytes.size());
            return;
        }
        start += length;
    }
}

void IIS7DataFragment::insertIntoChunk(int32_t index, int64_t offset, const uint8_t* bytes, int64_t count) {
    if (count <= 0) return;
    // A position before the chunk (before the fragment's data) goes to its start.
    if (offset < 0) offset = 0;
    const iis::DataChunk& chunk = *chunkAt(index);
    if (chunk.type == iis::DATA_CHUNK_FROM_MEMORY) {
        insertIntoMemoryChunk(index, offset, bytes, count);
    } else if (chunk.type == iis::DATA_CHUNK_FROM_FILE_HANDLE) {
        insertIntoFileChunk(index, offset, bytes, count);
    } else {
        throw ChunkException();
    }
}

// Hands out request memory of the server, which is not freed here. size must fit into 32 bits, or
// the cast would cut it; both callers cap their count at MAX_CHUNK_BYTES first.
void* IIS7DataFragment::requestMemory(uint64_t size) {
    void* memory = context_->AllocateRequestMemory(static_cast<uint32_t>(size));
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

// Builds a new buffer from the old bytes before offset, the inserted bytes and the old rest, then
// points the server's chunk at it. The number of chunks stays the same, so no index has to move.
void IIS7DataFragment::insertIntoMemoryChunk(int32_t index, int64_t offset, const uint8_t* bytes, int64_t count) {
    iis::DataChunk& chunk = *chunkAt(index);
    const int64_t length = chunk.bufferLength;
    if (offset > length) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "IIS7DataFragment: injection at %" APR_INT64_T_FMT " beyond memory chunk length %lu", offset,
                         static_cast<unsigned long>(length));
        offset = length;
    }
    // bufferLength has 32 bits, so old and new bytes together must not exceed MAX_CHUNK_BYTES. A
    // full chunk leaves room 0, and the insertion ends below without a change.
    const int64_t room = static_cast<int64_t>(MAX_CHUNK_BYTES) - length;
    if (count > room) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "IIS7DataFragment: cannot inject %" APR_INT64_T_FMT " B into memory chunk, truncating to %u B",
                         count, static_cast<unsigned>(room));
        count = room;
    }
    if (count <= 0) return;
    const uint64_t total = static_cast<uint64_t>(length + count);
    void* memory = allocator_ != nullptr ? allocator_->allocate(static_cast<uint32_t>(total))
                                         : context_->AllocateRequestMemory(static_cast<uint32_t>(total));
    if (memory == nullptr) throw std::bad_alloc();
    auto* target = static_cast<uint8_t*>(memory);
    const auto* old = static_cast<const uint8_t*>(chunk.buffer);
    // The guards here and on the last copy skip empty parts, so old is not touched for an empty
    // chunk, whose buffer may be null.
    if (offset > 0) std::memcpy(target, old, static_cast<size_t>(offset));
    std::memcpy(target + offset, bytes, static_cast<size_t>(count));
    if (length > offset) std::memcpy(target + offset + count, old + offset, static_cast<size_t>(length - offset));
    // The chunk is changed after the new buffer is complete; a failed allocation above leaves it
    // as it was.
    chunk.buffer = memory;
    chunk.bufferLength = static_cast<uint32_t>(total);
    if (index == chunkIndex_) {
        // Both marks stay on the byte they stood on. With readStart_ 4, position_ 8 and 3 bytes
        // inserted at 6, position_ becomes 11 and readStart_ stays 4, so the new bytes are not
        // read again.
        if (readStart_ >= offset) readStart_ += count;
        if (position_ >= offset) position_ += count;
    }
}

void IIS7DataFragment::insertIntoFileChunk(int32_t index, int64_t offset, const uint8_t* bytes, int64_t count) {
    // A position past the range goes to its end: the head never reaches beyond the range.
    offset = std::min(offset, static_cast<int64_t>(chunkLength(*chunkAt(index))));
    iis::DataChunk& chunk = *chunkAt(index);
    if (static_cast<uint64_t>(count) > MAX_CHUNK_BYTES) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "IIS7DataFragment: cannot inject %" APR_INT64_T_FMT
                         " B into file handle chunk, truncating to %u B",
                         count, static_cast<unsigned>(MAX_CHUNK_BYTES));
        count = static_cast<int64_t>(MAX_CHUNK_BYTES);
    }
    // Allocated and filled before the range is touched, so a bad_alloc leaves the chunk list
    // unchanged.
    void* memory = requestMemory(static_cast<uint64_t>(count));
    std::memcpy(memory, bytes, static_cast<size_t>(count));
    // A copy, not a reference: writeChunk() fetches the raw response again, after which chunk may
    // no longer point at the right entry.
    const iis::DataChunk old = chunk;
    const uint64_t cut = static_cast<uint64_t>(offset);
    iis::DataChunk head = old;
    // The head gets a fixed length even when the range ran to EOF. For start 100, length 50 and an
    // insertion at 20, the head is 20 bytes from 100 and the rest 30 bytes from 120.
    head.length = cut;
    // The range's head goes in first: should the server refuse it, the chunk stays whole.
    chunk.startingOffset = old.startingOffset + cut;
    // A range to EOF keeps its marker, since its rest still ends where the file does.
    if (old.length != iis::HTTP_BYTE_RANGE_TO_EOF) chunk.length = old.length > cut ? old.length - cut : 0;
    if (!writeChunk(head, index)) {
        *chunkAt(index) = old;
        return;
    }
    iis::DataChunk inserted{};
    inserted.type = iis::DATA_CHUNK_FROM_MEMORY;
    inserted.buffer = memory;
    inserted.bufferLength = static_cast<uint32_t>(count);
    inserted.fileHandle = -1;
    // Refused, the range stays split in two with nothing between: the same bytes, one chunk more.
    const int32_t added = writeChunk(inserted, index + 1) ? 2 : 1;
    // The current chunk follows its bytes: the rest of the range when it held the read position.
    if (index < chunkIndex_) {
        // The chunks added before the current one push it back by that many places; its own
        // position is unaffected.
        chunkIndex_ += added;
    } else if (index == chunkIndex_ && position_ >= offset) {
        // For an insertion at 20 with position_ 30 and readStart_ 10, they become 10 and -10. A
        // later insertAt(15) then means offset 5 of the rest, which is byte 25 of the old range.
        chunkIndex_ += added;
        position_ -= offset;
        readStart_ -= offset;
    }
}

// Puts the chunk into the list at position. raw_ is fetched again before the result is looked at,
// so callers work on the current list after a refusal too. A negative HRESULT means failure.
bool IIS7DataFragment::writeChunk(iis::DataChunk chunk, int32_t position) {
    const iis::HRESULT result = response_->WriteEntityChunkByReference(&chunk, position);
    raw_ = response_->GetRawResponse();
    if (result < 0) {
        util::Log::logAt(log_, util::Log::SEVERE, "Injection: error writing chunk (0x%08x)",
                         static_cast<unsigned>(result));
        return false;
    }
    return true;
}

// No markers are kept in this class: the three marker calls below just log, and
// hasPendingInsertions() reports false to match.
void IIS7DataFragment::setMarker(int64_t, const util::String&) {
    ws::filter::logUnexpectedCall(log_, "IIS7DataFragment", "setMarker");
}

void IIS7DataFragment::setSlidingMarker(int64_t) {
    ws::filter::logUnexpectedCall(log_, "IIS7DataFragment", "setSlidingMarker");
}

void IIS7DataFragment::injectAtAllMarkers() {
    ws::filter::logUnexpectedCall(log_, "IIS7DataFragment", "injectAtAllMarkers");
}

// Shortens chunks but leaves them in the list, so indexes and the read state stay as they are.
// With chunks of 10 and 20 bytes, a cut at 5 leaves 5 and 0; a cut at 15 leaves 10 and 5.
void IIS7DataFragment::truncate(int64_t position) {
    int64_t start = 0;
    for (int32_t i = 0; i < chunkCount(); ++i) {
        iis::DataChunk& chunk = *chunkAt(i);
        const int64_t length = static_cast<int64_t>(chunkLength(chunk));
        if (start + length > position) {
            const uint64_t kept = position > start ? static_cast<uint64_t>(position - start) : 0;
            if (chunk.type == iis::DATA_CHUNK_FROM_MEMORY) {
                chunk.bufferLength = static_cast<uint32_t>(kept);
            } else {
                chunk.length = kept;
            }
        }
        // Adds the length from before the cut, since position counts in the uncut fragment.
        start += length;
    }
}

void IIS7DataFragment::clear() { truncate(0); }

// Puts the new bytes in front as one memory chunk and then empties the old chunks. If the server
// refuses the new chunk, false comes back before an old one has been changed. Empty bytes add no
// chunk and simply empty the list's entries.
bool IIS7DataFragment::replace(const util::ByteString& bytes) {
    int64_t count = bytes.size();
    if (static_cast<uint64_t>(count) > MAX_CHUNK_BYTES) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "HTTP request processing yielded more data than IIS can cope with (%" APR_INT64_T_FMT
                         " B), truncating to 4 GB",
                         count);
        count = static_cast<int64_t>(MAX_CHUNK_BYTES);
    }
    if (count > 0) {
        void* memory = requestMemory(static_cast<uint64_t>(count));
        std::memcpy(memory, bytes.data(), static_cast<size_t>(count));
        iis::DataChunk chunk{};
        chunk.type = iis::DATA_CHUNK_FROM_MEMORY;
        chunk.buffer = memory;
        chunk.bufferLength = static_cast<uint32_t>(count);
        chunk.fileHandle = -1;
        if (!writeChunk(chunk, 0)) return false;
        // The read goes on where it was, in the chunk that moved one place on.
        ++chunkIndex_;
    }
    // Starts behind the new chunk if one was added, or it would empty the replacement itself.
    for (int32_t i = count > 0 ? 1 : 0; i < chunkCount(); ++i) {
        iis::DataChunk& chunk = *chunkAt(i);
        if (chunk.type == iis::DATA_CHUNK_FROM_MEMORY) {
            chunk.bufferLength = 0;
        } else {
            chunk.length = 0;
        }
    }
    return true;
}

// Names chunk types that reading and measuring reject with an exception, so a log line can be had
// for those as well.
util::String IIS7DataFragment::describeChunks() {
    util::String text;
    for (int32_t i = 0; i < chunkCount(); ++i) {
        const iis::DataChunk& chunk = *chunkAt(i);
        if (i > 0) text.append("+");
        util::String piece;
        if (chunk.type == iis::DATA_CHUNK_FROM_MEMORY) {
            const util::String quoted = ws::quoteForLog(static_cast<const uint8_t*>(chunk.buffer), chunk.bufferLength);
            piece.format("chunk/memory('%s')", quoted.c_str());
        } else if (chunk.type == iis::DATA_CHUNK_FROM_FILE_HANDLE) {
            char path[PATH_CAPACITY + 1];
            // A negative result means that no path was found; one above the capacity means that
            // path does not hold the whole name, so it is not used.
            const int64_t length = platform::pathOfDescriptor(chunk.fileHandle, path, PATH_CAPACITY);
            util::String name;
            if (length < 0) {
                name = "(path unknown)";
            } else if (length > static_cast<int64_t>(PATH_CAPACITY)) {
                name = "(path too long)";
            } else {
                name = util::String(path, static_cast<int32_t>(length));
            }
            // Shows the length as the chunk states it, not cut to the file's size; a range to EOF
            // appears as the marker's number.
            piece.format("chunk/fileHandle(file:'%s',ofs:%" APR_UINT64_T_FMT ",len:%" APR_UINT64_T_FMT ")",
                         name.c_str(), chunk.startingOffset, chunk.length);
        } else if (chunk.type == iis::DATA_CHUNK_FROM_FRAGMENT_CACHE) {
            piece = "chunk/fragmentCache";
        } else if (chunk.type == iis::DATA_CHUNK_FROM_FRAGMENT_CACHE_EX) {
            piece = "chunk/fragmentCacheEx";
        } else {
            piece = "chunk/unknown";
        }
        text.append(piece);
    }
    return text;
}

}  // namespace technology::iis
