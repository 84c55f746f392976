// What every fuzz target shares: the portable runtime started once, and a pool per input.
#pragma once

#include <apr_pools.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The process-wide root pool; the runtime is started at the first call.
apr_pool_t* rootPool();

// A pool for one input, cleared when the scope ends.
class InputPool {
public:
    InputPool();
    ~InputPool();
    InputPool(const InputPool&) = delete;
    InputPool& operator=(const InputPool&) = delete;
    apr_pool_t* get() const { return pool_; }
    operator apr_pool_t*() const { return pool_; }

private:
    apr_pool_t* pool_ = nullptr;
};

// Consumes the input front to back; reads past the end give zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return v;
    }
    std::string rest() {
        std::string out(reinterpret_cast<const char*>(data_ + at_), size_ - at_);
        at_ = size_;
        return out;
    }
    const uint8_t* here() const { return data_ + at_; }
    size_t left() const { return size_ - at_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace fuzz
