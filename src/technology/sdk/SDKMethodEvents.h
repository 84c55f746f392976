// The native kit's method events: serial numbers and root paths, captured values, method entry
// and exit (plain, exception, test node), exceptions and log records inside a path, and plain
// log lines. Each acts on the calling thread's trace tag and its SDKTagData; events go through
// the agent's event sender with sub-agent -1.
//
// Threads: any application thread. The method registry and the first registration of a
// method's types are serialised by the agent's transformation lock, which is never held while
// events are sent. No operation throws: exceptions are logged at severe and give -1 (or
// nothing). Except for log, every operation does nothing (or returns -1) while the agent is not
// active.
#pragma once

#include <cstdint>

#include "agent/CapturedArgument.h"
#include "util/ArrayList.h"

struct NxiValue;

namespace agent {
class Attachment;
}

namespace technology {
namespace sdk {

class SDKAgent;

class SDKMethodEvents {
public:
    static constexpr uint8_t TAGGING_SENSOR_ID = 102;
    static constexpr uint16_t DEFAULT_CHARSET = 367;
    // get_serial_no: the root path's start event could not be sent.
    static constexpr int32_t ROOT_PATH_FAILED = -2;

    // A serial number for a call of methodId; -1 skipped, ROOT_PATH_FAILED. With startRootPath
    // nonzero, a thread without a started path starts a root path (StartRootPath event).
    static int32_t getSerialNo(SDKAgent& agent, int32_t methodId, int32_t startRootPath) noexcept;

    // Appends one value for the next entry or exit event of the thread. A text is not copied.
    // The 3.x form reads only the pointer of a text, as a zero-terminated ASCII text.
    static void capture(SDKAgent& agent, int32_t serialNo, const NxiValue* value);
    static void captureVersion3(SDKAgent& agent, int32_t serialNo, const NxiValue* value);

    // MethodEntry with the captured values; the serial number, or -1.
    static int32_t enter(SDKAgent& agent, int32_t methodId, int32_t serialNo) noexcept;
    // MethodExit, then EndPath when serialNo started the thread's root path.
    static void exit(SDKAgent& agent, int32_t methodId, int32_t serialNo) noexcept;
    // MethodException with message as the exception text.
    static void exitException(SDKAgent& agent, int32_t methodId, int32_t serialNo, const char* message);
    // MethodExit carrying a test-node attachment (third is the optional text).
    static void exitTestNode(SDKAgent& agent, int32_t methodId, int32_t serialNo, const char* first, const char* second,
                             const char* third);

    static void exceptionThrow(SDKAgent& agent, int32_t methodId, const char* message, int32_t messageLength,
                               uint16_t messageCharset, const char* throwableClass, int32_t classLength,
                               uint16_t classCharset);
    static void customLog(SDKAgent& agent, int32_t methodId, const char* message, int32_t messageLength,
                          uint16_t messageCharset, int32_t level, const char* loggerName, int32_t nameLength,
                          uint16_t nameCharset);
    // The message at level (clamped to 0-7) in the agent's log; no activity check.
    static void log(SDKAgent& agent, const char* message, int32_t level);

    // The entry event's bit set for count captured values: the lowest count bits, all 32 bits
    // from 32 values on.
    static constexpr uint32_t argumentMask(uint64_t count) {
        return count >= 32 ? UINT32_MAX : (UINT32_C(1) << count) - 1;
    }
    // The captured value a record describes; a type outside the capture types gives type 0.
    static agent::CapturedArgument toCapturedArgument(const NxiValue& value);

private:
    SDKMethodEvents() = delete;

    static void exitWith(SDKAgent& agent, int32_t methodId, int32_t serialNo, bool exception,
                         const util::ArrayList<agent::Attachment*>* attachments);
    static void captureArgument(SDKAgent& agent, int32_t serialNo, const agent::CapturedArgument& argument);
};

}  // namespace sdk
}  // namespace technology
