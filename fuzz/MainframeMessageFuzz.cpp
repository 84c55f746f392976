// The mainframe message readers over arbitrary bytes: the first byte chooses the protocol
// version, the rest is a package whose messages are read with the classes of that version. Each
// message read is shown, handed to the attachment pools and, where it can be written, written;
// the control message's payload parser and its pipe reader get the bytes as well. Refusals are
// util::ConnectionError or the buffer's exceptions; anything else is a finding.
#include <cstdint>
#include <cstring>
#include <string>

#include "agent/communication/Buffer.h"
#include "agent/communication/ByteBuffer.h"
#include "support/FuzzRuntime.h"
#include "support/zagent/MessageDecoder.h"
#include "technology/zagent/protocol/osr/communication/pool/AttachmentPools.h"
#include "util/ConnectionError.h"
#include "util/Exceptions.h"

namespace {

namespace oc = zagent::protocol::osr::communication;


// Serves the input to ControlMessage::receive.
class InputConnection : public util::Connection {
public:
    InputConnection(const uint8_t* data, size_t size) : util::Connection(nullptr, 64), data_(data), size_(size) {}
    apr_status_t sendTo(const char*, apr_size_t* n) override { *n = 0; return APR_SUCCESS; }
    apr_status_t receiveFrom(char*, apr_size_t* n) override { *n = 0; return APR_SUCCESS; }
    bool isConnected() override { return true; }
    apr_status_t sendExactOnce(const char*, apr_size_t* n) override { *n = 0; return APR_SUCCESS; }
    void receiveExact(char* buffer, apr_size_t n, bool) override {
        if (n > size_ - position_) throw util::ConnectionError("end of input", 70014);
        std::memcpy(buffer, data_ + position_, n);
        position_ += n;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

struct Pools {
    oc::pool::MessagingNodeAttachmentPool messaging{nullptr};
    oc::pool::SqlNodeAttachmentPool sql{nullptr};
    oc::pool::ConnectionPoolNodeAttachmentPool connections{nullptr};
    oc::pool::DLIDatabaseNodeAttachmentPool dli{nullptr};
    oc::pool::CicsTransactionNodeAttachmentPool cics{nullptr};
    oc::pool::ImsTransactionNodeAttachmentPool ims{nullptr};
    oc::pool::ImsTransactionExecutionNodeAttachmentPool execution{nullptr};
};

void exercise(oc::MessageHeader& message, Pools& pools) {
    (void)message.toString();
    (void)message.getEventName();
    if (auto* attachment = dynamic_cast<oc::AttachmentMessage*>(&message)) {
        oc::pool::AbstractOSRAttachmentPool* all[] = {&pools.messaging, &pools.sql, &pools.connections, &pools.dli,
                                                      &pools.cics,      &pools.ims, &pools.execution};
        for (oc::pool::AbstractOSRAttachmentPool* pool : all) {
            agent::Attachment* filled = attachment->toNativeAttachment(*pool);
            if (filled != nullptr) pool->release(filled);
        }
    }
    if (auto* capture = dynamic_cast<oc::CaptureMessage*>(&message)) {
        const agent::CapturedArgument argument = capture->getCapture().toNativeValue(1047);
        if ((argument.type & agent::CapturedArgument::OWNED_TEXT) != 0) {
            delete[] reinterpret_cast<char*>(static_cast<intptr_t>(argument.value));
        }
    }
    agent::communication::ByteBuffer out(70000);
    (void)message.serialize(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::rootPool();
    if (size < 1 || size > 65536) return 0;
    const int32_t version = oc::PROTOCOL_VERSIONS[data[0] % oc::PROTOCOL_VERSION_COUNT];
    const std::string package(reinterpret_cast<const char*>(data + 1), size - 1);
    static Pools pools;
    try {
        for (auto& decoded : testsupport::zagent::decodePackage(version, package)) {
            if (decoded.message != nullptr) exercise(*decoded.message, pools);
        }
    } catch (const util::ConnectionError&) {
    } catch (const agent::communication::Buffer::BufferCorruptionException&) {
    }

    oc::ControlMessage control(data[0] & 1 ? 5 : 4);
    control.parsePayload(data + 1, static_cast<uint32_t>(size - 1 > 2048 ? 2048 : size - 1));
    (void)control.toString();
    InputConnection connection(data, size);
    try {
        while (true) (void)control.receive(connection);
    } catch (const util::ConnectionError&) {
    }
    return 0;
}
