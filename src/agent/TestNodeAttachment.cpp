/*
 * Stores four texts, each with a flag that keeps a null text apart from an empty one, and writes
 * them in a fixed order; reset turns all four back to null.
 */
#include "agent/TestNodeAttachment.h"

#include "agent/communication/WriteBuffer.h"

namespace agent {

void TestNodeAttachment::Text::set(const char* value) {
    present = value != nullptr;
    text = present ? util::String(value) : util::String();
}

void TestNodeAttachment::Text::clear() {
    present = false;
    text = util::String();
}

void TestNodeAttachment::Text::write(communication::WriteBuffer& buffer) const {
    buffer.putUTF8(present ? text.c_str() : nullptr, -1);
}

TestNodeAttachment::TestNodeAttachment() = default;

TestNodeAttachment::TestNodeAttachment(const char* optionalText, const char* first,
                                       const char* second, const util::String& testRunId) {
    optional_.set(optionalText);
    first_.set(first);
    second_.set(second);
    testRunId_.set(testRunId.c_str());
}

void TestNodeAttachment::write(communication::WriteBuffer& buffer) {
    buffer.putBoolean(optional_.present);
    if (optional_.present) optional_.write(buffer);
    first_.write(buffer);
    // A null text holds this position; leaving it out would shift the two texts behind it for the
    // reader.
    buffer.putUTF8(nullptr, -1);
    second_.write(buffer);
    testRunId_.write(buffer);
}

void TestNodeAttachment::reset() {
    optional_.clear();
    first_.clear();
    second_.clear();
    testRunId_.clear();
}

}  // namespace agent
