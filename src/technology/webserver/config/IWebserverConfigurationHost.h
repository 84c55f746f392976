// What a configuration snapshot asks of the host that owns the shared segment.
#pragma once

#include <cstdint>

#include "technology/webserver/foundation/WebserverOptions.h"

namespace util {
class Mutex;
}

namespace technology::ws::config {

// Something the master can ask to raise the segment's trigger word.
class Triggerable {
public:
    virtual void trigger() = 0;

protected:
    ~Triggerable() = default;
};

class IWebserverConfigurationHost {
public:
    virtual ~IWebserverConfigurationHost() = default;
    virtual WebserverOptions getSettings() const = 0;
    // Writes the current snapshot into the segment: 0 done or nothing to do, 7 the segment is
    // too small, 13 conflict or failure.
    virtual int32_t updated() = 0;
    virtual util::Mutex& getMutex() = 0;
    virtual int32_t nextSharedCounter() = 0;
    virtual void trigger() = 0;
    virtual uint32_t getTriggerCount() const = 0;
};

}  // namespace technology::ws::config
