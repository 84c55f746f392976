// A node description that a method event carries (a web request, a connection pool, an SQL
// statement, ...). The event writes the set of attachments as a mask of their types followed by
// each attachment's own fields.
#pragma once

#include <cstdint>

namespace util {
class String;
}

namespace agent {

namespace communication {
class WriteBuffer;
}

class Attachment {
public:
    // Highest type an attachment may have; the event's mask has one bit per type.
    static constexpr int32_t MAX_TYPE = 63;

    // The attachment type, 0 to MAX_TYPE.
    virtual int32_t getType() const = 0;
    // Writes the attachment's fields; buffer exceptions propagate.
    virtual void write(communication::WriteBuffer& buffer) = 0;
    // Back to the empty state, for reuse with the next node.
    virtual void reset() = 0;
    // Whether the attachment owns the bytes it was handed; false unless a kind says otherwise.
    virtual bool ownsData() const { return false; }
    // Gives a pooled attachment back to its pool (true); false for one that is not pooled.
    virtual bool release() { return false; }
    virtual ~Attachment() = default;

protected:
    // text as the lenient ASCII layout when lenient is set, else as the UTF-8 layout.
    static void putText(communication::WriteBuffer& buffer, bool lenient, const util::String& text);
    // text (null: empty) into target, in the room target already has when it is enough.
    static void assignText(util::String& target, const char* text);
};

}  // namespace agent
