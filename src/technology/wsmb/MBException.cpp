/*
 * Turns failed broker calls into readable messages and converts texts between the broker's UTF-16
 * and UTF-8. An MBException first writes the failed call and its code, then, for a broker
 * exception, has the details written straight behind them in the same buffer. Text that does not
 * fit is cut and stays terminated. When a broker call made here fails or its function pointer is
 * null, the result is a substitute text and not another MBException.
 */
#include "technology/wsmb/MBException.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "technology/wsmb/BrokerFunctions.h"

namespace technology::wsmb {

namespace {

// The number of insert buffers offered to the broker, and so the limit on how many are read back.
constexpr int32_t INSERT_BUFFERS = 32;
// Counted in UTF-16 units. The last one is overwritten with a terminator, which leaves 255 for
// text.
constexpr int32_t TEXT_CHARACTERS = 256;

// "/src/a/File.cpp" gives "File.cpp", and a name without a slash is returned whole. The result
// points into the argument.
const char* lastPathPart(const char* file) {
    if (file == nullptr) return "";
    const char* slash = std::strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

// Terminates a broker-filled buffer of characters at its last slot.
void terminate(std::vector<broker::BrokerChar>& buffer) { buffer.back() = 0; }

}  // namespace

MBException::MBException(int32_t returnCode, const char* call, const char* file, int32_t line) : rc(returnCode) {
    std::snprintf(text, sizeof(text), "%s: %i: Call \"%s\" failed with rc %i", lastPathPart(file), line,
                  call != nullptr ? call : "", returnCode);
    // Only this code has exception details to fetch. If the first message already fills the
    // buffer, appendCut leaves no room and the details are skipped.
    if (returnCode == broker::RC_EXCEPTION) {
        size_t position = appendCut(text, sizeof(text), std::strlen(text), ": ");
        if (position + 1 < sizeof(text)) formatExceptionDetails(text + position, sizeof(text) - position);
    }
}

MBAgentException::MBAgentException(const char* message) {
    // Printed through "%s", so percent signs in the message are not taken for format directives.
    std::snprintf(text, sizeof(text), "%s", message != nullptr ? message : "");
}

// The low four bits select the name: 0x13 gives 3, "FATAL". Values 10 to 15 lie past the table and
// give "(unknown)". The mask also keeps a negative type from becoming a negative index.
const char* exceptionTypeName(int32_t type) {
    static const char* const names[] = {"(unknown)",     "BASE",   "TERMINATION", "FATAL",    "RECOVERABLE",
                                        "CONFIGURATION", "PARSER", "CONVERSION",  "DATABASE", "USER"};
    const int32_t kind = type & 0xf;
    return kind < static_cast<int32_t>(sizeof(names) / sizeof(names[0])) ? names[kind] : "(unknown)";
}

// Leaves a terminated text in buffer whenever it has at least one byte, whether the query works or
// not.
void formatExceptionDetails(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return;
    buffer[0] = '\0';
    // These vectors own the memory that data points into, so they must outlive the query and must
    // not be resized after the pointers are taken.
    std::vector<std::vector<broker::BrokerChar>> texts(broker::EXCEPTION_TEXTS,
                                                       std::vector<broker::BrokerChar>(TEXT_CHARACTERS, 0));
    std::vector<std::vector<broker::BrokerChar>> inserts(INSERT_BUFFERS,
                                                         std::vector<broker::BrokerChar>(TEXT_CHARACTERS, 0));
    std::vector<broker::BrokerString> insertStrings(INSERT_BUFFERS);
    broker::ExceptionDataW data{};
    for (int32_t i = 0; i < broker::EXCEPTION_TEXTS; ++i) data.texts[i] = {texts[i].data(), TEXT_CHARACTERS, 0, 0};
    for (int32_t i = 0; i < INSERT_BUFFERS; ++i) insertStrings[i] = {inserts[i].data(), TEXT_CHARACTERS, 0, 0};
    data.insertCapacity = INSERT_BUFFERS;
    data.inserts = insertStrings.data();
    // Stays -1 when the query function is not available, which the test below treats like a failed
    // query.
    int32_t rc = -1;
    if (brokerFunctions().cciGetLastExceptionDataW != nullptr) brokerFunctions().cciGetLastExceptionDataW(&rc, &data);
    if (rc == broker::RC_NO_EXCEPTION_DATA || rc == broker::RC_EXCEPTION_DATA_UNAVAILABLE || rc == -1) {
        std::snprintf(buffer, size, "Failed to query exception information (rc %i)", rc);
        return;
    }
    char converted[broker::EXCEPTION_TEXTS][LOCAL_TEXT_SIZE];
    for (int32_t i = 0; i < broker::EXCEPTION_TEXTS; ++i) {
        // The conversion reads up to a zero, so one is put at the end in case the broker filled
        // the whole buffer.
        terminate(texts[i]);
        toLocalText(texts[i].data(), converted[i]);
    }
    std::snprintf(buffer, size, "%s exception %s:%i %s(): %s, at object \"%s\" of type \"%s\"",
                  exceptionTypeName(data.type), data.file != nullptr ? data.file : "", data.line,
                  data.function != nullptr ? data.function : "", converted[0], converted[1], converted[2]);
    // Measured again because snprintf returns the length it wanted to write, which can exceed size
    // after a cut.
    size_t position = std::strlen(buffer);
    // The count comes from the broker: only the buffers given are read.
    const int32_t count =
        data.insertCount < 0 ? 0 : (data.insertCount > INSERT_BUFFERS ? INSERT_BUFFERS : data.insertCount);
    // A count of 40 is read as 32 and a negative one as 0. The loop also ends once the buffer is
    // full.
    for (int32_t i = 0; i < count && position + 1 < size; ++i) {
        terminate(inserts[i]);
        char insert[LOCAL_TEXT_SIZE];
        toLocalText(inserts[i].data(), insert);
        // The extra 16 bytes hold the line break, the number and the colon; the highest index is
        // 31, so the prefix takes five characters.
        char line[LOCAL_TEXT_SIZE + 16];
        std::snprintf(line, sizeof(line), "\n%i: %s", i, insert);
        position = appendCut(buffer, size, position, line);
    }
}

// Returns the new end, ready to be the next position. With size 10 and position 4, five bytes fit:
// an eight-byte text is cut to five, the terminator goes to index 9 and 9 is returned. A further
// call then changes nothing.
size_t appendCut(char* buffer, size_t size, size_t position, const char* text) {
    if (position + 1 >= size) return position;
    const size_t room = size - position - 1;
    size_t length = std::strlen(text);
    if (length > room) length = room;
    std::memcpy(buffer + position, text, length);
    buffer[position + length] = '\0';
    return position + length;
}

void toLocalText(const broker::BrokerChar* text, char (&buffer)[LOCAL_TEXT_SIZE]) {
    // Lets a null text take the same path as an empty one.
    static const broker::BrokerChar empty[1] = {0};
    if (text == nullptr) text = empty;
    buffer[0] = '\0';
    // Anything but success from the converter, or no converter at all, leads to the fallback
    // below.
    int32_t rc = -1;
    if (brokerFunctions().cciUcsToMbs != nullptr) {
        brokerFunctions().cciUcsToMbs(&rc, text, buffer, static_cast<int32_t>(LOCAL_TEXT_SIZE), broker::CODE_PAGE_UTF8);
    }
    if (rc == broker::RC_SUCCESS) {
        // Guarantees an end even if the converter filled the buffer completely.
        buffer[LOCAL_TEXT_SIZE - 1] = '\0';
        return;
    }
    size_t characters = 0;
    while (text[characters] != 0 && characters < 127) ++characters;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < characters; ++i) {
        buffer[2 * i] = digits[bytes[i] >> 4];
        buffer[2 * i + 1] = digits[bytes[i] & 0xf];
    }
    buffer[2 * characters] = '\0';
}

std::string toLocalText(const broker::BrokerChar* text) {
    char buffer[LOCAL_TEXT_SIZE];
    toLocalText(text, buffer);
    // The std::string is built from the local buffer before that goes out of scope.
    return buffer;
}

// Null is treated as empty. A failed conversion gives "?" and does not throw, so callers cannot
// tell it from a real question mark.
std::u16string toBrokerText(const char* text) {
    if (text == nullptr) text = "";
    const size_t length = std::strlen(text);
    // UTF-8 never needs more UTF-16 units than it has bytes.
    std::vector<broker::BrokerChar> buffer(length + 1, 0);
    int32_t rc = -1;
    int32_t written = 0;
    if (brokerFunctions().cciMbsToUcs != nullptr) {
        written = brokerFunctions().cciMbsToUcs(&rc, text, buffer.data(), static_cast<int32_t>(buffer.size()),
                                                broker::CODE_PAGE_UTF8);
    }
    // A count outside 0 to length is refused as well, since it is used below as the number of
    // units to take from the buffer.
    if (rc != broker::RC_SUCCESS || written < 0 || static_cast<size_t>(written) > length) return u"?";
    return std::u16string(buffer.data(), static_cast<size_t>(written));
}

}  // namespace technology::wsmb
