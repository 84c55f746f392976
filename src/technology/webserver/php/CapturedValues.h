// The values captured for one instrumented call: its captured arguments and the text buffers
// (RetValAndArgsWrapper) that hold the texts of arrays, objects and resources, borrowed from the
// thread's pool for the duration of the call and given back when it ends.
//
// Threads: the pool, its factory and a call's CapturedValues belong to one PHP thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "agent/CapturedArgument.h"
#include "util/Factory.h"
#include "util/Pool.h"

namespace technology::php {

// One text buffer of the maximum captured length and a terminating zero.
struct RetValAndArgsWrapper {
    explicit RetValAndArgsWrapper(size_t maxLength) : buffer(new char[maxLength + 1]), length(maxLength) {}
    std::unique_ptr<char[]> buffer;
    size_t length;
};

// Kept by the thread's globals: the pool's disposal leaves it alone.
class RetValAndArgsWrapperFactory : public util::Factory<RetValAndArgsWrapper> {
public:
    explicit RetValAndArgsWrapperFactory(size_t maxLength = 250) : maxLength(maxLength) {}
    RetValAndArgsWrapper* create() override { return new RetValAndArgsWrapper(maxLength); }
    void dispose() override {}
    size_t maxLength;
};

using RetValAndArgsWrapperPool = util::Pool<RetValAndArgsWrapper>;

// The thread's pool over its factory; a new maximum length replaces the pool (its buffers have
// the old size).
class WrapperPoolHolder {
public:
    explicit WrapperPoolHolder(size_t maxLength = 250) : factory_(maxLength) { renew(); }
    RetValAndArgsWrapperPool& pool() { return *pool_; }
    size_t maxLength() const { return factory_.maxLength; }
    void setMaxLength(size_t maxLength) {
        if (maxLength == factory_.maxLength) return;
        factory_.maxLength = maxLength;
        renew();
    }

private:
    void renew() {
        pool_.reset();
        pool_ = std::make_unique<RetValAndArgsWrapperPool>(1, &factory_);
    }
    RetValAndArgsWrapperFactory factory_;
    std::unique_ptr<RetValAndArgsWrapperPool> pool_;
};

class CapturedValues {
public:
    CapturedValues(RetValAndArgsWrapperPool& pool, size_t maxLength) : pool_(pool), maxLength_(maxLength) {}
    CapturedValues(const CapturedValues&) = delete;
    CapturedValues& operator=(const CapturedValues&) = delete;
    ~CapturedValues() { release(); }

    // A buffer of maxLength() + 1 bytes, kept until release.
    char* borrowBuffer() {
        RetValAndArgsWrapper* wrapper = pool_.acquire();
        borrowed_.push_back(wrapper);
        return wrapper->buffer.get();
    }
    size_t maxLength() const { return maxLength_; }

    void addArgument(const agent::CapturedArgument& argument) {
        if (arguments_.capacity() == 0) arguments_.reserve(16);
        arguments_.push_back(argument);
    }
    const std::vector<agent::CapturedArgument>& arguments() const { return arguments_; }

    // Every borrowed buffer back to the pool; the arguments dropped.
    void release() {
        for (RetValAndArgsWrapper* wrapper : borrowed_) pool_.release(wrapper);
        borrowed_.clear();
        arguments_.clear();
    }

private:
    RetValAndArgsWrapperPool& pool_;
    size_t maxLength_;
    std::vector<RetValAndArgsWrapper*> borrowed_;
    std::vector<agent::CapturedArgument> arguments_;
};

}  // namespace technology::php
