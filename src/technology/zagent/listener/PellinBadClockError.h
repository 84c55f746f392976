// Refusal of a mainframe-side agent's data channel whose clock is too far from the most recent
// ping time: the text and the difference in seconds.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>

namespace zagent::listener {

class PellinBadClockError : public std::exception {
public:
    static constexpr size_t TEXT_SIZE = 2047;

    PellinBadClockError(const char* text, int16_t seconds) noexcept : seconds_(seconds) {
        std::strncpy(text_, text == nullptr ? "" : text, TEXT_SIZE - 1);
        text_[TEXT_SIZE - 1] = '\0';
    }
    const char* what() const noexcept override { return text_; }
    int16_t getSeconds() const noexcept { return seconds_; }

private:
    char text_[TEXT_SIZE];
    int16_t seconds_;
};

}  // namespace zagent::listener
