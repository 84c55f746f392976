// The chain stage that shows the injector UTF-16 text (announced by the character set or by a
// byte-order mark) as one byte per code unit (the unit below 256, else 0), and turns the
// injector's insertions back into UTF-16 at the byte positions of their code units. Data that the
// first two bytes show not to be UTF-16 passes unchanged, offsets too.
//
// Insertions are mapped within the inner fragment's current chunk: each converted chunk comes
// from one block read from the inner fragment, and the injectors read less than a block's units.
#pragma once

#include <cstdint>

#include "technology/webserver/filter/DataStreamFilter.h"
#include "util/Log.h"

namespace technology::ws::filter {

class Utf16FilterWrapper : public DataStreamFilter, public DataFragment {
public:
    static constexpr int64_t BLOCK = 2048;

    // utf16: the response character set begins with "UTF-16".
    Utf16FilterWrapper(util::Log* log, bool utf16);
    ~Utf16FilterWrapper() override;

    int32_t process(DataFragment* fragment) override;
    util::String describe() override { return "UTF16"; }

    void insertAt(int64_t offset, const util::String& text) override;
    void injectRelativeFragment(int64_t position, const util::ByteString& bytes) override;
    void setMarker(int64_t offset, const util::String& text) override;
    void setSlidingMarker(int64_t count) override;
    void clearSlidingMarker() override;
    void forgetMarkers() override;
    bool hasPendingInsertions() override;
    void injectAtAllMarkers() override;
    void truncate(int64_t position) override;
    bool read(uint8_t* buffer, int64_t& length) override;
    bool replace(const util::ByteString& bytes) override;
    bool containsEndOfStream() override;

    bool isUtf16() const { return utf16_; }
    bool isBomPresent() const { return bomPresent_; }
    bool isBigEndian() const { return bigEndian_; }

private:
    bool converting() const { return utf16_ || !bomChecked_; }
    // Two bytes per character in the stream's byte order.
    util::String toUtf16(const util::String& text) const;
    // The offset in the inner fragment's current chunk of the unit at offset of the last chunk.
    int64_t innerOffset(int64_t offset) const { return chunkBase_ + 2 * offset; }

    util::Log* log_;
    bool bomChecked_ = false;
    bool bomPresent_ = false;
    bool bigEndian_ = true;
    bool utf16_;
    uint8_t pair_[2] = {0, 0};
    int32_t pairCount_ = 0;
    DataFragment* inner_ = nullptr;
    uint8_t block_[BLOCK];
    int64_t blockPos_ = 0;
    int64_t blockLength_ = 0;
    // Where, in the block, the first unit of the last converted chunk begins (-1 when its first
    // byte came from the block before, 2 behind a byte-order mark), and its length in units.
    int64_t chunkBase_ = 0;
    int64_t chunkUnits_ = 0;
    // The first byte of a unit split from the previous fragment is held back by an empty marker of
    // this stage in the look-ahead layer before it; injectorNoted_: the injector set a marker in
    // this pass.
    bool holding_ = false;
    bool injectorNoted_ = false;
    // The injector works with sliding markers (a before-pattern injector), and has one set now.
    bool injectorUsesSliding_ = false;
    bool injectorSliding_ = false;
};

}  // namespace technology::ws::filter
