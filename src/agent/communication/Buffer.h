// Root of the byte-buffer family: position, limit and capacity, and the exceptions that every
// buffer operation raises. Each exception's text is a constant that is not copied.
#pragma once

#include <cstdint>
#include <exception>

namespace agent {
namespace communication {

class Buffer {
public:
    // Base of every encoding and decoding failure; carries no text of its own. Raised directly
    // when a length read from the wire lies outside what the protocol allows.
    class BufferCorruptionException : public std::exception {};

    class BufferOverflowException : public BufferCorruptionException {
    public:
        explicit BufferOverflowException(const char* message) noexcept : message_(message) {}
        const char* what() const noexcept override { return message_; }

    private:
        const char* message_;
    };

    // Also carries the position and limit the buffer had when the read failed.
    class BufferUnderflowException : public BufferCorruptionException {
    public:
        BufferUnderflowException(const char* message, uint32_t position, uint32_t limit) noexcept
            : message_(message), position_(position), limit_(limit) {}
        const char* what() const noexcept override { return message_; }
        uint32_t getPosition() const { return position_; }
        uint32_t getLimit() const { return limit_; }

    private:
        const char* message_;
        uint32_t position_;
        uint32_t limit_;
    };

    class IndexOutOfBoundsException : public BufferCorruptionException {
    public:
        explicit IndexOutOfBoundsException(const char* message) noexcept : message_(message) {}
        const char* what() const noexcept override { return message_; }

    private:
        const char* message_;
    };

    class ParityMismatchException : public BufferCorruptionException {
    public:
        explicit ParityMismatchException(const char* message) noexcept : message_(message) {}
        const char* what() const noexcept override { return message_; }

    private:
        const char* message_;
    };

    class UTFDataFormatException : public BufferCorruptionException {
    public:
        explicit UTFDataFormatException(const char* message) noexcept : message_(message) {}
        const char* what() const noexcept override { return message_; }

    private:
        const char* message_;
    };

    class OutOfMemoryException : public std::exception {
    public:
        explicit OutOfMemoryException(const char* message) noexcept : message_(message) {}
        const char* what() const noexcept override { return message_; }

    private:
        const char* message_;
    };

    virtual ~Buffer() = default;

    virtual uint32_t position() const = 0;
    virtual uint32_t limit() const = 0;
    virtual uint32_t capacity() const = 0;
    // limit - position.
    virtual uint32_t remaining() const = 0;
};

}  // namespace communication
}  // namespace agent
