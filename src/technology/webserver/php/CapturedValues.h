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
// the old size). It also keeps the argument lists of ended calls, emptied with their storage, for
// the calls after them (calls nest: each takes a list of its own).
class WrapperPoolHolder {
public:
    explicit WrapperPoolHolder(size_t maxLength = 250) : factory_(maxLength) {
        renew();
        spareLists_.reserve(MAX_SPARE_LISTS);
    }
    RetValAndArgsWrapperPool& pool() { return *pool_; }
    size_t maxLength() const { return factory_.maxLength; }
    void setMaxLength(size_t maxLength) {
        if (maxLength == factory_.maxLength) return;
        factory_.maxLength = maxLength;
        renew();
    }

    std::vector<agent::CapturedArgument> takeArgumentList() {
        if (spareLists_.empty()) return {};
        std::vector<agent::CapturedArgument> list = std::move(spareLists_.back());
        spareLists_.pop_back();
        return list;
    }
    // Kept while there is room reserved for it, so that giving back never allocates.
    void giveArgumentList(std::vector<agent::CapturedArgument>&& list) noexcept {
        if (list.capacity() == 0 || spareLists_.size() >= spareLists_.capacity()) return;
        list.clear();
        spareLists_.push_back(std::move(list));
    }

private:
    static constexpr size_t MAX_SPARE_LISTS = 8;
    void renew() {
        pool_.reset();
        pool_ = std::make_unique<RetValAndArgsWrapperPool>(1, &factory_);
    }
    RetValAndArgsWrapperFactory factory_;
    std::unique_ptr<RetValAndArgsWrapperPool> pool_;
    std::vector<std::vector<agent::CapturedArgument>> spareLists_;
};

class CapturedValues {
public:
    explicit CapturedValues(WrapperPoolHolder& holder)
        : holder_(holder),
          pool_(holder.pool()),
          maxLength_(holder.maxLength()),
          arguments_(holder.takeArgumentList()) {}
    CapturedValues(const CapturedValues&) = delete;
    CapturedValues& operator=(const CapturedValues&) = delete;
    ~CapturedValues() {
        release();
        holder_.giveArgumentList(std::move(arguments_));
    }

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
    WrapperPoolHolder& holder_;
    RetValAndArgsWrapperPool& pool_;
    size_t maxLength_;
    std::vector<RetValAndArgsWrapper*> borrowed_;
    std::vector<agent::CapturedArgument> arguments_;
};

}  // namespace technology::php
