// Log lines of the native kit's operations: the debug lines that two debug flags switch on, the
// bounded renderings of application texts and custom-tag bytes they print, and the catch-all
// report of an operation's exception. Stateless; any thread.
#pragma once

#include <cstdint>

#include "util/Log.h"

namespace technology {
namespace sdk {

class SDKAgent;

class NativeKitLog {
public:
    // Hexadecimal rendering of custom tags: at most the first 99 bytes in 200 characters.
    static constexpr uint64_t HEX_TEXT_SIZE = 200;
    static constexpr uint64_t HEX_MAX_BYTES = (HEX_TEXT_SIZE - 1) / 2;
    // Longest part of an application text a debug line shows.
    static constexpr int32_t MAX_LOGGED_TEXT = 1024;

    // debugTaggingNXINative / debugChainletNXINative of the agent's configuration, as its
    // settings snapshot has them (SDKAgent::getKitSettings).
    static bool isTaggingDebug(SDKAgent& agent);
    static bool isChainletDebug(SDKAgent& agent);

    // A line at level in the agent's log, when it has one that takes the level.
    static void log(SDKAgent& agent, int32_t level, const char* format, ...) QV_LOG_PRINTF(3, 4);
    // Info lines, written only while the flag is set.
    static void tagging(SDKAgent& agent, const char* format, ...) QV_LOG_PRINTF(2, 3);
    static void chainlet(SDKAgent& agent, const char* format, ...) QV_LOG_PRINTF(2, 3);

    // "%02x" per byte of the first HEX_MAX_BYTES bytes, zero-terminated; "" for none.
    static void renderHex(const void* bytes, uint64_t length, char (&text)[HEX_TEXT_SIZE]);

    // How a debug line prints an application text of an explicit length: "%.*s" with
    // printedLength() and printed(). A null text is "<null>"; a negative length counts as the
    // length up to the terminating zero, and no more than MAX_LOGGED_TEXT bytes are shown.
    static const char* printed(const char* text) { return text != nullptr ? text : "<null>"; }
    static int printedLength(const char* text, int32_t length);

    // The severe line "Exception during <operation>: <what>" of a caught exception, or of an
    // unknown one when what is null. Never throws.
    static void exception(SDKAgent& agent, const char* operation, const char* what);

private:
    NativeKitLog() = delete;
};

}  // namespace sdk
}  // namespace technology
