// The node attachments' writers over fields of arbitrary sizes and counts: each input fills one
// attachment by a list of steps (texts, numbers, pairs, list entries, byte blocks) and writes it
// into a buffer whose capacity the input chooses. A write either fits or raises the buffer's
// overflow (or, for an SQL node with fewer names than values, the range error) and never goes
// past the buffer; a reset attachment writes what a new one writes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/ClientWebRequestAttachment.h"
#include "agent/ConnectionPoolAttachment.h"
#include "agent/MessagingNodeAttachment.h"
#include "agent/SQLNodeAttachment.h"
#include "agent/WebRequestAttachment.h"
#include "agent/communication/Buffer.h"
#include "agent/communication/ByteBuffer.h"
#include "support/FuzzRuntime.h"
#include "util/Exceptions.h"

namespace {

// Reads the input front to back; past its end every read gives 0 or the empty text.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return pos_ < size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    int32_t number() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return static_cast<int32_t>(v);
    }
    // A length byte scaled by a factor byte, then that many bytes (as many as are left).
    std::string text() {
        const size_t wanted = static_cast<size_t>(byte()) * (1 + (byte() & 0x3F));
        const size_t n = wanted < size_ - pos_ ? wanted : size_ - pos_;
        std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

std::unique_ptr<agent::Attachment> make(uint8_t kind, bool lenient) {
    switch (kind % 7) {
        case 0: return std::unique_ptr<agent::Attachment>(new agent::ClientWebRequestAttachment(lenient));
        case 1: return std::unique_ptr<agent::Attachment>(new agent::ConnectionPoolAttachment());
        case 2: return std::unique_ptr<agent::Attachment>(new agent::MessagingNodeExitAttachment());
        case 3: return std::unique_ptr<agent::Attachment>(new agent::SQLNodeAttachment());
        case 4: return std::unique_ptr<agent::Attachment>(new agent::WebRequestEntryAttachment(lenient));
        default: return std::unique_ptr<agent::Attachment>(new agent::WebRequestExitAttachment(lenient));
    }
}

// One step of filling: op selects the field of the attachment's kind.
void fill(agent::Attachment& attachment, uint8_t op, Input& in) {
    const std::string text = in.text();
    const char* t = text.c_str();
    const uint32_t index = op >> 4;
    if (auto* a = dynamic_cast<agent::ClientWebRequestAttachment*>(&attachment)) {
        if (index < 3) a->setText(index, t); else a->setNumber(in.number());
    } else if (auto* a = dynamic_cast<agent::ConnectionPoolAttachment*>(&attachment)) {
        if (op & 1) a->setPoolId(in.number());
        if (op & 2) a->setValue(in.number());
        if (op & 4) a->setByteBlock(text.data(), static_cast<int32_t>(text.size()), static_cast<uint16_t>(in.number()));
    } else if (auto* a = dynamic_cast<agent::MessagingNodeExitAttachment*>(&attachment)) {
        if (index < 3) a->setText(index, t);
        a->setNodeKind(op & 0x0F);
        a->setNumber(int64_t{in.number()} * 65536);
        a->setFlag(in.byte());
    } else if (auto* a = dynamic_cast<agent::SQLNodeAttachment*>(&attachment)) {
        if ((op & 3) == 0) a->addName(t);
        if ((op & 3) == 1) a->addValue(t);
        if ((op & 3) == 2) {
            a->setStatement(util::StringParam{text.data(), (op & 4) ? -1 : static_cast<int32_t>(text.size()),
                                              static_cast<uint16_t>((op & 8) ? 1209 : 367)});
        }
        if ((op & 3) == 3) a->setNumber(in.number());
    } else if (auto* a = dynamic_cast<agent::WebRequestEntryAttachment*>(&attachment)) {
        if (index < 7) a->setText(index, t);
        else if (index < 10) a->addRequestPair(t, in.text().c_str());
        else if (index < 13) a->addPair(t, in.text().c_str());
        else a->setNumbers(in.number(), in.number());
    } else if (auto* a = dynamic_cast<agent::WebRequestExitAttachment*>(&attachment)) {
        if (index < 4) a->addFirstPair(t, in.text().c_str());
        else if (index < 8) a->addSecondPair(t, in.text().c_str());
        else if (index < 12) a->addPair(t, in.text().c_str());
        else a->setStatus(in.number());
    }
}

// The bytes written, or "!" when the write was refused. Traps on a position past the capacity.
std::string written(agent::Attachment& attachment, uint32_t capacity) {
    agent::communication::ByteBuffer buffer(capacity);
    try {
        attachment.write(buffer);
    } catch (const agent::communication::Buffer::BufferOverflowException&) {
        if (buffer.position() > capacity) __builtin_trap();
        return "!";
    } catch (const util::OutOfRangeException&) {
        if (dynamic_cast<agent::SQLNodeAttachment*>(&attachment) == nullptr) __builtin_trap();
        return "!";
    }
    if (buffer.position() > capacity) __builtin_trap();
    return std::string(reinterpret_cast<const char*>(buffer.array()), buffer.position());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::rootPool();
    if (size < 3 || size > 65536) return 0;
    Input in(data, size);
    const uint8_t kind = in.byte();
    const bool lenient = (kind & 0x80) != 0;
    const uint32_t capacity = static_cast<uint32_t>(in.byte()) * 64 + in.byte();
    std::unique_ptr<agent::Attachment> attachment = make(kind, lenient);
    for (int steps = 0; in.more() && steps < 512; ++steps) fill(*attachment, in.byte(), in);
    (void)written(*attachment, capacity);

    attachment->reset();
    std::unique_ptr<agent::Attachment> fresh = make(kind, lenient);
    if (written(*attachment, 1 << 16) != written(*fresh, 1 << 16)) __builtin_trap();
    return 0;
}
