// General exception classes of the foundation. Each carries a constant text that is not copied.
#pragma once

#include <exception>

namespace util {

class OutOfRangeException : public std::exception {
public:
    explicit OutOfRangeException(const char* message = "Out of range") noexcept : message_(message) {}
    ~OutOfRangeException() override = default;
    const char* what() const noexcept override { return message_; }

private:
    const char* message_;
};

class IllegalStateException : public std::exception {
public:
    explicit IllegalStateException(const char* message = "Illegal state") noexcept : message_(message) {}
    ~IllegalStateException() override = default;
    const char* what() const noexcept override { return message_; }

private:
    const char* message_;
};

// An error with a constant message; the Java agent's null-handle and unsupported-VM failures.
class GenericError : public std::exception {
public:
    explicit GenericError(const char* message) noexcept : message_(message) {}
    ~GenericError() override = default;
    const char* what() const noexcept override { return message_; }

private:
    const char* message_;
};

class NullPointerException : public GenericError {
public:
    explicit NullPointerException(const char* message) noexcept : GenericError(message) {}
};

class UnsupportedVMVersionError : public GenericError {
public:
    explicit UnsupportedVMVersionError(const char* message) noexcept : GenericError(message) {}
};

class InterruptedException : public std::exception {
public:
    ~InterruptedException() override = default;
    const char* what() const noexcept override { return "interrupted"; }
};

}  // namespace util
