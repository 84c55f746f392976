// The lock interface. The name serves diagnosis only and is not copied.
#pragma once

namespace util {

class Lock {
public:
    explicit Lock(const char* name) : name_(name != nullptr ? name : "") {}
    virtual ~Lock() {}
    virtual void lock() = 0;
    virtual void unlock() = 0;
    const char* getName() const { return name_; }

    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    const char* name_;
};

}  // namespace util
