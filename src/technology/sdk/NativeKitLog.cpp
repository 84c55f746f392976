/*
 * Writes the native kit's log lines through the log of the agent passed in. The variadic methods
 * all end in logVa, which tests the level and formats the text; tagging and chainlet first test
 * their debug flag. renderHex and printedLength bound what callers put into such lines.
 */
#include "technology/sdk/NativeKitLog.h"

#include <cstdarg>
#include <cstring>

#include "technology/sdk/SDKAgent.h"

namespace technology {
namespace sdk {

namespace {

void logVa(SDKAgent& agent, int32_t level, const char* format, va_list arguments) {
    util::Log* log = agent.getLog();
    // Tested before formatting, so a line that would be dropped costs no text building.
    if (!util::Log::isLoggable(log, level)) return;
    // Failures while formatting or writing are swallowed: a log line must not disturb the
    // operation it describes, and the callers still reach their va_end.
    try {
        util::String text;
        text.vformat(format, arguments);
        log->logText(level, text);
    } catch (...) {
    }
}

}  // namespace

bool NativeKitLog::isTaggingDebug(SDKAgent& agent) { return agent.getKitSettings().isTaggingDebug(); }

bool NativeKitLog::isChainletDebug(SDKAgent& agent) { return agent.getKitSettings().isChainletDebug(); }

void NativeKitLog::log(SDKAgent& agent, int32_t level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    logVa(agent, level, format, arguments);
    va_end(arguments);
}

void NativeKitLog::tagging(SDKAgent& agent, const char* format, ...) {
    if (!isTaggingDebug(agent)) return;
    va_list arguments;
    va_start(arguments, format);
    // The flag alone is not enough: the log must also accept INFO, or logVa drops the line.
    logVa(agent, util::Log::INFO, format, arguments);
    va_end(arguments);
}

void NativeKitLog::chainlet(SDKAgent& agent, const char* format, ...) {
    if (!isChainletDebug(agent)) return;
    va_list arguments;
    va_start(arguments, format);
    logVa(agent, util::Log::INFO, format, arguments);
    va_end(arguments);
}

void NativeKitLog::renderHex(const void* bytes, uint64_t length, char (&text)[HEX_TEXT_SIZE]) {
    static const char DIGITS[] = "0123456789abcdef";
    text[0] = '\0';
    if (bytes == nullptr) return;
    // At most 99 bytes are shown; longer input is cut without a mark.
    const uint64_t shown = length < HEX_MAX_BYTES ? length : HEX_MAX_BYTES;
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    for (uint64_t i = 0; i < shown; ++i) {
        // The high half of the byte comes first: 0x3F gives "3f".
        text[2 * i] = DIGITS[b[i] >> 4];
        text[2 * i + 1] = DIGITS[b[i] & 0x0F];
    }
    // With 99 bytes the zero lands at index 198, inside the 200 characters.
    text[2 * shown] = '\0';
}

int NativeKitLog::printedLength(const char* text, int32_t length) {
    // The result is a maximum for "%.*s", so 1024 still prints "<null>" in full.
    if (text == nullptr) return MAX_LOGGED_TEXT;
    // strnlen stops at the limit, so a long text is not scanned to its end.
    if (length < 0) return static_cast<int>(strnlen(text, MAX_LOGGED_TEXT));
    return length < MAX_LOGGED_TEXT ? length : MAX_LOGGED_TEXT;
}

void NativeKitLog::exception(SDKAgent& agent, const char* operation, const char* what) {
    // Needed besides the one in logVa, whose getLog and level test run outside its own try block.
    try {
        log(agent, util::Log::SEVERE, "Exception during %s: %s", operation,
            what != nullptr ? what : "unknown exception");
    } catch (...) {
    }
}

}  // namespace sdk
}  // namespace technology
