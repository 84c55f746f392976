#include "agent/Attachment.h"

#include "agent/communication/WriteBuffer.h"
#include "util/String.h"

namespace agent {

void Attachment::putText(communication::WriteBuffer& buffer, bool lenient, const util::String& text) {
    if (lenient) {
        buffer.putASCIILenient(text.c_str());
    } else {
        buffer.putUTF8(text.c_str(), -1);
    }
}

}  // namespace agent
