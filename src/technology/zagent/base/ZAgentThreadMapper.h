// The table from a mainframe thread identifier (its TCB address) to the metric id it stands for,
// as the mainframe-side agent's thread-mapping message gives it.
//
// Threads: every operation holds the mapper's mutex, so that the data collector's table may be
// replaced by one handler while another copies it. Copies lock the source only.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace zagent::base {

class AbstractThreadMapper {
public:
    // One pair as getMappings lists it: the identifier in the upper 32 bits, the mapped
    // identifier in the lower 32 bits.
    using THREAD_STRUCT = uint64_t;

    AbstractThreadMapper() = default;
    AbstractThreadMapper(const AbstractThreadMapper& other) : mappings_(other.pairs()) {}
    AbstractThreadMapper& operator=(const AbstractThreadMapper& other) {
        assignFrom(other);
        return *this;
    }
    virtual ~AbstractThreadMapper() = default;

    // The pairs, in identifier order.
    virtual std::vector<THREAD_STRUCT> getMappings() const = 0;

    // Sets (or replaces) the mapped identifier of identifier.
    void setMapping(uint32_t identifier, uint32_t mapped) {
        std::lock_guard<std::mutex> lock(mutex_);
        mappings_[identifier] = mapped;
    }
    void assignFrom(const AbstractThreadMapper& other) {
        if (&other == this) return;
        std::map<uint32_t, uint32_t> copy = other.pairs();
        std::lock_guard<std::mutex> lock(mutex_);
        mappings_.swap(copy);
    }
    // A copy of the pairs in identifier order.
    std::map<uint32_t, uint32_t> pairs() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return mappings_;
    }

protected:
    mutable std::mutex mutex_;
    std::map<uint32_t, uint32_t> mappings_;
};


class ZAgentThreadMapper : public AbstractThreadMapper {
public:
    std::vector<THREAD_STRUCT> getMappings() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<THREAD_STRUCT> list;
        list.reserve(mappings_.size());
        for (const auto& pair : mappings_) list.push_back((uint64_t{pair.first} << 32) | pair.second);
        return list;
    }
    // The mapped identifier, 0 when there is none.
    uint32_t lookup(uint32_t identifier) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = mappings_.find(identifier);
        return found == mappings_.end() ? 0 : found->second;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        mappings_.clear();
    }
    // Every pair removed, then each pair of other set.
    void replaceFrom(const AbstractThreadMapper& other) {
        if (&other == this) return;
        const std::map<uint32_t, uint32_t> copy = other.pairs();
        clear();
        for (const auto& pair : copy) setMapping(pair.first, pair.second);
    }
};

}  // namespace zagent::base
