// The maker of new objects for a Pool: create makes one, dispose deletes the factory itself.
#pragma once

namespace util {

template <typename T>
class Factory {
public:
    virtual T* create() = 0;
    virtual void dispose() { delete this; }
    virtual ~Factory() = default;
};

}  // namespace util
