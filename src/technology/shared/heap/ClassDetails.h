// The per-class statistics of a simple heap dump: bytes and instances counted for one class.
//
// Threads: one dump thread at a time; no lock.
#pragma once

#include <apr_pools.h>

#include <cstdint>

namespace technology {
namespace shared {
namespace heap {

class ClassDetails {
public:
    ClassDetails() = default;
    virtual ~ClassDetails() = default;

    int64_t getTotalSize() const { return totalSize_; }
    void addSize(int64_t bytes) { totalSize_ += bytes; }
    int32_t getInstanceCount() const { return instanceCount_; }
    void addInstances(int32_t count) { instanceCount_ += count; }
    // Null until set.
    const char* getName() const { return name_; }
    // Copies text into pool (which must outlive the use of the name); null text clears the name.
    void setName(const char* text, apr_pool_t* pool);

private:
    int64_t totalSize_ = 0;
    int32_t instanceCount_ = 0;
    const char* name_ = nullptr;
};

}  // namespace heap
}  // namespace shared
}  // namespace technology
