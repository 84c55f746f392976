// The table from a mainframe thread identifier (its TCB address) to the metric id it stands for,
// as the mainframe-side agent's thread-mapping message gives it.
//
// Threads: takes no lock; one thread fills a mapper before it is handed on.
#pragma once

#include <cstdint>
#include <map>

namespace qvzagent {

class AbstractThreadMapper {
public:
    virtual ~AbstractThreadMapper() = default;

    // Sets (or replaces) the mapped identifier of identifier.
    void setMapping(uint32_t identifier, uint32_t mapped) { mappings_[identifier] = mapped; }
    void assignFrom(const AbstractThreadMapper& other) { mappings_ = other.mappings_; }
    // The pairs in identifier order.
    const std::map<uint32_t, uint32_t>& pairs() const { return mappings_; }

protected:
    std::map<uint32_t, uint32_t> mappings_;
};

namespace zagent {

class ZAgentThreadMapper : public AbstractThreadMapper {
public:
    // The mapped identifier, 0 when there is none.
    uint32_t lookup(uint32_t identifier) const {
        const auto found = mappings_.find(identifier);
        return found == mappings_.end() ? 0 : found->second;
    }
    void clear() { mappings_.clear(); }
};

}  // namespace zagent
}  // namespace qvzagent
