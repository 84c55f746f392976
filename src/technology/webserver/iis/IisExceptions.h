// The IIS module's failures: a server call that failed, and a structure of the server's own
// libraries that was not found where it was looked for.
#pragma once

#include <exception>

#include "util/String.h"

namespace technology::iis {

// A failure that carries its message.
class MessageException : public std::exception {
public:
    explicit MessageException(const util::String& message) : message_(message) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    util::String message_;
};

class WinAPIException : public MessageException {
public:
    using MessageException::MessageException;
};

class RevEngException : public MessageException {
public:
    using MessageException::MessageException;
};

}  // namespace technology::iis
