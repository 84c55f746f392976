// General exception classes of the foundation. Each carries a constant text that is not copied.
#pragma once

#include <exception>

namespace util {

// The base of the classes below: what() answers the constant message.
class ConstantTextException : public std::exception {
public:
    const char* what() const noexcept override { return message_; }

protected:
    explicit ConstantTextException(const char* message) noexcept : message_(message) {}

private:
    const char* message_;
};

class OutOfRangeException : public ConstantTextException {
public:
    explicit OutOfRangeException(const char* message = "Out of range") noexcept : ConstantTextException(message) {}
};

class IllegalStateException : public ConstantTextException {
public:
    explicit IllegalStateException(const char* message = "Illegal state") noexcept : ConstantTextException(message) {}
};

// An error with a constant message; the Java agent's null-handle and unsupported-VM failures.
class GenericError : public ConstantTextException {
public:
    explicit GenericError(const char* message) noexcept : ConstantTextException(message) {}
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
