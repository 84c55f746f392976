// The broker agent's exceptions and the broker's text conversion.
//
// MBException: a broker call that failed, with its return code and the text
// "<file>: <line>: Call \"<call>\" failed with rc <rc>" (for return code 64 followed by ": " and
// the broker's exception details). MBAgentException: a failure of the agent's own logic.
//
// Every function here may run on any thread; none throws other than std::bad_alloc, except
// checkBrokerCall, which throws MBException.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "platform/host/Broker.h"

namespace technology::wsmb {

class MBException : public std::exception {
public:
    // file is the source file (its last path part is shown).
    MBException(int32_t rc, const char* call, const char* file, int32_t line);
    const char* what() const noexcept override { return text; }

    int32_t rc;
    char text[256];
};

class MBAgentException : public std::exception {
public:
    explicit MBAgentException(const char* message);
    const char* what() const noexcept override { return text; }

    char text[256];
};

// Throws MBException for call when rc is not 0.
inline void checkBrokerCall(int32_t rc, const char* call, const char* file, int32_t line) {
    if (rc != platform::host::broker::RC_SUCCESS) throw MBException(rc, call, file, line);
}
#define QV_CHECK_BROKER_CALL(rc, call) ::technology::wsmb::checkBrokerCall((rc), (call), __FILE__, __LINE__)

// The broker's details of the calling thread's last exception (cciGetLastExceptionDataW) into
// buffer (size bytes, zero-terminated, cut to fit): "<type> exception <file>:<line> <function>():
// <text>, at object \"<text>\" of type \"<text>\"" and one "\n<i>: <insert>" per insert; for the
// answers 19 and 25 "Failed to query exception information (rc <rc>)".
void formatExceptionDetails(char* buffer, size_t size);

// The name of an exception type by its low four bits.
const char* exceptionTypeName(int32_t type);

// Appends text to buffer (size bytes) after position, keeping it terminated and cutting what does
// not fit; the new position.
size_t appendCut(char* buffer, size_t size, size_t position, const char* text);

// Converts a broker text (UTF-16, zero-terminated; null counts as empty) to UTF-8 into buffer
// (256 bytes). When the conversion fails, the buffer gets the text's leading bytes in lower-case
// hexadecimal instead, one byte for each character of the text, at most 127 bytes.
constexpr size_t LOCAL_TEXT_SIZE = 256;
void toLocalText(const platform::host::broker::BrokerChar* text, char (&buffer)[LOCAL_TEXT_SIZE]);
std::string toLocalText(const platform::host::broker::BrokerChar* text);

// A UTF-8 text as a broker text; u"?" when the conversion fails.
std::u16string toBrokerText(const char* text);

}  // namespace technology::wsmb
