// The IIS module's failures: a server call that failed, and a structure of the server's own
// libraries that was not found where it was looked for.
#pragma once

#include <exception>

#include "util/String.h"

namespace technology::iis {

class WinAPIException : public std::exception {
public:
    explicit WinAPIException(const util::String& message) : message_(message) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    util::String message_;
};

class RevEngException : public std::exception {
public:
    explicit RevEngException(const util::String& message) : message_(message) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    util::String message_;
};

}  // namespace technology::iis
